package com.mervolant.agent.probe;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Payload hot spots and payload trees of the probes. The agent hands over,
 * node by node of its payload view, the payload ids found there; the hot
 * spots are the distinct payload texts of one probe, with the nodes (as
 * addresses) where they occurred. Only the agent's communication thread
 * calls it.
 *
 * <p>The hot-spot roots ({@link #getHotspotRootsBytes}) read on their own:
 * u16 n, then n times int hot-spot id, UTF text, long time, int count (the
 * two bytes 0 of an empty answer are n = 0). The payload-tree calls leave
 * their answer in {@link #treeValueRecord}, {@link #treeValueTime} and
 * {@link #treeValueCount}, which the agent reads back.
 */
public final class PayloadHotspots {
    private static final PayloadHotspots INSTANCE = new PayloadHotspots();

    /** One hot spot: a payload text of the probe. */
    private static final class Hotspot {
        final int id;
        final String text;
        long time;
        int count;
        /** Per node address: time and count of the payloads there. */
        final Map<Long, long[]> origins = new LinkedHashMap<Long, long[]>();

        Hotspot(int id, String text) {
            this.id = id;
            this.text = text;
        }
    }

    private final Map<String, Hotspot> byText = new LinkedHashMap<String, Hotspot>();
    private final List<Hotspot> byId = new ArrayList<Hotspot>();
    /** The probe of the payload tree being built. */
    private String treeProbe;

    /** The result record the last payload-tree call answered for, and its time and count. */
    long treeValueRecord;
    long treeValueTime;
    long treeValueCount;

    private PayloadHotspots() {
    }

    /** The one instance; never null. */
    public static PayloadHotspots getPayloadHotspots() {
        return INSTANCE;
    }

    public void reset() {
        byText.clear();
        byId.clear();
    }

    /** The payloads of a call-tree node (its address) with the given ids. */
    public void addPayload(JavaCollector collector, String probeName, long nodeAddress, int[] payloadIds) {
        if (payloadIds == null) {
            return;
        }
        for (int id : payloadIds) {
            for (ProbeStore.Payload p : ProbeHandler.payloadsOf(id)) {
                if (probeName != null && !probeName.equals(p.probe)) {
                    continue;
                }
                Hotspot h = byText.get(p.text);
                if (h == null) {
                    h = new Hotspot(byId.size() + 1, p.text);
                    byText.put(p.text, h);
                    byId.add(h);
                }
                h.time += p.duration;
                h.count++;
                long[] origin = h.origins.get(nodeAddress);
                if (origin == null) {
                    origin = new long[2];
                    h.origins.put(nodeAddress, origin);
                }
                origin[0] += p.duration;
                origin[1]++;
            }
        }
    }

    /** Payloads outside the recorded call trees: probes record none. */
    public void addUnrecorded(JavaCollector collector, String probeName, long[] threadIds) {
    }

    /** The hot-spot roots, or null when there are none. */
    public byte[] getHotspotRootsBytes(JavaCollector collector, int mode) {
        if (byId.isEmpty()) {
            return null;
        }
        ProbeHandler.Bytes out = new ProbeHandler.Bytes();
        int n = Math.min(byId.size(), 0xFFFF);
        out.u16(n);
        for (int i = 0; i < n; i++) {
            Hotspot h = byId.get(i);
            out.i32(h.id).utf(h.text).i64(h.time).i32(h.count);
        }
        return out.toByteArray();
    }

    /**
     * The origins of a hot spot: node addresses, times and counts, or null
     * when the hot spot is not known.
     */
    public long[][] getHotspotOrigins(int hotspotId, int mode) {
        if (hotspotId < 1 || hotspotId > byId.size()) {
            return null;
        }
        Hotspot h = byId.get(hotspotId - 1);
        long[][] out = new long[3][h.origins.size()];
        int i = 0;
        for (Map.Entry<Long, long[]> e : h.origins.entrySet()) {
            out[0][i] = e.getKey();
            out[1][i] = e.getValue()[0];
            out[2][i] = e.getValue()[1];
            i++;
        }
        return out;
    }

    /**
     * Prepares a payload tree of the given kind: the probe whose payloads
     * give the nodes their times and counts.
     *
     * @return flags for the agent: 0 (no threshold, no extra data)
     */
    public int initPayloadTree(JavaCollector collector, String kind, String detail, boolean flag1, int value,
            boolean flag2) {
        treeProbe = kind;
        return 0;
    }

    /** The time and count of a node of the payload tree: the payloads of the ids of the tree's probe. */
    public void getPayloadValueForTree(long nodeAddress, int[] payloadIds, int mode, long resultAddress) {
        long time = 0;
        long count = 0;
        if (payloadIds != null) {
            for (int id : payloadIds) {
                for (ProbeStore.Payload p : ProbeHandler.payloadsOf(id)) {
                    if (treeProbe == null || treeProbe.equals(p.probe)) {
                        time += p.duration;
                        count++;
                    }
                }
            }
        }
        answer(resultAddress, time, count);
    }

    /** Payloads outside the recorded call trees: none. */
    public void addUnrecordedPayloadTree(long nodeAddress, long[] threadIds, int mode, long resultAddress) {
        answer(resultAddress, 0, 0);
    }

    private void answer(long record, long time, long count) {
        treeValueRecord = record;
        treeValueTime = time;
        treeValueCount = count;
    }
}
