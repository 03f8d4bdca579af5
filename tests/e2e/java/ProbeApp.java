import java.io.BufferedReader;
import java.io.InputStreamReader;

import com.mervolant.agent.probe.ProbeHandler;

/**
 * A program whose own probe records payloads with known texts. It prints
 * "ready" and, for the line "run" on its standard input, runs the probe
 * calls on two threads ("probe-worker-1" and "probe-worker-2") and prints
 * "ran" with the marks the payloads got; "quit" ends it.
 *
 * Per worker: select() records "SELECT 1" twice (duration 100 each),
 * update() records "UPDATE t" once (duration 50) and bare() gives its node a
 * mark without a payload (the Java half then answers null for that node).
 */
public class ProbeApp {
    static final StringBuilder marks = new StringBuilder();

    static int select() {
        int a = ProbeHandler.recordPayload("jdbc", "SELECT 1", 100);
        int b = ProbeHandler.recordPayload("jdbc", "SELECT 1", 100);
        return a == b ? a : -1;
    }

    static int update() {
        return ProbeHandler.recordPayload("jdbc", "UPDATE t", 50, -1);
    }

    static long bare() {
        long[] info = new long[7];
        ProbeHandler.fillPayloadInfo0(info, 0, true, 0, 0, null);
        return info[0];
    }

    static void work() {
        int s = select();
        int u = update();
        long b = bare();
        synchronized (marks) {
            marks.append(' ').append(Thread.currentThread().getName()).append(' ').append(s).append(' ').append(u)
                    .append(' ').append(b);
        }
    }

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.equals("run")) {
                marks.setLength(0);
                Thread t1 = new Thread(ProbeApp::work, "probe-worker-1");
                Thread t2 = new Thread(ProbeApp::work, "probe-worker-2");
                t1.start();
                t1.join();
                t2.start();
                t2.join();
                System.out.println("ran" + marks);
            } else if (line.equals("quit")) {
                break;
            }
        }
    }
}
