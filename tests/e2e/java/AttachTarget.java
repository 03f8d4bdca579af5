import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.locks.LockSupport;

/**
 * A running program to attach to. It keeps four threads in known states: one
 * blocked on a monitor entry, one sleeping, one waiting on an object and one
 * busy running. It prints "ready <pid>" and, for every line "count" on its
 * standard input, the number of loops the running thread has made; "load n"
 * loads n classes of java.base and prints "loaded n"; "quit" releases the
 * threads and ends the program. "spawn" starts a thread announced to the
 * agent before its start (see spawn). "java-half" prints the agent's Java half
 * state (see JavaHalfState), "mark-error-reported" marks a telemetry error as
 * reported and answers "marked". "save path" saves a snapshot through the
 * Java API and prints "saved <result>"; "bookmarks n size" adds n bookmarks
 * of that many characters and prints "bookmarked n".
 */
public class AttachTarget {
    static final Object LOCK = new Object();
    static final Object WAIT = new Object();
    static final AtomicLong loops = new AtomicLong();
    static volatile boolean quit;

    public static void main(String[] args) throws Exception {
        CountDownLatch holding = new CountDownLatch(1);
        Thread holder = new Thread(() -> {
            synchronized (LOCK) {
                holding.countDown();
                // Parked, not sleeping in short rounds: the holder keeps the
                // monitor without ever waking to run (samples of a loaded
                // machine would catch it runnable between its sleeps).
                while (!quit) {
                    LockSupport.park();
                }
            }
        }, "holder-thread");
        holder.setDaemon(true);
        holder.start();
        holding.await();

        Thread blocked = new Thread(() -> {
            synchronized (LOCK) {
                loops.get();
            }
        }, "blocked-thread");
        blocked.setDaemon(true);
        blocked.start();

        Thread sleeping = new Thread(() -> {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                // ends
            }
        }, "sleeping-thread");
        sleeping.setDaemon(true);
        sleeping.start();

        Thread waiting = new Thread(() -> {
            synchronized (WAIT) {
                try {
                    WAIT.wait();
                } catch (InterruptedException e) {
                    // ends
                }
            }
        }, "waiting-thread");
        waiting.setDaemon(true);
        waiting.start();

        Thread running = new Thread(() -> {
            double x = 1;
            while (!quit) {
                x = Math.sqrt(x + loops.incrementAndGet());
            }
            if (x < 0) System.out.println(x);
        }, "running-thread");
        running.setDaemon(true);
        running.start();

