package com.mervolant.agent.java.comm;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;

/**
 * The in-process transport between the Java half and the agent's request
 * loop: requests go in as complete protocol requests in direct buffers, and
 * the agent's answers come back through {@link #write}.
 */
public final class JavaCommunication {
    private static final ArrayDeque<ByteBuffer> REQUESTS = new ArrayDeque<ByteBuffer>();
    private static final ByteArrayOutputStream ANSWERS = new ByteArrayOutputStream();

    private JavaCommunication() {
    }

    /** Queues a request (the bytes as they would arrive on the socket). */
    public static void submit(byte[] request) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(request.length);
        buffer.put(request);
        buffer.flip();
        synchronized (REQUESTS) {
            REQUESTS.addLast(buffer);
        }
    }

    /**
     * The next request as a direct buffer whose limit is its length, or null
     * when none is queued (which ends the agent's pass).
     */
    public static ByteBuffer readCommand() {
        synchronized (REQUESTS) {
            return REQUESTS.pollFirst();
        }
    }

    /** Answer bytes of the agent: the first {@code length} bytes of the buffer. */
    public static void write(JavaDataWriter writer, ByteBuffer buffer, int length) {
        ByteBuffer source = buffer.duplicate();
        source.position(0);
        int n = Math.max(0, Math.min(length, source.limit()));
        byte[] bytes = new byte[n];
        source.get(bytes);
        synchronized (ANSWERS) {
            ANSWERS.write(bytes, 0, n);
        }
    }

    /** Takes the answer bytes collected so far. */
    public static byte[] takeAnswers() {
        synchronized (ANSWERS) {
            byte[] bytes = ANSWERS.toByteArray();
            ANSWERS.reset();
            return bytes;
        }
    }
}
