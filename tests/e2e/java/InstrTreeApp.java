import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.concurrent.CountDownLatch;

/**
 * A program whose instrumented call tree the tests know: on the line "run"
 * on its standard input a thread "instr-work" calls work() once, prints
 * "done <result>" and then waits until "quit" ends the program. Each method
 * below work() (its own and those of InstrTarget) is called a fixed number
 * of times; some end by exceptions that are caught at different depths. The
 * system property instr.native names the library with InstrTarget.nativeAdd.
 */
public class InstrTreeApp {
    static final class Box {
        final int value;

        Box(int value) {
            this.value = value;
        }
    }

    // Throws from the bottom of a chain of depth n + 1; caught by work().
    static int deep(int n) {
        if (n == 0) {
            throw new IllegalArgumentException("bottom");
        }
        return deep(n - 1) + 1;
    }

    static int inner(int i) {
        return 10 / (i - i);
    }

    // Catches what inner() throws, then goes on.
    static int outer(int i) {
        try {
            return inner(i);
        } catch (ArithmeticException e) {
            return afterCatch(i);
        }
    }

    static int afterCatch(int i) {
        return i;
    }

    static long work() {
        long sum = 0;
        for (int i = 0; i < 1000; i++) {
            sum += InstrTarget.leaf(i);
        }
        sum += InstrTarget.recurse(50);
        for (int i = 0; i < 10; i++) {
            try {
                InstrTarget.thrower(i);
            } catch (IllegalStateException e) {
                sum++;
            }
        }
        for (int i = 0; i < 4; i++) {
            try {
                sum += deep(3);
            } catch (IllegalArgumentException e) {
                sum += afterCatch(i);
            }
        }
        for (int i = 0; i < 6; i++) {
            sum += outer(i);
        }
        for (int k = 0; k < 7; k++) {
            sum += InstrTarget.switcher(k);
        }
        for (int i = 0; i < 5; i++) {
            sum += InstrTarget.nativeAdd(i, 1);
        }
        for (int i = 0; i < 3; i++) {
            sum += new Box(i).value;
        }
        return sum;
    }

    public static void main(String[] args) throws Exception {
        System.load(System.getProperty("instr.native"));
        CountDownLatch quit = new CountDownLatch(1);
        Thread worker = new Thread(() -> {
            System.out.println("done " + work());
            try {
                quit.await();
            } catch (InterruptedException e) {
                // ends
            }
        }, "instr-work");
        System.out.println("ready " + ProcessHandle.current().pid());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null; ) {
            if (line.equals("run")) {
                worker.start();
            } else if (line.equals("quit")) {
                break;
            }
        }
        quit.countDown();
        worker.join();
    }
}
