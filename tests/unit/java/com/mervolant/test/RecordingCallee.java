package com.mervolant.test;

/**
 * A callee of interception code that writes every call into a log, for the
 * instrumentation's unit tests.
 */
public final class RecordingCallee {
    private static final StringBuilder log = new StringBuilder();
    public static Throwable lastThrown;

    private RecordingCallee() {
    }

    /** The calls since the last take, one per line. */
    public static String take() {
        String s = log.toString();
        log.setLength(0);
        return s;
    }

    private static String self(Object o) {
        return o == null ? "null" : o.getClass().getSimpleName();
    }

    private static String value(Object o) {
        return o == null ? "null" : o + ":" + o.getClass().getSimpleName();
    }

    private static String arguments(Object[] args) {
        if (args == null) {
            return "null";
        }
        StringBuilder b = new StringBuilder("[");
        for (int i = 0; i < args.length; i++) {
            if (args.length > 4 && i == 2) {
                b.append(",..");
                i = args.length - 2;
            }
            b.append(i == 0 ? "" : ",").append(value(args[i]));
        }
        return b.append("]").toString();
    }

    private static void line(String text) {
        log.append(text).append('\n');
    }

    public static void __vyk_i_enter(int id, Class<?> c, String className, String methodName, String descriptor,
            Object self, Object[] arguments) {
        line("enter " + id + " " + c.getSimpleName() + " " + className + "." + methodName + descriptor + " "
                + self(self) + " " + arguments(arguments));
    }

    public static void __vyk_i_exit(Object returnValue, int id, Class<?> c, String className, String methodName,
            String descriptor) {
        line("exit " + id + " " + methodName + " " + value(returnValue));
    }

    public static void __vyk_i_exception(Throwable t, int id, Class<?> c, String className, String methodName,
            String descriptor) {
        lastThrown = t;
        line("exception " + id + " " + methodName + " " + t.getMessage());
    }

    // Direct callees: add (enter: the String, exit: the int and this).
    public static void __vyk_i_enter_add(Class<?> c, Object self, Object s) {
        line("enter_add " + self(self) + " " + s);
    }

    public static void __vyk_i_exit_add(int ret, Class<?> c, Object self, int a) {
        line("exit_add " + ret + " " + self(self) + " " + a);
    }

    public static void __vyk_i_exception_add(Throwable t, Class<?> c, Object self, int a) {
        line("exception_add");
    }

    // twice: the long in and out.
    public static void __vyk_i_enter_twice(Class<?> c, Object self, long v) {
        line("enter_twice " + v);
    }

    public static void __vyk_i_exit_twice(long ret, Class<?> c, long v) {
        line("exit_twice " + ret + " " + v);
    }

    public static void __vyk_i_exception_twice(Throwable t, Class<?> c, long v) {
        line("exception_twice");
    }

    // any: one callee name for methods of different descriptors, all parameters as one array.
    public static void __vyk_i_enter_any(Class<?> c, Object self, Object arguments) {
        line("enter_any " + arguments((Object[]) arguments));
    }

    public static void __vyk_i_exit_any(int ret, Class<?> c, Object arguments) {
        line("exit_any int " + ret);
    }

    public static void __vyk_i_exit_any(double ret, Class<?> c, Object arguments) {
        line("exit_any double " + ret);
    }

    public static void __vyk_i_exception_any(Throwable t, Class<?> c, Object arguments) {
        line("exception_any");
    }

    // longs: eight unboxed longs on the stack at once.
    public static void __vyk_i_enter_longs(Class<?> c, Object self, long a, long b, long d, long e, long f, long g,
            long h, long i) {
        line("enter_longs " + (a + b + d + e + f + g + h + i));
    }

    // thrower: the handler calls the exit method.
    public static void __vyk_i_exit_thrower(Class<?> c) {
        line("exit_thrower");
    }
}
