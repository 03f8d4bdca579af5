package com.mervolant.agent;

/**
 * Monitor, park and sleep periods that instrumentation reports, for the
 * agent's thread states. The natives do nothing without the agent.
 */
public final class LockManager {
    private LockManager() {
    }

    /** Before a park; the synchronizer or blocker, null when there is none. */
    public static void __vyk_parkEnter(Object blocker) {
        registerWait(Thread.currentThread(), blocker);
    }

    /** After a park. */
    public static void __vyk_parkExit(Object blocker) {
        finished(Thread.currentThread());
    }

    /** Takes the place of Thread.sleep in classes loaded before an attach. */
    public static void __vyk_sleep(long millis) throws InterruptedException {
        Thread current = Thread.currentThread();
        handleSleep(current, true);
        try {
            Thread.sleep(millis);
        } finally {
            handleSleep(current, false);
        }
    }

    /** The thread waits to enter a monitor that {@code owner} holds. */
    public static native void registerContendedEnter(Thread thread, Thread owner, Object monitor);

    /** The thread starts waiting on a monitor (or parks on a blocker). */
    public static native void registerWait(Thread thread, Object monitor);

    /** The thread starts (true) or ends (false) a sleep. */
    public static native void handleSleep(Thread thread, boolean sleeping);

    /** The thread's blocked or waiting period ends. */
    public static native void finished(Thread thread);
}
