import java.io.File;
import java.lang.reflect.Method;

/**
 * Saves snapshots through the Java API of the agent's Java half. With
 * "now <path>" it saves at once and prints "saved <result>"; with
 * "at-exit <path>" it saves in a shutdown hook when the program ends (as an
 * offline run does) and prints "saved at exit <result>"; with "none" it
 * saves nothing itself. Then it prints "app: done".
 */
public class SnapshotApp {
    static boolean save(String path) throws Exception {
        Class<?> controller = Class.forName("com.mervolant.api.agent.Controller");
        Method save = controller.getMethod("saveSnapshot", File.class);
        return (Boolean) save.invoke(null, new File(path));
    }

    public static void main(String[] args) throws Exception {
        String path = args[1];
        if (args[0].equals("now")) {
            System.out.println("saved " + save(path));
        } else if (args[0].equals("at-exit")) {
            Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                try {
                    System.out.println("saved at exit " + save(path));
                } catch (Exception e) {
                    System.out.println("saved at exit failed: " + e);
                }
            }));
        }
        System.out.println("app: done");
    }
}
