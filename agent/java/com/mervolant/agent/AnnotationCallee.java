package com.mervolant.agent;

import java.lang.reflect.Method;

/**
 * The callbacks of annotation-driven interceptions, and the natives through
 * which the Java half registers the annotations. Each call goes to the
 * handler registered for its annotation id.
 */
public final class AnnotationCallee {
    private static final InterceptionHandlers handlers = new InterceptionHandlers();

    private AnnotationCallee() {
    }

    /**
     * One annotation type, as a descriptor ("Lpkg/Name;"; nested types with
     * '$'): on methods ({@code method}) it intercepts the annotated method,
     * passing its parameters when {@code passArguments} is set; on classes it
     * intercepts every public method of the class and, when
     * {@code inherited} is set, of every class below it. The id is 1 to 9999.
     */
    public static final class Annotation {
        public String name;
        public boolean method;
        public boolean passArguments;
        public boolean inherited;
        public int id;
    }

    /** Replaces the registered annotations; their calls reach the handler. Classes loaded from now on are intercepted. */
    public static synchronized void registerAnnotations(Annotation[] annotations, InterceptionHandler handler)
            throws ReflectiveOperationException {
        for (Annotation a : annotations) {
            if (a == null || a.name == null || a.id < 1 || a.id > 9999) {
                throw new IllegalArgumentException("an annotation needs a name and an id from 1 to 9999");
            }
        }
        for (Annotation a : annotations) {
            handlers.set(a.id, handler);
        }
        Class<Annotation> c = Annotation.class;
        Method match = AnnotationCallee.class.getDeclaredMethod("matches", int.class, String.class, String.class);
        registerInterceptionAnnotations0(annotations, c.getField("name"), c.getField("method"),
                c.getField("passArguments"), c.getField("inherited"), c.getField("id"), AnnotationCallee.class,
                match);
    }

    /** Whether annotation {@code id}, carried by annotatedClass, applies to className: when a handler is registered. */
    static boolean matches(int id, String annotatedClass, String className) {
        return handlers.get(id) != null;
    }

    /** Entry of an intercepted method: id, class, its internal name, method name, descriptor, this, arguments. */
    public static void __vyk_i_enter(int id, Class<?> c, String className, String methodName, String descriptor,
            Object self, Object[] arguments) {
        handlers.enter(id, c, className, methodName, descriptor, self, arguments);
    }

    /** Normal exit: the (boxed) return value or null, then as for the entry. */
    public static void __vyk_i_exit(Object returnValue, int id, Class<?> c, String className, String methodName,
            String descriptor) {
        handlers.exit(returnValue, id, c, className, methodName, descriptor);
    }

    /** Exit by an exception. */
    public static void __vyk_i_exception(Throwable t, int id, Class<?> c, String className, String methodName,
            String descriptor) {
        handlers.exception(t, id, c, className, methodName, descriptor);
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
