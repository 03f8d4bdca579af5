"""The agent library's natives against the Java half that calls them.

- Every `native` method that agent.jar declares has an exported `Java_...`
  symbol under its JNI name, and every exported `Java_...` symbol belongs to
  such a method (a typo on either side fails here, not in a user's run).
- Every native's argument list has the width the JNI table documents for it
  (bytes of the 32-bit stdcall frame), so a wrong parameter type or count in
  a Java declaration fails too.
- NativeMethods.register0 binds each group onto classes that declare the
  group's natives as the front end does; other groups answer -123457.
- Natives called without a started agent: the notice once, the "different
  instance" exit with code 0, getSnapshotId0 with a short buffer.
- The Java half's default serial version UID equals the JDK's own.

Standard library only. Environment: MERVOLANT_LIB, MERVOLANT_AGENT_JAR,
JAVA_HOME and, when set, MERVOLANT_JAVA25_HOME.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

TIMEOUT = 120
PREFIX = "Mervolant> "

# Bytes of each native's 32-bit stdcall argument frame: the JNI environment
# and the class or object (8), then 4 for every reference, int, boolean,
# char, byte or short and 8 for every long or double.
FRAME_BYTES = {
    "com.mervolant.agent.Agent": {
        "updateVmStartTime0": 8, "getCounter": 8, "isOffline": 8, "getPort": 8, "setThreadName": 16,
        "hasStartupConfig": 8, "retransform": 12, "retransformClasses": 12, "addBookmark": 12,
        "getAgentPath0": 8, "setHasShutdownActions": 12, "setCurrentScriptFileName": 12, "runnableSleep": 12,
        "isJvmti11": 8, "setOverrideThreadStatus0": 12, "resetOverrideThreadStatus0": 8,
        "registerComponentType": 20, "registerDisplayName": 24, "setClassProbeRecording": 12,
        "registerThreadStart": 12, "setStoreThreadManagers": 12, "getJavaThreadManagers0": 8, "getTag": 12,
        "hasHeapDump": 8, "runOfflineComm0": 16,
    },
    "com.mervolant.agent.AgentEnvironment": {"getPid0": 8},
    "com.mervolant.agent.ControllerImpl": {
        "startCPURecording0": 12, "stopCPURecording0": 8, "saveSnapshot0": 16, "triggerThreadDump0": 8,
        "triggerHeapDump0": 40, "markHeap0": 8, "startCallTracer0": 20, "stopCallTracer0": 8,
        "stopMethodStatsRecording0": 8, "startAllocRecording0": 12, "stopAllocRecording0": 8,
        "stopThreadProfiling0": 8, "startMonitorRecording0": 16, "startVMTelemetryRecording0": 8,
        "stopVMTelemetryRecording0": 8, "startMethodStatsRecording0": 8, "startThreadProfiling0": 8,
        "stopMonitorRecording0": 8,
    },
    "com.mervolant.agent.InstrumentationCallee": {
        "enterMethod": 32, "enterMethodLn": 36, "enterFilteredMethod": 24, "exitMethod": 20,
        "exitFilteredMethod": 20, "exceptionHandlerMethod": 20, "netIOMethod": 20,
    },
    "com.mervolant.agent.probe.ProbeHandler": {
        "getCallSite0": 20, "fillPayloadInfo0": 36, "enterInterceptionMethod0": 28, "exitInterceptionMethod0": 24,
        "getSnapshotId0": 20, "addComplexityInterception": 20, "createInterceptionMethodId": 20,
    },
    "com.mervolant.agent.sampler.Sampler": {"initDescriptions": 32, "doSampling": 40},
    "com.mervolant.agent.ModuleHelper": {"addOpens0": 16, "addExports0": 16},
    "com.mervolant.agent.AllocationCallee": {"registerAllocation0": 16, "registerClass0": 16},
    "com.mervolant.agent.AnnotationCallee": {"addAnnotatedClassNames0": 36, "registerInterceptionAnnotations0": 40},
    "com.mervolant.agent.InterceptionCallee": {"addSubclassNames0": 28, "registerInterceptions0": 64},
    "com.mervolant.agent.ExceptionCallee": {"setRecording": 12, "updateConfig": 12},
    "com.mervolant.agent.LockManager": {"registerContendedEnter": 20, "registerWait": 16, "handleSleep": 16,
                                        "finished": 12},
    "com.mervolant.agent.MervolantThreadManager": {"getCurrentMervolantThreadManager": 12},
    "com.mervolant.agent.util.Evaluation": {
        name: 20 for name in ("getBooleanField", "getByteField", "getCharField", "getShortField", "getIntField",
                              "getFloatField", "getLongField", "getDoubleField")
    },
    "com.mervolant.agent.util.logging.MessageUtil": {"debugOut0": 12, "getDebugLevel0": 8,
                                                     "getLoggedSubSystems0": 8},
    "com.mervolant.common.NativeMethods": {"register0": 16},
}


def java_home():
    return os.environ["JAVA_HOME"]


def java_homes():
    homes = [java_home()]
    j25 = os.environ.get("MERVOLANT_JAVA25_HOME", "")
    if j25 and os.path.exists(os.path.join(j25, "bin", "java")):
        homes.append(j25)
    return homes


def tool(name, home=None):
    return os.path.join(home or java_home(), "bin", name)


def agent_jar():
    return os.environ["MERVOLANT_AGENT_JAR"]


def library():
    return os.environ["MERVOLANT_LIB"]


def run(cmd, **kwargs):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=TIMEOUT, **kwargs)


# ---- JNI names ----------------------------------------------------------------

def jni_mangle(text):
    """The JNI escape of a qualified class name, method name or argument
    descriptor: '/' and '.' become '_', and '_', ';', '[' and every
    character outside [A-Za-z0-9] are escaped."""
    out = []
    for ch in text:
        if ch in "./":
            out.append("_")
        elif ch == "_":
            out.append("_1")
        elif ch == ";":
            out.append("_2")
        elif ch == "[":
            out.append("_3")
        elif ch.isascii() and ch.isalnum():
            out.append(ch)
        else:
            out.append("_0%04x" % ord(ch))
    return "".join(out)


def jni_symbol(class_name, method, descriptor, overloaded):
    name = "Java_%s_%s" % (jni_mangle(class_name), jni_mangle(method))
    if overloaded:
        name += "__" + jni_mangle(descriptor[1:descriptor.index(")")])
    return name


def descriptor_tokens(descriptor):
    """The argument types of a method descriptor, one token each."""
    args = descriptor[1:descriptor.index(")")]
    tokens, i = [], 0
    while i < len(args):
        j = i
        while args[j] == "[":
            j += 1
        if args[j] == "L":
            j = args.index(";", j)
        tokens.append(args[i:j + 1])
        i = j + 1
    return tokens


def frame_bytes(descriptor):
    return 8 + sum(8 if t in ("J", "D") else 4 for t in descriptor_tokens(descriptor))


# ---- the two sides --------------------------------------------------------------

def declared_natives():
    """(class, method, descriptor) of every native method in agent.jar."""
    with zipfile.ZipFile(agent_jar()) as jar:
        classes = sorted(n[:-len(".class")].replace("/", ".") for n in jar.namelist() if n.endswith(".class"))
    result = run([tool("javap"), "-p", "-s", "-classpath", agent_jar()] + classes)
    if result.returncode != 0:
        raise AssertionError("javap failed: " + result.stderr)
    natives, current, pending = [], None, None
    for line in result.stdout.splitlines():
        header = re.match(r"^\S.*\b(?:class|interface|enum)\s+([\w.$]+)", line)
        if header:
            current = header.group(1)
            continue
        stripped = line.strip()
        if stripped.startswith("descriptor:"):
            if pending is not None:
                natives.append((current, pending, stripped.split(":", 1)[1].strip()))
            pending = None
            continue
        member = re.search(r"\bnative\b.*?\s([\w$]+)\(", line)
        pending = member.group(1) if member else None
    return natives


def exported_java_symbols():
    result = run(["nm", "-D", "--defined-only", library()])
    if result.returncode != 0:
        raise AssertionError("nm failed: " + result.stderr)
    return {parts[-1] for parts in (line.split() for line in result.stdout.splitlines())
            if parts and parts[-1].startswith("Java_")}


class NativeSymbolsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.natives = declared_natives()
        cls.exported = exported_java_symbols()

    def test_mangling_rules(self):
        cases = [
            (("com.mervolant.agent.Agent", "getTag", "(Ljava/lang/Object;)J", False), "Java_com_mervolant_agent_Agent_getTag"),
            (("a.B$C", "m_x", "()V", False), "Java_a_B_00024C_m_1x"),
            (("a.B", "f", "([BLjava/lang/String;I)V", True), "Java_a_B_f___3BLjava_lang_String_2I"),
        ]
        for args, expected in cases:
            self.assertEqual(jni_symbol(*args), expected)

    def test_every_native_is_exported_and_every_export_is_declared(self):
        counts = {}
        for cls, method, _ in self.natives:
            counts[(cls, method)] = counts.get((cls, method), 0) + 1
        wanted = {}
        for cls, method, desc in self.natives:
            overloaded = counts[(cls, method)] > 1
            wanted[jni_symbol(cls, method, desc, overloaded)] = "%s.%s%s" % (cls, method, desc)
        missing = sorted("%s (%s)" % (sym, decl) for sym, decl in wanted.items() if sym not in self.exported)
        undeclared = sorted(self.exported - set(wanted))
        self.assertEqual(missing, [], "declared natives without an export")
        self.assertEqual(undeclared, [], "exports without a declared native")

    def test_argument_frames_match_the_native_table(self):
        declared = {(cls, method): desc for cls, method, desc in self.natives}
        documented = {(cls, m) for cls, methods in FRAME_BYTES.items() for m in methods}
        self.assertEqual(sorted(set(declared) - documented), [], "natives outside the table")
        self.assertEqual(sorted(documented - set(declared)), [], "table entries without a native")
        wrong = ["%s.%s%s: %d bytes, table %d" % (cls, m, declared[(cls, m)], frame_bytes(declared[(cls, m)]), n)
                 for cls, methods in FRAME_BYTES.items() for m, n in methods.items()
                 if (cls, m) in declared and frame_bytes(declared[(cls, m)]) != n]
        self.assertEqual(wrong, [])

    def test_classes_load_on_java_8_and_later(self):
        with zipfile.ZipFile(agent_jar()) as jar:
            majors = {n: int.from_bytes(jar.read(n)[6:8], "big") for n in jar.namelist() if n.endswith(".class")}
        self.assertEqual(sorted(n for n, major in majors.items() if major > 52), [])


# ---- natives in a JVM without the agent ------------------------------------------

FIXTURE = r"""
import com.mervolant.agent.Agent;
import com.mervolant.agent.ControllerImpl;
import com.mervolant.agent.InstrumentationCallee;
import com.mervolant.agent.probe.ProbeHandler;
import com.mervolant.common.NativeMethods;

