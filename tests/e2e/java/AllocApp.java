/**
 * Allocates known counts of objects and arrays in known methods, and arrays
 * through JNI (NewObjectArray, NewIntArray) in a small test library, then
 * drops them on request. Commands on standard input: "alloc" (prints
 * "allocated"), "drop" (releases everything and collects, prints
 * "dropped"), "quit". Argument: the test library's path.
 */
public final class AllocApp {
    static final class Widget {
        long a;
        long b;
    }

    static final int WIDGETS = 1000;
    static final int INT_ARRAYS = 500;
    static final int STRING_ARRAYS = 300;
    static final int JNI_OBJECT_ARRAYS = 200;
    static final int JNI_INT_ARRAYS = 100;

    static Object[] widgets;
    static Object[] intArrays;
    static Object[] stringArrays;
    static Object[] jniArrays;

    /** Fills `into` with `objectArrays` String[2] and then `intArrays` int[3], through JNI. */
    static native void newJniArrays(Object[] into, int objectArrays, int intArrays);

    static void makeWidgets(Object[] into) {
        for (int i = 0; i < into.length; ++i) into[i] = new Widget();
    }

    static void makeIntArrays(Object[] into) {
        for (int i = 0; i < into.length; ++i) into[i] = new int[10];
    }

    static void makeStringArrays(Object[] into) {
        for (int i = 0; i < into.length; ++i) into[i] = new String[4];
    }

    static void makeJniArrays(Object[] into) {
        newJniArrays(into, JNI_OBJECT_ARRAYS, JNI_INT_ARRAYS);
    }

    static void allocate() {
        widgets = new Object[WIDGETS];
        intArrays = new Object[INT_ARRAYS];
        stringArrays = new Object[STRING_ARRAYS];
        jniArrays = new Object[JNI_OBJECT_ARRAYS + JNI_INT_ARRAYS];
        makeWidgets(widgets);
        makeIntArrays(intArrays);
        makeStringArrays(stringArrays);
        makeJniArrays(jniArrays);
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        // The classes load before recording starts: their loading allocates too.
        allocate();
        widgets = intArrays = stringArrays = jniArrays = null;
        java.io.BufferedReader in = new java.io.BufferedReader(new java.io.InputStreamReader(System.in));
        System.out.println("ready");
        System.out.flush();
        for (String line; (line = in.readLine()) != null;) {
            if (line.equals("alloc")) {
                allocate();
                System.out.println("allocated");
            } else if (line.equals("drop")) {
                widgets = intArrays = stringArrays = jniArrays = null;
                for (int i = 0; i < 5; ++i) {
                    System.gc();
                    Thread.sleep(20);
                }
                System.out.println("dropped");
            } else if (line.equals("quit")) {
                break;
            }
            System.out.flush();
        }
    }
}
