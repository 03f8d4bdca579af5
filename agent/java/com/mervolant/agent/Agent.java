package com.mervolant.agent;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryUsage;
import java.util.List;
import java.util.Random;

import javax.management.MBeanServer;
import javax.management.ObjectName;

import com.mervolant.agent.probe.ProbeHandler;
import com.mervolant.agent.triggers.TriggerManager;

/**
 * The Java half's entry point for the agent library: the agent calls the
 * static methods of this class through JNI (VM start, recording switches,
 * configuration updates, probe recording, HPROF dumps), and the class holds
 * the agent's natives that the Java half itself uses.
 *
 * Methods that the agent calls while it holds its own locks
 * ({@link #isCallTreeRecording}, {@link #setCpuRecording},
 * {@link #setAllocRecording}) only read and write fields.
 */
public final class Agent {
    /** A random id of this agent instance, written into every snapshot. */
    public static final long instanceId = newInstanceId();

    private static volatile boolean cpuRecording;
    private static volatile boolean allocRecording;


    private Agent() {
    }

    // ---- called by the agent --------------------------------------------

    /**
     * The VM has been initialised (false) or the agent was attached (true,
     * through {@link AttachManager#init}).
     */
    public static void vmInit(boolean attach) {
        // nothing of the Java half needs starting yet
    }

    /**
     * CPU recording has been switched.
     *
     * @return true: the Java half has taken the new state
     */
    public static boolean setCpuRecording(boolean on, boolean dynamicInstrumentation) {
        cpuRecording = on;
        return true;
    }

    /**
     * Allocation recording has been switched.
     *
     * @return true: the Java half has taken the new state
     */
    public static boolean setAllocRecording(boolean on, boolean dynamicInstrumentation) {
        allocRecording = on;
        AllocationCallee.recording = on;
        return true;
    }

    /**
     * Whether call trees are being recorded: CPU recording needs them, and so
     * does allocation recording for the allocating call stacks.
     */
    public static boolean isCallTreeRecording() {
        return cpuRecording || allocRecording;
    }

    /**
     * A configuration has been applied: the session id, the path of its
     * temporary copy (UTF-16 code units) and the text from the front end
     * (nulls when none was read), and the ids of the split and complexity
     * methods (null when there are none).
     */
    public static void updateConfig(int sessionId, byte[] path, String text, int[] splitIds, int[] complexityIds) {
        SplitCallee.configure(splitIds);
        TriggerManager.configure(sessionId, path, text);
    }

    /** The free bytes of the metaspace (or permanent generation); -1 when unknown. */
    public static long getAvailablePermGen() {
        try {
            List<MemoryPoolMXBean> pools = ManagementFactory.getMemoryPoolMXBeans();
            for (MemoryPoolMXBean pool : pools) {
                String name = pool.getName();
                if (name.equals("Metaspace") || name.endsWith("Perm Gen")) {
                    MemoryUsage usage = pool.getUsage();
                    if (usage == null || usage.getMax() < 0) {
                        return -1;
                    }
                    return Math.max(0, usage.getMax() - usage.getUsed());
                }
            }
        } catch (Throwable t) {
            // no management support: unknown
        }
        return -1;
    }

    /**
     * Writes an HPROF heap dump.
     *
     * @param path the file to write, which must not exist (the VM's dump creates
     *        it exclusively); a new temporary file when null or empty. A dump
     *        that the agent sends always comes with a path in a fresh
     *        directory of the agent's own, so only a local dump without a
     *        path lands in java.io.tmpdir, for the front end to take
     * @param local whether the front end runs on this machine
     * @param liveOnly whether only live objects are dumped
     * @param unused reserved, false
     * @return the path of the file written, or null when the dump failed
     */
    public static String triggerHprofDump(String path, boolean local, boolean liveOnly, boolean unused) {
        try {
            File file;
            if (path == null || path.length() == 0) {
                // A fresh temporary name; the dump writes the file itself.
                file = File.createTempFile("mervolant", ".hprof");
                file.delete();
            } else {
                file = new File(path);
                if (file.exists()) {
                    // an existing file is never replaced
                    return null;
                }
            }
            MBeanServer server = ManagementFactory.getPlatformMBeanServer();
            server.invoke(new ObjectName("com.sun.management:type=HotSpotDiagnostic"), "dumpHeap",
                    new Object[] {file.getAbsolutePath(), Boolean.valueOf(liveOnly)},
                    new String[] {String.class.getName(), boolean.class.getName()});
            return file.getAbsolutePath();
        } catch (Exception e) {
            return null;
        }
    }

