package com.mervolant.agent.probe;

import java.io.BufferedOutputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.ByteArrayInputStream;
import java.io.DataOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Iterator;
import java.util.Map;
import java.util.Set;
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
 *
 * <p>Probes record payloads with {@link #recordPayload}: the agent gives the
 * calling thread's call-tree node a mark, under which the payload is kept.
 * Everything the agent relays to the front end reads on its own (no length
 * goes before it):
 * <ul>
 * <li>payload bytes of a view node ({@link #getBytes}) and probe trees
 * ({@link #getProbeTreeBytes}): u16 n, then n times UTF probe, UTF text, int
 * count, long time (the two bytes 0 of an empty answer are n = 0);</li>
 * <li>probe events (the probe file of {@link #getEventData}): int n, then n
 * times int mark, long thread record, long time, long duration, UTF text;</li>
 * <li>probe telemetry ({@link #getTelemetryData}): int n, then n times int
 * probe id, UTF name, int events, long total duration;</li>
 * <li>probe descriptors ({@link #writeLastUsedDescriptors}): per probe byte 1,
 * int id, UTF name; then byte 0 (a lone byte 0 is none);</li>
 * <li>metadata ({@link #getMetaData}): int n, then n times int id, UTF name.</li>
 * </ul>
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
    /** The recorded payloads; replaced by {@link #reset}. */
    private static volatile ProbeStore store = new ProbeStore();
    /**
     * The agent's method records of interception nodes by kind, sub-kind and
     * name: the agent makes a new record at every request, so each name is
     * asked for once.
     */
    private static final ConcurrentHashMap<String, Long> interceptionMethodIds = new ConcurrentHashMap<String, Long>();
    /**
     * The first key each record was answered for. A record answered for a
     * second key is a capped node shared by every name past the splitting
     * cap: those names are not kept, so unbounded split values stay unbounded
     * only in the agent's answers, not in this cache.
     */
    private static final ConcurrentHashMap<Long, String> firstKeyOfId = new ConcurrentHashMap<Long, String>();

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
     * Records a payload of a probe event on the calling thread: its call-tree
     * node gets a mark (the payload id) under which the payload is kept.
     *
     * @return the mark, 0 when the thread has no node for it
     */
    public static int recordPayload(String probe, String text, long duration) {
        return recordPayload(probe, text, duration, 0);
    }

    /** {@link #recordPayload(String, String, long)} with a probe event code (its node flag). */
    public static int recordPayload(String probe, String text, long duration, int eventCode) {
        if (probe == null || text == null) {
            return 0;
        }
        long[] info = new long[7];
        fillPayloadInfo0(info, eventCode, true, 0, 0, null);
        int mark = (int) info[0];
        ProbeStore.probeId(probe);
        store.add(new ProbeStore.Payload(mark, info[1], info[6], duration, probe, text));
        return mark;
    }

    /** The payloads kept under a mark. */
    static List<ProbeStore.Payload> payloadsOf(int mark) {
        return store.ofMark(mark);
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
        ProbeStore.SENT.clear();
    }

    /** Payload descriptions of the given ids (equal texts of a probe summed), or null when there are none. */
    public static byte[] getBytes(JavaCollector collector, int[] payloadIds) {
        if (payloadIds == null || payloadIds.length == 0) {
            return null;
        }
        Map<String, long[]> sums = new LinkedHashMap<String, long[]>();
        Map<String, String[]> keys = new LinkedHashMap<String, String[]>();
        for (int id : payloadIds) {
            for (ProbeStore.Payload p : store.ofMark(id)) {
                String key = p.probe + '\0' + p.text;
                long[] sum = sums.get(key);
                if (sum == null) {
                    sum = new long[2];
                    sums.put(key, sum);
                    keys.put(key, new String[] {p.probe, p.text});
                }
                sum[0]++;
                sum[1] += p.duration;
            }
        }
        if (sums.isEmpty()) {
            return null;
        }
        Bytes out = new Bytes();
        out.u16(Math.min(sums.size(), 0xFFFF));
        int written = 0;
        for (Map.Entry<String, long[]> e : sums.entrySet()) {
            if (written++ == 0xFFFF) {
                break;
            }
            String[] k = keys.get(e.getKey());
            out.utf(k[0]).utf(k[1]).i32((int) e.getValue()[0]).i64(e.getValue()[1]);
        }
        return out.toByteArray();
    }

    /** The probe tree of a call-tree node (its address), or null: probes keep no trees of their own. */
    public static byte[] getProbeTreeBytes(JavaCollector collector, long nodeAddress) {
        return null;
    }

    /** Payloads of the source ids move to the target ids. */
    public static void movePayloads(int[] sourceIds, int[] targetIds, boolean merge) {
        store.move(sourceIds, targetIds);
    }

    /**
     * Probe events of a probe, written into the file with the given name
     * (UTF-16 code units): an int[] of event ids and a long[] of thread
     * record ids, or null when there are none.
     */
    public static Object[] getEventData(JavaCollector collector, String probeName, byte[] fileName,
            MervolantThreadManager[] threadManagers, long now) {
        java.util.concurrent.ConcurrentLinkedQueue<ProbeStore.Payload> events =
                probeName == null ? null : store.byProbe.get(probeName);
        if (events == null || events.isEmpty() || fileName == null) {
            return null;
        }
        List<ProbeStore.Payload> list = new ArrayList<ProbeStore.Payload>(events);
        Set<Integer> marks = new LinkedHashSet<Integer>();
        Set<Long> records = new LinkedHashSet<Long>();
        Bytes out = new Bytes();
        out.i32(list.size());
        for (ProbeStore.Payload p : list) {
            int mark = p.mark;
            out.i32(mark).i64(p.threadRecord).i64(p.time).i64(p.duration).utf(p.text);
            if (mark != 0) {
                marks.add(mark);
            }
            if (p.threadRecord != 0) {
                records.add(p.threadRecord);
            }
        }
        if (!writeFile(fileName, out.toByteArray())) {
            return null;
        }
        int[] ids = new int[marks.size()];
        int i = 0;
        for (int m : marks) {
            ids[i++] = m;
        }
        long[] threads = new long[records.size()];
        i = 0;
        for (long r : records) {
            threads[i++] = r;
        }
        return new Object[] {ids, threads};
    }

    /** Writes the probe telemetry into the file; false when there is none. */
    public static boolean getTelemetryData(JavaCollector collector, byte[] fileName) {
        Map<String, java.util.concurrent.ConcurrentLinkedQueue<ProbeStore.Payload>> probes = store.byProbe;
        if (probes.isEmpty() || fileName == null) {
            return false;
        }
        Map<String, java.util.concurrent.ConcurrentLinkedQueue<ProbeStore.Payload>> sorted =
                new TreeMap<String, java.util.concurrent.ConcurrentLinkedQueue<ProbeStore.Payload>>(probes);
        Bytes out = new Bytes();
        out.i32(sorted.size());
        for (Map.Entry<String, java.util.concurrent.ConcurrentLinkedQueue<ProbeStore.Payload>> e : sorted.entrySet()) {
            List<ProbeStore.Payload> events = new ArrayList<ProbeStore.Payload>(e.getValue());
            long total = 0;
            for (ProbeStore.Payload p : events) {
                total += p.duration;
            }
            out.i32(ProbeStore.probeId(e.getKey())).utf(e.getKey()).i32(events.size()).i64(total);
        }
        return writeFile(fileName, out.toByteArray());
    }

    /** The probe metadata of a snapshot (true) or a view (false), or null when there is none. */
    public static byte[] getMetaData(JavaCollector collector, boolean forSnapshot) {
        Map<Integer, String> names = new TreeMap<Integer, String>(ProbeStore.PROBE_NAMES);
        if (names.isEmpty()) {
            return null;
        }
        Bytes out = new Bytes();
        out.i32(names.size());
        for (Map.Entry<Integer, String> e : names.entrySet()) {
            out.i32(e.getKey()).utf(e.getValue());
        }
        return out.toByteArray();
    }

    /** The probe metadata of a snapshot being read: its probe names become known. */
    public static void putMetaData(JavaCollector collector, byte[] data, int version) {
        if (data == null) {
            return;
        }
        try {
            DataInputStream in = new DataInputStream(new ByteArrayInputStream(data));
            int n = in.readInt();
            for (int i = 0; i < n; i++) {
                in.readInt();
                ProbeStore.probeId(in.readUTF());
            }
        } catch (IOException e) {
            // metadata of another layout: nothing more is taken from it
        }
    }

    /** The tag of a probe's control object; 0 when it has none. */
    public static long getControlObjectTag(JavaCollector collector, String probeName, int index) {
        return 0;
    }

    /** Writes the probe descriptors used since the last call into the file; false when there are none. */
    public static boolean writeLastUsedDescriptors(JavaCollector collector, byte[] fileName, boolean all,
            int[] payloadIds) {
        if (fileName == null) {
            return false;
        }
        Map<Integer, String> names = new TreeMap<Integer, String>(ProbeStore.PROBE_NAMES);
        Bytes out = new Bytes();
        int written = 0;
        if (all && payloadIds != null) {
            for (int id : payloadIds) {
                String name = names.get(id);
                if (name != null) {
                    out.u8(1).i32(id).utf(name);
                    ProbeStore.SENT.put(id, Boolean.TRUE);
                    written++;
                }
            }
        } else {
            for (Map.Entry<Integer, String> e : names.entrySet()) {
                if (all || ProbeStore.SENT.putIfAbsent(e.getKey(), Boolean.TRUE) == null) {
                    ProbeStore.SENT.put(e.getKey(), Boolean.TRUE);
                    out.u8(1).i32(e.getKey()).utf(e.getValue());
                    written++;
                }
            }
        }
        if (written == 0) {
            return false;
        }
        out.u8(0);
        return writeFile(fileName, out.toByteArray());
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
        store = new ProbeStore();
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
        String first = firstKeyOfId.putIfAbsent(created, key);
        if (first != null && !first.equals(key)) {
            interceptionMethodIds.remove(first, created);
            return created;
        }
        Long previous = interceptionMethodIds.putIfAbsent(key, created);
        return previous != null ? previous : created;
    }

    /** A thread has ended; its probe data joins that of the ended threads. */
    public static void mergeDead(MervolantThreadManager threadManager) {
    }

    /** Writes the bytes into the file whose name are the UTF-16LE bytes; false when it cannot be written. */
    private static boolean writeFile(byte[] fileName, byte[] bytes) {
        String path = new String(fileName, StandardCharsets.UTF_16LE);
        try (DataOutputStream out = new DataOutputStream(new BufferedOutputStream(new FileOutputStream(path)))) {
            out.write(bytes);
            return true;
        } catch (IOException e) {
            return false;
        }
    }

    /** A growing big-endian byte buffer in the stream encoding. */
    static final class Bytes {
        private final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        private final DataOutputStream out = new DataOutputStream(bytes);

        /** The low `size` bytes of v, the highest first. */
        private Bytes put(long v, int size) {
            for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
                bytes.write((int) (v >>> shift));
            }
            return this;
        }

        Bytes u8(int v) {
            return put(v, 1);
        }

        Bytes u16(int v) {
            return put(v, 2);
        }

        Bytes i32(int v) {
            return put(v, 4);
        }

        Bytes i64(long v) {
            return put(v, 8);
        }

        /** A string as u16 length and modified UTF-8, cut to what that length holds. */
        Bytes utf(String s) {
            try {
                out.writeUTF(s.length() > 20000 ? s.substring(0, 20000) : s);
            } catch (IOException e) {
                throw new IllegalStateException(e);  // not thrown by a byte array
            }
            return this;
        }

        byte[] toByteArray() {
            return bytes.toByteArray();
        }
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
