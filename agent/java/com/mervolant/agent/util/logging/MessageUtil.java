package com.mervolant.agent.util.logging;

/** The agent's debug log, for the Java half. */
public final class MessageUtil {
    private MessageUtil() {
    }

    /** Writes the text to the agent's debug file, unfiltered. */
    public static native void debugOut0(String text);

    public static native int getDebugLevel0();

    /** The subsystem filter mask of the debug log. */
    public static native int getLoggedSubSystems0();
}
