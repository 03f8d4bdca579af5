"""Configuration updates on a running program: attached with jcmd
JVMTI.agent_load, a session with CPU instrumentation retransforms the classes
loaded before (progress records in the reply of command 1), the program's
call tree then has exact counts and its output stays the same; a second
configuration that changes a method set retransforms the classes it touches
and no others, and one that switches a probe on retransforms the classes its
interceptions matched when they loaded; the exception probe of a load-time agent records the
exceptions it selects. All under -Xverify:all and -Xcheck:jni."""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e
import frontend as fe
from test_instrumentation import BAD_OUTPUT
from test_protocol import ProfiledJvm

SESSION_ID = 3
CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="3" instrumentationType="1">%s</session>
</config>
"""
IGNORE_OTHER = """<ignoredMethods>
      <method className="RetransformTarget$Other" methodName="twice" signature="(I)I" />
    </ignoredMethods>"""


class Names:
    """Method and class names by id, from every descriptor block received."""

    def __init__(self):
        self.methods, self.classes = {}, {}

    def add(self, body):
        self.methods.update((m["id"], m) for m in body["methods"])
        self.classes.update((c["id"], c["name"]) for c in body["classes"])

    def of(self, node):
        m = self.methods.get(node.method)
        return None if m is None else (self.classes.get(m["class"], "?"), m["name"])


def redefined_classes(debug_text):
    """Classes that passed the transformer as redefinitions ("LOADING <name>
    <annotations> 1")."""
    names = []
    for line in debug_text.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] == "LOADING" and parts[3] == "1":
            names.append(parts[1])
    return names


class RetransformationTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="mv-retrans-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def debug_text(self, path):
        with open(path, errors="replace") as f:
            return f.read()

    def run_target(self, target, n):
        target.send("run %d" % n)
        return target.wait_for_stdout(lambda l: l.startswith("ran %d " % n))

    def check(self, label, home):
        debug_file = os.path.join(self.work, "debug-%s.out" % label)
        target = e2e.RunningJava(home, "RetransformTarget", jvm_args=["-Xverify:all", "-Xcheck:jni"])
        self.addCleanup(target.kill)
        pid = int(target.wait_for_stdout(lambda l: l.startswith("ready ")).split()[1])
        before = self.run_target(target, 1000)

        port = e2e.free_port()
        r = e2e.attach_agent(home, pid, "port=%d,address=127.0.0.1,debug=2,debugFilter=instrumentation,debugFile=%s"
                             % (port, debug_file))
        self.assertEqual(r.returncode, 0, r.describe())
        target.wait_for_console("Native library initialized")
        client = fe.FrontEnd(port, timeout=120)
        self.addCleanup(client.close)
        client.handshake()
        names = Names()

        # The first configuration of the attached agent examines every loaded
        # class and retransforms those the CPU instrumentation changes.
        started = client.start_session(CONFIG % "", session_id=SESSION_ID,
                                       recording=fe.recording_request(cpu=True)).body
        records = fe.parse_progress(started)
        kinds = [k for k, _ in records]
        self.assertEqual(kinds[0], 1, records)
        loaded = records[0][1]
        self.assertEqual([v for k, v in records if k == 2], list(range(500, loaded, 500)), records)
        to_retransform = [v for k, v in records if k == 3]
        self.assertEqual(len(to_retransform), 1, records)
        done = [v for k, v in records if k == 4]
        self.assertEqual(done[-1], to_retransform[0])
        self.assertEqual(len(done), to_retransform[0] // 100 + 1)
        self.assertEqual(records[-1], (5, 1))
        self.assertEqual(started[-1], 1)
        target.wait_for_console("Configuration updated.")
        console = target.console()
        e2e.assert_in_order(self, console, ["Initializing configuration.",
                                            "Retransforming %d class files." % to_retransform[0],
                                            "Configuration updated."])
        redefined = redefined_classes(self.debug_text(debug_file))
        for cls in ("RetransformTarget", "RetransformTarget$Worker", "RetransformTarget$Other"):
            self.assertIn(cls, redefined)

        # From now on the calls are counted exactly, and the program computes
        # what it did before.
        after = self.run_target(target, 1000)
        self.assertEqual(after, before)
        names.add(client.status().body)
        reply = client.call_tree_to_node(fe.view_request(mode=1), depth=10001).body
        names.add(reply)
        counts = {}
        for node in reply["tree"].walk():
            key = names.of(node)
            if key is not None:
                counts[key] = counts.get(key, 0) + node.count
        self.assertEqual(counts.get(("RetransformTarget$Worker", "leaf")), 1000, counts)
        self.assertEqual(counts.get(("RetransformTarget$Worker", "branch")), 1, counts)
        self.assertEqual(counts.get(("RetransformTarget$Other", "twice")), 1, counts)

        # A second configuration ignores one method: its class and the class
        # that calls it pass the transformer again, and no other.
        mark = len(self.debug_text(debug_file))
        second = client.start_session(CONFIG % IGNORE_OTHER, session_id=SESSION_ID).body
        records = fe.parse_progress(second)
        self.assertEqual(sorted(redefined_classes(self.debug_text(debug_file)[mark:])),
                         ["RetransformTarget", "RetransformTarget$Other"])
        self.assertEqual([(k, v) for k, v in records if k in (3, 5)], [(3, 2), (5, 1)], records)
        target.wait_for_console("Updating configuration.")

        # The same configuration again changes nothing: the reply has the
        # result alone, and no update shows on the console (counted once the
        # VM has ended: the console lines come through a pipe, which the
        # reply may overtake).
        again = client.start_session(CONFIG % IGNORE_OTHER, session_id=SESSION_ID).body
        self.assertEqual(fe.parse_progress(again), [(5, 1)])

        self.assertEqual(client.hello().body, (8, 0), "every request was read to its end")
        output = target.stderr() + "\n".join(target.stdout_lines)
        for bad in BAD_OUTPUT:
            self.assertNotIn(bad, output)
        target.send("quit")
        target.wait_for_stdout(lambda l: l == "target: done")
        client.close()
        self.assertEqual(target.finish(), 0, target.stderr())
        console = target.console()
        self.assertEqual((console.count("Updating configuration."), console.count("Configuration updated.")), (1, 2),
                         "the first configuration and the change print them, the same one again not")

    def check_exception_probe(self, label, home):
        # Exception events need a capability that only a load-time agent gets.
        config = os.path.join(self.work, "config-%s.xml" % label)
        with open(config, "w") as f:
            f.write(CONFIG % "")
        target = e2e.RunningJava(home, "RetransformTarget", agent_options="nowait,config=%s,id=%d" % (config, SESSION_ID),
                                 jvm_args=["-Xverify:all", "-Xcheck:jni"])
        self.addCleanup(target.kill)
        target.wait_for_stdout(lambda l: l.startswith("ready "))
        target.send("exceptions")
        target.wait_for_stdout(lambda l: l == "exceptions done")
        recorded = [l[len("recorded "):] for l in list(target.stdout_lines) if l.startswith("recorded ")]
        kinds = [r.split()[0] for r in recorded]
        self.assertEqual(kinds.count("java.lang.NumberFormatException"), 2, recorded)  # caught here, and uncaught
        self.assertEqual(kinds.count("java.lang.UnsupportedOperationException"), 1, recorded)  # rethrown once
        self.assertIn("java.lang.UnsupportedOperationException RetransformTarget.exceptions", recorded)
        self.assertNotIn("java.lang.IllegalStateException", kinds)  # thrown and caught in profiled code
        self.assertNotIn("java.lang.OutOfMemoryError", kinds)
        target.send("quit")
        target.wait_for_stdout(lambda l: l == "target: done")
        self.assertEqual(target.finish(), 0, target.stderr())
        output = target.stderr() + "\n".join(target.stdout_lines)
        for bad in BAD_OUTPUT:
            self.assertNotIn(bad, output)

    def check_probe_switched_on(self, label, home):
        debug_file = os.path.join(self.work, "probe-debug-%s.out" % label)
        jvm = ProfiledJvm(home, "debug=2,debugFilter=instrumentation,debugFile=%s" % debug_file,
                          main_class="RetransformTarget", jvm_args=["-Xverify:all", "-Xcheck:jni"])
        self.addCleanup(jvm.kill)
        client = jvm.connect()
        self.addCleanup(client.close)
        client.start_session(CONFIG % "", session_id=SESSION_ID)
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
        before = self.run_target(jvm.java, 100)
        # The file probe's classes were loaded, and matched its interceptions,
        # while it was off; switching it on retransforms them and no others.
        mark = len(self.debug_text(debug_file))
        second = client.start_session(CONFIG % '<probe name="builtin.FileProbe" enabled="true" />',
                                      session_id=SESSION_ID).body
        self.assertEqual(fe.parse_progress(second)[-1], (5, 1))
        redefined = set(redefined_classes(self.debug_text(debug_file)[mark:]))
        for cls in ("java/io/FileOutputStream", "java/io/FileInputStream", "java/io/RandomAccessFile"):
            self.assertIn(cls, redefined)
        self.assertFalse([c for c in redefined if c.startswith("RetransformTarget")], redefined)
        self.assertEqual(self.run_target(jvm.java, 100), before)
        client.close()
        self.assertEqual(jvm.stop(), 0)
        output = jvm.java.stderr() + "\n".join(jvm.java.stdout_lines)
        for bad in BAD_OUTPUT:
            self.assertNotIn(bad, output)

    def test_switching_a_probe_on_retransforms_its_classes(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_probe_switched_on(label, home)

    def test_exception_probe_selects_exceptions(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_exception_probe(label, home)

    def test_attach_retransforms_and_updates(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check(label, home)


if __name__ == "__main__":
    unittest.main()
