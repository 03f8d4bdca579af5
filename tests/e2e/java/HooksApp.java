import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.io.ObjectInputStream;
import java.io.ObjectOutputStream;
import java.io.ObjectStreamClass;
import java.io.Serializable;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

// Arrays of every kind, sleeping and parking, a lock, serialization, a custom
// class loader and a loopback socket channel; prints what it computed.
public class HooksApp {
    static class Payload implements Serializable {
        private static final long serialVersionUID = 1L;
        int[] values = {3, 1, 2};
        String[][] names = {{"a"}, {"b", "c"}};
    }

    // Its serial version UID is the default one, computed from its members.
    static class Plain implements Serializable {
        int count;
        transient String label;

        Plain(int count) {
            this.count = count;
        }

        int twice() {
            return count * 2;
        }
    }

    static class Marker {
    }

    // Objects and arrays allocated while allocation recording is on: seven
    // markers, two marker arrays and one array created by a JDK class.
    static Object[] allocations() {
        Marker[] markers = new Marker[7];
        for (int k = 0; k < markers.length; ++k) markers[k] = new Marker();
        Marker[][] grid = new Marker[2][3];
        List<Marker> list = new ArrayList<>(Arrays.asList(markers));
        return new Object[] {grid, list.toArray()};
    }

    public static class Loaded {
        public static String hello() {
            char[] chars = {'h', 'i'};
            return new String(chars);
        }
    }

    static class BytesLoader extends ClassLoader {
        BytesLoader() {
            super(HooksApp.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!name.equals("HooksApp$Loaded")) return super.loadClass(name, resolve);
            try (InputStream in = HooksApp.class.getResourceAsStream("HooksApp$Loaded.class")) {
                byte[] bytes = in.readAllBytes();
                return defineClass(name, bytes, 0, bytes.length);
            } catch (java.io.IOException e) {
                throw new ClassNotFoundException(name, e);
            }
        }
    }

    // Finds nothing but the JDK's own classes: the agent's classes reach it
    // only through the prologue that instrumentation puts into loadClass.
    static class IsolatedLoader extends ClassLoader {
        IsolatedLoader() {
            super(null);
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (name.startsWith("java.")) return super.loadClass(name, resolve);
            throw new ClassNotFoundException(name);
        }
    }

    static long arrays(int n) {
        boolean[] z = new boolean[n];
        byte[] b = new byte[n];
        char[] c = new char[n];
        short[] s = new short[n];
        int[] i = new int[n];
        long[] j = new long[n];
        float[] f = new float[n];
        double[] d = new double[n];
        String[] strings = new String[n];
        int[][] grid = new int[n][n];
        Object[][][] cube = new Object[2][n][];
        long[][] ragged = new long[n][];
        long sum = 0;
        for (int k = 0; k < n; ++k) {
            z[k] = k % 2 == 0;
            b[k] = (byte) k;
            c[k] = (char) ('a' + k);
            s[k] = (short) (k * 2);
            i[k] = k * 3;
            j[k] = k * 4L;
            f[k] = k * 0.5f;
            d[k] = k * 0.25;
            strings[k] = String.valueOf(c[k]);
            grid[k][k] = k;
            ragged[k] = new long[k + 1];
            sum += b[k] + s[k] + i[k] + j[k] + (long) f[k] + (long) d[k] + grid[k][k] + ragged[k].length + (z[k] ? 1 : 0);
        }
        return sum + cube.length + cube[1].length + String.join("", strings).length();
    }

    public static void main(String[] args) throws Exception {
        System.out.println("arrays " + arrays(6));
        if (Boolean.getBoolean("hooks.agent")) {
            // The JDK classes with hooks were loaded before the VM started; the
            // agent retransformed them at VM initialisation, so Object's
            // constructor reports allocations without the program asking.
            com.mervolant.agent.Agent.setAllocRecording(true, false);
            Object[] recorded = allocations();
            com.mervolant.agent.Agent.setAllocRecording(false, false);
            System.out.println("allocations " + recorded.length);
        } else {
            System.out.println("allocations " + allocations().length);
        }
        Thread.sleep(2);
        LockSupport.parkNanos(0L);
        LockSupport.parkNanos(-5L);
        LockSupport.parkNanos(1000L);
        Thread unparked = new Thread(() -> LockSupport.park());
        unparked.start();
        while (unparked.getState() != Thread.State.WAITING && unparked.isAlive()) Thread.yield();
        LockSupport.unpark(unparked);
        unparked.join();
        ReentrantLock lock = new ReentrantLock();
        int counter = 0;
        for (int k = 0; k < 100; ++k) {
            lock.lock();
            try {
                counter += k;
            } finally {
                lock.unlock();
            }
        }
        System.out.println("lock " + counter);

        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ObjectOutputStream out = new ObjectOutputStream(bytes)) {
            out.writeObject(new Payload());
        }
        try (ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(bytes.toByteArray()))) {
            Payload p = (Payload) in.readObject();
            System.out.println("serial " + Arrays.toString(p.values) + " " + Arrays.deepToString(p.names));
        }

        System.out.println("suid " + ObjectStreamClass.lookup(Plain.class).getSerialVersionUID() + " "
                + new Plain(4).twice());

        Class<?> loaded = new BytesLoader().loadClass("HooksApp$Loaded");
        System.out.println("loader " + loaded.getMethod("hello").invoke(null) + " "
                + (loaded.getClassLoader() instanceof BytesLoader));
        if (Boolean.getBoolean("hooks.agent")) {
            Class<?> agent = new IsolatedLoader().loadClass("com.mervolant.agent.Agent");
            System.out.println("isolated " + (agent.getClassLoader() == null));
        } else {
            System.out.println("isolated true");  // what the agent's run prints
        }

        try (ServerSocketChannel server = ServerSocketChannel.open()) {
            server.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0));
            try (SocketChannel client = SocketChannel.open(server.getLocalAddress());
                 SocketChannel accepted = server.accept()) {
                client.write(ByteBuffer.wrap("ping".getBytes("UTF-8")));
                ByteBuffer buffer = ByteBuffer.allocate(16);
                while (buffer.position() < 4) accepted.read(buffer);
                System.out.println("socket " + new String(buffer.array(), 0, buffer.position(), "UTF-8"));
            }
        }
        if (Boolean.getBoolean("hooks.agent")) {
            // Everything above ran on the hooks the agent put in place itself.
            // A second retransformation of those classes is accepted; String
            // and Thread keep the members their first load gave them.
            for (Class<?> c : new Class<?>[] {Object.class, String.class, Thread.class, ObjectStreamClass.class,
                    LockSupport.class}) {
                com.mervolant.agent.Agent.retransform(c);
            }
            Thread.sleep(1);
            LockSupport.parkNanos(1000L);
        }
    }
}
