package com.mervolant.agent.callee;

/** Built-in interceptions of thread starts and runs for the thread probe; nothing is recorded yet. */
public final class PM9Callee {
    private PM9Callee() {
    }

    public static void __vyk_i_enter_start(Class<?> c, Object thread) {
    }

    public static void __vyk_i_enter_run(Class<?> c, Object thread) {
    }

    public static void __vyk_i_exit_run(Class<?> c) {
    }
}