public class NativesFixture {
    // The natives of each register0 group, declared as the front end declares them.
    static class Group1 {
        static native boolean loadSnapshot(Object r, byte[] p, int m, Object c, Object t, byte[] q, String o,
                boolean f, byte[] e);
        static native void setDebugLevel(int level, String filter, String file);
    }
    static class Group2 {
        static native void unmap0(long a, long h);
        static native long[] map0(byte[] p, boolean w, long s);
    }
    static class Group3 {
        static native boolean sort(long k, long v, int from, int n);
        static native boolean sortDesc(long k, long v, int from, int n);
        static native long binarySearch(long a, long from, long to, int key);
    }
    static class Group4 {
        static native long createNative0(int[] i, long[] s, long a, int x, int y, int shift);
        static native void freeNative0(long h);
        static native void getLongValues(long h, Object[] out);
    }
    static class Group5 {
        static native void calculateRetainedSizes0(long k, long n, long d, long s, long t);
        static native long writeDominatorTree0(Object target, java.lang.reflect.Method progress, byte[] path,
                long a, long k, long n, long d, long t);
    }
    static class Group6 {
        static native long createNative0(long a, int x, int y, int shift);
        static native void freeNative0(long h);
    }
    static class Group7 {
        static native long createNative0(long a, int x, int y, int shift);
        static native void freeNative0(long h);
    }
    static class Group8 {
        static native long readFromFile(byte[] p, long a, long n);
        static native long writeToFile(byte[] p, long a, long n);
    }

