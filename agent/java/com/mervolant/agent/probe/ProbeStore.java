package com.mervolant.agent.probe;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The probe events and payloads that probes recorded, kept without Java
 * monitors: the agent calls into it while it holds its own locks, and
 * application threads record into it from anywhere.
 */
final class ProbeStore {
    /** One recorded payload of a probe event. */
    static final class Payload {
        volatile int mark;
        final long threadRecord;
        final long time;
        final long duration;
        final String probe;
        final String text;

        Payload(int mark, long threadRecord, long time, long duration, String probe, String text) {
            this.mark = mark;
            this.threadRecord = threadRecord;
            this.time = time;
            this.duration = duration;
            this.probe = probe;
            this.text = text;
        }
    }

    /** The payloads of each mark (a call-tree node's id) in recording order. */
    final Map<Integer, ConcurrentLinkedQueue<Payload>> byMark = new ConcurrentHashMap<Integer, ConcurrentLinkedQueue<Payload>>();
    /** The payloads of each probe in recording order. */
    final Map<String, ConcurrentLinkedQueue<Payload>> byProbe = new ConcurrentHashMap<String, ConcurrentLinkedQueue<Payload>>();

    /** Probe ids by name; they outlive resets (descriptors keep them). */
    static final Map<String, Integer> PROBE_IDS = new ConcurrentHashMap<String, Integer>();
    static final Map<Integer, String> PROBE_NAMES = new ConcurrentHashMap<Integer, String>();
    /** Ids of probes whose descriptor went out. */
    static final Map<Integer, Boolean> SENT = new ConcurrentHashMap<Integer, Boolean>();
    private static final AtomicInteger nextProbeId = new AtomicInteger();

    static int probeId(String probe) {
        Integer id = PROBE_IDS.get(probe);
        if (id != null) {
            return id;
        }
        Integer fresh = nextProbeId.incrementAndGet();
        Integer raced = PROBE_IDS.putIfAbsent(probe, fresh);
        if (raced != null) {
            return raced;
        }
        PROBE_NAMES.put(fresh, probe);
        return fresh;
    }

    /** The most payloads kept until the next reset; later ones are counted only. */
    static final int MAX_PAYLOADS = 1000000;
    private final AtomicInteger kept = new AtomicInteger();
    final AtomicInteger dropped = new AtomicInteger();

    void add(Payload p) {
        if (kept.incrementAndGet() > MAX_PAYLOADS) {
            kept.decrementAndGet();
            dropped.incrementAndGet();
            return;
        }
        queue(byMark, p.mark).add(p);
        queue(byProbe, p.probe).add(p);
    }

    List<Payload> ofMark(int mark) {
        ConcurrentLinkedQueue<Payload> q = byMark.get(mark);
        return q == null ? new ArrayList<Payload>() : new ArrayList<Payload>(q);
    }

    /** Payloads of the source marks join those of the target marks. */
    void move(int[] sources, int[] targets) {
        if (sources == null || targets == null) {
            return;
        }
        for (int i = 0; i < sources.length && i < targets.length; i++) {
            if (sources[i] == targets[i]) {
                continue;
            }
            ConcurrentLinkedQueue<Payload> from = byMark.remove(sources[i]);
            if (from == null) {
                continue;
            }
            ConcurrentLinkedQueue<Payload> to = queue(byMark, targets[i]);
            for (Payload p : from) {
                p.mark = targets[i];
                to.add(p);
            }
        }
    }

    private static <K> ConcurrentLinkedQueue<Payload> queue(Map<K, ConcurrentLinkedQueue<Payload>> map, K key) {
        ConcurrentLinkedQueue<Payload> q = map.get(key);
        if (q == null) {
            ConcurrentLinkedQueue<Payload> fresh = new ConcurrentLinkedQueue<Payload>();
            q = ((ConcurrentHashMap<K, ConcurrentLinkedQueue<Payload>>) map).putIfAbsent(key, fresh);
            if (q == null) {
                q = fresh;
            }
        }
        return q;
    }
}
