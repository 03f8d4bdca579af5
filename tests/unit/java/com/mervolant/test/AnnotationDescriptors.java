package com.mervolant.test;

/**
 * Interception annotations as the Java half hands them to the registration
 * native, with the match callback it passes along.
 */
public final class AnnotationDescriptors {
    public String name;
    public boolean method;
    public boolean passArguments;
    public boolean inherited;
    public int id;

    static AnnotationDescriptors of(String name, boolean method, boolean passArguments, boolean inherited, int id) {
        AnnotationDescriptors d = new AnnotationDescriptors();
        d.name = name;
        d.method = method;
        d.passArguments = passArguments;
        d.inherited = inherited;
        d.id = id;
        return d;
    }

    /** An inherited and a direct class annotation, a method annotation, and one of both kinds at once. */
    public static Object[] sample() {
        return new Object[] {
            of("Lcom/acme/Inherited;", false, false, true, 7),
            of("Lcom/acme/Direct;", false, false, false, 8),
            of("Lcom/acme/OnMethod;", true, true, false, 9),
            of("Lcom/acme/Both;", true, false, true, 10),
        };
    }

    /** The annotations of the instrumentation fixture AnnotatedShapes: Traced and Again share an id. */
    public static Object[] forShapes() {
        return new Object[] {
            of("LAnnotatedShapes$Traced;", true, true, false, 21),
            of("LAnnotatedShapes$Again;", true, false, false, 21),
            of("LAnnotatedShapes$Plain;", true, false, false, 22),
            of("LAnnotatedBase$Component;", false, false, true, 23),
        };
    }

    /** The Java half's answer: every annotation applies, except to classes named Refused. */
    public static boolean match(int id, String annotatedClass, String className) {
        return !className.endsWith("Refused");
    }
}
