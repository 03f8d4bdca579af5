"""Thread-state times against the wall time of each state: one thread holds
a lock and sleeps for a known time while two threads block on the lock.
Sampled and instrumented, the live views show the open periods while they
last, and afterwards the views, a snapshot (decoded by the reader written
from the file format) and the snapshot loaded in the front end's library
show at most the measured wall time of each state plus a sampling interval
per sample, and most of it."""

import os
import re
import time
import unittest

import e2e_support as e2e
import frontend as fe
import snapshot_reader as sr
from frontend import Names
from test_protocol import ProfiledJvm
import test_snapshots
from test_snapshots import parse_save_reply, parse_snapshot_data

RUNNABLE, WAITING, BLOCKED, ALL, NET_IO = 1, 2, 3, 4, 5
SLEEP_MS = 4000
INTERVAL_MS = 5

SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="6" instrumentationType="%d" samplingFrequency="%d" timeType="%d">
    <filter type="exclusive" name="java." />
  </session>
</config>
"""


def method_times(client, names, mode):
    """{method name of StateTimesApp: summed node time} in the view of a mode."""
    reply = client.call_tree_to_node(fe.view_request(mode=mode), depth=10001).body
    names.add(reply["methods"], reply["classes"])
    found = {}
    for node in reply["tree"].walk() if reply["tree"] is not None else []:
        name = names.of(node)
        if name is not None and name[0] == "StateTimesApp":
            found[name[1]] = found.get(name[1], 0) + node.time
    return found


def tree_state_times(tree):
    """The waiting and blocked time summed over the nodes of a thread tree
    of the snapshot reader."""
    waiting = blocked = 0
    stack = [tree] if tree is not None else []
    while stack:
        fields, children = stack.pop()
        if fields["timing"] is not None:
            waiting += fields["timing"]["waitingTime"]
            blocked += fields["timing"]["blockedTime"]
        stack.extend(children)
    return waiting, blocked


class StateTimesTest(unittest.TestCase):
    def setUp(self):
        self.home = e2e.java_homes()[0][1]
        self.loader = test_snapshots.SnapshotTest()
        self.loader.home = self.home
        self.loader.setUp()
        self.addCleanup(self.loader.doCleanups)

    def check_bounded(self, what, value_us, wall_ms, periods):
        """At most the wall time plus two sampling intervals per period (its
        first and last tick), 2 % for the clocks and 50 ms; at least 80 % of
        the wall time."""
        slack_ms = periods * 2 * INTERVAL_MS + 0.02 * wall_ms + 50
        self.assertLessEqual(value_us / 1000.0, wall_ms + slack_ms, what)
        self.assertGreaterEqual(value_us / 1000.0, 0.8 * wall_ms, what)

    def run_states(self, instrumentation_type):
        jvm = ProfiledJvm(self.home, main_class="StateTimesApp", jvm_args=["-Dstates.millis=%d" % SLEEP_MS])
        self.addCleanup(jvm.kill)
        names = Names()
        with jvm.connect() as client:
            client.start_session(SESSION % (instrumentation_type, INTERVAL_MS, 1), session_id=6)
            jvm.java.wait_for_stdout(lambda l: l == "ready")
            client.cpu_recording(True)
            jvm.java.send("go")
            jvm.java.wait_for_stdout(lambda l: l == "blocked")
            started = time.monotonic()
            # While the periods are open, the views show them growing.
            time.sleep(1.0)
            open_waiting = method_times(client, names, WAITING).get("holdAndSleep", 0)
            open_blocked = method_times(client, names, BLOCKED).get("blockOn", 0)
            elapsed_ms = (time.monotonic() - started) * 1000
            self.assertGreaterEqual(open_waiting / 1000.0, 0.6 * 1000, "open sleep")
            self.assertLessEqual(open_waiting / 1000.0, SLEEP_MS, "open sleep")
            self.assertGreaterEqual(open_blocked / 1000.0, 2 * 0.6 * 1000, "open blocks")
            self.assertLessEqual(open_blocked / 1000.0, 2 * (elapsed_ms + 200), "open blocks")

            line = jvm.java.wait_for_stdout(lambda l: l.startswith("released "))
            m = re.match(r"released slept=(\d+) blocked=(\d+),(\d+)$", line)
            slept, blocked = int(m.group(1)), int(m.group(2)) + int(m.group(3))
            waiting_view = method_times(client, names, WAITING)
            blocked_view = method_times(client, names, BLOCKED)
            self.check_bounded("view: sleep", waiting_view.get("holdAndSleep", 0), slept, 1)
            self.check_bounded("view: two blocks", blocked_view.get("blockOn", 0), blocked, 2)
            # The computing thread never waited.
            self.assertEqual(waiting_view.get("compute", 0) + waiting_view.get("fib", 0), 0)

            saved = client.request(32, bytes([0, 0, 0]), parse_save_reply).body
            jvm.java.send("quit")
        self.assertEqual(jvm.stop(), 0)

        threads = {t["info"]["name"]: t for t in sr.read_snapshot(saved["snapshot"]).cpu["threads"]}
        waiting, _ = tree_state_times(threads["holding-thread"]["cpuTree"])
        self.check_bounded("snapshot: sleep", waiting, slept, 1)
        blocked_file = sum(tree_state_times(threads["blocked-thread-%d" % i]["cpuTree"])[1] for i in (0, 1))
        self.check_bounded("snapshot: two blocks", blocked_file, blocked, 2)
        self.assertEqual(tree_state_times(threads["computing-thread"]["cpuTree"]), (0, 0))

        # The snapshot in the front end's library: the same state times in
        # the views of modes 2 and 3.
        proc, port = self.loader.load_bytes_in_front_end(saved["snapshot"], "states.mvs")
        loaded_names = Names()
        with fe.connect(port) as loaded:
            data = loaded.request(33, b"", parse_snapshot_data).body
            os.remove(data["dataFile"])
            loaded_names.add(data["methods"], data["classes"])
            waiting_loaded = method_times(loaded, loaded_names, WAITING)
            blocked_loaded = method_times(loaded, loaded_names, BLOCKED)
            all_loaded = method_times(loaded, loaded_names, ALL)
            loaded.send_request(0)
        proc.wait(timeout=60)
        self.check_bounded("loaded: sleep", waiting_loaded.get("holdAndSleep", 0), slept, 1)
        self.check_bounded("loaded: two blocks", blocked_loaded.get("blockOn", 0), blocked, 2)
        self.assertGreaterEqual(all_loaded.get("holdAndSleep", 0), waiting_loaded.get("holdAndSleep", 0))

    def test_threads_cpu_time_with_cpu_time_measurement(self):
        """With CPU-time measurement the instrumented entries sample each
        thread's CPU time, and the thread infos carry the last sample; with
        elapsed time no sample is taken and the infos say none (-1)."""
        for time_type, measured in ((2, True), (1, False)):
            with self.subTest(timeType=time_type):
                jvm = ProfiledJvm(self.home, main_class="StateTimesApp", jvm_args=["-Dstates.millis=500"])
                self.addCleanup(jvm.kill)
                with jvm.connect() as client:
                    client.start_session(SESSION % (1, INTERVAL_MS, time_type), session_id=6)
                    jvm.java.wait_for_stdout(lambda l: l == "ready")
                    client.cpu_recording(True)
                    jvm.java.send("go")
                    jvm.java.wait_for_stdout(lambda l: l.startswith("released "))
                    infos = {t["name"]: t for t in client.thread_infos().body["threads"]}
                    jvm.java.send("quit")
                self.assertEqual(jvm.stop(), 0)
                cpu = infos["computing-thread"]["cpuTime"]
                if measured:
                    self.assertGreater(cpu, 100000, infos["computing-thread"])
                else:
                    self.assertEqual(cpu, -1)

    def test_sampled_state_times_match_the_wall_time(self):
        self.run_states(3)

    def test_instrumented_state_times_match_the_wall_time(self):
        self.run_states(1)


if __name__ == "__main__":
    unittest.main()
