package com.mervolant.agent;

/**
 * The prologue that instrumentation puts into class loaders' loadClass: the
 * agent's own classes always come from the boot class path, whichever loader
 * is asked for them.
 */
public final class ClassLoaderCallee {
    private ClassLoaderCallee() {
    }

    /** Whether {@code className} is to be loaded through {@link #__vyk_loadClass}. */
    public static boolean __vyk_useSystemClassLoader(Object loader, String className) {
        return className != null
                && (className.startsWith("com.mervolant.agent.") || className.startsWith("com.mervolant.api."));
    }

    /** The agent's class of that name from the boot class path. */
    public static Class<?> __vyk_loadClass(Object loader, String className) throws ClassNotFoundException {
        return Class.forName(className, false, null);
    }
}
