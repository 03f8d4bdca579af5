package allocrec;

import com.mervolant.agent.Agent;
import com.mervolant.agent.AllocationCallee;
import com.mervolant.agent.ControllerImpl;

import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * The live program of bench/allocation_heap_bench.py. Commands on standard
 * input, each answered by one line:
 *   "record N"   N objects recorded by the agent (kept) -> "recorded"
 *   "plain N"    N objects without tags (kept) -> "plain"
 *   "bare N"     N objects tagged by the test library (kept) -> "bare"
 *   "dropbare"   drops them, collects and waits until the library's
 *                counting ObjectFree callback saw every one -> "droppedbare <ns>"
 *   "iterate"    an empty heap iteration of the test library -> "iterate <ns>"
 *   "drop"       drops the objects and collects -> "dropped <ns of System.gc>"
 * Allocation recording is on in the agent, the Java half's own allocation
 * hooks are off: only the objects of "record" are recorded.
 */
public final class HeapBench {
    static final class Widget {
        long a;
    }

    static Object[] kept;

    public static void main(String[] args) throws Exception {
        System.loadLibrary("mv_bench_tag_natives");
        ControllerImpl.startAllocRecording0(false);
        Agent.setAllocRecording(false, false);
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        for (String line; (line = in.readLine()) != null;) {
            String[] w = line.split(" ");
            if (w[0].equals("record") || w[0].equals("plain") || w[0].equals("bare")) {
                int n = Integer.parseInt(w[1]);
                kept = new Object[n];
                boolean record = w[0].equals("record");
                boolean bare = w[0].equals("bare");
                for (int i = 0; i < n; ++i) {
                    Widget o = new Widget();
                    if (record) AllocationCallee.registerAllocation0(o, Widget.class);
                    if (bare) BareTag.tag(o);
                    kept[i] = o;
                }
                System.out.println(record ? "recorded" : bare ? "bare" : "plain");
            } else if (w[0].equals("dropbare")) {
                long expected = BareTag.frees() + kept.length;
                kept = null;
                long t0 = System.nanoTime();
                System.gc();
                while (BareTag.frees() < expected) Thread.sleep(1);
                System.out.println("droppedbare " + (System.nanoTime() - t0));
            } else if (w[0].equals("iterate")) {
                long t0 = System.nanoTime();
                BareTag.iterateHeap();
                System.out.println("iterate " + (System.nanoTime() - t0));
            } else if (w[0].equals("drop")) {
                kept = null;
                long t0 = System.nanoTime();
                System.gc();
                System.out.println("dropped " + (System.nanoTime() - t0));
            } else if (w[0].equals("quit")) {
                break;
            }
            System.out.flush();
        }
    }
}
