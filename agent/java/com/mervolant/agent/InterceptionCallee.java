package com.mervolant.agent;

/**
 * The callbacks of interceptions registered by the Java half, and the natives through which it registers them.
 * No interceptions are registered with this callee yet, so the callbacks
 * have nothing to report.
 */
public final class InterceptionCallee {
    private InterceptionCallee() {
    }

    /** Entry of an intercepted method: id, class, its internal name, method name, descriptor, this, arguments. */
    public static void __vyk_i_enter(int id, Class<?> c, String className, String methodName, String descriptor,
            Object self, Object[] arguments) {
    }

    /** Normal exit: the (boxed) return value or null, then as for the entry. */
    public static void __vyk_i_exit(Object returnValue, int id, Class<?> c, String className, String methodName,
            String descriptor) {
    }

    /** Exit by an exception. */
    public static void __vyk_i_exception(Throwable t, int id, Class<?> c, String className, String methodName,
            String descriptor) {
    }

    /**
     * Registers interceptions: the descriptor objects and the fields read from
     * each (target class, method name, signature, enter positions, exit
     * positions, callee class, callee method, flags, id), the callee class,
     * its static method that lists a descriptor's methods and its static
     * match method (int id, String className).
     */
    public static native void registerInterceptions0(boolean builtIn, Object[] descriptors,
            java.lang.reflect.Field targetClass, java.lang.reflect.Field methodName,
            java.lang.reflect.Field signature, java.lang.reflect.Field enterPositions,
            java.lang.reflect.Field exitPositions, java.lang.reflect.Field calleeClass,
            java.lang.reflect.Field calleeMethod, java.lang.reflect.Field flags, java.lang.reflect.Field id,
            Class<?> callee, java.lang.reflect.Method methodsMethod, java.lang.reflect.Method matchMethod);

    /**
     * Reports the names of loaded classes to the first of their supertypes
     * that {@code lookup} (called on {@code target} with the buffer and a name
     * length) recognises, through {@code add} on its answer.
     */
    public static native void addSubclassNames0(java.lang.reflect.Method lookup, Object target,
            java.nio.ByteBuffer buffer, int maximumLength, java.lang.reflect.Method add);
}
