package com.mervolant.agent.callee;

/** Built-in interception of HTTP message headers for the URL probe; nothing is recorded yet. */
public final class PM33Callee {
    private PM33Callee() {
    }

    public static void __vyk_i_enter_addHeader(Class<?> c, Object header) {
    }
}
