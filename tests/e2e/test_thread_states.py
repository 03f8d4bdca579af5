"""Thread states through the front end with the JDK hooks in place: under
-Xverify:all and -Xcheck:jni, CPU recording by instrumentation puts the time
of socket reads into net I/O and the time of parks and sleeps into waiting,
each on the program's method that reads, parks or sleeps, and nowhere else.
The program retransforms nothing itself: the agent brings the JDK classes it
hooks to their hooks at VM initialisation."""

import time
import unittest

import e2e_support as e2e
import frontend as fe
from test_cpu_views import Names
from test_instrumentation import stop_cleanly
from test_protocol import ProfiledJvm

SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="4" instrumentationType="1" utilConcurrentHandling="true">
    <filter type="exclusive" name="java." />
  </session>
</config>
"""

RUNNABLE, WAITING, NET_IO = 1, 2, 5
# Microseconds each state must have gathered before the views are compared.
ENOUGH = 300000


class ThreadStatesTest(unittest.TestCase):
    def times(self, client, names, mode):
        """The times of the program's methods in the view of one thread-state mode."""
        reply = client.call_tree_to_node(fe.view_request(mode=mode), depth=10001).body
        names.add(reply["methods"], reply["classes"])
        self.assertEqual(reply["mode"], mode)
        found = {}
        for node in reply["tree"].walk() if reply["tree"] is not None else []:
            name = names.of(node)
            if name is not None and name[0] == "StatesApp":
                found[name[1]] = found.get(name[1], 0) + node.time
        return found

    def test_net_io_and_waiting_land_on_the_reading_and_parking_methods(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                jvm = ProfiledJvm(home, main_class="StatesApp", jvm_args=["-Xverify:all", "-Xcheck:jni"])
                self.addCleanup(jvm.kill)
                client = jvm.connect()
                self.addCleanup(client.close)
                names = Names()
                client.start_session(SESSION, session_id=4)
                jvm.java.wait_for_stdout(lambda l: l == "ready")
                client.cpu_recording(True)
                deadline = time.monotonic() + 60
                while True:
                    body = client.status().body
                    names.add(body["methods"], body["classes"])
                    net = self.times(client, names, NET_IO)
                    waiting = self.times(client, names, WAITING)
                    if (net.get("netRound", 0) >= ENOUGH and waiting.get("parkRound", 0) >= ENOUGH
                            and waiting.get("sleepRound", 0) >= ENOUGH):
                        break
                    self.assertLess(time.monotonic(), deadline, "net I/O %s, waiting %s" % (net, waiting))
                    time.sleep(0.2)
                # Taken first: the other views are later and only larger.
                runnable = self.times(client, names, RUNNABLE)
                net = self.times(client, names, NET_IO)
                waiting = self.times(client, names, WAITING)
                self.assertEqual(net.get("parkRound", 0), 0, net)
                self.assertEqual(waiting.get("netRound", 0), 0, waiting)
                self.assertLess(runnable.get("netRound", 0) * 4, net["netRound"], runnable)
                self.assertLess(runnable.get("parkRound", 0) * 4, waiting["parkRound"], runnable)
                self.assertLess(runnable.get("sleepRound", 0) * 4, waiting["sleepRound"], runnable)
                self.assertEqual(net.get("sleepRound", 0), 0, net)
                # The server's sleep between answers is no net I/O.
                self.assertLess(net.get("serve", 0) * 4, net["netRound"], net)
                stop_cleanly(self, jvm, client)


if __name__ == "__main__":
    unittest.main()
