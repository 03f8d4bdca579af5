package com.mervolant.agent.java.comm;

import java.nio.ByteBuffer;

/**
 * The in-process transport between the Java half and the agent's request
 * loop: requests go to the agent as complete protocol requests in direct
 * buffers, and its answers come back through {@link #write}. The Java half
 * sends no requests yet, so a pass of the loop ends at once.
 */
public final class JavaCommunication {
    private JavaCommunication() {
    }

    /**
     * The next request as a direct buffer whose limit is its length, or null
     * when there is none (which ends the agent's pass).
     */
    public static ByteBuffer readCommand() {
        return null;
    }

    /** Answer bytes of the agent: the first {@code length} bytes of the buffer; nobody waits for them yet. */
    public static void write(JavaDataWriter writer, ByteBuffer buffer, int length) {
    }
}
