package com.mervolant.agent.callee;

/** Built-in interceptions of MBean server creation; nothing is recorded yet. */
public final class PM39Callee {
    private PM39Callee() {
    }

    public static void __vyk_i_enter_newMBeanServer(Class<?> c, Object builder) {
    }

    public static void __vyk_i_exit_newMBeanServer(Object server, Class<?> c) {
    }

    public static void __vyk_i_exception_newMBeanServer(Throwable t, Class<?> c) {
    }

    public static void __vyk_i_exit_getPlatformMBeanServer(Object server, Class<?> c) {
    }
}
