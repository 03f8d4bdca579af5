package com.mervolant.agent;

/** Start of the Java half when the agent is loaded into a running VM. */
public final class AttachManager {
    private AttachManager() {
    }

    /**
     * Called by the agent once on attach, in place of {@link Agent#vmInit}.
     *
     * @param loc the value of the {@code loc=} option, or null
     */
    public static void init(String loc) {
        Agent.vmInit(true);
    }
}