    /** A front end has connected (true) or gone (false). */
    public static void registerConnectionAgentProperty(boolean connected) {
        // the Java half publishes no agent properties yet
    }

    /** The VM is ending, or a kept-alive VM is asked to run its shutdown actions. */
    public static void handleShutdownActions() {
        TriggerManager.runExitActions();
    }

    /** A class was loaded by {@code loader} while class-probe recording is on. */
    public static void registerClassLoad(Class<?> loadedClass, ClassLoader loader) {
        // no class probe records class loads yet
    }

    /** The probe with the given id is switched; the thread managers of the live threads come with it. */
    public static void setProbeRecording(int probeId, boolean on, boolean flag1, boolean flag2,
            MervolantThreadManager[] threadManagers) {
        ProbeHandler.switchProbe(probeId, on, flag1, flag2);
    }

    /**
     * The ids of the tracked classes of a recording request, one call per id,
     * ended by a call with -1.
     */
    public static void setTracking(int id) {
        // no tracking of the Java half uses them yet
    }

    /**
     * The component kind of a class that was loaded before the agent was
     * attached; 0 when it is not a known component.
     */
    public static int checkAnnotatedComponent(Class<?> c) {
        return 0;
    }

    private static long newInstanceId() {
        long id = 0;
        Random random = new Random();
        while (id == 0) {
            id = random.nextLong();
        }
        return id;
    }

    // ---- natives ------------------------------------------------------------

    /** Sets the session's start time to now. */
    public static native void updateVmStartTime0();

    /** The agent's microsecond clock. */
    public static native long getCounter();

    /** Whether the agent runs without a front end. */
    public static native boolean isOffline();

    /** The port the agent listens on. */
    public static native int getPort();

    /** Records a thread's new name. */
    public static native void setThreadName(Thread thread, String name);

    /** Whether a configuration was read when the agent started. */
    public static native boolean hasStartupConfig();

    /** Retransforms one class (JVMTI 1.1 only). */
    public static native void retransform(Class<?> c);

    /** Retransforms the loaded classes with the given names. */
    public static native void retransformClasses(String[] classNames);

    /** Adds a bookmark to the telemetry. */
    public static native void addBookmark(String text);

    /** The path of agent.jar, or null. */
    public static native String getAgentPath0();

    public static native void setHasShutdownActions(boolean has);

    /** The current script file name as UTF-16 code units. */
    public static native void setCurrentScriptFileName(byte[] name);

    /** Sleeps while the calling thread counts as runnable. */
    public static native void runnableSleep(int millis);

    public static native boolean isJvmti11();

    /** Overrides the thread state that the calling thread is recorded in. */
    public static native void setOverrideThreadStatus0(int status);

    public static native void resetOverrideThreadStatus0();

    public static native void registerComponentType(Class<?> c, String className, int kind);

    public static native void registerDisplayName(Class<?> c, String className, String displayName, int kind);

    public static native void setClassProbeRecording(boolean on);

    /** A thread is about to be started; remembers its creation stack. */
    public static native void registerThreadStart(Thread thread);

    public static native void setStoreThreadManagers(boolean store);

    /** The thread managers of the live profiled threads, or null. */
    public static native MervolantThreadManager[] getJavaThreadManagers0();

    /** The object's tag; a new one when it has none. */
    public static native long getTag(Object o);

    /** Whether a heap dump has been taken. */
    public static native boolean hasHeapDump();

    /** Runs one pass of the agent's request loop for requests from this VM. */
    public native void runOfflineComm0(Object context, int port);

    /**
     * The thread that runs an application's main method when the agent
     * starts the application itself; recognised at the bottom of stacks.
     */
    public static final class MainThread extends Thread {
        public MainThread(Runnable main, String name) {
            super(main, name);
        }
    }
}
