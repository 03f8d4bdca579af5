package com.mervolant.agent.java.comm;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.util.concurrent.ConcurrentLinkedQueue;

/**
 * The in-process transport between the Java half and the agent's request
 * loop: requests go to the agent as complete protocol requests in direct
 * buffers, and its answers come back through {@link #write}. Requests are
 * queued with {@link #offer} before a pass of the loop
 * ({@code Agent.runOfflineComm0}); the pass ends when the queue is empty.
 * The answers are collected until {@link #takeAnswers}.
 */
public final class JavaCommunication {
    private static final ConcurrentLinkedQueue<ByteBuffer> requests = new ConcurrentLinkedQueue<>();
    private static final ByteArrayOutputStream answers = new ByteArrayOutputStream();
    private static int pieces;

    private JavaCommunication() {
    }

    /** Queues one complete request for the next pass. */
    public static void offer(byte[] request) {
        ByteBuffer buffer = ByteBuffer.allocateDirect(request.length);
        buffer.put(request);
        buffer.flip();
        requests.add(buffer);
    }

    /**
     * The next request as a direct buffer whose limit is its length, or null
     * when there is none (which ends the agent's pass).
     */
    public static ByteBuffer readCommand() {
        return requests.poll();
    }

    /** Answer bytes of the agent: the first {@code length} bytes of the buffer. */
    public static void write(JavaDataWriter writer, ByteBuffer buffer, int length) {
        byte[] bytes = new byte[length];
        for (int i = 0; i < length; i++) {
            bytes[i] = buffer.get(i);
        }
        synchronized (answers) {
            answers.write(bytes, 0, length);
            pieces++;
        }
    }

    /** The answer bytes collected so far (emptied). */
    public static byte[] takeAnswers() {
        synchronized (answers) {
            byte[] all = answers.toByteArray();
            answers.reset();
            pieces = 0;
            return all;
        }
    }

    /** The number of writes the collected answers came in. */
    public static int answerPieces() {
        synchronized (answers) {
            return pieces;
        }
    }
}
