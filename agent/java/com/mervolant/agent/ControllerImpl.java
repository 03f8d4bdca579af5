package com.mervolant.agent;

/**
 * The natives of the Java API's recording switches. Without a started agent
 * the first call prints a notice and every call does nothing.
 */
public final class ControllerImpl {
    private ControllerImpl() {
    }

    public static native void startCPURecording0(boolean reset);

    public static native void stopCPURecording0();

    /** @return whether the snapshot was saved */
    public static native boolean saveSnapshot0(byte[] path, int flags);

    public static native void triggerThreadDump0();

    /** @return the heap dump's result: true when the dump failed */
    public static native boolean triggerHeapDump0(boolean o1, boolean o2, boolean o3, boolean o4, boolean o5,
            boolean o6, boolean primitiveData, boolean o8);

    public static native void markHeap0();

    /** @return whether the call tracer was started */
    public static native boolean startCallTracer0(int maximumEvents, boolean traceFiltered, boolean clear);

    public static native void stopCallTracer0();

    public static native void startMethodStatsRecording0();

    public static native void stopMethodStatsRecording0();

    public static native void startAllocRecording0(boolean reset);

    public static native void stopAllocRecording0();

    public static native void startThreadProfiling0();

    public static native void stopThreadProfiling0();

    public static native void startMonitorRecording0(int blockedThreshold, int waitingThreshold);

    public static native void stopMonitorRecording0();

    public static native void startVMTelemetryRecording0();

    public static native void stopVMTelemetryRecording0();
}
