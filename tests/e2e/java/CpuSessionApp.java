import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * A program for the CPU session's views: a thread that calls a small method
 * in a loop ("hot-thread"), one sleeping, one blocked on a monitor that
 * another holds and one in Object.wait(). It prints "ready <pid>"; for each
 * line on its standard input: "spawn" runs a thread "short-lived" that
 * spins in shortLivedWork for a few tenths of a second and ends, then prints
 * "spawned"; "count" prints "calls <n>", the calls of hotMethod so far;
 * "dump" takes a thread dump through the Java API and prints "dumped";
 * "row" hands one telemetry row to the agent as the Java half's
 * sampler does and prints "row <answer>"; "quit" ends the program.
 */
public class CpuSessionApp {
    static final Object LOCK = new Object();
    static final Object WAIT = new Object();
    static final AtomicLong calls = new AtomicLong();
    static volatile boolean quit;
    static volatile double sink;

    static double hotMethod(double x) {
        calls.incrementAndGet();
        return Math.sqrt(x + 1);
    }

    static double shortLivedWork(long millis) {
        long end = System.nanoTime() + millis * 1_000_000L;
        double x = 1;
        while (System.nanoTime() < end) {
            x = Math.sqrt(x + 3);
        }
        return x;
    }

    static Thread daemon(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
        return t;
    }

    public static void main(String[] args) throws Exception {
        CountDownLatch holding = new CountDownLatch(1);
        Thread holder = daemon("holder-thread", () -> {
            synchronized (LOCK) {
                holding.countDown();
                // Parked: it never wakes to run while it keeps the monitor.
                while (!quit) {
                    LockSupport.park();
                }
            }
        });
        holding.await();
        Thread blocked = daemon("blocked-thread", () -> {
            synchronized (LOCK) {
                calls.get();
            }
        });
        Thread sleeping = daemon("sleeping-thread", () -> {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                // ends
            }
        });
        Thread waiting = daemon("waiting-thread", () -> {
            synchronized (WAIT) {
                try {
                    WAIT.wait();
                } catch (InterruptedException e) {
                    // ends
                }
            }
        });
        daemon("hot-thread", () -> {
            double x = 1;
            while (!quit) {
                x = hotMethod(x);
            }
            sink = x;
        });
        while (holder.getState() != Thread.State.WAITING || blocked.getState() != Thread.State.BLOCKED
                || sleeping.getState() != Thread.State.TIMED_WAITING || waiting.getState() != Thread.State.WAITING
                || calls.get() == 0) {
            Thread.sleep(10);
        }
        System.out.println("ready " + ProcessHandle.current().pid());
        System.out.flush();

        Class<?> sampler = Class.forName("com.mervolant.agent.sampler.Sampler", true, null);
        java.lang.reflect.Method row = sampler.getMethod("doSampling", long.class, long.class, long[].class,
                long[].class, long[].class, Object[].class);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.equals("spawn")) {
                Thread t = new Thread(() -> sink = shortLivedWork(400), "short-lived");
                t.start();
                t.join();
                System.out.println("spawned");
            } else if (line.equals("dump")) {
                Class.forName("com.mervolant.agent.ControllerImpl", true, null).getMethod("triggerThreadDump0")
                        .invoke(null);
                System.out.println("dumped");
            } else if (line.equals("count")) {
                System.out.println("calls " + calls.get());
            } else if (line.equals("row")) {
                Object answer = row.invoke(null, 1024L, 0L, new long[0], new long[0], new long[0], null);
                System.out.println("row " + answer);
            } else if (line.equals("quit")) {
                break;
            }
            System.out.flush();
        }
        quit = true;
        LockSupport.unpark(holder);
        System.out.println("app: done");
    }
}
