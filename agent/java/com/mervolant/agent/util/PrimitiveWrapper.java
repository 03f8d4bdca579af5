package com.mervolant.agent.util;

/** Boxing of primitive values for instrumented code. */
public final class PrimitiveWrapper {
    private PrimitiveWrapper() {
    }

    public static Byte __vyk_wrap(byte v) {
        return Byte.valueOf(v);
    }

    public static Character __vyk_wrap(char v) {
        return Character.valueOf(v);
    }

    public static Double __vyk_wrap(double v) {
        return Double.valueOf(v);
    }

    public static Float __vyk_wrap(float v) {
        return Float.valueOf(v);
    }

    public static Integer __vyk_wrap(int v) {
        return Integer.valueOf(v);
    }

    public static Long __vyk_wrap(long v) {
        return Long.valueOf(v);
    }

    public static Short __vyk_wrap(short v) {
        return Short.valueOf(v);
    }

    public static Boolean __vyk_wrap(boolean v) {
        return Boolean.valueOf(v);
    }
}
