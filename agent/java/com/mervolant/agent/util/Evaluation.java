package com.mervolant.agent.util;

/**
 * Evaluations on objects of the heap for the heap walker: string forms,
 * expressions and field values. Expressions and scripts come as classes from
 * the front end; until such a class is registered, evaluations fail and
 * {@link #getLastException} tells why.
 */
public final class Evaluation {
    private static final ThreadLocal<String> LAST_EXCEPTION = new ThreadLocal<String>();
    private static final String NO_SCRIPT = "no script class has been registered";

    private Evaluation() {
    }

    /** Parameters of a string evaluation. */
    public static final class StringParameters {
        final String expression;
        final int maximumLength;
        final boolean flag;

        StringParameters(String expression, int maximumLength, boolean flag) {
            this.expression = expression;
            this.maximumLength = maximumLength;
            this.flag = flag;
        }
    }

    /** Parameters of a primitive evaluation. */
    public static final class PrimitiveParameters {
        final int type;
        final String className;
        final String expression;
        final int index;

        PrimitiveParameters(int type, String className, String expression, int index) {
            this.type = type;
            this.className = className;
            this.expression = expression;
            this.index = index;
        }
    }

    /** The string form of an object; null when its toString fails. */
    public static String getToString(Object o, Object parameter) {
        try {
            LAST_EXCEPTION.remove();
            return String.valueOf(o);
        } catch (Throwable t) {
            LAST_EXCEPTION.set(String.valueOf(t));
            return null;
        }
    }

    public static boolean evalBooleanExpression(Object o, Object parameter) {
        LAST_EXCEPTION.set(NO_SCRIPT);
        return false;
    }

    public static String runStringScript(Object o, boolean flag) {
        LAST_EXCEPTION.set(NO_SCRIPT);
        return null;
    }

    /** Registers a script class of the front end; not supported, the class is not defined. */
    public static void addScriptClass(boolean replace, String className, byte[] classBytes) {
    }

    public static boolean evalToString(Object o, StringParameters parameters) {
        LAST_EXCEPTION.set(NO_SCRIPT);
        return false;
    }

    public static StringParameters getStringParameters(String expression, int maximumLength, boolean flag) {
        return new StringParameters(expression, maximumLength, flag);
    }

    public static boolean evalPrimitive(Object o, PrimitiveParameters parameters) {
        LAST_EXCEPTION.set(NO_SCRIPT);
        return false;
    }

    public static PrimitiveParameters getPrimitiveParameters(int type, String className, String expression,
            int index) {
        return new PrimitiveParameters(type, className, expression, index);
    }

    /** The text of the last failed evaluation of the calling thread, or null. */
    public static String getLastException() {
        return LAST_EXCEPTION.get();
    }

    // Field values of an object for scripts: the field is searched in the
    // class first; the flag array's first element tells whether it was found.
    public static native boolean getBooleanField(Object o, Class<?> c, boolean[] found);

    public static native byte getByteField(Object o, Class<?> c, boolean[] found);

    public static native char getCharField(Object o, Class<?> c, boolean[] found);

    public static native short getShortField(Object o, Class<?> c, boolean[] found);

    public static native int getIntField(Object o, Class<?> c, boolean[] found);

    public static native float getFloatField(Object o, Class<?> c, boolean[] found);

    public static native long getLongField(Object o, Class<?> c, boolean[] found);

    public static native double getDoubleField(Object o, Class<?> c, boolean[] found);
}
