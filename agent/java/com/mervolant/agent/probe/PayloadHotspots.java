package com.mervolant.agent.probe;

/**
 * Payload hot spots and payload trees of the probes. Without recorded
 * payloads every answer is empty: null byte arrays (the agent then sends an
 * empty value) and no origins.
 */
public final class PayloadHotspots {
    private static final PayloadHotspots INSTANCE = new PayloadHotspots();

    private PayloadHotspots() {
    }

    /** The one instance; never null. */
    public static PayloadHotspots getPayloadHotspots() {
        return INSTANCE;
    }

    public void reset() {
    }

    /** The payloads of a call-tree node (its address) with the given ids. */
    public void addPayload(JavaCollector collector, String probeName, long nodeAddress, int[] payloadIds) {
    }

    public void addUnrecorded(JavaCollector collector, String probeName, long[] threadIds) {
    }

    /** The hot-spot roots, or null when there are none. */
    public byte[] getHotspotRootsBytes(JavaCollector collector, int mode) {
        return null;
    }

    /**
     * The origins of a hot spot: node addresses, times and counts, or null
     * when the hot spot is not known.
     */
    public long[][] getHotspotOrigins(int hotspotId, int mode) {
        return null;
    }

    /**
     * Prepares a payload tree of the given kind.
     *
     * @return flags for the agent: 0 when there is nothing to add
     */
    public int initPayloadTree(JavaCollector collector, String kind, String detail, boolean flag1, int value,
            boolean flag2) {
        return 0;
    }

    /** Fills the time and count of a node of the payload tree; nothing recorded leaves them 0. */
    public void getPayloadValueForTree(long nodeAddress, int[] payloadIds, int mode, long resultAddress) {
    }

    public void addUnrecordedPayloadTree(long nodeAddress, long[] threadIds, int mode, long resultAddress) {
    }
}
