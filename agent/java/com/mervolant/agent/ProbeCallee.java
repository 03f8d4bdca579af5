package com.mervolant.agent;

/**
 * The callbacks of the built-in probes' interceptions.
 * No interceptions are registered with this callee yet, so the callbacks
 * have nothing to report.
 */
public final class ProbeCallee {
    private ProbeCallee() {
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
}
