"""Monitor views in a real JVM: two threads contend for one lock while a
third waits in Object.wait(); the front end reads the current monitors, the
monitor history and the statistics per monitor, per class and per thread.
A contended period reported through the LockManager natives reaches its
monitor's record."""

import unittest

import e2e_support as e2e
from test_protocol import SESSION_ID, SESSION_XML, ProfiledJvm, wait_until

CONTENDED = "MonitorApp$Contended"
WAITED = "MonitorApp$Waited"
MANAGED = "MonitorApp$Managed"


def start_monitoring(jvm, client, reached):
    """Starts a session with monitor recording, tells the program to go and
    waits for its line `reached`."""
    client.start_session(SESSION_XML, session_id=SESSION_ID)
    jvm.java.wait_for_stdout(lambda l: l == "ready")
    client.monitor_recording(True, 0, 0)
    jvm.java.send("go")
    jvm.java.wait_for_stdout(lambda l: l == reached)


class MonitorViewsTest(unittest.TestCase):
    def test_contention_waits_and_lock_manager_calls(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_monitors(home)

    def test_many_threads_on_one_monitor_under_checked_jni(self):
        # JVMTI answers one local reference per thread on the monitor, which
        # the listing deletes one by one: more than the 32 of its local
        # frame must not make -Xcheck:jni warn (which it does once a frame
        # holds 32 more than it reserved).
        crowd = 80
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                jvm = ProfiledJvm(home, main_class="CrowdApp", jvm_args=["-Xcheck:jni"], args=[str(crowd)])
                self.addCleanup(jvm.kill)
                with jvm.connect() as client:
                    start_monitoring(jvm, client, "crowded")

                    def contended():
                        now = client.current_monitors().body
                        names = {c["id"]: c["name"] for c in now["descriptors"][1]}
                        return [e for e in now["current"] if e["kind"] == 1 and names.get(e["class"]) in
                                (None, "CrowdApp$Crowded")]
                    wait_until(lambda: len(contended()) >= crowd, what="the crowd among the current monitors")
                    jvm.java.send("release")
                    jvm.java.wait_for_stdout(lambda l: l == "done")
                output = "\n".join(jvm.java.stdout_lines) + jvm.java.stderr()
                self.assertNotIn("exceeds capacity", output)
                self.assertNotIn("WARNING", output)
                self.assertEqual(jvm.java.finish(), 0)

    def check_monitors(self, home):
        jvm = ProfiledJvm(home, main_class="MonitorApp")
        self.addCleanup(jvm.kill)
        classes = {}
        threads = {}

        def learn(reply):
            for c in reply["descriptors"][1]:
                classes[c["id"]] = c["name"]
            for t in reply["threads"]:
                threads[t["id"]] = t["name"]

        with jvm.connect() as client:
            start_monitoring(jvm, client, "contended")

            # Now: blocked-thread blocks on the lock owner-thread holds, and
            # waiter-thread waits in Object.wait(). The JVM shows a thread
            # blocked before its contended-enter event has reached the
            # agent: the current monitors are read until both are there.
            wanted = ((1, CONTENDED, "blocked-thread"), (2, WAITED, "waiter-thread"))

            def current_events():
                now = client.current_monitors().body
                learn(now)
                current = [e for e in now["current"] if classes.get(e["class"]) in (CONTENDED, WAITED)]
                by_kind = {(e["kind"], classes[e["class"]], threads.get(e["thread"])): e for e in current}
                return now, current, by_kind
            wait_until(lambda: all(k in current_events()[2] for k in wanted),
                       what="the contended and the waiting thread among the current monitors")
            now, current, by_kind = current_events()
            self.assertIn((1, CONTENDED, "blocked-thread"), by_kind, current)
            self.assertIn((2, WAITED, "waiter-thread"), by_kind, current)
            blocked_now = by_kind[(1, CONTENDED, "blocked-thread")]
            self.assertEqual(threads.get(blocked_now["owner"]), "owner-thread")
            for e in current:
                self.assertIn(e["threadNode"], now["tree"])

            # Both periods are open: the history lists them in progress.
            open_history = client.monitor_history().body
            learn(open_history)
            in_progress = {(e["kind"], classes.get(e["class"])) for e in open_history["inProgress"]}
            self.assertIn((1, CONTENDED), in_progress)
            self.assertIn((2, WAITED), in_progress)

            jvm.java.send("release")
            jvm.java.wait_for_stdout(lambda l: l == "done")

            history = client.monitor_history().body
            learn(history)
            self.assertEqual((history["blockedThreshold"], history["waitingThreshold"]), (0, 0))
            kept = [e for e in open_history["kept"] + history["kept"]
                    if classes.get(e["class"]) in (CONTENDED, WAITED, MANAGED)]
            contended = [e for e in kept if e["kind"] == 1 and classes[e["class"]] == CONTENDED]
            waits = [e for e in kept if e["kind"] == 2 and classes[e["class"]] == WAITED]
            managed = [e for e in kept if e["kind"] == 1 and classes[e["class"]] == MANAGED]
            self.assertEqual(len(contended), 1, kept)
            self.assertEqual(threads.get(contended[0]["thread"]), "blocked-thread")
            self.assertEqual(threads.get(contended[0]["owner"]), "owner-thread")
            self.assertIn(contended[0]["threadNode"], history["tree"])
            self.assertIn(contended[0]["ownerNode"], history["tree"])
            self.assertGreater(contended[0]["duration"], 0)
            self.assertEqual(len(waits), 1, kept)
            self.assertEqual(threads.get(waits[0]["thread"]), "waiter-thread")
            self.assertEqual(waits[0]["owner"], 0)
            self.assertEqual(len(managed), 1, kept)
            self.assertEqual(threads.get(managed[0]["thread"]), "main")
            self.assertGreaterEqual(managed[0]["duration"], 15000)
            # The kept events went with the first reply that held them.
            self.assertEqual([e for e in client.monitor_history().body["kept"]
                              if classes.get(e["class"]) in (CONTENDED, WAITED, MANAGED)], [])

            per_class = {name: stats for name, stats in client.monitor_names(0).body[0]}
            self.assertEqual(per_class[CONTENDED]["blockedCount"], 1)
            self.assertEqual(per_class[WAITED]["waitingCount"], 1)
            self.assertEqual(per_class[MANAGED]["blockedCount"], 1)
            self.assertGreaterEqual(per_class[MANAGED]["blockedTime"], 15000)

            monitors = {name: stats for name, stats in client.monitor_names(1).body[0]}
            contended_id = contended[0]["monitorId"]
            self.assertEqual(monitors["%s (id: %d)" % (CONTENDED, contended_id)]["blockedCount"], 1)
            self.assertIn("%s (id: %d)" % (WAITED, waits[0]["monitorId"]), monitors)

            per_thread = {name: stats for name, stats in client.monitor_names(2).body[0]}
            blocked_stats = [s for n, s in per_thread.items() if n.startswith("blocked-thread [")]
            self.assertEqual(len(blocked_stats), 1, per_thread)
            self.assertGreaterEqual(blocked_stats[0]["blockedCount"], 1)
            jvm.java.send("exit")
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
