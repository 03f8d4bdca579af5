package com.mervolant.agent.util;

import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.regex.PatternSyntaxException;

/**
 * Evaluations of the heap walker on live objects: their string form, string
 * filters, primitive-field filters, and scripts.
 *
 * <p>Scripts come from the front end as compiled classes
 * ({@link #addScriptClass}): the first class of a request starts a new set and
 * is its entry class, the others (its nested classes, say) join the set. The
 * set's classes are defined in a class loader of their own, whose parent is
 * the loader of the first object evaluated (the system class loader for
 * objects of the JDK's own classes), so that a script can name the classes of
 * the objects it is given. The entry class declares a static method
 * {@code evaluate} with one parameter: the object, of any reference type that
 * fits it (overloads for several types may coexist). A boolean filter's
 * {@code evaluate} answers a boolean; a string script's answers anything, and
 * its string form is the result.
 *
 * <p>Code that the front end or the application brings (scripts, and the
 * {@code toString} of application classes) runs on the evaluation thread
 * "_mervolant_evaluation", and the caller waits at most
 * {@link #TIME_LIMIT_MILLIS} for it. A call that takes longer fails with a
 * message; its thread is interrupted and left to end by itself, and the next
 * call gets a new thread. While {@link #MAX_OVERDUE} such threads are still
 * running, further calls fail at once. Every failure leaves its text for
 * {@link #getLastException} on the calling thread; a call that succeeds, or a
 * filter that simply does not match, leaves none.
 */
public final class Evaluation {
    /** How long one evaluation of outside code may take. */
    public static final long TIME_LIMIT_MILLIS = 10000L;
    /** How many late evaluation threads may still run before calls are refused. */
    public static final int MAX_OVERDUE = 4;

    private static final String SCRIPT_METHOD = "evaluate";
    private static final String NO_SCRIPT = "no script class has been registered";
    private static final int MAX_EXCEPTION_TEXT = 8000;
    // How often the caller and the evaluation thread yield, looking for the
    // other's hand-over, before they block: the objects of a request follow
    // each other closely, and a wake-up costs tens of microseconds.
    private static final int SPINS = 200;

    // BasicType codes of the primitive field types.
    private static final int BOOLEAN = 4;
    private static final int CHAR = 5;
    private static final int FLOAT = 6;
    private static final int DOUBLE = 7;
    private static final int BYTE = 8;
    private static final int SHORT = 9;
    private static final int INT = 10;
    private static final int LONG = 11;

    private static final ThreadLocal<String> LAST_EXCEPTION = new ThreadLocal<String>();

    private static final Object LOCK = new Object();
    private static volatile ScriptSet scripts;
    private static Worker worker; // guarded by LOCK
    private static final List<Worker> OVERDUE = new ArrayList<Worker>(); // guarded by LOCK

    private Evaluation() {
    }

    // ------------------------------------------------------------ parameters

    /**
     * A string filter: the object's string form (a char array's characters)
     * compared with a text. Modes: 0 equal to the text, 1 containing it,
     * 2 beginning with it, 3 ending with it, 4 matching it as a regular
     * expression (the whole string form); optionally ignoring case.
     */
    public static final class StringParameters {
        final Pattern pattern;
        final int mode;
        final String error;

        StringParameters(Pattern pattern, int mode, String error) {
            this.pattern = pattern;
            this.mode = mode;
            this.error = error;
        }

        boolean matches(String s) {
            java.util.regex.Matcher m = pattern.matcher(s);
            switch (mode) {
                case 0:
                case 4:
                    return m.matches();
                case 2:
                    return m.lookingAt();
                default:
                    return m.find();
            }
        }
    }

    /**
     * A primitive-field filter: the field of the given BasicType code (4
     * boolean, 5 char, 6 float, 7 double, 8 byte, 9 short, 10 int, 11 long)
     * that the agent reads for the running request, compared with bounds.
     * Comparisons: 0 equal to the lower bound, 1 not equal, 2 less than,
     * 3 at most, 4 greater than, 5 at least, 6 between the lower and the upper
     * bound (both included). Booleans take "true" or "false" and compare for
     * equality only; a char bound is one character or its code.
     */
    public static final class PrimitiveParameters {
        final int typeCode;
        final int comparison;
        final long low;
        final long high;
        final double lowValue;
        final double highValue;
        final String error;

