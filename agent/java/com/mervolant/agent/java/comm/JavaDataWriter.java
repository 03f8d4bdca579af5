package com.mervolant.agent.java.comm;

/**
 * The Java side of the agent's in-process writer. The agent passes null where
 * this type appears; it names the writer in {@link JavaCommunication#write}.
 */
public final class JavaDataWriter {
    private JavaDataWriter() {
    }
}
