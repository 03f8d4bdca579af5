package com.mervolant.agent;

/**
 * Opens or exports packages of named modules to the module of the agent's own
 * classes, so that they can reach JDK internals the profiler needs. Does
 * nothing on VMs without modules or without the agent.
 */
public final class ModuleHelper {
    private ModuleHelper() {
    }

    /** Opens {@code packageName} of the module of {@code target} to the caller's module. */
    public static native void addOpens0(Class<?> target, String packageName);

    /** Exports {@code packageName} of the module of {@code target} to the caller's module. */
    public static native void addExports0(Class<?> target, String packageName);
}