        // Wait until the states are settled.
        while (holder.getState() != Thread.State.WAITING || blocked.getState() != Thread.State.BLOCKED
                || sleeping.getState() != Thread.State.TIMED_WAITING || waiting.getState() != Thread.State.WAITING
                || loops.get() == 0) {
            Thread.sleep(10);
        }
        System.out.println("ready " + ProcessHandle.current().pid());
        System.out.flush();

        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.equals("count")) {
                System.out.println("loops " + loops.get());
                System.out.flush();
            } else if (line.startsWith("load ")) {
                System.out.println("loaded " + loadClasses(Integer.parseInt(line.substring(5))));
                System.out.flush();
            } else if (line.equals("java-half")) {
                System.out.println(JavaHalfState.describe());
                System.out.flush();
            } else if (line.equals("mark-error-reported")) {
                JavaHalfState.markErrorReported();
                System.out.println("marked");
                System.out.flush();
            } else if (line.equals("telemetry")) {
                System.out.println("telemetry " + telemetryRows());
                System.out.flush();
            } else if (line.startsWith("save ")) {
                System.out.println("saved " + save(line.substring(5)));
                System.out.flush();
            } else if (line.startsWith("bookmarks ")) {
                String[] w = line.split(" ");
                System.out.println("bookmarked " + bookmarks(Integer.parseInt(w[1]), Integer.parseInt(w[2])));
                System.out.flush();
            } else if (line.equals("spawn")) {
                System.out.println("spawned " + spawn());
                System.out.flush();
            } else if (line.equals("quit")) {
                break;
            }
        }
        quit = true;
        LockSupport.unpark(holder);
        System.out.println("target: done");
    }

    /**
     * Does what the agent's telemetry thread does: registers two int columns
     * and one long column, adds a bookmark and hands two rows to the agent
     * (the first with one int value short, the second with an extra value).
     * Answers what the agent returned for each row.
     */
    static String telemetryRows() throws Exception {
        Class<?> sampler = Class.forName("com.mervolant.agent.sampler.Sampler", true, null);
        java.lang.reflect.Method init = sampler.getMethod("initDescriptions", String[].class, int[].class,
                long[].class, long.class, int.class);
        java.lang.reflect.Method row = sampler.getMethod("doSampling", long.class, long.class, long[].class,
                long[].class, long[].class, Object[].class);
        init.invoke(null, new String[] {"ints-a", "ints-b"}, new int[] {1, 2}, new long[] {10, 20}, 77L, 0);
        init.invoke(null, new String[] {"longs"}, new int[] {3}, new long[] {30}, 78L, 11);
        Class.forName("com.mervolant.agent.Agent", true, null).getMethod("addBookmark", String.class)
                .invoke(null, "mark-1");
        Object updates = new Object[] {new String[] {"ints-a", null}, new int[] {5, 6}, new String[] {"text", "x"}};
        Object first = row.invoke(null, 4096L * 1024, 2048L, new long[] {7}, new long[0], new long[0], updates);
        Object second = row.invoke(null, 8192L * 1024 + 1023, 0L, new long[] {8, 9, 99}, new long[] {-4},
                new long[0], null);
        return first + " " + second;
    }

    /** Saves a snapshot through the Java API; answers its result. */
    static boolean save(String path) throws Exception {
        Class<?> controller = Class.forName("com.mervolant.api.agent.Controller", true, null);
        return (Boolean) controller.getMethod("saveSnapshot", java.io.File.class).invoke(null, new java.io.File(path));
    }

    /** Adds n bookmarks of `size` characters each (they make snapshots large); answers n. */
    static int bookmarks(int n, int size) throws Exception {
        java.lang.reflect.Method add = Class.forName("com.mervolant.agent.Agent", true, null)
                .getMethod("addBookmark", String.class);
        StringBuilder text = new StringBuilder();
        while (text.length() < size) {
            text.append("bookmark ");
        }
        for (int i = 0; i < n; i++) {
            add.invoke(null, i + " " + text.substring(0, size));
        }
        return n;
    }

    /**
     * Starts and joins the thread "spawned-thread", announced to the agent
     * before its start as the Java half announces threads; answers its id.
     */
    static long spawn() throws Exception {
        Thread t = new Thread(() -> { }, "spawned-thread");
        com.mervolant.agent.Agent.registerThreadStart(t);
        t.start();
        t.join();
        return t.getId();
    }

    /** Loads (without initialising) up to n classes of java.base; answers how many loaded. */
    static int loadClasses(int n) throws Exception {
        java.nio.file.FileSystem jrt = java.nio.file.FileSystems.getFileSystem(java.net.URI.create("jrt:/"));
        java.nio.file.Path base = jrt.getPath("/modules/java.base");
        java.util.List<String> names = new java.util.ArrayList<>();
        try (java.util.stream.Stream<java.nio.file.Path> files = java.nio.file.Files.walk(base)) {
            files.map(f -> base.relativize(f).toString())
                 .filter(f -> f.endsWith(".class") && !f.equals("module-info.class"))
                 .forEach(f -> names.add(f.substring(0, f.length() - 6).replace('/', '.')));
        }
        int loaded = 0;
        for (String name : names) {
            if (loaded == n) break;
            try {
                Class.forName(name, false, null);
                loaded++;
            } catch (Throwable e) {
                // not loadable from here: skipped
            }
        }
        return loaded;
    }
}
