import com.mervolant.agent.Agent;
import com.mervolant.agent.ControllerImpl;

/**
 * A heap whose content is known: instances of a few classes in known
 * counts, arrays of every primitive type with known elements, a reference
 * chain, a cycle, static fields, and objects held only by a local variable
 * of a waiting thread's frame. Commands on standard input (each answered by
 * one line): "tags" (the tags of the known objects, through Agent.getTag),
 * "api-dump" (a heap dump through the Java API: its result and hasHeapDump),
 * "has-dump", "alloc N" (N new Leaf objects kept in `later`), "save PATH" (a
 * snapshot file through the Java API), "quit".
 */
public final class HeapDumpApp {
    static final class Leaf {
        boolean z = true;
        byte b = -7;
        char c = 'Q';
        short s = -1234;
        int i;
        long l = 0x1122334455667788L;
        float f = 1.5f;
        double d = -2.25;

        Leaf(int i) {
            this.i = i;
        }
    }

    static class Base {
        Object baseRef;
        int baseValue = 11;
    }

    static final class Derived extends Base {
        Object derivedRef;
        long derivedValue = 22;
    }

    static final class ChainLink {
        ChainLink next;
        int depth;
    }

    static final class Cycle {
        Cycle other;
    }

    static final class FrameOnly {
        int marker = 777;
    }

    static final class Holder {
        static int counter = 42;
        static long big = -9L;
        static Leaf staticLeaf = new Leaf(-1);
        static String label = "held";
    }

    static final int LEAVES = 123;
    static final int CHAIN = 50;
    static final int FRAME_ONLY = 7;

    static Leaf[] leaves;
    static ChainLink chain;
    static Cycle cycle;
    static Derived derived;
    static boolean[] booleans = {true, false, true};
    static byte[] bytes = {1, -2, 3, 127};
    static char[] chars = {'a', 'Z', '\u00e9'};
    static short[] shorts = {-1, 2, 30000};
    static int[] ints = {7, -8, 2147483647};
    static long[] longs = {1L, -2L, Long.MIN_VALUE};
    static float[] floats = {0.5f, -3.75f};
    static double[] doubles = {1e100, -0.125};
    static int[] bigInts = new int[20000];
    static Object[] withNulls = new Object[5];
    static Object[] later = new Object[0];

    static final java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);

    /** Holds its objects only in a local variable until the program ends. */
    static void holdInFrame(java.util.concurrent.CountDownLatch started) throws InterruptedException {
        FrameOnly[] local = new FrameOnly[FRAME_ONLY];
        for (int i = 0; i < FRAME_ONLY; ++i) local[i] = new FrameOnly();
        started.countDown();
        release.await();
        if (local.length != FRAME_ONLY) throw new AssertionError();
    }

    static void build() {
        leaves = new Leaf[LEAVES];
        for (int i = 0; i < LEAVES; ++i) leaves[i] = new Leaf(i);
        ChainLink head = null;
        for (int i = CHAIN - 1; i >= 0; --i) {
            ChainLink c = new ChainLink();
            c.depth = i;
            c.next = head;
            head = c;
        }
        chain = head;
        Cycle a = new Cycle();
        Cycle b = new Cycle();
        a.other = b;
        b.other = a;
        cycle = a;
        derived = new Derived();
        derived.baseRef = leaves[0];
        derived.derivedRef = leaves[1];
        for (int i = 0; i < bigInts.length; ++i) bigInts[i] = i * 3;
        withNulls[2] = leaves[2];
    }

    public static void main(String[] args) throws Exception {
        build();
        // Class initialisation before any dump.
        int touch = Holder.counter;
        java.util.concurrent.CountDownLatch started = new java.util.concurrent.CountDownLatch(1);
        Thread keeper = new Thread(() -> {
            try {
                holdInFrame(started);
            } catch (InterruptedException e) {
                // ends
            }
        }, "frame-keeper");
        keeper.setDaemon(true);
        keeper.start();
        started.await();
        java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(System.in));
        System.out.println("ready " + touch);
        System.out.flush();
        for (String line; (line = in.readLine()) != null;) {
            if (line.equals("tags")) {
                StringBuilder sb = new StringBuilder("tags");
                sb.append(" leaf0=").append(Agent.getTag(leaves[0]));
                sb.append(" leaf0again=").append(Agent.getTag(leaves[0]));
                sb.append(" chain=").append(Agent.getTag(chain));
                sb.append(" derived=").append(Agent.getTag(derived));
                sb.append(" ints=").append(Agent.getTag(ints));
                sb.append(" bigInts=").append(Agent.getTag(bigInts));
                Object fresh = new Object();
                sb.append(" fresh=").append(Agent.getTag(fresh));
                sb.append(" freshAgain=").append(Agent.getTag(fresh));
                System.out.println(sb);
            } else if (line.equals("api-dump")) {
                boolean before = Agent.hasHeapDump();
                boolean failed = ControllerImpl.triggerHeapDump0(true, false, true, false, false, true, true, false);
                System.out.println("api-dump failed=" + failed + " before=" + before + " after=" + Agent.hasHeapDump());
            } else if (line.equals("has-dump")) {
                System.out.println("has-dump " + Agent.hasHeapDump());
            } else if (line.startsWith("alloc ")) {
                int n = Integer.parseInt(line.substring(6));
                Object[] fresh = new Object[n];
                for (int i = 0; i < n; ++i) fresh[i] = new Leaf(1000 + i);
                later = fresh;
                System.out.println("allocated " + n);
            } else if (line.startsWith("save ")) {
                Class<?> controller = Class.forName("com.mervolant.api.agent.Controller");
                Object saved = controller.getMethod("saveSnapshot", java.io.File.class)
                        .invoke(null, new java.io.File(line.substring(5)));
                System.out.println("saved " + saved);
            } else if (line.equals("quit")) {
                break;
            }
            System.out.flush();
        }
        release.countDown();
    }
}
