/**
 * A CPU-bound program for start-up recording: the main thread spends the
 * milliseconds of its first argument in hot(), calls cold() once, and ends.
 */
public class HotApp {
    static volatile long sink;

    static long hot(int n) {
        long x = 0;
        for (int i = 0; i < n; ++i) {
            x += (long) i * i ^ (x >>> 3);
        }
        return x;
    }

    static long cold() {
        return System.nanoTime() & 7;
    }

    public static void main(String[] args) {
        long end = System.nanoTime() + Long.parseLong(args[0]) * 1000000L;
        while (System.nanoTime() < end) {
            sink += hot(100000);
        }
        sink += cold();
        System.out.println("done");
    }
}
