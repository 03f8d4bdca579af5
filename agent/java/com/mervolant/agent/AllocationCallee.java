package com.mervolant.agent;

/**
 * The allocation callbacks that instrumentation inserts: into the
 * constructor of java.lang.Object and after every array allocation. They
 * report to the agent only while allocation recording is on. This class must
 * not allocate anything in its callbacks or its initialiser: it runs inside
 * Object's constructor.
 */
public final class AllocationCallee {
    /** Allocation recording is on; set through {@link Agent#setAllocRecording}. */
    static volatile boolean recording;

    private AllocationCallee() {
    }

    /** The object under construction. */
    public static void __vyk_alloc(Object o) {
        if (recording) {
            registerAllocation0(o, o.getClass());
        }
    }

    /** A new array and its number of dimensions. */
    public static void __vyk_array_alloc(Object array, int dimensions) {
        if (recording && array != null) {
            registerAllocation0(array, array.getClass());
        }
    }

    /** Records one allocation of an object of the given class. */
    public static native void registerAllocation0(Object o, Class<?> c);

    /** A class was loaded: resolves the agent's pending hierarchy records of it. */
    public static native void registerClass0(Class<?> c, String className);
}
