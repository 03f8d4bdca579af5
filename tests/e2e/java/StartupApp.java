/**
 * Prints the system properties named on the command line and a last line;
 * exits with code 0.
 */
public class StartupApp {
    public static void main(String[] args) throws Exception {
        System.out.println("app: started");
        for (String name : args) {
            System.out.println("prop " + name + "=" + System.getProperty(name));
        }
        System.out.println("app: done");
    }
}
