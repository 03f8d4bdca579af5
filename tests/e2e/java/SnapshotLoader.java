import java.nio.charset.StandardCharsets;

/**
 * A front end's use of the library: loads it as a plain JNI library, binds
 * the snapshot natives (group 1) on this class and loads the snapshot file
 * given as the second argument (the first is the library). The port the
 * snapshot is served on is printed as "port <n>"; when the connection ends,
 * "loaded <result>" is printed.
 */
public class SnapshotLoader {
    static native boolean loadSnapshot(Object runnable, byte[] path, int mask, Object context, Object transformer,
            byte[] unused, String unused2, boolean sampleAgent, byte[] tempDir);

    static native void setDebugLevel(int level, String filter, String file);

    /** Tells the port; called by the library. */
    public static final class PortListener {
        public void run(int port) {
            System.out.println("port " + port);
            System.out.flush();
        }
    }

    static byte[] utf16z(String s) {
        byte[] units = (s + "\0").getBytes(StandardCharsets.UTF_16LE);
        return units;
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        Class<?> nativeMethods = Class.forName("com.mervolant.common.NativeMethods");
        int registered = (Integer) nativeMethods.getMethod("register0", Class.class, int.class)
                .invoke(null, SnapshotLoader.class, 1);
        System.out.println("registered " + registered);
        boolean loaded = loadSnapshot(new PortListener(), utf16z(args[1]), 2 | 8 | 16, null, null, null, null,
                false, utf16z(args[2]));
        System.out.println("loaded " + loaded);
    }
}
