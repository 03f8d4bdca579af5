package com.mervolant.agent;

/** Start of the Java half when the agent is loaded into a running VM. */
public final class AttachManager {
    private static volatile boolean attached;
    private static volatile String location;

    private AttachManager() {
    }

    /**
     * Called by the agent once on attach, in place of {@link Agent#vmInit}.
     *
     * @param loc the value of the {@code loc=} option, or null
     */
    public static void init(String loc) {
        location = loc;
        attached = true;
        Agent.vmInit(true);
    }

    public static boolean isAttached() {
        return attached;
    }

    /** The {@code loc=} value of the attach, or null. */
    public static String getLocation() {
        return location;
    }
}
