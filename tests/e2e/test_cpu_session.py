"""The CPU session in a real JVM through the front end: thread dumps and the
thread data (command 74), the telemetry's thread-state counts, a monitor's
object tag (75), method statistics (71, 72) with the status flags that
report them (59), and an ended thread folded into the dead-threads file
(with the option test-dead-tree) whose tree the views still show."""

import glob
import os
import tempfile
import time
import unittest

import e2e_support as e2e
import frontend as fe
import cpu_session_views as views
from test_protocol import SESSION_XML, DYNAMIC_SESSION_XML, start_session_on, wait_until

FOLD_AGE = 10.0  # seconds after its end before a thread is folded


class Names:
    """Method and class names by id, from every descriptor block seen."""

    def __init__(self):
        self.methods, self.classes = {}, {}

    def add(self, body):
        self.methods.update((m["id"], m) for m in body["methods"])
        self.classes.update((c["id"], c["name"]) for c in body["classes"])

    def of(self, method_id):
        m = self.methods.get(method_id)
        return None if m is None else (self.classes.get(m["class"], "?"), m["name"])


class CpuSessionTest(unittest.TestCase):
    def start(self, xml, options="", env=None, home=None):
        return start_session_on(self, xml, home=home, extra_options=options, env=env, main_class="CpuSessionApp")

    def thread_ids(self, body):
        return {t["name"]: t["id"] for t in body["threads"]}

    def test_thread_dump_telemetry_states_and_monitor_tag(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_thread_dump_telemetry_states_and_monitor_tag(home)

    def check_thread_dump_telemetry_states_and_monitor_tag(self, home):
        jvm, client = self.start(SESSION_XML, home=home)
        names = Names()
        names.add(client.status().body)

        # A dump of every profiled thread, outermost frame first, with the
        # state that JVMTI gives; sent once and not pending afterwards.
        data = views.thread_data(client, True).body
        names.add(data)
        self.assertEqual(data["zero"], 0)
        by_name = self.thread_ids(data)
        dumps = {name: data["dumps"].get(tid) for name, tid in by_name.items()}
        for name, state in (("hot-thread", "runnable"), ("blocked-thread", "blocked"),
                            ("sleeping-thread", "waiting"), ("waiting-thread", "waiting")):
            self.assertIsNotNone(dumps.get(name), "no dump of %s: %s %s" % (name, by_name, data["dumps"]))
            self.assertEqual(len(dumps[name]), 1)
            dump = dumps[name][0]
            self.assertEqual(dump["state"], state, name)
            frames = [names.of(m) for m, _ in dump["frames"]]
            self.assertEqual(frames[0], ("java.lang.Thread", "run"), (name, frames))
            self.assertTrue(any(f is not None and f[0] == "CpuSessionApp" for f in frames), (name, frames))
        self.assertEqual(client.status().body["threadDumpsPending"], 0, "command 74 sent them")
        again = views.thread_data(client, False).body
        self.assertEqual(again["dumps"], {}, "each dump is sent once")

        # A dump through the Java API is pending until command 74 sends it.
        jvm.java.send("dump")
        jvm.java.wait_for_stdout(lambda l: l == "dumped")
        self.assertEqual(client.status().body["threadDumpsPending"], 1)
        self.assertEqual(client.status().body["threadDumpsPending"], 0, "reported once")
        api = views.thread_data(client, False).body
        self.assertEqual(len(api["dumps"].get(by_name["blocked-thread"], [])), 1)
        self.assertEqual(api["dumps"][by_name["blocked-thread"]][0]["state"], "blocked")

        # The telemetry row counts the threads by state at the last tick:
        # the hot thread runs, three sleep or wait, one is blocked.
        client.telemetry()
        jvm.java.send("row")
        self.assertEqual(jvm.java.wait_for_stdout(lambda l: l.startswith("row ")), "row true")
        rows = client.telemetry().body["rows"]
        self.assertEqual(len(rows), 1)
        runnable, waiting, blocked = rows[0]["fixed"][6:9]
        self.assertGreaterEqual(runnable, 1, rows[0]["fixed"])
        self.assertGreaterEqual(waiting, 3, rows[0]["fixed"])
        self.assertGreaterEqual(blocked, 1, rows[0]["fixed"])

        # Command 75: the monitor that the blocked thread waits for has an
        # object tag; an id that no monitor has answers 0.
        client.monitor_recording(True)
        current = client.current_monitors().body["current"]
        contended = [e for e in current if e["kind"] == fe.MONITOR_CONTENDED and e["thread"] == by_name["blocked-thread"]]
        self.assertEqual(len(contended), 1, current)
        monitor_id = contended[0]["monitorId"]
        self.assertNotEqual(views.monitor_object_tag(client, monitor_id).body, 0)
        self.assertEqual(views.monitor_object_tag(client, monitor_id + 100000).body, 0)

        self.assertEqual(client.hello().body, (8, 0), "every request was read to its end")
        self.assertEqual(jvm.stop(), 0)

    def test_method_statistics_end_with_their_transfer(self):
        jvm, client = self.start(DYNAMIC_SESSION_XML)
        names = Names()
        names.add(client.status().body)

        client.method_stats(True)
        s = client.status().body
        names.add(s)
        self.assertEqual((s["methodStats"], s["cpu"], s["cpuStarted"]), (1, 1, 1), "statistics switch CPU on")

        def calls():
            jvm.java.send("count")
            return int(jvm.java.wait_for_stdout(lambda l: l.startswith("calls ")).split()[1])
        start = calls()
        wait_until(lambda: calls() > start + 100000, what="100000 more calls of hotMethod")

        stats = views.method_stats(client).body
        names.add(stats)
        hot = [v for k, v in stats["stats"].items() if names.of(k) == ("CpuSessionApp", "hotMethod")]
        self.assertEqual(len(hot), 1, [names.of(k) for k in stats["stats"]])
        total = sum(counts[4] for key, counts in hot[0]["buckets"] if key != 1)
        self.assertGreater(total, 0, hot[0])
        # Command 72 stopped the statistics, which are pending once.
        s = client.status().body
        self.assertEqual((s["methodStats"], s["methodStatsPending"], s["cpu"]), (0, 1, 1))
        self.assertEqual(client.status().body["methodStatsPending"], 0)

        # Switching them off from the front end reports nothing pending.
        client.method_stats(True)
        client.method_stats(False)
        self.assertEqual(client.status().body["methodStatsPending"], 0)
        self.assertEqual(client.hello().body, (8, 0))
        self.assertEqual(jvm.stop(), 0)

    def test_ended_thread_is_folded_and_its_tree_still_shown(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_ended_thread_is_folded(home)

    def check_ended_thread_is_folded(self, home):
        tmp = tempfile.mkdtemp(prefix="mv-fold-")
        self.addCleanup(lambda: os.path.isdir(tmp) and not os.listdir(tmp) and os.rmdir(tmp))
        env = e2e.clean_environment(home, {"MERVOLANT_TMPDIR": tmp})
        jvm, client = self.start(SESSION_XML, options="test-dead-tree", env=env, home=home)
        names = Names()
        client.cpu_recording(True)
        names.add(client.status().body)

        dead_files = glob.glob(os.path.join(tmp, "mdc*"))
        self.assertEqual(len(dead_files), 1, os.listdir(tmp))
        dead_file = dead_files[0]

        jvm.java.send("spawn")
        jvm.java.wait_for_stdout(lambda l: l == "spawned")
        ended = time.monotonic()

        def work_time(request):
            reply = client.call_tree_to_node(request, depth=10001).body
            names.add(reply)
            tree = reply["tree"]
            nodes = [n for n in tree.walk() if names.of(n.method) == ("CpuSessionApp", "shortLivedWork")] \
                if tree is not None else []
            return sum(n.time for n in nodes)

        before = work_time(fe.view_request(mode=1))
        self.assertGreater(before, 0, "the sampler saw the short-lived thread work")
        infos = client.thread_infos().body
        names.add(infos)
        short = [t for t in infos["threads"] if t["name"] == "short-lived"]
        self.assertEqual(len(short), 1)
        self.assertNotEqual(short[0]["end"], -1, "the thread has ended")

        # Rows while the thread ended less than 10 s ago fold nothing.
        jvm.java.send("row")
        jvm.java.wait_for_stdout(lambda l: l.startswith("row "))
        self.assertEqual(os.path.getsize(dead_file), 0)

        time.sleep(max(0.0, FOLD_AGE + 0.5 - (time.monotonic() - ended)))
        jvm.java.send("row")
        jvm.java.wait_for_stdout(lambda l: l.startswith("row "))
        self.assertGreater(os.path.getsize(dead_file), 0, "the ended thread went to the dead-threads file")
        size = os.path.getsize(dead_file)
        jvm.java.send("row")
        jvm.java.wait_for_stdout(lambda l: l.startswith("row "))
        self.assertEqual(os.path.getsize(dead_file), size, "a thread is folded once")

        # The views show the folded thread's tree as before: through the
        # dead-threads tree that the fold merged into, and read back from
        # the file for a view of that thread alone.
        self.assertEqual(work_time(fe.view_request(mode=1)), before)
        self.assertEqual(work_time(fe.view_request(threads=[short[0]["owner"]], mode=1)), before)
        self.assertEqual(work_time(fe.view_request(mode=1)), before)
        self.assertEqual(client.hello().body, (8, 0))
        self.assertEqual(jvm.stop(), 0)
        self.assertEqual(glob.glob(os.path.join(tmp, "mdc*")), [], "the file goes with the VM")


if __name__ == "__main__":
    unittest.main()