        PrimitiveParameters(int typeCode, int comparison, long low, long high, double lowValue, double highValue,
                String error) {
            this.typeCode = typeCode;
            this.comparison = comparison;
            this.low = low;
            this.high = high;
            this.lowValue = lowValue;
            this.highValue = highValue;
            this.error = error;
        }

        boolean matches(long v) {
            return test(Long.compare(v, low), Long.compare(v, high));
        }

        boolean matches(double v) {
            if (Double.isNaN(v) || Double.isNaN(lowValue) || (comparison == 6 && Double.isNaN(highValue))) {
                return comparison == 1;
            }
            return test(v < lowValue ? -1 : v > lowValue ? 1 : 0, v < highValue ? -1 : v > highValue ? 1 : 0);
        }

        /** The comparison, given the value's order against the two bounds. */
        private boolean test(int toLow, int toHigh) {
            switch (comparison) {
                case 0:
                    return toLow == 0;
                case 1:
                    return toLow != 0;
                case 2:
                    return toLow < 0;
                case 3:
                    return toLow <= 0;
                case 4:
                    return toLow > 0;
                case 5:
                    return toLow >= 0;
                default:
                    return toLow >= 0 && toHigh <= 0;
            }
        }
    }

    public static StringParameters getStringParameters(String text, int mode, boolean ignoreCase) {
        if (text == null) {
            return new StringParameters(null, mode, "no text to compare with");
        }
        if (mode < 0 || mode > 4) {
            return new StringParameters(null, mode, "unknown string comparison " + mode);
        }
        int flags = ignoreCase ? Pattern.CASE_INSENSITIVE | Pattern.UNICODE_CASE : 0;
        try {
            String regex;
            switch (mode) {
                case 3:
                    regex = Pattern.quote(text) + "\\z";
                    break;
                case 4:
                    regex = text;
                    break;
                default:
                    regex = Pattern.quote(text);
                    break;
            }
            return new StringParameters(Pattern.compile(regex, flags), mode, null);
        } catch (PatternSyntaxException e) {
            return new StringParameters(null, mode, String.valueOf(e.getMessage()));
        }
    }

    public static PrimitiveParameters getPrimitiveParameters(int typeCode, String low, String high, int comparison) {
        if (typeCode < BOOLEAN || typeCode > LONG) {
            return failedParameters(typeCode, comparison, "unknown field type " + typeCode);
        }
        if (comparison < 0 || comparison > 6) {
            return failedParameters(typeCode, comparison, "unknown comparison " + comparison);
        }
        if (typeCode == BOOLEAN && comparison > 1) {
            return failedParameters(typeCode, comparison, "booleans compare for equality only");
        }
        try {
            String upper = comparison == 6 ? high : low;
            if (typeCode == FLOAT || typeCode == DOUBLE) {
                double l = Double.parseDouble(trimmed(low));
                double h = Double.parseDouble(trimmed(upper));
                return new PrimitiveParameters(typeCode, comparison, 0, 0, l, h, null);
            }
            long l = integerBound(typeCode, low);
            long h = integerBound(typeCode, upper);
            return new PrimitiveParameters(typeCode, comparison, l, h, 0, 0, null);
        } catch (IllegalArgumentException e) {
            return failedParameters(typeCode, comparison, "not a bound: " + e.getMessage());
        }
    }

    private static PrimitiveParameters failedParameters(int typeCode, int comparison, String error) {
        return new PrimitiveParameters(typeCode, comparison, 0, 0, 0, 0, error);
    }

    private static String trimmed(String s) {
        if (s == null) {
            throw new IllegalArgumentException("none given");
        }
        return s.trim();
    }

    private static long integerBound(int typeCode, String text) {
        if (typeCode == BOOLEAN) {
            String t = trimmed(text);
            if (t.equalsIgnoreCase("true")) {
                return 1;
            }
            if (t.equalsIgnoreCase("false")) {
                return 0;
            }
            throw new IllegalArgumentException(t);
        }
        if (typeCode == CHAR && text != null && text.length() == 1) {
            return text.charAt(0);
        }
        return Long.parseLong(trimmed(text));
    }

    // ------------------------------------------------------------ evaluations

