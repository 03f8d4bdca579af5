package com.mervolant.agent;

/**
 * The exception probe: the agent hands it the exceptions it selects, and
 * the probe switches the agent's exception recording.
 */
public final class ExceptionCallee {
    private ExceptionCallee() {
    }

    /** An exception that the agent selected, on the thread that threw it; no probe keeps it yet. */
    public static void __vyk_recordException(Throwable t) {
    }

    /** Switches the agent's exception events. */
    public static native void setRecording(boolean on);

    /** Whether every exception is recorded, or only the selected ones. */
    public static native void updateConfig(boolean recordAll);
}
