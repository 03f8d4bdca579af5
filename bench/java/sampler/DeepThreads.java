package sampler;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.locks.LockSupport;

/** Threads that stand parked at the bottom of a call chain of a given depth. */
public final class DeepThreads {
    private DeepThreads() {}

    /** Starts n daemon threads, each parked `depth` calls deep; returns once all are parked. */
    public static Thread[] start(int n, int depth) throws InterruptedException {
        CountDownLatch ready = new CountDownLatch(n);
        Thread[] threads = new Thread[n];
        for (int i = 0; i < n; ++i) {
            threads[i] = new Thread(() -> descend(depth, ready), "deep-" + i);
            threads[i].setDaemon(true);
            threads[i].start();
        }
        ready.await();
        for (Thread t : threads) {
            while (t.getState() != Thread.State.WAITING) Thread.onSpinWait();
        }
        return threads;
    }

    static void descend(int depth, CountDownLatch ready) {
        if (depth > 1) {
            descend(depth - 1, ready);
            return;
        }
        ready.countDown();
        while (true) LockSupport.park();
    }
}
