package com.mervolant.agent;

/**
 * The callbacks of split methods (interception ids 10000 to 19999).
 * The entry takes the interception id, the class, `this` (or null) and the
 * method's arguments: up to five one by one, more as an array. No such
 * interceptions are registered yet, so the callbacks have nothing to record.
 */
public final class SplitCallee {
    private SplitCallee() {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self) {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1) {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2) {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2, Object a3) {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2, Object a3, Object a4) {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2, Object a3, Object a4,
            Object a5) {
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object[] arguments) {
    }

    /** Exit of the intercepted method, normal or by an exception. */
    public static void __vyk_i_exit() {
    }
}
