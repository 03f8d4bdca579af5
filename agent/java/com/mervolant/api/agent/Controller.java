package com.mervolant.api.agent;

import com.mervolant.agent.ControllerImpl;
import com.mervolant.agent.triggers.TriggerManager;

/**
 * Control of the profiling agent from inside the profiled application:
 * recordings, snapshots and triggers. Every call does nothing (after one
 * notice on the console) when the agent library was not started with the VM.
 */
public final class Controller {
    private Controller() {
    }

    public static void startCPURecording(boolean reset) {
        ControllerImpl.startCPURecording0(reset);
    }

    public static void stopCPURecording() {
        ControllerImpl.stopCPURecording0();
    }

    public static void startAllocRecording(boolean reset) {
        ControllerImpl.startAllocRecording0(reset);
    }

    public static void stopAllocRecording() {
        ControllerImpl.stopAllocRecording0();
    }

    public static void startThreadProfiling() {
        ControllerImpl.startThreadProfiling0();
    }

    public static void stopThreadProfiling() {
        ControllerImpl.stopThreadProfiling0();
    }

    /** A negative blocked threshold keeps both thresholds as they are. */
    public static void startMonitorRecording(int blockedThresholdMicros, int waitingThresholdMicros) {
        ControllerImpl.startMonitorRecording0(blockedThresholdMicros, waitingThresholdMicros);
    }

    public static void stopMonitorRecording() {
        ControllerImpl.stopMonitorRecording0();
    }

    public static void startVMTelemetryRecording() {
        ControllerImpl.startVMTelemetryRecording0();
    }

    public static void stopVMTelemetryRecording() {
        ControllerImpl.stopVMTelemetryRecording0();
    }

    public static void startMethodStatsRecording() {
        ControllerImpl.startMethodStatsRecording0();
    }

    public static void stopMethodStatsRecording() {
        ControllerImpl.stopMethodStatsRecording0();
    }

    public static boolean startCallTracer(int maximumEvents, boolean traceFiltered, boolean clear) {
        return ControllerImpl.startCallTracer0(maximumEvents, traceFiltered, clear);
    }

    public static void stopCallTracer() {
        ControllerImpl.stopCallTracer0();
    }

    public static void triggerThreadDump() {
        ControllerImpl.triggerThreadDump0();
    }

    public static void markHeap() {
        ControllerImpl.markHeap0();
    }

    /**
     * Saves a snapshot into {@code file}.
     *
     * @return whether the snapshot was saved
     */
    public static boolean saveSnapshot(java.io.File file) {
        return ControllerImpl.saveSnapshot(file.getAbsolutePath(), 0);
    }

    /** Switches all triggers on or off. */
    public static void enableTriggers(boolean enabled) {
        TriggerManager.globalEnabled = enabled;
    }

    /** Switches the triggers of one group on or off. */
    public static void enableTriggerGroup(boolean enabled, String group) {
        TriggerManager.enableGroup(group, enabled);
    }
}
