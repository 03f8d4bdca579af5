package heapdump;

import com.mervolant.agent.ControllerImpl;
import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.lang.management.ManagementFactory;

/**
 * The heap of the heap-dump benchmark and the three walks over it. The heap:
 * a binary tree of nodes (two child references, a payload reference and an
 * int) where every eighth node holds an int[4]; built anew by "build N" (N
 * objects in all, untagged), then collected. Commands on standard input,
 * each answered by one line with the nanoseconds taken:
 * "agent" (the agent's heap dump through the Java API, no primitive data),
 * "agent-primitive" (with primitive data), "bare" (BareWalk.walk), "hprof
 * PATH" (the JVM's HPROF dump of all objects into PATH), "quit".
 */
public final class HeapDumpBench {
    static final class Node {
        Node left;
        Node right;
        Object payload;
        int value;
    }

    static Node root;

    static void build(long objects) {
        root = null;
        System.gc();
        // n nodes plus n / 8 arrays make `objects`.
        int n = (int) (objects * 8 / 9);
        Node[] all = new Node[n];
        for (int i = 0; i < n; ++i) {
            Node node = new Node();
            node.value = i;
            if (i % 8 == 0) node.payload = new int[4];
            all[i] = node;
        }
        for (int i = 0; i < n; ++i) {
            int l = 2 * i + 1;
            int r = l + 1;
            if (l < n) all[i].left = all[l];
            if (r < n) all[i].right = all[r];
        }
        root = all[0];
        all = null;
        System.gc();
        System.gc();
        // The frees of the last heap's tagged objects are posted after the
        // collection (by the VM's service thread): let them pass, so that no
        // walk pays for them.
        try {
            Thread.sleep(1500);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        for (String line; (line = in.readLine()) != null;) {
            String[] w = line.split(" ");
            long start = System.nanoTime();
            String result;
            switch (w[0]) {
                case "build":
                    build(Long.parseLong(w[1]));
                    result = "built";
                    break;
                case "agent":
                case "agent-primitive": {
                    boolean failed = ControllerImpl.triggerHeapDump0(false, false, false, false, false, false,
                            w[0].equals("agent-primitive"), false);
                    result = failed ? "failed" : "ok";
                    break;
                }
                case "bare":
                    result = "refs=" + BareWalk.walk();
                    break;
                case "hprof": {
                    new File(w[1]).delete();
                    com.sun.management.HotSpotDiagnosticMXBean bean = ManagementFactory.getPlatformMXBean(
                            com.sun.management.HotSpotDiagnosticMXBean.class);
                    bean.dumpHeap(w[1], false);
                    result = "ok";
                    break;
                }
                case "quit":
                    return;
                default:
                    result = "unknown";
            }
            long ns = System.nanoTime() - start;
            System.out.println(w[0] + " " + ns + " " + result);
            System.out.flush();
        }
    }
}
