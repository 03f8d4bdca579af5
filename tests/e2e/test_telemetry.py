"""VM telemetry through the front end: rows handed over by the Java half,
column registration and padding, bookmarks and updates, and command 22
emptying what it sent; the sampler thread runs at the configured interval."""

import time
import unittest

import e2e_support as e2e
import frontend as fe
from test_protocol import ProfiledJvm, SESSION_XML, SESSION_ID

NO_VALUE = -(1 << 63)


def sampler_thread_running(home, pid):
    dump = e2e.jcmd(home, pid, "Thread.print")
    return '"_mervolant_native_sampler"' in (dump.stdout if hasattr(dump, "stdout") else str(dump))


class TelemetryTest(unittest.TestCase):
    def test_rows_columns_bookmarks_and_transfer(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_telemetry(home)

    def check_telemetry(self, home):
        jvm = ProfiledJvm(home)
        self.addCleanup(jvm.kill)
        with jvm.connect() as client:
            client.start_session(SESSION_XML, session_id=SESSION_ID)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            client.telemetry()  # empties whatever the session start left
            jvm.java.send("telemetry")
            line = jvm.java.wait_for_stdout(lambda l: l.startswith("telemetry "))
            self.assertEqual(line.split()[1:], ["true", "true"])

            t = client.telemetry().body
            self.assertEqual([c[1] for c in t["columns"][0]], ["ints-a", "ints-b"])
            self.assertEqual(t["columns"][1], [(3, "longs", 30)])
            self.assertEqual(t["columns"][2], [])
            self.assertEqual(t["stamp"], 78)
            self.assertEqual(t["seriesCounts"], [2, 1, 0])
            self.assertEqual(len(t["rows"]), 2)
            first, second = t["rows"]
            self.assertEqual(first["time"] % 10000, 0, "rows keep 10-ms units")
            self.assertLessEqual(first["time"], second["time"])
            self.assertEqual((first["fixed"][4], first["fixed"][5]), (4096, 2))
            self.assertEqual(second["fixed"][4], 8192, "KiB truncated")
            self.assertGreater(first["fixed"][0], 0, "classes not filtered out")
            self.assertTrue(all(v >= 0 for v in first["fixed"][6:10]), first["fixed"])
            self.assertEqual(first["list1"], [7, 0], "a short row is padded with 0")
            self.assertEqual(first["list2"], [NO_VALUE], "and with no value in the long lists")
            self.assertEqual(second["list1"], [8, 9], "values beyond the columns are dropped")
            self.assertEqual(second["list2"], [-4])
            self.assertEqual([b[1] for b in t["bookmarks"]], ["mark-1"])
            # The agent clock of both: the bookmark came before the rows.
            self.assertTrue(0 < t["bookmarks"][0][0] < second["time"] + 10000, (t["bookmarks"], second["time"]))
            self.assertEqual(t["updates"], [("ints-a", 5, "text")], "an update without a name is dropped")

            again = client.telemetry().body
            self.assertEqual(again["columns"], [[], [], []], "the column lists go once")
            self.assertEqual(again["seriesCounts"], [2, 1, 0])
            self.assertEqual((again["rows"], again["bookmarks"], again["updates"]), ([], [], []))
            self.assertEqual(again["stamp"], 78)

            self.assertTrue(sampler_thread_running(home, jvm.java.proc.pid), "the sampler thread runs")
        self.assertEqual(jvm.stop(), 0)


    def test_thread_state_counts_of_the_sampler(self):
        # The target holds one thread blocked on a monitor, one sleeping,
        # one in wait() and one running a loop.
        home = e2e.java_homes()[0][1]
        jvm = ProfiledJvm(home)
        self.addCleanup(jvm.kill)
        with jvm.connect() as client:
            client.start_session(SESSION_XML, session_id=SESSION_ID)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            deadline = time.monotonic() + 30
            counts = None
            while time.monotonic() < deadline:
                client.telemetry()
                jvm.java.send("telemetry")
                jvm.java.wait_for_stdout(lambda l: l.startswith("telemetry "))
                rows = client.telemetry().body["rows"]
                # runnable, waiting, blocked, net I/O
                counts = rows[-1]["fixed"][6:10]
                if counts[0] >= 1 and counts[1] >= 2 and counts[2] >= 1:
                    break
                time.sleep(0.05)
            self.assertGreaterEqual(counts[0], 1, counts)
            self.assertGreaterEqual(counts[1], 2, "the sleeping and the waiting thread: %s" % counts)
            self.assertGreaterEqual(counts[2], 1, "the blocked thread: %s" % counts)
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
