"""Method splitting through the front end: with CPU instrumentation, every
call of a split method gets a node named after its argument below the
method, one node per value, until the splitting cap of the configuration is
reached; later values share the capped node. Under -Xverify:all and
-Xcheck:jni on JDK 17 and 25."""

import unittest

import e2e_support as e2e
import frontend as fe
from test_instrumentation import stop_cleanly
from test_protocol import start_session_on

SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="4" instrumentationType="1" splittingCap="2">
    <filter type="exclusive" name="java." />
    <splitMethods>
      <method className="SplitApp" methodName="handle" signature="(Ljava/lang/String;)I" />
    </splitMethods>
  </session>
</config>
"""


class SplitTest(unittest.TestCase):
    def splits(self, client, names):
        """(class, name) to call count of the nodes right below SplitApp.handle."""
        body = client.status().body
        names.add(body["methods"], body["classes"])
        reply = client.call_tree_to_node(fe.view_request(), depth=10001).body
        names.add(reply["methods"], reply["classes"])
        found = {}
        for node in reply["tree"].walk() if reply["tree"] is not None else []:
            if names.of(node) != ("SplitApp", "handle"):
                continue
            for child in node.children:
                key = names.of(child)
                found[key] = found.get(key, 0) + child.count
        return found

    def test_each_value_gets_its_node_until_the_cap(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                jvm, client = start_session_on(self, SESSION, home, main_class="SplitApp",
                                               jvm_args=["-Xverify:all", "-Xcheck:jni"])
                names = fe.Names()
                client.cpu_recording(True)
                for _ in range(2):
                    jvm.java.send("run")
                    # The program's answers stay as without the agent.
                    self.assertEqual(jvm.java.wait_for_stdout(lambda l: l.startswith("done")), "done 493")
                found = self.splits(client, names)
                # "a" and "b" took the two records of the cap; "c" came after.
                self.assertEqual(found, {("_mervolant_split_unfiltered", "a"): 6,
                                         ("_mervolant_split_unfiltered", "b"): 2,
                                         ("_cappedmv", "capped method splits"): 2}, found)
                stop_cleanly(self, jvm, client)

    def test_values_past_the_cap_are_not_kept_by_name(self):
        jvm, client = start_session_on(self, SESSION, main_class="SplitApp",
                                       jvm_args=["-Xverify:all", "-Xcheck:jni"])
        client.cpu_recording(True)
        jvm.java.send("many 40")
        line = jvm.java.wait_for_stdout(lambda l: l.startswith("many "))
        expected = sum(len("k%d" % i) + ord("k") for i in range(40))
        self.assertEqual(line.split()[1], str(expected), line)
        # Two names took the records of the cap; the 38 others share the
        # capped node and are not kept one by one.
        self.assertLessEqual(int(line.split()[3]), 3, line)
        stop_cleanly(self, jvm, client)


if __name__ == "__main__":
    unittest.main()
