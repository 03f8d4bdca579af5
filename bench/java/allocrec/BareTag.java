package allocrec;

/** A native that gives an object the next value of a counter as its JVMTI tag. */
public final class BareTag {
    private BareTag() {
    }

    public static native void tag(Object o);

    /** IterateThroughHeap over every object with a callback that does nothing. */
    public static native void iterateHeap();

    /** The frees of objects this library tagged, so far. */
    public static native long frees();
}
