package com.mervolant.common;

/**
 * Binds groups of the agent library's natives onto a class of the caller's
 * choice. The front end loads the library as a plain JNI library and registers
 * each group it needs on its own classes.
 */
public final class NativeMethods {
    /** Answer of {@link #register0} for a group that does not exist. */
    public static final int UNKNOWN_GROUP = -123457;

    /** Snapshot loading and the debug level. */
    public static final int GROUP_SNAPSHOT = 1;
    /** Memory-mapped files. */
    public static final int GROUP_MAPPED_FILES = 2;
    /** Sorting and searching of native arrays. */
    public static final int GROUP_SORT = 3;
    /** Size tables. */
    public static final int GROUP_SIZE_TABLE = 4;
    /** Retained sizes and dominator trees. */
    public static final int GROUP_RETAINED_SIZES = 5;
    /** Index arrays with 32-bit entries. */
    public static final int GROUP_INDEX_ARRAY = 6;
    /** Index arrays with 64-bit entries. */
    public static final int GROUP_WIDE_INDEX_ARRAY = 7;
    /** Copies between files and native memory. */
    public static final int GROUP_FILE_COPY = 8;

    private NativeMethods() {
    }

    /**
     * Registers the natives of one group on {@code target}.
     *
     * @return 0 on success, a negative JNI error code when the registration
     *         failed, {@link #UNKNOWN_GROUP} for a group outside 1 to 8
     */
    public static native int register0(Class<?> target, int group);

    /** Registers a group and throws when that fails. */
    public static void register(Class<?> target, int group) {
        int result = register0(target, group);
        if (result != 0) {
            throw new UnsatisfiedLinkError("could not register native group " + group + " (" + result + ")");
        }
    }
}