    static String hex(byte[] b) {
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x", x & 0xff));
        return sb.toString();
    }

    public static void main(String[] args) throws Exception {
        System.load(args[0]);
        String mode = args[1];
        if (mode.equals("register")) {
            Class<?>[] groups = {Object.class, Group1.class, Group2.class, Group3.class, Group4.class,
                Group5.class, Group6.class, Group7.class, Group8.class, Group8.class};
            for (int g = 0; g < groups.length; g++) {
                System.out.println("group " + g + " " + NativeMethods.register0(groups[g], g));
            }
            Group1.setDebugLevel(0, null, null);
            System.out.println("bound");
        } else if (mode.equals("notice")) {
            ControllerImpl.startCPURecording0(true);
            ControllerImpl.stopCPURecording0();
            Agent.updateVmStartTime0();
            Agent.addBookmark("b");
            System.out.println("still running");
        } else if (mode.equals("snapshot-id")) {
            for (int n : new int[] {0, 7, 8, 12}) {
                byte[] buffer = new byte[n];
                java.util.Arrays.fill(buffer, (byte) 0x55);
                int answer = ProbeHandler.getSnapshotId0(buffer, 0x0102030405060708L);
                System.out.println(n + " " + answer + " " + hex(buffer));
            }
            System.out.println("null " + ProbeHandler.getSnapshotId0(null, 1));
        } else if (mode.equals("instrumentation")) {
            InstrumentationCallee.netIOMethod(1, 0);
            System.out.println("net io ignored");
            System.out.flush();
            InstrumentationCallee.enterMethod(5, -1, false, 0, false);
            System.out.println("not reached");
        } else if (mode.equals("suid")) {
            java.lang.reflect.Method jdk = java.io.ObjectStreamClass.class.getDeclaredMethod(
                "computeDefaultSUID", Class.class);
            jdk.setAccessible(true);
            Class<?> ours = Class.forName("com.mervolant.agent.SerialVersion");
            java.lang.reflect.Method agent = ours.getDeclaredMethod("computeDefaultSUID", Class.class);
            agent.setAccessible(true);
            Class<?>[] classes = {java.util.ArrayList.class, java.util.HashMap.class, Thread.class,
                java.io.File.class, Runnable.class, java.util.Map.Entry.class, String[].class, int[][].class,
                Sample.class, Sample.Inner.class, NativesFixture.class, java.util.concurrent.TimeUnit.class};
            for (Class<?> c : classes) {
                System.out.println(c.getName() + " " + jdk.invoke(null, c) + " " + agent.invoke(null, c));
            }
        }
    }
}

