import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.concurrent.CountDownLatch;

/**
 * Thread churn. "churn N": starts N short threads, 50 at a time, each doing
 * a little work, then prints "rss KB" (the resident memory after a GC).
 * "start N": waits for "go" on standard input, starts N threads that wait
 * on a latch, prints "started MS" (the time the starts took), releases and
 * joins them. Without arguments the mode and N are the properties
 * "churn.mode" and "churn.count".
 */
public class ChurnApp {
    static volatile long sink;

    static long rssKb() throws Exception {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return -1;
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : System.getProperty("churn.mode");
        int n = Integer.parseInt(args.length > 1 ? args[1] : System.getProperty("churn.count"));
        if (mode.equals("churn")) {
            Thread[] batch = new Thread[50];
            for (int done = 0; done < n; done += batch.length) {
                for (int i = 0; i < batch.length; ++i) {
                    batch[i] = new Thread(() -> sink += System.nanoTime() & 3, "churn");
                    batch[i].start();
                }
                for (Thread t : batch) {
                    t.join();
                }
            }
            System.gc();
            System.out.println("rss " + rssKb());
            return;
        }
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        if (!"go".equals(in.readLine())) return;
        CountDownLatch release = new CountDownLatch(1);
        Thread[] threads = new Thread[n];
        long start = System.nanoTime();
        for (int i = 0; i < n; ++i) {
            threads[i] = new Thread(() -> {
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "waiting-" + i);
            threads[i].start();
        }
        System.out.println("started " + (System.nanoTime() - start) / 1000000);
        release.countDown();
        for (Thread t : threads) {
            t.join();
        }
        while (!"quit".equals(in.readLine())) {
        }
    }
}
