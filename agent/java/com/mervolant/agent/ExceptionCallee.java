package com.mervolant.agent;

import java.util.ArrayDeque;

/**
 * The exception probe: the agent hands it the exceptions it selects, on the
 * thread that threw them, and the probe switches the agent's exception
 * recording. It keeps the last recorded exceptions, each as the exception's
 * class name and the method that threw it.
 */
public final class ExceptionCallee {
    /** How many recorded exceptions are kept. */
    private static final int KEPT = 1000;

    private static final ArrayDeque<String> recorded = new ArrayDeque<String>();
    private static long recordedCount;

    private ExceptionCallee() {
    }

    /** An exception that the agent selected, on the thread that threw it. */
    public static void __vyk_recordException(Throwable t) {
        if (t == null) {
            return;
        }
        StackTraceElement[] stack = t.getStackTrace();
        String where = stack.length > 0 ? stack[0].getClassName() + "." + stack[0].getMethodName() : "?";
        String entry = t.getClass().getName() + " " + where;
        synchronized (recorded) {
            if (recorded.size() == KEPT) {
                recorded.removeFirst();
            }
            recorded.addLast(entry);
            recordedCount++;
        }
    }

    /** The kept exceptions, oldest first: "exception class" blank "class.method". */
    public static String[] getRecordedExceptions() {
        synchronized (recorded) {
            return recorded.toArray(new String[0]);
        }
    }

    /** The number of exceptions recorded since the start. */
    public static long getRecordedCount() {
        synchronized (recorded) {
            return recordedCount;
        }
    }

    /** Switches the agent's exception events. */
    public static native void setRecording(boolean on);

    /** Whether every exception is recorded, or only the selected ones. */
    public static native void updateConfig(boolean recordAll);
}
