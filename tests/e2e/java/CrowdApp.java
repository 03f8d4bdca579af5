import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Many threads on one monitor: after "go" on standard input, a thread holds
 * the lock that n more threads (the first argument) block on; once all of
 * them are blocked it prints "crowded"; "release" lets them all through and
 * the program prints "done".
 */
public class CrowdApp {
    static final class Crowded {}

    static final Crowded LOCK = new Crowded();

    public static void main(String[] args) throws Exception {
        int n = Integer.parseInt(args[0]);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        if (!"go".equals(in.readLine())) return;
        CountDownLatch holding = new CountDownLatch(1);
        CountDownLatch release = new CountDownLatch(1);
        Thread owner = new Thread(() -> {
            synchronized (LOCK) {
                holding.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "crowd-owner");
        owner.start();
        holding.await();
        List<Thread> crowd = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            Thread t = new Thread(() -> {
                synchronized (LOCK) {
                    LOCK.hashCode();
                }
            }, "crowd-" + i);
            t.start();
            crowd.add(t);
        }
        for (Thread t : crowd) {
            while (t.getState() != Thread.State.BLOCKED) {
                Thread.sleep(5);
            }
        }
        System.out.println("crowded");
        if (!"release".equals(in.readLine())) return;
        release.countDown();
        owner.join();
        for (Thread t : crowd) {
            t.join();
        }
        System.out.println("done");
    }
}
