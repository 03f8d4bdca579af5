package com.mervolant.agent;

/**
 * The callbacks of annotation-driven interceptions, and the natives through which the Java half registers the annotations.
 * No interceptions are registered with this callee yet, so the callbacks
 * have nothing to report.
 */
public final class AnnotationCallee {
    private AnnotationCallee() {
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
     * Registers interception annotations: the descriptor objects and the
     * fields read from each (name, method, pass arguments, inherited, id), the
     * callee class and its static match method (int id, String annotatedClass,
     * String className).
     */
    public static native void registerInterceptionAnnotations0(Object[] annotations,
            java.lang.reflect.Field name, java.lang.reflect.Field method, java.lang.reflect.Field passArguments,
            java.lang.reflect.Field inherited, java.lang.reflect.Field id, Class<?> callee,
            java.lang.reflect.Method matchMethod);

    /**
     * Reports the names of loaded classes that carry annotations that
     * {@code lookup} recognises on one of the three targets (method, class and
     * inherited annotations), through {@code add} on its answer.
     */
    public static native void addAnnotatedClassNames0(java.lang.reflect.Method lookup, Object methodTarget,
            Object classTarget, Object inheritedTarget, java.nio.ByteBuffer buffer, int maximumLength,
            java.lang.reflect.Method add);
}
