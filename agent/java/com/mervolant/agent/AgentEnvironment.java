package com.mervolant.agent;

/** Facts about the profiled process that only the agent library knows. */
public final class AgentEnvironment {
    private AgentEnvironment() {
    }

    /** The id of the profiled process. */
    public static native int getPid0();
}
