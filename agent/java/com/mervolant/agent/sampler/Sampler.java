package com.mervolant.agent.sampler;

/**
 * VM telemetry: the telemetry settings of the front end and the natives
 * through which telemetry rows reach the agent's sampler.
 */
public final class Sampler {
    private static volatile byte[] scriptTelemetrySettings;
    private static volatile boolean errorReported;

    private Sampler() {
    }

    /**
     * The telemetry settings of the front end: the MBean attributes recorded
     * as telemetry columns ({@link MBeanTelemetries}).
     *
     * @return no answer: null
     */
    public static byte[] setTelemetries(byte[] settings) {
        MBeanTelemetries.configure(settings);
        return null;
    }

    /**
     * The script telemetry settings of the front end.
     *
     * @return no answer: null
     */
    public static byte[] setScriptTelemetries(byte[] settings) {
        scriptTelemetrySettings = settings;
        return null;
    }

    /** A new front end connection: a telemetry error is reported once more. */
    public static void resetErrorReport() {
        errorReported = false;
    }

    /**
     * Registers telemetry columns; waits until the agent's sampler exists.
     */
    public static native void initDescriptions(String[] names, int[] ids, long[] values, long stamp, int kind);

    /**
     * Hands one telemetry row to the agent.
     *
     * @return whether telemetry is being recorded
     */
    public static native boolean doSampling(long memory1, long memory2, long[] values1, long[] values2,
            long[] values3, Object[] updates);
}
