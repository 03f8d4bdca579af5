package com.mervolant.agent;

/**
 * The callbacks that CPU instrumentation inserts into application code, and
 * the agent's natives that they call. A method id travels as its low and
 * high 16 bits; the record argument of the natives is 0, so the agent finds
 * the calling thread's record itself.
 */
public final class InstrumentationCallee {
    private static final ThreadLocal<short[]> LINE_HINT = new ThreadLocal<short[]>() {
        @Override
        protected short[] initialValue() {
            return new short[1];
        }
    };

    private InstrumentationCallee() {
    }

    static int methodId(short low, short high) {
        return (low & 0xFFFF) | (high << 16);
    }

    /** The line as its unsigned 16 bits: a method's own entry (-1) is 65535. */
    static int line(short line) {
        return line & 0xFFFF;
    }

    // ---- inserted callbacks ------------------------------------------------

    /** Start of an instrumented method (line -1) or a call site's line. */
    public static void __vyk_enterMethod(short low, short high, short line) {
        enterMethod(methodId(low, high), line(line), false, 0L, false);
    }

    public static void __vyk_enterMethodLn(short low, short high, short line) {
        enterMethodLn(methodId(low, high), line(line), false, 0L, false, takeLineHint());
    }

    /** Before the call of a constructor: its frame is not on the stack yet. */
    public static void __vyk_enterConstructor(short low, short high, short line) {
        enterMethod(methodId(low, high), line(line), true, 0L, false);
    }

    public static void __vyk_enterConstructorLn(short low, short high, short line) {
        enterMethodLn(methodId(low, high), line(line), true, 0L, false, takeLineHint());
    }

    /** Start of an exceptional method. */
    public static void __vyk_enterExceptionalMethod(short low, short high, short line) {
        enterMethod(methodId(low, high), line(line), false, 0L, true);
    }

    public static void __vyk_enterExceptionalMethodLn(short low, short high, short line) {
        enterMethodLn(methodId(low, high), line(line), false, 0L, true, takeLineHint());
    }

    /** Before the call of a method of a filtered class. */
    public static void __vyk_filter_enterMethod(short low, short high, short line) {
        enterFilteredMethod(methodId(low, high), line, 0L);
    }

    public static void __vyk_exitMethod(short low, short high) {
        exitMethod(methodId(low, high), 0L);
    }

    public static void __vyk_filter_exitMethod(short low, short high) {
        exitFilteredMethod(methodId(low, high), 0L);
    }

    /** The line of the next call; the next entry takes it as its line hint. */
    public static void __vyk_linenumber_hint(short line) {
        LINE_HINT.get()[0] = line;
    }

    /** Start of an exception handler of an instrumented method. */
    public static void __vyk_exceptionHandlerMethod(short low, short high) {
        exceptionHandlerMethod(methodId(low, high), 0L);
    }

    /** Before a call of a sleep or park method that the agent does not see itself. */
    public static void __vyk_enterSleep() {
        LockManager.handleSleep(Thread.currentThread(), true);
    }

    public static void __vyk_exitSleep() {
        LockManager.handleSleep(Thread.currentThread(), false);
    }

    /** Enter (1) or leave (0) a net-I/O method. */
    public static void __vyk_netIOMethod(short enter, short unused) {
        netIOMethod(enter, 0L);
    }

    /**
     * The default serial version UID of a class as declared in its source,
     * without the members that instrumentation added to it.
     */
    public static long __vyk_computeDefaultSUID(Class<?> c) {
        return SerialVersion.computeDefaultSUID(c);
    }

    private static short takeLineHint() {
        short[] hint = LINE_HINT.get();
        short line = hint[0];
        hint[0] = 0;
        return line;
    }

    // ---- natives -------------------------------------------------------------

    public static native void enterMethod(int methodId, int line, boolean entryAfterCapture, long threadRecord,
            boolean exceptional);

    public static native void enterMethodLn(int methodId, int line, boolean entryAfterCapture, long threadRecord,
            boolean exceptional, short lineHint);

    public static native void enterFilteredMethod(int methodId, short line, long threadRecord);

    public static native void exitMethod(int methodId, long threadRecord);

    public static native void exitFilteredMethod(int methodId, long threadRecord);

    public static native void exceptionHandlerMethod(int methodId, long threadRecord);

    public static native void netIOMethod(int enter, long threadRecord);
}
