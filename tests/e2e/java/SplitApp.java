import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.lang.reflect.Field;
import java.util.Map;

/**
 * Calls a split method with the keys "a", "b", "a", "c", "a" at each "run"
 * on its standard input and prints "done" with the sum of what the calls
 * answered; at "many N" calls it with N distinct keys and prints the sum and
 * how many interception ids the Java half keeps; prints "ready" first and
 * ends at "quit".
 */
public class SplitApp {
    static int handle(String key) {
        return key.length() + key.charAt(0);
    }

    /** How many interception ids the agent's Java half keeps by name. */
    static int cachedInterceptionIds() throws ReflectiveOperationException {
        Field f = Class.forName("com.mervolant.agent.probe.ProbeHandler").getDeclaredField("interceptionMethodIds");
        f.setAccessible(true);
        return ((Map<?, ?>) f.get(null)).size();
    }

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null && !line.equals("quit")) {
            if (line.startsWith("many ")) {
                int count = Integer.parseInt(line.substring(5));
                int sum = 0;
                for (int i = 0; i < count; ++i) {
                    sum += handle("k" + i);
                }
                System.out.println("many " + sum + " cached " + cachedInterceptionIds());
                continue;
            }
            int sum = 0;
            for (String key : new String[] {"a", "b", "a", "c", "a"}) {
                sum += handle(key);
            }
            System.out.println("done " + sum);
        }
    }
}