    /** The string form of an object; null when its toString fails or answers null. */
    public static String getToString(Object o, Object parameter) {
        LAST_EXCEPTION.remove();
        if (isOwnCode(o)) {
            return String.valueOf(o);
        }
        Task task = runBounded(new ToStringTask(o));
        if (task.failure() != null) {
            LAST_EXCEPTION.set(task.failure());
            return null;
        }
        return (String) task.result();
    }

    /** The boolean filter of the current script set on an object. */
    public static boolean evalBooleanExpression(Object o, Object parameter) {
        LAST_EXCEPTION.remove();
        ScriptSet set = scripts;
        if (set == null) {
            LAST_EXCEPTION.set(NO_SCRIPT);
            return false;
        }
        Task task = runBounded(new ScriptTask(set, o, false));
        if (task.failure() != null) {
            LAST_EXCEPTION.set(task.failure());
            return false;
        }
        Object r = task.result();
        if (r instanceof Boolean) {
            return ((Boolean) r).booleanValue();
        }
        LAST_EXCEPTION.set(set.entryName + "." + SCRIPT_METHOD + " answered "
                + (r == null ? "null" : "a " + r.getClass().getName()) + ", not a boolean");
        return false;
    }

    /**
     * The string script of the current script set on an object: the string
     * form of what it answers. A null answer is the text "null" with
     * {@code nullAsText}, else no result (and no error).
     */
    public static String runStringScript(Object o, boolean nullAsText) {
        LAST_EXCEPTION.remove();
        ScriptSet set = scripts;
        if (set == null) {
            LAST_EXCEPTION.set(NO_SCRIPT);
            return null;
        }
        Task task = runBounded(new ScriptTask(set, o, true));
        if (task.failure() != null) {
            LAST_EXCEPTION.set(task.failure());
            return null;
        }
        String r = (String) task.result();
        return r == null && nullAsText ? "null" : r;
    }

    /**
     * Adds a class of the front end to the script set; {@code first} starts
     * a new set with this class as its entry class.
     */
    public static void addScriptClass(boolean first, String className, byte[] classBytes) {
        if (className == null || classBytes == null) {
            return;
        }
        String name = className.replace('/', '.');
        synchronized (LOCK) {
            ScriptSet set = scripts;
            if (first || set == null) {
                set = new ScriptSet(name);
            }
            set.add(name, classBytes.clone());
            scripts = set;
        }
    }

    public static boolean evalToString(Object o, StringParameters parameters) {
        LAST_EXCEPTION.remove();
        if (o == null || parameters == null) {
            return false;
        }
        if (parameters.error != null) {
            LAST_EXCEPTION.set(parameters.error);
            return false;
        }
        String s;
        if (o instanceof char[]) {
            s = new String((char[]) o);
        } else if (isOwnCode(o)) {
            s = String.valueOf(o);
        } else {
            Task task = runBounded(new ToStringTask(o));
            if (task.failure() != null) {
                LAST_EXCEPTION.set(task.failure());
                return false;
            }
            s = (String) task.result();
        }
        return s != null && parameters.matches(s);
    }

    /** The primitive-field filter on an object; runs on the calling thread (the field natives need it). */
    public static boolean evalPrimitive(Object o, PrimitiveParameters parameters) {
        LAST_EXCEPTION.remove();
        if (o == null || parameters == null) {
            return false;
        }
        if (parameters.error != null) {
            LAST_EXCEPTION.set(parameters.error);
            return false;
        }
        boolean[] missing = new boolean[1];
        Class<?> c = o.getClass();
        long whole = 0;
        double real = 0;
        try {
            switch (parameters.typeCode) {
                case BOOLEAN:
                    whole = getBooleanField(o, c, missing) ? 1 : 0;
                    break;
                case CHAR:
                    whole = getCharField(o, c, missing);
                    break;
                case FLOAT:
                    real = getFloatField(o, c, missing);
                    break;
                case DOUBLE:
                    real = getDoubleField(o, c, missing);
                    break;
                case BYTE:
                    whole = getByteField(o, c, missing);
                    break;
                case SHORT:
                    whole = getShortField(o, c, missing);
                    break;
                case INT:
                    whole = getIntField(o, c, missing);
                    break;
                default:
                    whole = getLongField(o, c, missing);
                    break;
            }
        } catch (Throwable t) {
            LAST_EXCEPTION.set(describe(t));
            return false;
        }
        if (missing[0]) {
            return false;
        }
        boolean floating = parameters.typeCode == FLOAT || parameters.typeCode == DOUBLE;
        return floating ? parameters.matches(real) : parameters.matches(whole);
    }

