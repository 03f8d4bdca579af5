"""Interceptions and interception annotations registered by the Java half,
judged by the JVM's verifier and by what the callees receive: on JDK 17 and
25 under -Xverify:all and -Xcheck:jni, with and without CPU instrumentation
of the same classes, the program prints what it prints without them, and
every enter is matched by its exit (or its exception) with the arguments and
the return value of the call."""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="1" %s/>
</config>
"""

BAD_OUTPUT = ["VerifyError", "NoSuchMethodError", "IncompatibleClassChangeError", "could not instrument",
              "could not retransform", "WARNING: JNI", "ClassFormatError", "Exception in thread"]

OUTPUT = ["abab", "caught negative -1", "42", "6", "6"]

EVENTS = [
    "enter 5 InterceptTargets.compute(ILjava/lang/String;)Ljava/lang/String; static [2, ab] InterceptTargets",
    "exit 5 compute abab",
    "enter 5 InterceptTargets.compute(ILjava/lang/String;)Ljava/lang/String; static [-1, x] InterceptTargets",
    "exception 5 compute negative -1",
    "direct enter scale 14 null",
    "direct exit scale 42 14",
    # A method annotation with its parameters; annotation calls get no return value.
    "enter 7 InterceptTargets.traced(ID)I static [4, 2.5] InterceptTargets",
    "exit 7 traced null",
    # The worker loads before its annotated superclass: the ClassLoad re-check
    # retransforms it, and the calls name the class that carries the annotation.
    "enter 8 InterceptService.work(I)I InterceptWorker null InterceptWorker",
    "exit 8 work null",
]


class InterceptionTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mv-intercept-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_app(self, home, session):
        config = os.path.join(self.work, "config.xml")
        with open(config, "w") as f:
            f.write(CONFIG % session)
        return e2e.run_java(home, "InterceptApp", agent_options="nowait,config=%s,id=1" % config,
                            jvm_args=["-Xverify:all", "-Xcheck:jni"])

    def check(self, r):
        self.assertEqual(r.returncode, 0, r.describe())
        for bad in BAD_OUTPUT:
            self.assertNotIn(bad, r.stdout + r.stderr, r.describe())
        self.assertIn("events", r.lines, r.describe())
        split = r.lines.index("events")
        self.assertEqual(r.lines[:split], OUTPUT, r.describe())
        self.assertEqual(r.lines[split + 1:], EVENTS, r.describe())

    def test_callees_see_balanced_calls_with_arguments_and_results(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check(self.run_app(home, ""))

    def test_interceptions_and_cpu_instrumentation_together(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check(self.run_app(home, 'instrumentationType="1"'))


if __name__ == "__main__":
    unittest.main()
