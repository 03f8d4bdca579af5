import java.lang.reflect.Field;

/**
 * The state of the agent's Java half as the agent's calls left it, read by
 * reflection for the tests: the probe handler's complexity recording and
 * methods and its count of dropped data, the sampler's script telemetry
 * settings and its error-report flag.
 */
final class JavaHalfState {
    private static final String PROBE_HANDLER = "com.mervolant.agent.probe.ProbeHandler";
    private static final String SAMPLER = "com.mervolant.agent.sampler.Sampler";

    private JavaHalfState() {
    }

    /** One line: "java-half" and name=value pairs; byte arrays in hex, or "null". */
    static String describe() throws ReflectiveOperationException {
        return "java-half complexityRecording=" + field(PROBE_HANDLER, "complexityRecording").get(null)
                + " complexityMethods=" + hex((byte[]) field(PROBE_HANDLER, "complexityMethods").get(null))
                + " probeResets=" + field(PROBE_HANDLER, "resets").get(null)
                + " scriptTelemetries=" + hex((byte[]) field(SAMPLER, "scriptTelemetrySettings").get(null))
                + " errorReported=" + field(SAMPLER, "errorReported").get(null);
    }

    /** Marks a telemetry error as reported, as the sampler does after reporting one. */
    static void markErrorReported() throws ReflectiveOperationException {
        field(SAMPLER, "errorReported").setBoolean(null, true);
    }

    private static Field field(String className, String name) throws ReflectiveOperationException {
        Field f = Class.forName(className).getDeclaredField(name);
        f.setAccessible(true);
        return f;
    }

    private static String hex(byte[] bytes) {
        if (bytes == null) {
            return "null";
        }
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) {
            out.append(String.format("%02x", b & 0xFF));
        }
        return out.toString();
    }
}
