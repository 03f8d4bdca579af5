package com.mervolant.agent.java.comm;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;

/** Records what the native writer hands over, call by call. */
public class JavaCommunication {
    public static final ByteArrayOutputStream received = new ByteArrayOutputStream();
    public static int calls;
    public static int lastCount;
    public static boolean lastWriterWasNull;
    public static boolean lastBufferWasDirect;
    public static int lastCapacity;
    /** The next write throws instead of taking the bytes. */
    public static boolean failNext;

    public static void write(JavaDataWriter writer, ByteBuffer buffer, int count) {
        calls++;
        if (failNext) {
            failNext = false;
            throw new IllegalStateException("connection closed");
        }
        lastCount = count;
        lastWriterWasNull = writer == null;
        lastBufferWasDirect = buffer.isDirect();
        lastCapacity = buffer.capacity();
        for (int i = 0; i < count; i++) {
            received.write(buffer.get(i));
        }
    }

    public static byte[] take() {
        byte[] bytes = received.toByteArray();
        received.reset();
        calls = 0;
        return bytes;
    }
}
