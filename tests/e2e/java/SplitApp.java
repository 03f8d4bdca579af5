import java.io.BufferedReader;
import java.io.InputStreamReader;

/**
 * Calls a split method with the keys "a", "b", "a", "c", "a" at each "run"
 * on its standard input and prints "done" with the sum of what the calls
 * answered; prints "ready" first and ends at "quit".
 */
public class SplitApp {
    static int handle(String key) {
        return key.length() + key.charAt(0);
    }

    public static void main(String[] args) throws Exception {
        System.out.println("ready");
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        String line;
        while ((line = in.readLine()) != null && !line.equals("quit")) {
            int sum = 0;
            for (String key : new String[] {"a", "b", "a", "c", "a"}) {
                sum += handle(key);
            }
            System.out.println("done " + sum);
        }
    }
}
