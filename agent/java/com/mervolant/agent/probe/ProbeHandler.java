package com.mervolant.agent.probe;

import com.mervolant.agent.MervolantThreadManager;

/**
 * The probes of the Java half: their recording state, their data for the
 * front end and for snapshots, and the natives that probe code uses to reach
 * the calling thread's call tree.
 *
 * Methods that the agent calls while it holds its own locks ({@link #reset},
 * {@link #movePayloads}, {@link #mergeDead}, {@link #getMetaData}) take no
 * locks and call no natives.
 */
public final class ProbeHandler {
    private static final JavaCollector COLLECTOR = new JavaCollector();
    private static final byte[] NO_BYTES = new byte[0];

    private static volatile byte[] probeRecording = NO_BYTES;
    private static volatile boolean complexityRecording;
    private static volatile byte[] complexityMethods;
    private static volatile long[] splittingCapNodes = new long[4];

    private ProbeHandler() {
    }

    /** A call site of a probe event: its id and the call-tree node it belongs to. */
    public static final class CallSite {
        public final int id;
        public final long node;

        public CallSite(int id, long node) {
            this.id = id;
            this.node = node;
        }
    }

    // ---- called by the agent --------------------------------------------

    /** The collector of the agent's writers; never null. */
    public static JavaCollector getJavaCollector() {
        return COLLECTOR;
    }

    /**
     * The probe recording state for the status reply (false) or for a
     * snapshot header (true); never null.
     */
    public static byte[] getProbeRecording(boolean forSnapshot) {
        return probeRecording;
    }

    /** The probe recording state that the front end sends. */
    public static void setProbeRecording(int command, byte[] state) {
        probeRecording = state == null ? NO_BYTES : state.clone();
    }

    /** A front end (re)connects: the next transfer of probe data is a full one. */
    public static void resetDifferentialDataTransfer(MervolantThreadManager[] threadManagers) {
    }

    /** Payload descriptions of the given ids, or null when there are none. */
    public static byte[] getBytes(JavaCollector collector, int[] payloadIds) {
        return null;
    }

    /** The probe tree of a call-tree node (its address), or null. */
    public static byte[] getProbeTreeBytes(JavaCollector collector, long nodeAddress) {
        return null;
    }

    /** Payloads of the source ids move to the target ids. */
    public static void movePayloads(int[] sourceIds, int[] targetIds, boolean merge) {
    }

    /**
     * Probe events of a probe, written into the file with the given name
     * (UTF-16 code units): an int[] of event ids and a long[] of thread
     * record ids, or null when there are none.
     */
    public static Object[] getEventData(JavaCollector collector, String probeName, byte[] fileName,
            MervolantThreadManager[] threadManagers, long now) {
        return null;
    }

    /** Writes the probe telemetry into the file; false when there is none. */
    public static boolean getTelemetryData(JavaCollector collector, byte[] fileName) {
        return false;
    }

    /** The probe metadata of a snapshot (true) or a view (false), or null when there is none. */
    public static byte[] getMetaData(JavaCollector collector, boolean forSnapshot) {
        return null;
    }

    /** The probe metadata of a snapshot being read. */
    public static void putMetaData(JavaCollector collector, byte[] data, int version) {
    }

    /** The tag of a probe's control object; 0 when it has none. */
    public static long getControlObjectTag(JavaCollector collector, String probeName, int index) {
        return 0;
    }

    /** Writes the probe descriptors used since the last call into the file; false when there are none. */
    public static boolean writeLastUsedDescriptors(JavaCollector collector, byte[] fileName, boolean all,
            int[] payloadIds) {
        return false;
    }

    /** The complexity data, or null when there is none. */
    public static byte[] getComplexityData(JavaCollector collector) {
        return null;
    }

    public static void setComplexityRecording(boolean on) {
        complexityRecording = on;
    }

    /** Drops all recorded probe data. */
    public static void reset() {
    }

    /**
     * The complexity methods that the front end sends.
     *
     * @return no answer: null
     */
    public static byte[] setComplexityMethods(byte[] methods) {
        complexityMethods = methods;
        return null;
    }

    /** Start of a snapshot save: the Java half's part goes into the file (UTF-16 code units). */
    public static void startSave(byte[] fileName, MervolantThreadManager[] threadManagers, long now) {
    }

    /** The payloads of the snapshot being saved. */
    public static void savePayloads() {
    }

    /**
     * End of a snapshot save.
     *
     * @return whether the Java half wrote its part into the file
     */
    public static boolean finishSave() {
        return false;
    }

    /** The splitting cap was reset; the addresses of the four capped nodes. */
    public static void resetSplittingCap(long node1, long node2, long node3, long node4) {
        splittingCapNodes = new long[] {node1, node2, node3, node4};
    }

    /** A thread has ended; its probe data joins that of the ended threads. */
    public static void mergeDead(MervolantThreadManager threadManager) {
    }

    // ---- natives ----------------------------------------------------------

    /** The call site of the calling thread's current node, or null. */
    public static native CallSite getCallSite0(long threadRecord, boolean force);

    /** Fills the seven values of a probe event's payload information. */
    public static native void fillPayloadInfo0(long[] info, int eventCode, boolean withCallSite, long threadRecord,
            int stackLength, long[] stack);

    public static native void enterInterceptionMethod0(long method, short line, long threadRecord);

    public static native void exitInterceptionMethod0(long method, long threadRecord);

    /** Stores the id's eight bytes at the start of the buffer; answers 8. */
    public static native int getSnapshotId0(byte[] buffer, long id);

    /** Registers a complexity interception; its id less 20000, or -1. */
    public static native int addComplexityInterception(String className, String methodName, String signature);

    /** The agent's method record (address) for an interception method. */
    public static native long createInterceptionMethodId(String name, int kind, int subKind);
}
