import java.util.Map;

/**
 * Prints the system properties named on the command line, the names of the
 * agent's own threads that run, and a last line; exits with code 0.
 */
public class StartupApp {
    public static void main(String[] args) throws Exception {
        System.out.println("app: started");
        for (String name : args) {
            System.out.println("prop " + name + "=" + System.getProperty(name));
        }
        for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
            String name = e.getKey().getName();
            if (name.startsWith("_mervolant")) {
                System.out.println("thread " + name);
            }
        }
        System.out.println("app: done");
    }
}
