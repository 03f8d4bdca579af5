"""The call tree of CPU recording by instrumentation, read through the front
end (command 41): a method called exactly N times shows N invocations, the
frames that exceptions end are left at the right depth, and a native method
shows up through its wrapper; on JDK 17 and 25."""

import os
import unittest

import e2e_support as e2e
from test_cpu_views import Names
from test_protocol import ProfiledJvm, DYNAMIC_SESSION_XML, SESSION_ID

SESSION_XML = DYNAMIC_SESSION_XML.replace('instrumentationType="1"',
                                          'instrumentationType="1" instrumentNativeMethods="true"')
APP = "InstrTreeApp"
BOX = "InstrTreeApp$Box"
TARGET = "InstrTarget"


class InstrumentedTreeTest(unittest.TestCase):
    def tree_of_work(self, home):
        """The names, the work() node of the call tree (once the thread's
        work was done) and the program's result."""
        r = e2e.run_process([e2e.java_binary(home), "--enable-native-access=ALL-UNNAMED", "-version"])
        access = ["--enable-native-access=ALL-UNNAMED"] if r.returncode == 0 else []
        jvm = ProfiledJvm(home, main_class=APP,
                          jvm_args=access + ["-Dinstr.native=" + os.environ["MERVOLANT_COUNTER_LIB"]])
        self.addCleanup(jvm.kill)
        client = jvm.connect()
        self.addCleanup(client.close)
        names = Names()

        def status():
            # Each record is sent once, with the first reply that can carry it.
            body = client.status().body
            names.add(body["methods"], body["classes"])
            return body

        client.start_session(SESSION_XML, session_id=SESSION_ID)
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
        client.cpu_recording(True)
        self.assertEqual(status()["cpu"], 1)
        jvm.java.send("run")
        done = jvm.java.wait_for_stdout(lambda l: l.startswith("done "))
        status()
        reply = client.call_tree_to_node(depth=10001).body
        names.add(reply["methods"], reply["classes"])
        tree = reply["tree"]
        self.assertIsNotNone(tree)
        work = [n for n in tree.walk() if names.of(n) == (APP, "work")]
        self.assertEqual(len(work), 1, [names.of(n) for n in tree.walk()][:80])
        self.assertEqual(client.hello().body, (8, 0), "every request was read to its end")
        self.assertEqual(jvm.stop(), 0)
        self.assertEqual(jvm.java.stderr().count("VerifyError"), 0)
        # The prefixed half of a wrapped native never reports a call.
        prefixed = [names.of(n) for n in tree.walk() if (names.of(n) or ("", ""))[1].startswith("__vyk_nmp_")]
        self.assertEqual(prefixed, [])
        return names, work[0], done

    def test_counts_exception_exits_and_native_wrappers(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                names, work, done = self.tree_of_work(home)
                self.assertEqual(done, "done 500744")
                self.assertEqual(work.count, 1)

                def calls(node):
                    """{(class, method): child} of the program's own methods below node."""
                    out = {}
                    for c in node.children:
                        key = names.of(c)
                        if key is not None and key[0] in (APP, BOX, TARGET):
                            self.assertNotIn(key, out, "one node a callee")
                            out[key] = c
                    return out

                below = calls(work)
                counts = {k: n.count for k, n in below.items()}
                self.assertEqual(counts, {
                    (TARGET, "leaf"): 1000, (TARGET, "recurse"): 1, (TARGET, "thrower"): 10, (APP, "deep"): 4,
                    (APP, "afterCatch"): 4, (APP, "outer"): 6, (TARGET, "switcher"): 7,
                    (TARGET, "nativeAdd"): 5, (BOX, "<init>"): 3})

                # recurse(50) is a chain of 51 single calls.
                chain, n = 0, below[(TARGET, "recurse")]
                while n is not None:
                    chain += 1
                    self.assertEqual(n.count, 1)
                    n = calls(n).get((TARGET, "recurse"))
                self.assertEqual(chain, 51)

                # The exception thrown at the bottom of deep(3) ends four
                # frames each time; the catch's call lands in work() (above).
                chain, n = 0, below[(APP, "deep")]
                while n is not None:
                    chain += 1
                    self.assertEqual(n.count, 4)
                    inner = calls(n)
                    self.assertLessEqual(set(inner), {(APP, "deep")})
                    n = inner.get((APP, "deep"))
                self.assertEqual(chain, 4)

                # outer() catches what inner() throws: afterCatch runs in outer's frame.
                outer = calls(below[(APP, "outer")])
                self.assertEqual({k: n.count for k, n in outer.items()},
                                 {(APP, "inner"): 6, (APP, "afterCatch"): 6})
                self.assertEqual(calls(outer[(APP, "inner")]), {})
                for leaf in ((TARGET, "leaf"), (TARGET, "thrower"), (TARGET, "switcher"), (APP, "afterCatch")):
                    self.assertEqual(calls(below[leaf]), {}, leaf)

                # The native reports through its wrapper, which calls nothing else.
                self.assertEqual(below[(TARGET, "nativeAdd")].children, [])
                self.assertEqual(below[(BOX, "<init>")].children, [])


if __name__ == "__main__":
    unittest.main()
