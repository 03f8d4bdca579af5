/**
 * Calls an empty static method in a loop and prints the time per call:
 * "ns_per_call <ns>". Run with and without the agent (whose CPU
 * instrumentation gives the method its entry and exit calls). Warms up for
 * <warm-up seconds>, then measures for <seconds>.
 *
 * Usage: java EmptyCallBench.java <warm-up s> <s>
 */
public class EmptyCallBench {
    static int counter;

    static void empty() {
    }

    static long loop(long n) {
        for (long i = 0; i < n; i++) {
            empty();
        }
        return n;
    }

    static double measure(double seconds) {
        long calls = 0;
        long start = System.nanoTime();
        long batch = 1 << 16;
        while (System.nanoTime() - start < seconds * 1e9) {
            calls += loop(batch);
        }
        return (System.nanoTime() - start) / (double) calls;
    }

    public static void main(String[] args) {
        measure(Double.parseDouble(args[0]));
        System.out.printf("ns_per_call %.3f%n", measure(Double.parseDouble(args[1])));
    }
}
