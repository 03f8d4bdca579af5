import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Method;
import java.util.Scanner;

/**
 * A running program whose classes are loaded before an agent is attached.
 * It prints "ready <pid>" and reads commands from its standard input, each
 * run on a thread of its own (threads started after an attach are profiled):
 * "run n" calls Worker.leaf n times through Worker.branch and prints
 * "ran n sum s"; "exceptions" throws and catches exceptions in the ways the
 * exception probe tells apart and prints the ones the probe recorded as
 * "recorded <class> <method>" lines and then "exceptions done"; "quit" ends
 * the program.
 */
public class RetransformTarget {
    static final class Worker {
        static int leaf(int i) {
            return i % 7;
        }

        static long branch(int n) {
            long sum = 0;
            for (int i = 0; i < n; i++) {
                sum += leaf(i);
            }
            return sum;
        }
    }

    /** A class of its own, so that a configuration can name it alone. */
    static final class Other {
        static int twice(int i) {
            return 2 * i;
        }
    }

    static long run(int n) {
        return Worker.branch(n) + Other.twice(0);
    }

    static Class<?> callee() throws Exception {
        return Class.forName("com.mervolant.agent.ExceptionCallee");
    }

    static void call(String name, Class<?>[] types, Object... args) throws Exception {
        Method m = callee().getMethod(name, types);
        m.invoke(null, args);
    }

    static void exceptions() throws Exception {
        call("setRecording", new Class<?>[] {boolean.class}, true);
        // Thrown in a JDK method and caught here: recorded.
        try {
            Integer.parseInt("not a number");
        } catch (NumberFormatException e) {
            // expected
        }
        // Thrown and caught inside the JDK: not recorded.
        new Scanner("99999999999").hasNextInt();
        // Thrown and caught in profiled code: not recorded.
        try {
            throw new IllegalStateException("profiled");
        } catch (IllegalStateException e) {
            // expected
        }
        // Leaves the thread's frames: recorded.
        Thread t = new Thread(() -> Long.parseLong("uncaught"), "uncaught-thread");
        t.setUncaughtExceptionHandler((thread, e) -> { });
        t.start();
        t.join();
        // Every exception counts now; a rethrown one is recorded once.
        call("updateConfig", new Class<?>[] {boolean.class}, true);
        UnsupportedOperationException once = new UnsupportedOperationException("once");
        try {
            try {
                throw once;
            } catch (UnsupportedOperationException e) {
                throw e;
            }
        } catch (UnsupportedOperationException e) {
            // expected
        }
        // Errors of the VM never reach the probe.
        try {
            long[] huge = new long[Integer.MAX_VALUE];
            System.out.println(huge.length);
        } catch (OutOfMemoryError e) {
            // expected
        }
        call("updateConfig", new Class<?>[] {boolean.class}, false);
        call("setRecording", new Class<?>[] {boolean.class}, false);
        // Recording is off: not looked at.
        try {
            Integer.parseInt("off");
        } catch (NumberFormatException e) {
            // expected
        }
        String[] recorded = (String[]) callee().getMethod("getRecordedExceptions").invoke(null);
        for (String r : recorded) {
            System.out.println("recorded " + r);
        }
    }

    static void onThread(String name, Runnable body) throws InterruptedException {
        Thread t = new Thread(body, name);
        t.start();
        t.join();
    }

    public static void main(String[] args) throws Exception {
        // Every class is loaded and run once before anything is attached.
        System.out.println("warm " + run(10));
        System.out.println("ready " + ProcessHandle.current().pid());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            final String command = line.trim();
            if (command.startsWith("run ")) {
                final int n = Integer.parseInt(command.substring(4));
                onThread("worker-" + n, () -> System.out.println("ran " + n + " sum " + run(n)));
            } else if (command.equals("exceptions")) {
                onThread("exceptions", () -> {
                    try {
                        exceptions();
                    } catch (Exception e) {
                        System.out.println("failed " + e);
                    }
                    System.out.println("exceptions done");
                });
            } else if (command.equals("quit")) {
                break;
            }
            System.out.flush();
        }
        System.out.println("target: done");
    }
}
