package alloc;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * One side of the allocation-hook benchmark: allocates new Object() and
 * new int[4] into a sink, timed inside the JVM, whenever the driver drops a
 * command file "<side>-<turn>" into the folder: "warm <seconds>" runs both
 * loops for that long, "run" times n allocations of each and prints
 * "times <ns per object> <ns per array>", "quit" ends. With -Dbench.hooks
 * the agent's constructor hook is put into java.lang.Object first.
 */
public final class AllocationHookBench {
    static final Object[] sink = new Object[1024];

    static void objects(long n) {
        for (long i = 0; i < n; i++) {
            sink[(int) (i & 1023)] = new Object();
        }
    }

    static void arrays(long n) {
        for (long i = 0; i < n; i++) {
            sink[(int) (i & 1023)] = new int[4];
        }
    }

    static String next(Path dir, String side, int turn) throws Exception {
        Path go = dir.resolve(side + "-" + turn);
        while (!Files.exists(go)) {
            Thread.sleep(1);
        }
        String command = new String(Files.readAllBytes(go), StandardCharsets.UTF_8).trim();
        Files.delete(go);
        return command;
    }

    public static void main(String[] args) throws Exception {
        Path dir = Paths.get(args[0]);
        String side = args[1];
        long n = Long.parseLong(args[2]);
        if (Boolean.getBoolean("bench.hooks")) {
            com.mervolant.agent.Agent.retransform(Object.class);
        }
        System.out.println("ready");
        System.out.flush();
        for (int turn = 0;; turn++) {
            String command = next(dir, side, turn);
            if (command.equals("quit")) {
                break;
            } else if (command.startsWith("warm ")) {
                long end = System.nanoTime() + (long) (Double.parseDouble(command.substring(5)) * 1e9);
                while (System.nanoTime() < end) {
                    objects(100_000);
                    arrays(100_000);
                }
                System.out.println("warm");
            } else {
                long t0 = System.nanoTime();
                objects(n);
                long t1 = System.nanoTime();
                arrays(n);
                long t2 = System.nanoTime();
                System.out.println("times " + (double) (t1 - t0) / n + " " + (double) (t2 - t1) / n);
            }
            System.out.flush();
        }
    }
}
