package com.mervolant.agent;

/**
 * The Java peer of one thread's record in the agent. It carries the record's
 * address, which the Java half passes back to the agent's natives, and the
 * thread's requests for extra frames in sampled stacks (none so far). The
 * agent calls {@link #initRequestState}, {@link #getRequestCount} and
 * {@link #getRequests} while it holds its thread lock: they only read fields.
 */
public final class MervolantThreadManager {
    private static final long[] NO_REQUESTS = new long[0];

    private final long record;

    private MervolantThreadManager(long record) {
        this.record = record;
    }

    /** Made by the agent for a thread record (its address). */
    public static MervolantThreadManager create(long record) {
        return new MervolantThreadManager(record);
    }

    /** Start of a sample of this thread. */
    public void initRequestState() {
    }

    /** The number of longs in {@link #getRequests}. */
    public int getRequestCount() {
        return 0;
    }

    /** Pairs of (method record address, line). */
    public long[] getRequests() {
        return NO_REQUESTS;
    }

    /** The peer of the calling thread, made by the agent when missing; null without the agent. */
    public static native MervolantThreadManager getCurrentMervolantThreadManager(Thread thread);
}
