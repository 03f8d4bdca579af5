package com.mervolant.agent;

import java.lang.reflect.Method;

/**
 * The callbacks of interceptions registered by the Java half, and the natives
 * through which it registers them. Each call goes to the handler registered
 * for its interception id.
 */
public final class InterceptionCallee {
    private static final InterceptionHandlers handlers = new InterceptionHandlers();

    private InterceptionCallee() {
    }

    /**
     * One interception. The method is named by name and descriptor ("*": any
     * descriptor) in the target class (internal or dotted name); without a
     * method name the interception is filed under the target class. The
     * positions (0-based, ascending) select the parameters that the enter and
     * the exit calls receive: null passes all of them as one array. Without a
     * callee class and method the calls go to the registered handler; with
     * them to the callee's static methods "__vyk_i_enter_", "__vyk_i_exit_"
     * and "__vyk_i_exception_" followed by the callee method name. The id is
     * 1 to 9999; the flags are those of the agent's interceptions.
     */
    public static final class Descriptor {
        public String targetClass;
        public String methodName;
        public String signature;
        public int[] enterPositions;
        public int[] exitPositions;
        public String calleeClass;
        public String calleeMethod;
        public int flags;
        public int id;
    }

    /** Registers the interceptions; their calls reach the handler. Classes loaded from now on are intercepted. */
    public static synchronized void registerInterceptions(Descriptor[] descriptors, InterceptionHandler handler)
            throws ReflectiveOperationException {
        for (Descriptor d : descriptors) {
            if (d == null || d.id < 1 || d.id > 9999) {
                throw new IllegalArgumentException("an interception needs an id from 1 to 9999");
            }
        }
        for (Descriptor d : descriptors) {
            handlers.set(d.id, handler);
        }
        Class<Descriptor> c = Descriptor.class;
        Method methods = InterceptionCallee.class.getDeclaredMethod("methods", Object.class);
        Method match = InterceptionCallee.class.getDeclaredMethod("matches", int.class, String.class);
        registerInterceptions0(false, descriptors, c.getField("targetClass"), c.getField("methodName"),
                c.getField("signature"), c.getField("enterPositions"), c.getField("exitPositions"),
                c.getField("calleeClass"), c.getField("calleeMethod"), c.getField("flags"), c.getField("id"),
                InterceptionCallee.class, methods, match);
    }

    /** The methods a class-level interception covers: none given, so they are learnt from the class it is filed under. */
    static Object[] methods(Object descriptor) {
        return null;
    }

    /** Whether interception {@code id} applies to a class: it does when a handler is registered for it. */
    static boolean matches(int id, String className) {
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
