package com.mervolant.common;

/**
 * Binds groups of the agent library's natives onto a class of the caller's
 * choice. The front end loads the library as a plain JNI library and registers
 * each group it needs on its own classes.
 */
public final class NativeMethods {
    private NativeMethods() {
    }

    /**
     * Registers the natives of one group (1 to 8) on {@code target}.
     *
     * @return 0 on success, -123457 for a group outside 1 to 8
     * @throws NoSuchMethodError when {@code target} lacks a native of the group
     */
    public static native int register0(Class<?> target, int group);
}
