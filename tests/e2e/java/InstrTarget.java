import java.util.ArrayList;
import java.util.List;

// A program whose instrumented call counts the tests know: each method is
// called a fixed number of times. args[0] is the library with nativeAdd.
public class InstrTarget {
    static int leaf(int i) {
        return i + 1;
    }

    static int recurse(int n) {
        return n == 0 ? 0 : 1 + recurse(n - 1);
    }

    static void thrower(int i) {
        if (i % 2 == 0) {
            throw new IllegalStateException("even " + i);
        }
    }

    static int switcher(int k) {
        switch (k % 4) {
            case 0:
                return 10;
            case 1:
                return 20;
            default:
                return 30;
        }
    }

    static native int nativeAdd(int a, int b);

    public static void main(String[] args) {
        System.load(args[0]);
        long sum = 0;
        for (int i = 0; i < 1000; i++) {
            sum += leaf(i);
        }
        sum += recurse(50);
        int caught = 0;
        for (int i = 0; i < 10; i++) {
            try {
                thrower(i);
            } catch (IllegalStateException e) {
                caught++;
            }
        }
        for (int k = 0; k < 7; k++) {
            sum += switcher(k);
        }
        for (int i = 0; i < 5; i++) {
            sum += nativeAdd(i, 1);
        }
        List<Integer> seen = new ArrayList<>();
        Runnable r = () -> seen.add(seen.size());
        for (int i = 0; i < 3; i++) {
            r.run();
        }
        System.out.println("sum " + sum + " caught " + caught + " seen " + seen);
    }
}
