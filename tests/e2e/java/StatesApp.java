import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.concurrent.locks.LockSupport;

/**
 * Threads that spend their time in known places, round after round: the
 * "net-thread" in reads of a loopback socket (netRound), whose other end,
 * the "server-thread", answers each byte after 20 ms of sleep, and the
 * "park-thread" in parks of 20 ms (parkRound) and the "sleep-thread" in
 * sleeps of 20 ms (sleepRound). It prints "ready" and ends at
 * "quit" on its standard input.
 */
public class StatesApp {
    static volatile boolean running = true;

    static void serve(SocketChannel peer) throws Exception {
        ByteBuffer b = ByteBuffer.allocate(1);
        while (running) {
            b.clear();
            if (peer.read(b) < 0) return;
            Thread.sleep(20);
            b.flip();
            peer.write(b);
        }
    }

    static void netRound(SocketChannel c, ByteBuffer b) throws IOException {
        b.clear();
        b.put((byte) 1);
        b.flip();
        c.write(b);
        b.clear();
        while (b.position() < 1) {
            if (c.read(b) < 0) throw new IOException("closed");
        }
    }

    static void parkRound() {
        LockSupport.parkNanos(20_000_000L);
    }

    static void sleepRound() throws InterruptedException {
        Thread.sleep(20);
    }

    static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    public static void main(String[] args) throws Exception {
        ServerSocketChannel server = ServerSocketChannel.open();
        server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
        daemon("server-thread", () -> {
            try (SocketChannel peer = server.accept()) {
                serve(peer);
            } catch (Exception e) {
                // ends with the program
            }
        });
        daemon("net-thread", () -> {
            try (SocketChannel c = SocketChannel.open(server.getLocalAddress())) {
                ByteBuffer b = ByteBuffer.allocate(1);
                while (running) netRound(c, b);
            } catch (IOException e) {
                // ends with the program
            }
        });
        daemon("park-thread", () -> {
            while (running) parkRound();
        });
        daemon("sleep-thread", () -> {
            try {
                while (running) sleepRound();
            } catch (InterruptedException e) {
                // ends with the program
            }
        });
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null && !line.equals("quit")) {
            System.out.println("unknown " + line);
        }
        running = false;
    }
}