    /** The text of the last failed evaluation of the calling thread, or null. */
    public static String getLastException() {
        return LAST_EXCEPTION.get();
    }

    // Field values of an object for primitive-field filters: the field is the
    // one the running request names, searched from the class upwards; the
    // flag array's first element is set when there is no such field.
    public static native boolean getBooleanField(Object o, Class<?> c, boolean[] found);

    public static native byte getByteField(Object o, Class<?> c, boolean[] found);

    public static native char getCharField(Object o, Class<?> c, boolean[] found);

    public static native short getShortField(Object o, Class<?> c, boolean[] found);

    public static native int getIntField(Object o, Class<?> c, boolean[] found);

    public static native float getFloatField(Object o, Class<?> c, boolean[] found);

    public static native long getLongField(Object o, Class<?> c, boolean[] found);

    public static native double getDoubleField(Object o, Class<?> c, boolean[] found);

    // ------------------------------------------------------------ scripts

    /** Objects whose string form runs only the JDK's own code. */
    private static boolean isOwnCode(Object o) {
        return o == null || o instanceof String || o instanceof Class || o.getClass().isArray()
                || o instanceof Boolean || o instanceof Character || o instanceof Integer || o instanceof Long
                || o instanceof Short || o instanceof Byte || o instanceof Double || o instanceof Float;
    }

    private static final class ScriptSet {
        final String entryName;
        private final Map<String, byte[]> classes = new HashMap<String, byte[]>();
        private Method[] methods; // guarded by this

        ScriptSet(String entryName) {
            this.entryName = entryName;
        }

        void add(String name, byte[] bytes) {
            synchronized (classes) {
                classes.put(name, bytes);
            }
        }

        /** The entry class's evaluate methods, defined with the loader of the first object. */
        synchronized Method[] methods(Object first) throws Exception {
            if (methods != null) {
                return methods;
            }
            ClassLoader parent = first != null ? first.getClass().getClassLoader() : null;
            ScriptLoader loader = new ScriptLoader(parent != null ? parent : ClassLoader.getSystemClassLoader(),
                    classes);
            Class<?> entry = loader.loadClass(entryName);
            List<Method> found = new ArrayList<Method>();
            for (Method m : entry.getDeclaredMethods()) {
                if (m.getName().equals(SCRIPT_METHOD) && Modifier.isStatic(m.getModifiers())
                        && m.getParameterTypes().length == 1) {
                    try {
                        m.setAccessible(true);
                    } catch (RuntimeException e) {
                        continue;
                    }
                    found.add(m);
                }
            }
            if (found.isEmpty()) {
                throw new NoSuchMethodException(entryName + " declares no static method " + SCRIPT_METHOD
                        + " with one parameter");
            }
            methods = found.toArray(new Method[found.size()]);
            return methods;
        }

        Object invoke(Object o) throws Throwable {
            for (Method m : methods(o)) {
                Class<?> type = m.getParameterTypes()[0];
                if (o == null ? !type.isPrimitive() : type.isInstance(o)) {
                    try {
                        return m.invoke(null, o);
                    } catch (InvocationTargetException e) {
                        throw e.getCause() != null ? e.getCause() : e;
                    }
                }
            }
            throw new IllegalArgumentException("no " + SCRIPT_METHOD + " method of " + entryName + " takes a "
                    + (o == null ? "null" : o.getClass().getName()));
        }
    }

    /** Defines the classes of one script set, before asking its parent. */
    private static final class ScriptLoader extends ClassLoader {
        private final Map<String, byte[]> classes;

        ScriptLoader(ClassLoader parent, Map<String, byte[]> classes) {
            super(parent);
            this.classes = classes;
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            synchronized (getClassLoadingLock(name)) {
                Class<?> c = findLoadedClass(name);
                if (c == null) {
                    byte[] bytes;
                    synchronized (classes) {
                        bytes = classes.get(name);
                    }
                    if (bytes == null) {
                        return super.loadClass(name, resolve);
                    }
                    c = defineClass(name, bytes, 0, bytes.length);
                }
                if (resolve) {
                    resolveClass(c);
                }
                return c;
            }
        }
    }

