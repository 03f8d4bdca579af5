package com.mervolant.agent;

import com.mervolant.agent.probe.ProbeHandler;

/**
 * The callbacks of split methods (interception ids 10000 to 19999). The entry
 * takes the split index (the interception id less 10000), the class, `this`
 * (or null) and the method's arguments: up to five one by one, more as an
 * array. Each call of a split method enters a node named after its split
 * value (the string values of the arguments, separated by ", "; for a method
 * without arguments the value of `this`) below the method; the exit leaves
 * it. Splits of methods of filtered classes are of kind 1, the others of
 * kind 2; past the agent's splitting cap they share one capped node.
 */
public final class SplitCallee {
    private static final int KIND_FILTERED = 1;
    private static final int KIND_UNFILTERED = 2;

    // The split indexes of filtered classes, from the last configuration.
    private static volatile boolean[] filtered = new boolean[0];

    /** The entered split nodes of one thread, and whether it is computing a split value. */
    private static final class Frames {
        long[] ids = new long[8];
        int depth;
        boolean busy;
    }

    private static final ThreadLocal<Frames> frames = new ThreadLocal<Frames>() {
        @Override
        protected Frames initialValue() {
            return new Frames();
        }
    };

    private SplitCallee() {
    }

    /** The split indexes of a configuration: negative for methods of filtered classes (null: none). */
    static void configure(int[] splitIds) {
        int max = 0;
        if (splitIds != null) {
            for (int id : splitIds) {
                max = Math.max(max, Math.abs(id) + 1);
            }
        }
        boolean[] next = new boolean[max];
        if (splitIds != null) {
            for (int id : splitIds) {
                if (id < 0) {
                    next[-id] = true;
                }
            }
        }
        filtered = next;
    }

    private static int kindOf(int index) {
        boolean[] f = filtered;
        return index >= 0 && index < f.length && f[index] ? KIND_FILTERED : KIND_UNFILTERED;
    }

    private static String valueOf(Object o) {
        try {
            return String.valueOf(o);
        } catch (Throwable t) {
            // a failing toString names the class of the value instead
            return o.getClass().getName();
        }
    }

    private static void enter(int index, Object self, Object[] arguments) {
        Frames f = frames.get();
        long id = 0;
        // A split value whose toString runs split methods itself adds no nodes.
        if (!f.busy) {
            f.busy = true;
            try {
                String name;
                if (arguments.length == 0) {
                    name = valueOf(self);
                } else {
                    StringBuilder b = new StringBuilder();
                    for (int k = 0; k < arguments.length; ++k) {
                        if (k > 0) {
                            b.append(", ");
                        }
                        b.append(valueOf(arguments[k]));
                    }
                    name = b.toString();
                }
                id = ProbeHandler.getInterceptionMethodId(name, kindOf(index), 0);
                if (id != 0) {
                    ProbeHandler.enterInterceptionMethod0(id, (short) 0, 0L);
                }
            } catch (Throwable ignored) {
                // the split method runs on unchanged
                id = 0;
            } finally {
                f.busy = false;
            }
        }
        if (f.depth == f.ids.length) {
            long[] grown = new long[f.depth * 2];
            System.arraycopy(f.ids, 0, grown, 0, f.depth);
            f.ids = grown;
        }
        f.ids[f.depth++] = id;
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self) {
        enter(id, self, new Object[0]);
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1) {
        enter(id, self, new Object[] {a1});
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2) {
        enter(id, self, new Object[] {a1, a2});
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2, Object a3) {
        enter(id, self, new Object[] {a1, a2, a3});
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2, Object a3, Object a4) {
        enter(id, self, new Object[] {a1, a2, a3, a4});
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object a1, Object a2, Object a3, Object a4,
            Object a5) {
        enter(id, self, new Object[] {a1, a2, a3, a4, a5});
    }

    public static void __vyk_i_enter(int id, Class<?> c, Object self, Object[] arguments) {
        enter(id, self, arguments != null ? arguments : new Object[0]);
    }

    /** Exit of the intercepted method, normal or by an exception: leaves the node its entry entered. */
    public static void __vyk_i_exit() {
        Frames f = frames.get();
        if (f.depth == 0) {
            return;
        }
        long id = f.ids[--f.depth];
        if (id != 0) {
            ProbeHandler.exitInterceptionMethod0(id, 0L);
        }
    }
}
