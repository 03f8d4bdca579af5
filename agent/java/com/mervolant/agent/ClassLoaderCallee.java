package com.mervolant.agent;

/**
 * The prologue that instrumentation puts into class loaders' loadClass: the
 * agent's own classes always come from the boot class path, whichever loader
 * is asked for them.
 */
public final class ClassLoaderCallee {
    private ClassLoaderCallee() {
    }

    /**
     * Whether {@code className} is to be loaded through {@link #__vyk_loadClass}:
     * a class of the agent's packages that the boot class path holds. A class
     * under those names that only the application has stays with its loader.
     */
    public static boolean __vyk_useSystemClassLoader(Object loader, String className) {
        if (className == null
                || !(className.startsWith("com.mervolant.agent.") || className.startsWith("com.mervolant.api."))) {
            return false;
        }
        try {
            Class.forName(className, false, null);
            return true;
        } catch (ClassNotFoundException e) {
            return false;
        }
    }

    /** The agent's class of that name from the boot class path. */
    public static Class<?> __vyk_loadClass(Object loader, String className) throws ClassNotFoundException {
        return Class.forName(className, false, null);
    }
}
