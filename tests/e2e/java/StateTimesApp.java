import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.concurrent.CountDownLatch;

/**
 * Known thread-state times: on "go" one thread takes a lock and sleeps for
 * the milliseconds of the property "states.millis" while two threads block on that
 * lock and the main thread computes. Prints "blocked" once both are
 * blocked, then "released slept=MS blocked=MS,MS" with the measured wall
 * times of the sleep and of the two blocked periods, and waits for "quit".
 */
public class StateTimesApp {
    static final Object LOCK = new Object();
    static volatile boolean stop;
    static volatile long sink;
    static volatile long sleptNanos;
    static final long[] blockedNanos = new long[2];

    static long fib(int n) {
        return n < 2 ? n : fib(n - 1) + fib(n - 2);
    }

    static void compute() {
        while (!stop) {
            sink += fib(22);
        }
    }

    static void holdAndSleep(long millis, CountDownLatch holding) throws InterruptedException {
        synchronized (LOCK) {
            holding.countDown();
            long start = System.nanoTime();
            Thread.sleep(millis);
            sleptNanos = System.nanoTime() - start;
        }
    }

    static void blockOn(int slot) {
        long start = System.nanoTime();
        synchronized (LOCK) {
            blockedNanos[slot] = System.nanoTime() - start;
        }
    }

    public static void main(String[] args) throws Exception {
        long millis = Long.getLong("states.millis", 4000L);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        if (!"go".equals(in.readLine())) return;
        CountDownLatch holding = new CountDownLatch(1);
        Thread holder = new Thread(() -> {
            try {
                holdAndSleep(millis, holding);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "holding-thread");
        holder.start();
        holding.await();
        Thread[] blocked = new Thread[2];
        for (int i = 0; i < 2; ++i) {
            final int slot = i;
            blocked[i] = new Thread(() -> blockOn(slot), "blocked-thread-" + i);
            blocked[i].start();
        }
        Thread computing = new Thread(StateTimesApp::compute, "computing-thread");
        computing.start();
        for (Thread t : blocked) {
            while (t.getState() != Thread.State.BLOCKED) {
                Thread.sleep(1);
            }
        }
        System.out.println("blocked");
        holder.join();
        for (Thread t : blocked) {
            t.join();
        }
        System.out.println("released slept=" + sleptNanos / 1000000 + " blocked=" + blockedNanos[0] / 1000000 + ","
                + blockedNanos[1] / 1000000);
        while (!"quit".equals(in.readLine())) {
        }
        stop = true;
        computing.join();
    }
}
