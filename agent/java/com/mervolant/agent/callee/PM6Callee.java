package com.mervolant.agent.callee;

import com.mervolant.agent.Agent;

/** Built-in interceptions of java.lang.Thread: name changes, sleeps and starts. */
public final class PM6Callee {
    private PM6Callee() {
    }

    /** Thread.setName: the thread and its new name. */
    public static void __vyk_i_enter_setName(Class<?> c, Object thread, Object name) {
        if (thread instanceof Thread && name instanceof String) {
            Agent.setThreadName((Thread) thread, (String) name);
        }
    }

    /**
     * Thread.sleep: the agent already sees sleeps through its own binding of
     * the sleep native, so these record nothing.
     */
    public static void __vyk_i_enter_sleep(Class<?> c, Object unused) {
    }

    public static void __vyk_i_exit_sleep(Class<?> c) {
    }

    public static void __vyk_i_exception_sleep(Throwable t, Class<?> c) {
    }

    /** Thread.start: the thread about to start. */
    public static void __vyk_i_enter_start(Class<?> c, Object thread) {
        if (thread instanceof Thread) {
            Agent.registerThreadStart((Thread) thread);
        }
    }
}
