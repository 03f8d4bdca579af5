package com.mervolant.test;

/**
 * Interception descriptors as the Java half hands them to the registration
 * native, with the method-list and match callbacks it passes along.
 */
public final class InterceptionDescriptors {
    public String targetClass;
    public String methodName;
    public String signature;
    public int[] enterPositions;
    public int[] exitPositions;
    public String calleeClass;
    public String calleeMethod;
    public int flags;
    public int id;

    static InterceptionDescriptors of(String target, String name, String signature, int[] enter, int[] exit, int id) {
        InterceptionDescriptors d = new InterceptionDescriptors();
        d.targetClass = target;
        d.methodName = name;
        d.signature = signature;
        d.enterPositions = enter;
        d.exitPositions = exit;
        d.calleeClass = "com/acme/Callee";
        d.calleeMethod = "seen";
        d.id = id;
        return d;
    }

    /** A method interception and a class-level one. */
    public static Object[] sample() {
        return new Object[] {
            of("com.acme.Target", "work", "(IJ)V", new int[] {1}, null, 41),
            of("com/acme/Filed", null, null, null, new int[0], 42),
        };
    }

    /** The methods a class-level descriptor covers. */
    public static Object[] methods(Object descriptor) {
        if (((InterceptionDescriptors) descriptor).id != 42) {
            return null;
        }
        return new Object[] {of(null, "run", "()V", null, null, 0), of(null, "run", "()V", null, null, 0),
                             of(null, "half", null, null, null, 0)};
    }

    /** The Java half's answer for class-level interceptions. */
    public static boolean match(int id, String className) {
        return id == 42 && className.startsWith("com/acme/");
    }
}
