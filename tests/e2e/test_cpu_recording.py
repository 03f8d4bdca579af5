"""The CPU switches through the front end: CPU recording (command 38), the
call tracer (64) and method statistics (71), the status flags that report
them once (59), the call-trace list (65) and the refusals outside dynamic
instrumentation."""

import time
import unittest

import e2e_support as e2e
from test_protocol import SESSION_XML, DYNAMIC_SESSION_XML, TRACING_ERROR, start_session_on

METHOD_STATS_ERROR = "ERROR: Method statistics can only be recorded with dynamic instrumentation"


def learn_names(names, methods):
    """Adds the method descriptors of a reply to names (raw id -> name)."""
    for m in methods:
        names[m["id"]] = m["name"]


class CpuRecordingTest(unittest.TestCase):
    def start(self, xml):
        return start_session_on(self, xml)

    def test_switches_and_status_flags_with_dynamic_instrumentation(self):
        jvm, client = self.start(DYNAMIC_SESSION_XML)
        client.status()  # clears what the session start reported

        client.cpu_recording(True, tracking_ids=(5, 6))
        s = client.status().body
        self.assertEqual((s["cpu"], s["cpuStarted"], s["cpuReset"]), (1, 1, 1))
        s = client.status().body
        self.assertEqual((s["cpu"], s["cpuStarted"], s["cpuReset"]), (1, 0, 0), "reported once")
        client.cpu_recording(True)  # already on: nothing but the tracking ids
        self.assertEqual(client.status().body["cpuStarted"], 0)

        # The tracer: an empty list at its start, pending traces only when
        # it is switched off by the Java API, never by the front end. (The
        # program's main thread makes traced calls until it waits for its
        # next command in the read of its standard input.)
        e2e.wait_until_reading_stdin(jvm.java.proc.pid)
        client.call_tracer(True)
        self.assertEqual(client.call_traces().body, ([], []))
        client.call_tracer(False)
        self.assertEqual(client.status().body["callTracesPending"], 0)

        client.method_stats(True)
        self.assertEqual(client.status().body["methodStats"], 1)
        client.method_stats(False)
        s = client.status().body
        self.assertEqual((s["methodStats"], s["methodStatsPending"]), (0, 0))

        client.cpu_recording(False)
        self.assertEqual(client.status().body["cpu"], 0)
        self.assertEqual(client.hello().body, (8, 0), "every request was read to its end")
        self.assertEqual(jvm.stop(), 0)

    def test_call_tracer_records_the_open_frames_and_the_calls_that_follow(self):
        jvm, client = self.start(DYNAMIC_SESSION_XML)
        names = {}
        learn_names(names, client.status().body["methods"])
        client.call_tracer(True, limit=100000)
        jvm.java.send("load 3")
        jvm.java.wait_for_stdout(lambda l: l.startswith("loaded "))
        # The main thread makes traced calls until it reads its input again;
        # once it does, the list taken next is all there is.
        e2e.wait_until_reading_stdin(jvm.java.proc.pid)
        entries, sections, (methods, _) = client.call_traces(with_descriptors=True).body
        learn_names(names, methods)
        self.assertTrue(sections, "a section per traced thread")
        self.assertEqual(sections, sorted(sections))
        # The main thread's section: its open frames at the time of its first
        # traced call (main at the bottom), then the calls that follow, among
        # them loadClasses with what it called and its exit.
        main = None
        for i in sections:
            if i < len(entries) and names.get(entries[i][1]) == "main":
                main = i
        self.assertIsNotNone(main, [(names.get(m), t) for _, m, t in entries])
        thread, _, opened = entries[main]
        self.assertGreater(opened, 0)
        own = [(names.get(m), t) for th, m, t in entries[main:] if th == thread]
        load = [t for name, t in own if name == "loadClasses"]
        self.assertEqual(len(load), 2, own)
        self.assertGreater(load[0], 0)
        self.assertGreaterEqual(-load[1], load[0])
        times = [abs(t) for _, t in own]
        self.assertEqual(times, sorted(times), "entries in time order")
        self.assertTrue(any(name.startswith("lambda$") and t > 0 for name, t in own), own)
        # The list is handed over once.
        self.assertEqual(client.call_traces().body, ([], []))
        self.assertEqual(jvm.stop(), 0)

    def test_a_thread_announced_before_its_start_gets_its_creators_call_path(self):
        jvm, client = self.start(DYNAMIC_SESSION_XML)
        names = {}
        learn_names(names, client.status().body["methods"])
        jvm.java.send("spawn")
        jvm.java.wait_for_stdout(lambda l: l.startswith("spawned "))
        infos = client.thread_infos().body
        learn_names(names, infos["methods"])
        by_name = {t["name"]: t for t in infos["threads"]}
        spawned, main = by_name.get("spawned-thread"), by_name.get("main")
        self.assertIsNotNone(spawned, sorted(by_name))
        self.assertEqual(spawned["creator"], main["owner"])
        # Innermost level first: the announcing call, the creating method,
        # its callers, the root. spawn() calls the agent's class directly: with
        # dynamic instrumentation that is a filtered call with a node of its own.
        stack = [names.get(m) for m, _ in spawned["creationStack"]]
        self.assertEqual(stack[:3], ["registerThreadStart", "spawn", "main"], spawned["creationStack"])
        self.assertEqual(spawned["creationStack"][-1][0], 0)
        # Thread.start is intercepted (a built-in interception, in place from
        # the base classes' retransformation at VM start), so a thread the
        # program starts without announcing it has its starter as creator too.
        self.assertEqual(by_name["running-thread"]["creator"], main["owner"])
        running = by_name["running-thread"]["creationStack"]
        self.assertIn("main", [names.get(m) for m, _ in running], running)
        self.assertEqual(running[-1][0], 0)
        self.assertEqual(jvm.stop(), 0)

    def test_tracer_and_method_statistics_are_refused_in_sampling_mode(self):
        jvm, client = self.start(SESSION_XML)
        client.call_tracer(True)
        client.method_stats(True)
        s = client.status().body
        self.assertEqual((s["methodStats"], s["cpu"]), (0, 0))
        client.cpu_recording(True)
        self.assertEqual(client.status().body["cpu"], 1)
        # The sampler takes the threads' stacks at each tick while the
        # program runs on: wait for 50 million more turns of its loop thread
        # (a few tenths of a second, tens of 10-ms ticks).
        def loops():
            jvm.java.send("count")
            return int(jvm.java.wait_for_stdout(lambda l: l.startswith("loops ")).split()[1])
        start = loops()
        deadline = time.monotonic() + 30
        while loops() < start + 50_000_000 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(loops(), start + 50_000_000)
        self.assertEqual(client.hello().body, (8, 0))
        jvm.java.wait_for_console(TRACING_ERROR)
        jvm.java.wait_for_console(METHOD_STATS_ERROR)
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
