package allocrec;

import com.mervolant.agent.Agent;
import com.mervolant.agent.AllocationCallee;
import com.mervolant.agent.ControllerImpl;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * The cost of one recorded allocation: a loop allocates an object and hands
 * it to the agent's AllocationCallee.registerAllocation0 (the JNI call, the
 * class lookup, the tag's encoding, SetTag and the counting in its class's
 * record) against the same loop handing each object to a native of a test
 * library that only sets a JVMTI tag (the JNI call and SetTag). Both sides
 * run interleaved in one JVM after an equal time-based warm-up, with 1, 4
 * and 16 threads. Allocation recording is on in the agent, while the Java
 * half's own allocation hooks are off, so that only the explicit calls
 * record. Objects are dropped after each pair of rounds and collected, with
 * a pause for the VM to post their frees, so that no round runs against the
 * frees of an earlier one (their handling has a benchmark of its own): a
 * reset of the recording takes them over between the rounds.
 *
 * Arguments: rounds, allocations per thread and round, warm-up seconds, the
 * thread counts (comma-separated, default 1,4,16).
 */
public final class AllocationRecordingBench {
    static final class Widget {
        long a;
    }

    static volatile Object sink;

    interface Side {
        void run(int n);
    }

    static void recorded(int n) {
        for (int i = 0; i < n; ++i) {
            Widget w = new Widget();
            AllocationCallee.registerAllocation0(w, Widget.class);
            sink = w;
        }
    }

    static void bare(int n) {
        for (int i = 0; i < n; ++i) {
            Widget w = new Widget();
            BareTag.tag(w);
            sink = w;
        }
    }

    // ns per allocation of one round of `threads` threads each running `side`.
    static double round(Side side, int threads, int n) throws Exception {
        CyclicBarrier start = new CyclicBarrier(threads + 1);
        CyclicBarrier end = new CyclicBarrier(threads + 1);
        List<Thread> list = new ArrayList<>();
        for (int t = 0; t < threads; ++t) {
            Thread th = new Thread(() -> {
                try {
                    start.await();
                    side.run(n);
                    end.await();
                } catch (Exception e) {
                    throw new RuntimeException(e);
                }
            });
            th.start();
            list.add(th);
        }
        start.await();
        long t0 = System.nanoTime();
        end.await();
        long t1 = System.nanoTime();
        for (Thread th : list) th.join();
        return (double) (t1 - t0) / n;
    }

    static double median(double[] v) {
        double[] c = v.clone();
        Arrays.sort(c);
        return c[c.length / 2];
    }

    public static void main(String[] args) throws Exception {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 11;
        int perThread = args.length > 1 ? Integer.parseInt(args[1]) : 200000;
        double warmSeconds = args.length > 2 ? Double.parseDouble(args[2]) : 1.0;
        System.loadLibrary("mv_bench_tag_natives");
        ControllerImpl.startAllocRecording0(false);
        // Only the explicit calls record.
        Agent.setAllocRecording(false, false);
        System.out.println("one recorded allocation: registerAllocation0 (JNI call, class lookup, encode, SetTag,"
                + " record) vs a native that only calls SetTag; same objects, interleaved");
        int[] counts = args.length > 3 ? Arrays.stream(args[3].split(",")).mapToInt(Integer::parseInt).toArray()
                                       : new int[] {1, 4, 16};
        for (int threads : counts) {
            long until = System.nanoTime() + (long) (warmSeconds * 1e9);
            while (System.nanoTime() < until) {
                round(AllocationRecordingBench::recorded, threads, perThread / 10);
                round(AllocationRecordingBench::bare, threads, perThread / 10);
            }
            double[] a = new double[rounds];
            double[] b = new double[rounds];
            double[] ratio = new double[rounds];
            for (int r = 0; r < rounds; ++r) {
                a[r] = round(AllocationRecordingBench::recorded, threads, perThread);
                b[r] = round(AllocationRecordingBench::bare, threads, perThread);
                ratio[r] = a[r] / b[r];
                sink = null;
                System.gc();
                Thread.sleep(500);
                // A reset takes the posted frees over and starts the data
                // afresh, outside the timed rounds.
                ControllerImpl.stopAllocRecording0();
                ControllerImpl.startAllocRecording0(true);
                Agent.setAllocRecording(false, false);
            }
            double min = Arrays.stream(ratio).min().getAsDouble();
            System.out.printf("threads %2d  recorded %8.1f ns/alloc  bare %8.1f ns/alloc  ratio min %5.2f median %5.2f%n",
                    threads, median(a), median(b), min, median(ratio));
        }
    }
}
