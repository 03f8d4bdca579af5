package com.mervolant.agent;

/**
 * Receives the calls of the interceptions and interception annotations that
 * were registered with it through {@link InterceptionCallee} or
 * {@link AnnotationCallee}. The calls run inside the intercepted methods:
 * what a handler throws is dropped, and intercepted methods that a handler
 * calls itself do not reach it again on the same thread.
 */
public interface InterceptionHandler {
    /** Entry: id, class, its internal name, method name, descriptor, this (or null), the arguments (or null). */
    void enter(int id, Class<?> c, String className, String methodName, String descriptor, Object self,
            Object[] arguments);

    /** Normal exit with the boxed return value (null for void methods and when it is not passed). */
    void exit(Object returnValue, int id, Class<?> c, String className, String methodName, String descriptor);

    /** Exit by an exception, which the method then throws on. */
    void exception(Throwable t, int id, Class<?> c, String className, String methodName, String descriptor);
}
