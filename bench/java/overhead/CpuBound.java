package overhead;

/**
 * A CPU-bound program for the sampling overhead: four threads each make the
 * same fixed number of rounds of arithmetic through a few small methods,
 * then the program prints the work's own wall time in milliseconds. Under
 * the agent (its Java half on the boot class path) it first switches CPU
 * recording on through the Java API, so that the sampler records every
 * thread at each tick (not with -Doverhead.noRecording=true, which leaves the
 * agent idle); without the agent it runs the same work alone.
 *
 * Usage: java overhead.CpuBound [rounds per thread]
 */
public final class CpuBound {
    private CpuBound() {}

    static volatile double sink;

    static double leaf(double x, int i) {
        return Math.sqrt(x + i) * 1.0000001;
    }

    static double middle(double x, int i) {
        return leaf(x, i) + leaf(x, i + 1) * 0.5;
    }

    static double work(long rounds) {
        double x = 1;
        for (long r = 0; r < rounds; ++r) {
            x = middle(x, (int) (r & 1023)) % 1e6;
        }
        return x;
    }

    public static void main(String[] args) throws Exception {
        long rounds = args.length > 0 ? Long.parseLong(args[0]) : 60_000_000L;
        try {
            if (Boolean.getBoolean("overhead.noRecording")) throw new ClassNotFoundException();
            Class.forName("com.mervolant.agent.ControllerImpl", true, null)
                 .getMethod("startCPURecording0", boolean.class).invoke(null, true);
        } catch (ClassNotFoundException e) {
            // no agent: nothing to switch on
        }
        Thread[] threads = new Thread[4];
        double[] results = new double[threads.length];
        long start = System.nanoTime();
        for (int i = 0; i < threads.length; ++i) {
            final int slot = i;
            threads[i] = new Thread(() -> results[slot] = work(rounds), "worker-" + i);
            threads[i].start();
        }
        for (Thread t : threads) t.join();
        long millis = (System.nanoTime() - start) / 1_000_000L;
        double sum = 0;
        for (double r : results) sum += r;
        sink = sum;
        System.out.println("work-ms " + millis);
    }
}
