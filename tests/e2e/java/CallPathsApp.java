import com.mervolant.agent.Agent;
import com.mervolant.agent.InstrumentationCallee;
import com.mervolant.agent.MervolantThreadManager;

import java.io.ByteArrayOutputStream;
import java.io.InputStream;

/**
 * Calls the agent's entry and exit natives directly, the way instrumented
 * code does: calibration, nested calls deeper than the agent's stack size,
 * lost exits, exception handlers and net I/O, on the main thread and on
 * threads that the agent profiles or leaves out; sleeps through the agent's
 * sleep wrapper and loads a class from its own bytes.
 */
public class CallPathsApp {
    static final int ID = 2;

    static void nested(int depth) {
        if (depth == 0) {
            return;
        }
        InstrumentationCallee.enterMethod(ID, 0, true, 0L, false);
        nested(depth - 1);
        InstrumentationCallee.exitMethod(ID, 0L);
    }

    static void calls(int rounds) {
        for (int i = 0; i < rounds; i++) {
            InstrumentationCallee.enterMethod(ID, 0, true, 0L, false);
            InstrumentationCallee.enterMethod(ID + 1, 0, true, 0L, false);
            InstrumentationCallee.netIOMethod(1, 0L);
            InstrumentationCallee.netIOMethod(0, 0L);
            InstrumentationCallee.exceptionHandlerMethod(ID, 0L);
            InstrumentationCallee.exitMethod(ID, 0L);
            // An exit without entry and a strict exit of another method.
            InstrumentationCallee.exitMethod(ID + 5, 0L);
            InstrumentationCallee.exitFilteredMethod(ID + 7, 0L);
        }
    }

    public static class Loaded {
        public int answer() {
            return 42;
        }
    }

    static class BytesLoader extends ClassLoader {
        BytesLoader() {
            super(null);
        }

        Class<?> define(String name, byte[] bytes) {
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    public static void main(String[] args) throws Exception {
        InstrumentationCallee.enterMethod(1, 0, false, 0L, false);
        InstrumentationCallee.exitMethod(1, 0L);
        calls(100);
        nested(Integer.parseInt(args[0]));
        System.out.println("app: nested done");

        Thread hidden = new Thread(() -> {
            calls(10);
            nested(50);
        }, "_mervolant_e2e_hidden");
        Thread worker = new Thread(() -> {
            calls(10);
            try {
                Thread.sleep(5);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            nested(50);
        }, "worker");
        hidden.start();
        worker.start();
        hidden.join();
        worker.join();
        Thread.sleep(5);
        System.out.println("app: threads done");

        // The main thread's peer is made once; the list of peers holds it.
        MervolantThreadManager peer = MervolantThreadManager.getCurrentMervolantThreadManager(Thread.currentThread());
        MervolantThreadManager again = MervolantThreadManager.getCurrentMervolantThreadManager(Thread.currentThread());
        MervolantThreadManager[] peers = Agent.getJavaThreadManagers0();
        boolean listed = false;
        for (MervolantThreadManager p : peers != null ? peers : new MervolantThreadManager[0]) {
            listed |= p == peer;
        }
        System.out.println("app: peer " + (peer != null) + " " + (peer == again) + " " + listed);
        Agent.setThreadName(Thread.currentThread(), "renamed-main");
        Agent.setStoreThreadManagers(false);
        Agent.setStoreThreadManagers(true);

        String resource = "/CallPathsApp$Loaded.class";
        byte[] bytes;
        try (InputStream in = CallPathsApp.class.getResourceAsStream(resource)) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            in.transferTo(out);
            bytes = out.toByteArray();
        }
        Class<?> c = new BytesLoader().define("CallPathsApp$Loaded", bytes);
        Object o = c.getDeclaredConstructor().newInstance();
        System.out.println("app: loaded " + c.getMethod("answer").invoke(o));
        System.out.println("app: done");
    }
}
