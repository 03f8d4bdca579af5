"""Classes instrumented as they load, judged by the JVM's verifier and by the
programs themselves: -Xverify:all and -Xcheck:jni with CPU instrumentation of
everything the filters allow (JDK classes included with instrument-jre), the
same output as without the agent, and exact callback counts taken by a
second test agent that rebinds the instrumentation's natives."""

import glob
import os
import shutil
import tempfile
import unittest

import e2e_support as e2e

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="1" instrumentationType="1" instrumentNativeMethods="true">%s</session>
</config>
"""

# Lines that must never appear when the agent instruments.
BAD_OUTPUT = ["VerifyError", "could not retransform", "WARNING: JNI", "WARNING in native method", "IllegalAccessError", "NoSuchMethodError", "could not instrument",
              "There was an error when instrumenting", "cannot be instrumented", "ClassFormatError"]


def stop_cleanly(test, jvm, client):
    """Closes the front end's connection, lets the program of a ProfiledJvm
    end and checks that it ended with 0 and none of BAD_OUTPUT."""
    client.close()
    test.assertEqual(jvm.stop(), 0)
    for bad in BAD_OUTPUT:
        test.assertNotIn(bad, jvm.java.stderr())


def counter_lib():
    return os.environ["MERVOLANT_COUNTER_LIB"]


def verifier_sources():
    return os.environ["MERVOLANT_VERIFIER_SOURCES"]


def read_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            kind, rest = line.rstrip("\n").split(" ", 1)
            method, n = rest.rsplit(" ", 1)
            counts[(kind, method)] = int(n)
    return counts


class InstrumentationTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mv-instr-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.config = os.path.join(self.work, "config.xml")
        with open(self.config, "w") as f:
            f.write(CONFIG % "")

    def options(self, extra=""):
        return "nowait,config=%s,id=1%s" % (self.config, extra)

    def assert_clean(self, result):
        for bad in BAD_OUTPUT:
            self.assertNotIn(bad, result.stdout + result.stderr, result.describe())

    def native_access(self, home):
        r = e2e.run_process([e2e.java_binary(home), "--enable-native-access=ALL-UNNAMED", "-version"])
        return ["--enable-native-access=ALL-UNNAMED"] if r.returncode == 0 else []

    def test_call_counts_are_exact(self):
        expected = {
            "LInstrTarget;.leaf(I)I": (1000, 1000),
            "LInstrTarget;.recurse(I)I": (51, 51),
            "LInstrTarget;.thrower(I)V": (10, 10),  # five of the exits through the catch-all
            "LInstrTarget;.switcher(I)I": (7, 7),
            "LInstrTarget;.nativeAdd(II)I": (5, 5),  # through the wrapper of the native
            "LInstrTarget;.lambda$main$0(Ljava/util/List;)V": (3, 3),
            "LInstrTarget;.main([Ljava/lang/String;)V": (1, 1),
        }
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                counts_file = os.path.join(self.work, "counts-%s.txt" % label)
                jvm = self.native_access(home) + ["-Xverify:all", "-Xcheck:jni",
                                                  "-agentpath:%s=%s" % (counter_lib(), counts_file)]
                r = e2e.run_java(home, "InstrTarget", [counter_lib()], agent_options=self.options(), jvm_args=jvm)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assert_clean(r)
                self.assertEqual(r.lines[-1], "sum 500715 caught 5 seen [0, 1, 2]")
                counts = read_counts(counts_file)
                for method, (enters, exits) in expected.items():
                    self.assertEqual(counts.get(("enter", method)), enters, method)
                    self.assertEqual(counts.get(("exit", method)), exits, method)
                self.assertEqual(counts.get(("handler", "LInstrTarget;.main([Ljava/lang/String;)V")), 5)
                # The prefixed native half never reports: only its wrapper does.
                self.assertFalse([m for (_, m) in counts if "__vyk_nmp_" in m])
                # Without the profiling agent the natives are not instrumented.
                plain = e2e.run_java(home, "InstrTarget", [counter_lib()], agent_options=False,
                                     jvm_args=self.native_access(home))
                self.assertEqual(plain.lines, r.lines)

    def test_verifier_accepts_instrumented_jdk_and_programs(self):
        sources = verifier_sources()
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                javac = e2e.java_binary(home, "javac")
                exercise = os.path.join(self.work, "exercise-" + label)
                r = e2e.run_process([javac, "-g", "-d", exercise] + sorted(glob.glob(os.path.join(sources, "exercise",
                                                                                                  "*.java"))))
                self.assertEqual(r.returncode, 0, r.describe())
                base = e2e.run_process([e2e.java_binary(home), "-Xverify:all", "-cp", exercise, "Exercise"])
                self.assertEqual(base.returncode, 0, base.describe())
                counts_file = os.path.join(self.work, "jdk-counts-%s.txt" % label)
                cmd = [e2e.java_binary(home), "-Xverify:all", "-Xcheck:jni",
                       e2e.agent_arg(self.options(",instrument-jre")),
                       "-agentpath:%s=%s" % (counter_lib(), counts_file), "-cp", exercise, "Exercise"]
                r = e2e.run_process(cmd, env=e2e.clean_environment(home), timeout=600)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assert_clean(r)
                self.assertEqual(r.stdout, base.stdout)
                # Instrumented classes of named modules reached the callees on
                # the boot class path: java.base did.
                counts = read_counts(counts_file)
                self.assertTrue([m for (k, m) in counts if k == "enter" and m.startswith("Ljava/util/")])
                self.assertTrue([m for (k, m) in counts if k == "enter" and m.startswith("LExercise")])

                # javac, fully instrumented, compiles a small project to the same classes.
                project = sorted(glob.glob(os.path.join(sources, "project", "**", "*.java"), recursive=True))
                plain_out = os.path.join(self.work, "plain-" + label)
                instr_out = os.path.join(self.work, "instr-" + label)
                r = e2e.run_process([javac, "-g", "-d", plain_out] + project)
                self.assertEqual(r.returncode, 0, r.describe())
                javac_counts = os.path.join(self.work, "javac-counts-%s.txt" % label)
                r = e2e.run_process([javac, "-J-Xverify:all", "-J-Xcheck:jni",
                                     "-J" + e2e.agent_arg(self.options(",instrument-jre")),
                                     "-J-agentpath:%s=%s" % (counter_lib(), javac_counts), "-g", "-d", instr_out]
                                    + project, env=e2e.clean_environment(home), timeout=600)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assert_clean(r)
                for path in glob.glob(os.path.join(plain_out, "**", "*.class"), recursive=True):
                    other = os.path.join(instr_out, os.path.relpath(path, plain_out))
                    with open(path, "rb") as a, open(other, "rb") as b:
                        self.assertEqual(a.read(), b.read(), path)
                counts = read_counts(javac_counts)
                self.assertTrue([m for (k, m) in counts if k == "enter" and m.startswith("Lcom/sun/tools/javac/")])

    def test_hooks_keep_programs_working_under_the_verifier(self):
        with open(self.config, "w") as f:
            f.write(CONFIG.replace('instrumentNativeMethods="true"',
                                   'instrumentNativeMethods="true" utilConcurrentHandling="true"') % "")
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                base = e2e.run_java(home, "HooksApp", agent_options=False, jvm_args=["-Xverify:all"])
                self.assertEqual(base.returncode, 0, base.describe())
                counts_file = os.path.join(self.work, "hooks-counts-%s.txt" % label)
                debug = os.path.join(self.work, "hooks-debug-%s.txt" % label)
                jvm = ["-Xverify:all", "-Xcheck:jni", "-Dhooks.agent=true",
                       "-agentpath:%s=%s" % (counter_lib(), counts_file)]
                r = e2e.run_java(home, "HooksApp", agent_options=self.options(",save-instr-classes,debugFile=%s" % debug),
                                 jvm_args=jvm)
                self.assertEqual(r.returncode, 0, r.describe())
                self.assert_clean(r)
                self.assertEqual(r.lines, base.lines)
                self.assertIn("socket ping", r.lines)
                # The program's array allocations call the allocation callee.
                dumped = os.listdir(debug + ".classes")
                with open(os.path.join(debug + ".classes", "HooksApp.class"), "rb") as f:
                    self.assertIn(b"__vyk_array_alloc", f.read())
                self.assertIn("java.util.concurrent.locks.LockSupport.class", dumped)
                # The JDK classes with hooks of their own, and the program's class loader.
                for name in ["java.lang.Object", "java.lang.String", "java.lang.Thread", "java.io.ObjectStreamClass",
                             "HooksApp$BytesLoader"]:
                    self.assertIn(name + ".class", dumped)
                with open(os.path.join(debug + ".classes", "java.lang.String.class"), "rb") as f:
                    string = f.read()
                self.assertIn(b"mervolantCallAgent", string)
                self.assertIn(b"__vyk_array_alloc", string)
                with open(os.path.join(debug + ".classes", "HooksApp$BytesLoader.class"), "rb") as f:
                    self.assertIn(b"__vyk_useSystemClassLoader", f.read())
                # Every net-I/O entry has its exit, on the channel methods the program used.
                counts = read_counts(counts_file)
                net = {m: n for (k, m), n in counts.items() if k == "netio-enter"}
                self.assertTrue([m for m in net if m.startswith("Lsun/nio/ch/SocketChannelImpl;.write")], counts)
                self.assertTrue([m for m in net if m.startswith("Lsun/nio/ch/SocketChannelImpl;.read")], counts)
                self.assertTrue([m for m in net if m.startswith("Lsun/nio/ch/ServerSocketChannelImpl;.accept")],
                                counts)
                for method, n in net.items():
                    self.assertEqual(counts.get(("netio-exit", method)), n, method)
                # Every park reports its end, early returns (zero and negative times) included.
                parks = {m: n for (k, m), n in counts.items()
                         if k == "park-enter" and m.startswith("Ljava/util/concurrent/locks/LockSupport;")}
                self.assertGreaterEqual(parks.get("Ljava/util/concurrent/locks/LockSupport;.parkNanos(J)V", 0), 3,
                                        counts)
                self.assertTrue([m for m in parks if ".park()V" in m], counts)
                for method, n in parks.items():
                    self.assertEqual(counts.get(("park-exit", method)), n, method)
                # While allocation recording was on: each marker through Object's
                # constructor, the program's arrays from its own code, and arrays of
                # classes loaded before the VM started through String's forwarder.
                allocs = {m: n for (k, m), n in counts.items() if k == "alloc"}
                self.assertEqual(allocs.get("LHooksApp$Marker; Ljava/lang/Object;.<init>()V"), 7, allocs)
                own = "LHooksApp;.allocations()[Ljava/lang/Object;"
                self.assertEqual(allocs.get("[LHooksApp$Marker; " + own), 1, allocs)
                self.assertEqual(allocs.get("[[LHooksApp$Marker; " + own), 1, allocs)
                self.assertTrue([m for m in allocs if m.endswith(" Ljava/lang/String;.__vyk_array_alloc(Ljava/lang/Object;I)V")],
                                allocs)

    def test_instrumented_classes_are_dumped_into_a_private_folder(self):
        home = e2e.java_homes()[0][1]
        debug = os.path.join(self.work, "debug.txt")
        r = e2e.run_java(home, "InstrTarget", [counter_lib()],
                         agent_options=self.options(",save-instr-classes,debugFile=%s" % debug),
                         jvm_args=self.native_access(home))
        self.assertEqual(r.returncode, 0, r.describe())
        folder = debug + ".classes"
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        names = os.listdir(folder)
        self.assertIn("InstrTarget.class", names)
        self.assertIn("InstrTarget.orig.class", names)
        # Agent classes are never instrumented.
        self.assertFalse([n for n in names if n.startswith("com.mervolant.agent.")])
        for n in names:
            self.assertEqual(os.stat(os.path.join(folder, n)).st_mode & 0o777, 0o600, n)


if __name__ == "__main__":
    unittest.main()