    // ------------------------------------------------------------ the evaluation thread

    /** One evaluation handed to the evaluation thread; finished once, by it or by the waiting caller. */
    private abstract static class Task {
        private final CountDownLatch done = new CountDownLatch(1);
        private boolean finished;
        private Object result;
        private String failure;

        abstract Object compute() throws Throwable;

        final void runHere() {
            Object r = null;
            String f = null;
            try {
                r = compute();
            } catch (Throwable t) {
                f = describe(t);
            }
            finish(r, f);
        }

        final synchronized boolean finish(Object r, String f) {
            if (finished) {
                return false;
            }
            finished = true;
            result = r;
            failure = f;
            done.countDown();
            return true;
        }

        final synchronized Object result() {
            return result;
        }

        final synchronized String failure() {
            return failure;
        }
    }

    private static final class ToStringTask extends Task {
        private final Object o;

        ToStringTask(Object o) {
            this.o = o;
        }

        @Override
        Object compute() {
            return String.valueOf(o);
        }
    }

    private static final class ScriptTask extends Task {
        private final ScriptSet set;
        private final Object o;
        private final boolean asText;

        ScriptTask(ScriptSet set, Object o, boolean asText) {
            this.set = set;
            this.o = o;
            this.asText = asText;
        }

        @Override
        Object compute() throws Throwable {
            Object r = set.invoke(o);
            return asText && r != null ? String.valueOf(r) : r;
        }
    }

    private static final class Worker extends Thread {
        final LinkedBlockingQueue<Task> tasks = new LinkedBlockingQueue<Task>();

        Worker() {
            super("_mervolant_evaluation");
            setDaemon(true);
        }

        @Override
        public void run() {
            while (!isRetired()) {
                Task task = spinForTask();
                try {
                    if (task == null) {
                        task = tasks.take();
                    }
                } catch (InterruptedException e) {
                    continue;
                }
                task.runHere();
            }
        }

        /** The next task if one comes within a short spin (requests hand over one object after another). */
        private Task spinForTask() {
            for (int i = 0; i < SPINS; ++i) {
                Task task = tasks.poll();
                if (task != null) {
                    return task;
                }
                Thread.yield();
            }
            return null;
        }

        private boolean isRetired() {
            synchronized (LOCK) {
                return worker != this;
            }
        }
    }

    /** Runs a task on the evaluation thread and waits for it within the time limit. */
    private static Task runBounded(Task task) {
        Worker w;
        synchronized (LOCK) {
            for (Iterator<Worker> i = OVERDUE.iterator(); i.hasNext();) {
                if (!i.next().isAlive()) {
                    i.remove();
                }
            }
            if (OVERDUE.size() >= MAX_OVERDUE) {
                task.finish(null, "evaluation refused: " + OVERDUE.size()
                        + " earlier evaluations are still running past the time limit");
                return task;
            }
            if (worker == null) {
                worker = new Worker();
                worker.start();
            }
            w = worker;
            w.tasks.add(task);
        }
        boolean ended = false;
        for (int i = 0; i < SPINS && !ended; ++i) {
            Thread.yield();
            ended = task.done.getCount() == 0;
        }
        try {
            ended = ended || task.done.await(TIME_LIMIT_MILLIS, TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            ended = false;
        }
        if (!ended && task.finish(null, "evaluation did not end within " + TIME_LIMIT_MILLIS / 1000 + " s")) {
            synchronized (LOCK) {
                if (worker == w) {
                    worker = null;
                }
                if (!OVERDUE.contains(w)) {
                    OVERDUE.add(w);
                }
            }
            w.interrupt();
        }
        return task;
    }

    /** An exception with its stack, as the front end shows it. */
    static String describe(Throwable t) {
        StringWriter text = new StringWriter();
        t.printStackTrace(new PrintWriter(text));
        String s = text.toString();
        return s.length() > MAX_EXCEPTION_TEXT ? s.substring(0, MAX_EXCEPTION_TEXT) : s;
    }
}
