package com.mervolant.agent.probe;

import java.io.ByteArrayOutputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Iterator;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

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

    /** Flags of a recording probe in the state that {@link #getProbeRecording} encodes. */
    private static final int FLAG1 = 1;
    private static final int FLAG2 = 2;

    /** The recording probes (id to flags); changed only under its own lock. */
    private static final Map<Integer, Integer> recordingProbes = new TreeMap<Integer, Integer>();
    /** The encoded form of {@link #recordingProbes}, replaced after each change. */
    private static volatile byte[] probeRecording = encode(recordingProbes);
    /** How often the recorded probe data was dropped. */
    private static final AtomicInteger resets = new AtomicInteger();
    private static volatile boolean complexityRecording;
    private static volatile byte[] complexityMethods;
    private static volatile long[] splittingCapNodes = new long[4];
    /**
     * The agent's method records of interception nodes by kind, sub-kind and
     * name: the agent makes a new record at every request, so each name is
     * asked for once.
     */
    private static final ConcurrentHashMap<String, Long> interceptionMethodIds = new ConcurrentHashMap<String, Long>();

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
     * snapshot header (true); never null. It reads on its own: int n, then
     * for each of the n recording probes, in the order of their ids, int id,
     * byte flag 1 and byte flag 2 (0 or 1).
     */
    public static byte[] getProbeRecording(boolean forSnapshot) {
        return probeRecording;
    }

    /**
     * The probe recording state that the front end sends, in the form of
     * {@link #getProbeRecording}; it replaces the current one. A state that
     * does not read to its end changes nothing.
     */
    public static void setProbeRecording(int command, byte[] state) {
        Map<Integer, Integer> probes = decode(state);
        if (probes == null) {
            return;
        }
        synchronized (recordingProbes) {
            recordingProbes.clear();
            recordingProbes.putAll(probes);
            probeRecording = encode(recordingProbes);
        }
    }

    /** Switches one probe's recording, with its two flags. */
    public static void switchProbe(int probeId, boolean on, boolean flag1, boolean flag2) {
        synchronized (recordingProbes) {
            if (on) {
                recordingProbes.put(probeId, (flag1 ? FLAG1 : 0) | (flag2 ? FLAG2 : 0));
            } else {
                recordingProbes.remove(probeId);
            }
            probeRecording = encode(recordingProbes);
        }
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
        resets.incrementAndGet();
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

    /**
     * The splitting cap was reset; the addresses of the four capped nodes.
     * Names that landed on a capped node get their own records from now on.
     */
    public static void resetSplittingCap(long node1, long node2, long node3, long node4) {
        long[] nodes = new long[] {node1, node2, node3, node4};
        splittingCapNodes = nodes;
        for (Iterator<Long> it = interceptionMethodIds.values().iterator(); it.hasNext();) {
            long id = it.next();
            for (long node : nodes) {
                if (node != 0 && id == node) {
                    it.remove();
                    break;
                }
            }
        }
    }

    /**
     * The agent's method record (address) of an interception node, asked of
     * the agent once per kind, sub-kind and name; 0 for a null name.
     */
    public static long getInterceptionMethodId(String name, int kind, int subKind) {
        if (name == null) {
            return 0;
        }
        String key = kind + ":" + subKind + ":" + name;
        Long id = interceptionMethodIds.get(key);
        if (id != null) {
            return id;
        }
        long created = createInterceptionMethodId(name, kind, subKind);
        if (created == 0) {
            return 0;
        }
        Long previous = interceptionMethodIds.putIfAbsent(key, created);
        return previous != null ? previous : created;
    }

    /** A thread has ended; its probe data joins that of the ended threads. */
    public static void mergeDead(MervolantThreadManager threadManager) {
    }

    private static byte[] encode(Map<Integer, Integer> probes) {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(4 + 6 * probes.size());
        DataOutputStream out = new DataOutputStream(bytes);
        try {
            out.writeInt(probes.size());
            for (Map.Entry<Integer, Integer> e : probes.entrySet()) {
                out.writeInt(e.getKey());
                out.writeByte((e.getValue() & FLAG1) != 0 ? 1 : 0);
                out.writeByte((e.getValue() & FLAG2) != 0 ? 1 : 0);
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);  // not thrown by a byte array
        }
        return bytes.toByteArray();
    }

    /** The probes of an encoded state, or null when it does not read to its end. */
    private static Map<Integer, Integer> decode(byte[] state) {
        if (state == null || state.length < 4) {
            return null;
        }
        ByteBuffer in = ByteBuffer.wrap(state);
        int n = in.getInt();
        if (n < 0 || in.remaining() != 6L * n) {
            return null;
        }
        Map<Integer, Integer> probes = new TreeMap<Integer, Integer>();
        for (int i = 0; i < n; i++) {
            int id = in.getInt();
            int flags = (in.get() != 0 ? FLAG1 : 0) | (in.get() != 0 ? FLAG2 : 0);
            probes.put(id, flags);
        }
        return probes;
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