class Sample implements java.io.Serializable, Comparable<Sample> {
    static int counter = Integer.getInteger("x", 3);
    private static final long LIMIT = 5;
    private transient int skipped;
    private int kept;
    protected volatile String text;
    public Sample() {}
    private Sample(int k) { kept = k; }
    Sample(String t, int[] a) { text = t; }
    public int compareTo(Sample o) { return 0; }
    public synchronized void run() {}
    private void hidden() {}
    static native void nat();
    protected static strictfp double f(double d, long[][] x, Object[] o) { return d; }
    class Inner implements Runnable { public void run() {} }
}
"""


class WithoutAgentTest(unittest.TestCase):
    """The agent library loaded by a Java program that was started without
    -agentpath, with agent.jar on its class path."""

    @classmethod
    def setUpClass(cls):
        cls.classes = tempfile.mkdtemp(prefix="mv-natives-")
        source = os.path.join(cls.classes, "NativesFixture.java")
        with open(source, "w") as f:
            f.write(FIXTURE)
        result = run([tool("javac"), "--release", "8", "-nowarn", "-cp", agent_jar(), "-d", cls.classes, source])
        if result.returncode != 0:
            raise AssertionError("fixture does not compile:\n" + result.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.classes, ignore_errors=True)

    def java(self, mode, home=None, jvm_args=()):
        env = dict(os.environ)
        for name in ("JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"):
            env.pop(name, None)
        cp = os.pathsep.join([self.classes, agent_jar()])
        return run([tool("java", home)] + list(jvm_args) + ["-cp", cp, "NativesFixture", library(), mode], env=env)

    @staticmethod
    def console(result):
        return [line[len(PREFIX):] for line in result.stderr.splitlines() if line.startswith(PREFIX)]

    def test_register0_binds_each_group_and_refuses_unknown_ones(self):
        for home in java_homes():
            with self.subTest(home=home):
                result = self.java("register", home)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected = ["group 0 -123457"] + ["group %d 0" % g for g in range(1, 9)] + ["group 9 -123457",
                                                                                           "bound"]
                self.assertEqual(result.stdout.splitlines(), expected, result.stderr)

    def test_controller_and_agent_natives_print_the_notice_once(self):
        result = self.java("notice")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["still running"])
        self.assertEqual(self.console(result), [
            "The native library has not been initialized.",
            "Profiling commands will be ignored.",
            "Did you forget the -agentpath parameter?",
        ])

    def test_snapshot_id_is_stored_only_where_it_fits(self):
        result = self.java("snapshot-id")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), [
            "0 0 ",
            "7 0 55555555555555",
            "8 8 0807060504030201",
            "12 8 080706050403020155555555",
            "null 0",
        ])

    def test_instrumentation_entry_ends_the_process_with_code_0(self):
        result = self.java("instrumentation")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines(), ["net io ignored"])
        self.assertEqual(self.console(result), [
            "A different instance of the native library has been",
            "loaded. Please check the appropriate environment",
            "variable. (PATH, LD_LIBRARY_PATH, DYLD_LIBRARY_PATH)",
            "Exiting.",
        ])

    def test_default_serial_version_uid_matches_the_jdk(self):
        for home in java_homes():
            with self.subTest(home=home):
                result = self.java("suid", home, ["--add-opens", "java.base/java.io=ALL-UNNAMED"])
                self.assertEqual(result.returncode, 0, result.stderr)
                rows = [line.split() for line in result.stdout.splitlines()]
                self.assertEqual(len(rows), 12, result.stdout)
                self.assertEqual([r for r in rows if r[1] != r[2]], [])


if __name__ == "__main__":
    unittest.main()
