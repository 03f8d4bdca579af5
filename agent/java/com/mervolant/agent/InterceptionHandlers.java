package com.mervolant.agent;

/** The handlers of one callee class by interception id, and the dispatch of its calls. */
final class InterceptionHandlers {
    private static final ThreadLocal<int[]> depth = new ThreadLocal<int[]>() {
        @Override
        protected int[] initialValue() {
            return new int[1];
        }
    };

    // Copied on every change, read without a lock.
    private volatile InterceptionHandler[] byId = new InterceptionHandler[0];

    synchronized void set(int id, InterceptionHandler handler) {
        if (id < 0 || id >= 10000) {
            return;
        }
        InterceptionHandler[] old = byId;
        InterceptionHandler[] copy = new InterceptionHandler[Math.max(old.length, id + 1)];
        System.arraycopy(old, 0, copy, 0, old.length);
        copy[id] = handler;
        byId = copy;
    }

    InterceptionHandler get(int id) {
        InterceptionHandler[] h = byId;
        return id >= 0 && id < h.length ? h[id] : null;
    }

    // The handler of the id, unless the thread is already inside one.
    private int[] enterHandler(InterceptionHandler h) {
        if (h == null) {
            return null;
        }
        int[] d = depth.get();
        if (d[0] != 0) {
            return null;
        }
        d[0] = 1;
        return d;
    }

    void enter(int id, Class<?> c, String className, String methodName, String descriptor, Object self,
            Object[] arguments) {
        InterceptionHandler h = get(id);
        int[] d = enterHandler(h);
        if (d == null) {
            return;
        }
        try {
            h.enter(id, c, className, methodName, descriptor, self, arguments);
        } catch (Throwable ignored) {
            // a handler never changes what the intercepted method does
        } finally {
            d[0] = 0;
        }
    }

    void exit(Object returnValue, int id, Class<?> c, String className, String methodName, String descriptor) {
        InterceptionHandler h = get(id);
        int[] d = enterHandler(h);
        if (d == null) {
            return;
        }
        try {
            h.exit(returnValue, id, c, className, methodName, descriptor);
        } catch (Throwable ignored) {
            // as above
        } finally {
            d[0] = 0;
        }
    }

    void exception(Throwable t, int id, Class<?> c, String className, String methodName, String descriptor) {
        InterceptionHandler h = get(id);
        int[] d = enterHandler(h);
        if (d == null) {
            return;
        }
        try {
            h.exception(t, id, c, className, methodName, descriptor);
        } catch (Throwable ignored) {
            // as above
        } finally {
            d[0] = 0;
        }
    }
}
