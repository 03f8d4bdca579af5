import com.mervolant.agent.LockManager;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.concurrent.CountDownLatch;

/**
 * Monitor activity for the monitor views: one thread holds a lock that a
 * second thread blocks on while a third waits in Object.wait(); then the
 * main thread reports a contended period through the LockManager natives.
 * Steps are driven by lines on standard input.
 */
public class MonitorApp {
    static final class Contended {}
    static final class Waited {}
    static final class Managed {}

    static final Contended LOCK = new Contended();
    static final Waited WAIT = new Waited();

    static void waitUntil(Thread t, Thread.State state) throws InterruptedException {
        while (t.getState() != state) {
            Thread.sleep(5);
        }
    }

    public static void main(String[] args) throws Exception {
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
                    Thread.sleep(50);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "owner-thread");
        owner.start();
        holding.await();
        Thread blocked = new Thread(() -> {
            synchronized (LOCK) {
                LOCK.hashCode();
            }
        }, "blocked-thread");
        blocked.start();
        Thread waiter = new Thread(() -> {
            synchronized (WAIT) {
                try {
                    WAIT.wait();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
        }, "waiter-thread");
        waiter.start();
        waitUntil(blocked, Thread.State.BLOCKED);
        waitUntil(waiter, Thread.State.WAITING);
        System.out.println("contended");
        if (!"release".equals(in.readLine())) return;
        release.countDown();
        Thread.sleep(30);
        synchronized (WAIT) {
            WAIT.notifyAll();
        }
        owner.join();
        blocked.join();
        waiter.join();

        // A contended period reported by instrumented code.
        Thread me = Thread.currentThread();
        Managed managed = new Managed();
        LockManager.registerContendedEnter(me, owner, managed);
        Thread.sleep(20);
        LockManager.finished(me);
        System.out.println("done");
        in.readLine();
    }
}
