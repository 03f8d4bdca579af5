"""Snapshots of a real JVM: saved by the front end (command 32) and through
the Java API into a file, checked by the independent reader; loaded again by
a second JVM acting as the front end, which serves the snapshot to the
Python front end (command 33)."""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import e2e_support as e2e
import frontend as fe
import snapshot_reader as sr
from test_config import fixture
from frontend import Names
from test_protocol import ProfiledJvm, SESSION_ID, SESSION_XML, listening_address


TRIGGER_SESSION = """    <session id="%d" instrumentationType="3">
      <triggers>
        <trigger event="vmExit">
          <saveSnapshot file="%s" />
        </trigger>
      </triggers>
    </session>
"""


def trigger_config(files):
    """A configuration whose sessions (by id) each have a VM-exit trigger
    that saves a snapshot into the given file."""
    sessions = "".join(TRIGGER_SESSION % (session_id, path) for session_id, path in sorted(files.items()))
    return '<?xml version="1.0" encoding="UTF-8"?>\n<config>\n  <sessions>\n%s  </sessions>\n</config>\n' % sessions


def view_paths(tree):
    """The nodes of a view below its root by their paths: {((method, line),
    ...): [time, count]}."""
    out = {}
    for n in tree.walk():
        if n.parent is None:
            continue
        levels, q = [], n
        while q.parent is not None:
            levels.insert(0, (q.method, q.line))
            q = q.parent
        out[tuple(levels)] = [n.time, n.count]
    return out


def parse_save_reply(p):
    """Command 32's answer: the delivery form, the bytes b2 and b3, the heap
    dump part."""
    form = p.int()
    out = {"form": form, "scriptClasses": p.byte()}
    if form == 1:
        out["snapshot"] = p.raw(p.long())
    elif form == 2:
        out["path"] = p.string()
        out["keep"] = p.byte()
    out["b2"] = p.byte()
    out["b3"] = p.byte()
    out["heapDump"] = p.byte()
    return out


def parse_tail(p):
    flags = [p.byte() for _ in range(8)]
    n = p.int()
    return flags, (p.raw(n) if n > 0 else b"")


def parse_snapshot_data(p):
    """Command 33: the result, the loaded ids, the Java half's probe data file,
    the class records and the thread infos."""
    out = {"result": p.int(), "reserved": p.int(), "error": p.byte()}
    if not out["error"]:
        out["reservedByte"] = p.byte()
        out["tail"] = parse_tail(p)
        out["idSize"] = p.int()
        out["ids"] = p.list_of(lambda q: (q.raw(8), struct.unpack("<Q", q.raw(8))[0]))
        out["threads"] = p.list_of(lambda q: (q.raw(8), q.long()))
        out["dataFailed"] = p.byte()
        if not out["dataFailed"]:
            p.byte()
            out["dataFile"] = p.string()
            out["oldProbeData"] = p.string() if p.byte() == 1 else None
    out["methods"], out["classes"] = fe.parse_descriptors(p)
    out["time"] = p.long()
    p.int()
    out["threadInfos"] = p.list_of(fe.parse_thread_info)
    out["bookmarks"] = p.int()
    out["pending"] = fe.parse_descriptors(p)
    return out


def server_send_queue(port):
    """The bytes queued for sending on the established connections whose
    local port is `port` (from /proc/net/tcp)."""
    total = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, state, queues = fields[1], fields[3], fields[4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                total += int(queues.split(":")[0], 16)
    return total


def wait_for_stalled_send(port, timeout=60):
    """Waits until the agent has queued bytes on its connection and the
    queue stopped moving: its send waits for the front end."""
    deadline = time.monotonic() + timeout
    last = -1
    while time.monotonic() < deadline:
        queued = server_send_queue(port)
        if queued > 0 and queued == last:
            return queued
        last = queued
        time.sleep(0.5)
    raise AssertionError("the agent's send did not stall")


class SnapshotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e.java_homes()[0][1]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mv-e2e-snap-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def check_snapshot(self, snapshot, live_class_names):
        h = snapshot.header
        self.assertEqual(h["version"], 57)
        self.assertEqual(h["idSize"], 8)
        self.assertTrue(h["vmName"])
        self.assertEqual(h["tailFlags"][0], 1)
        names = {c["name"] for c in snapshot.classes["classes"]}
        self.assertEqual(sorted(live_class_names - names), [])
        cpu = snapshot.cpu
        self.assertTrue(cpu["noCpuData"])
        # No events were kept or are pending; the current ones are the
        # monitors the program's threads wait on at the save.
        self.assertEqual(cpu["monitorEventCounts"][0::2], [0, 0])
        self.assertEqual(snapshot.sampler["rows"], [])
        self.assertEqual(snapshot.java, sr.EMPTY_JAVA_SECTION)

    def load_bytes_in_front_end(self, data, name):
        """A snapshot saved by the front end, written to a file of that name
        and loaded as load_in_front_end does."""
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return self.load_in_front_end(path)

    def load_in_front_end(self, path):
        """A second JVM loads the library and serves the snapshot; answers
        the running process and its port."""
        cmd = [e2e.java_binary(self.home), "-cp", e2e.apps_jar() + os.pathsep + e2e.agent_jar(), "SnapshotLoader",
               e2e.library(), path, self.dir]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                text=True, env=e2e.clean_environment(self.home))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertEqual(proc.stdout.readline().strip(), "registered 0")
        line = proc.stdout.readline().strip()
        m = re.match(r"port (\d+)$", line)
        self.assertIsNotNone(m, line + proc.stderr.read() if proc.poll() is not None else line)
        return proc, int(m.group(1))

    def test_front_end_save_and_load(self):
        jvm = ProfiledJvm(self.home)
        self.addCleanup(jvm.kill)
        with jvm.connect() as client:
            client.start_session(None)
            jvm.java.wait_for_stdout(lambda line: line.startswith("ready"))
            methods, classes = client.descriptors().body
            live = {c["name"] for c in classes}
            saved = client.request(32, bytes([0, 7, 9]), parse_save_reply).body
            self.assertEqual((saved["form"], saved["b2"], saved["b3"], saved["heapDump"]), (1, 7, 9, 0))
            snapshot = sr.read_snapshot(saved["snapshot"])
            self.check_snapshot(snapshot, live)

            by_path = client.request(32, bytes([1, 0, 0]), parse_save_reply).body
            self.assertEqual((by_path["form"], by_path["keep"]), (2, 0))
            with open(by_path["path"], "rb") as f:
                self.check_snapshot(sr.read_snapshot(f.read()), live)

        # The file handed out by path stays after the connection and the VM:
        # it is the front end's to read later and to remove.
        jvm.java.wait_for_console("Disconnected. Waiting for reconnection.")
        self.assertEqual(jvm.stop(), 0)
        with open(by_path["path"], "rb") as f:
            self.check_snapshot(sr.read_snapshot(f.read()), live)
        os.remove(by_path["path"])

        proc, port = self.load_bytes_in_front_end(saved["snapshot"], "live.mvs")
        with fe.connect(port) as loaded:
            data = loaded.request(33, b"", parse_snapshot_data).body
            self.assertEqual((data["result"], data["error"], data["idSize"]), (57, 0, 8))
            self.assertEqual({c["name"] for c in data["classes"]}, {c["name"] for c in snapshot.classes["classes"]})
            self.assertEqual(len(data["methods"]), len(snapshot.classes["methods"]))
            # Every class of the file is mapped from its old id.
            old_ids = {struct.unpack("<Q", old)[0] for old, _ in data["ids"]}
            self.assertLessEqual({c["id"] for c in snapshot.classes["classes"]}, old_ids)
            with open(data["dataFile"], "rb") as f:
                self.assertEqual(f.read(), bytes(7))
            os.remove(data["dataFile"])
            self.assertEqual(data["pending"], ([], []))
            # A second command 33: the reader is gone.
            again = loaded.request(33, b"", parse_snapshot_data).body
            self.assertEqual(again["error"], 1)
            loaded.send_request(0)
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(proc.stdout.read().strip(), "loaded true")

    def test_stalled_front_end_holds_neither_api_saves_nor_the_end_of_the_vm(self):
        jvm = ProfiledJvm(self.home)
        self.addCleanup(jvm.kill)
        client = jvm.connect()
        self.addCleanup(client.close)
        client.start_session(SESSION_XML, session_id=SESSION_ID)
        jvm.java.wait_for_stdout(lambda line: line.startswith("ready"))
        # Snapshots of some 12 MB, far more than the socket buffers hold.
        jvm.java.send("bookmarks 400 30000")
        jvm.java.wait_for_stdout(lambda line: line.startswith("bookmarked"))
        # The front end asks for a snapshot and stops reading: the agent's
        # send stalls once the buffers are full.
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.send_request(32, bytes([0, 0, 0]))
        wait_for_stalled_send(jvm.port)

        path = os.path.join(self.dir, "api.mvs")
        jvm.java.send("save " + path)
        self.assertEqual(jvm.java.wait_for_stdout(lambda line: line.startswith("saved "), timeout=30), "saved true")
        self.assertEqual(sr.read_snapshot_file(path)[0].header["version"], 57)
        # At the end of the VM the clean-up does not wait for the stalled send.
        started = time.monotonic()
        jvm.java.send("quit")
        jvm.java.proc.wait(timeout=60)
        self.assertLess(time.monotonic() - started, 20)

    def test_snapshot_of_a_profile_holds_the_live_call_tree(self):
        """A sampled profile saved by the front end: the thread records of
        the CPU section, merged by the independent reader, give the call tree
        that the live view showed just before the save."""
        jvm = ProfiledJvm(self.home)
        self.addCleanup(jvm.kill)
        names = Names()
        with jvm.connect() as client:
            client.start_session(SESSION_XML, session_id=SESSION_ID)
            jvm.java.wait_for_stdout(lambda line: line.startswith("ready "))
            client.cpu_recording(True)

            def busy_time(tree):
                return max([n.time for n in tree.walk()
                            if (names.of(n) or ("", ""))[1].startswith("lambda$main")] or [0])

            deadline = time.monotonic() + 60
            while True:
                reply = client.call_tree_to_node(fe.view_request(mode=1), depth=10001).body
                names.add(reply["methods"], reply["classes"])
                if reply["tree"] is not None and busy_time(reply["tree"]) > 0:
                    break
                self.assertLess(time.monotonic(), deadline, "no samples of the busy method")
                time.sleep(0.1)
            # With recording off the trees stay as they are.
            client.cpu_recording(False)
            live = client.call_tree_to_node(fe.view_request(mode=1), depth=10001).body
            names.add(live["methods"], live["classes"])
            saved = client.request(32, bytes([0, 0, 0]), parse_save_reply).body
        self.assertEqual(jvm.stop(), 0)

        snapshot = sr.read_snapshot(saved["snapshot"])
        cpu = snapshot.cpu
        self.assertFalse(cpu["noCpuData"])
        self.assertEqual(cpu["cpuMode"], 3)
        threads = {t["info"]["name"]: t for t in cpu["threads"]}
        for name in ("running-thread", "sleeping-thread", "waiting-thread", "main"):
            self.assertIn(name, threads)
            self.assertEqual(threads[name]["info"]["id"], threads[name]["id"])
        merged = sr.merge_runnable(cpu["threads"])
        view = view_paths(live["tree"])
        timed = {path: value for path, value in merged.items() if value[0] > 0}
        self.assertEqual({p: v for p, v in view.items() if v[0] > 0}, timed)

        # The front end's copy of the library serves the same call tree, its
        # method ids mapped through the ids of command 33; command 91 merges
        # all threads again.
        proc, port = self.load_bytes_in_front_end(saved["snapshot"], "profile.mvs")
        with fe.connect(port) as loaded:
            data = loaded.request(33, b"", parse_snapshot_data).body
            os.remove(data["dataFile"])
            new_of = {struct.unpack("<Q", old)[0]: new for old, new in data["ids"]}
            self.assertEqual({t["name"] for t in data["threadInfos"]},
                             {name for name, t in threads.items() if not t["excluded"]})
            expected = {tuple((new_of[m], line) for m, line in p): v for p, v in view.items()}
            first = loaded.call_tree_to_node(fe.view_request(mode=1), depth=10001).body
            self.assertEqual(view_paths(first["tree"]), expected)
            loaded.request(91, fe.Buffer().int(1).int(7).bytes())
            # (The main thread in a native read is runnable too and may tie
            # with the busy method.)
            spots = loaded.hot_spots(fe.view_request(mode=1), max_count=3).body
            bodies = [p for p in view if (names.of_path_end(p) or ("", ""))[1].startswith("lambda$main")]
            busy = max(bodies, key=lambda p: view[p][0])
            self.assertIn(new_of[busy[-1][0]], [h.method for h in spots["hotspots"]])
            self.assertEqual(view_paths(loaded.call_tree_to_node(fe.view_request(mode=1), depth=10001).body["tree"]),
                             expected)
            loaded.send_request(0)
        self.assertEqual(proc.wait(timeout=60), 0)

    def run_app(self, options, *args):
        return self.run_app_class("SnapshotApp", options, *args)

    def test_java_api_and_offline_files(self):
        config = fixture("two_sessions.xml")
        now = os.path.join(self.dir, "now.mvs")
        r = self.run_app("offline,config=%s,id=2" % config, "now", now)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("saved true", r.lines)
        self.assertIn("Saving snapshot %s ..." % now, r.console)
        snapshot, trailer, configuration = sr.read_snapshot_file(now)
        self.check_snapshot(snapshot, {"SnapshotApp"})
        self.assertEqual((trailer["heapDumpCompressed"], trailer["heapDumpStart"]), (0, 0))
        self.assertEqual(configuration[0], 1)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith("mvs")], [])

        # Offline: the snapshot is written when the program ends.
        at_exit = os.path.join(self.dir, "exit.mvs")
        r = self.run_app("offline,config=%s,id=2" % config, "at-exit", at_exit)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("saved at exit true", r.lines)
        sr.read_snapshot_file(at_exit)

        # Offline with a VM-exit trigger of the configured session: the Java
        # half saves its snapshot when the VM ends (also when the program
        # has no hook of its own).
        triggered = os.path.join(self.dir, "trigger.mvs")
        config_path = os.path.join(self.dir, "triggers.xml")
        with open(config_path, "w") as f:
            f.write(trigger_config({3: triggered, 4: triggered + ".other"}))
        r = self.run_app("offline,config=%s,id=3" % config_path, "none", "unused")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Saving snapshot %s ..." % triggered, r.console)
        snapshot, _, configuration = sr.read_snapshot_file(triggered)
        self.check_snapshot(snapshot, {"SnapshotApp"})
        self.assertIn(b'event="vmExit"', configuration)
        # The other session's trigger does not fire.
        self.assertFalse(os.path.exists(triggered + ".other"))

        # The front end's copy of the library serves the file as saved.
        proc, port = self.load_in_front_end(now)
        with fe.connect(port) as loaded:
            data = loaded.request(33, b"", parse_snapshot_data).body
            self.assertEqual((data["result"], data["error"]), (57, 0))
            self.assertIn("SnapshotApp", {c["name"] for c in data["classes"]})
            os.remove(data["dataFile"])
        self.assertEqual(proc.wait(timeout=60), 0)

        # Without a configured session nothing is saved and the file stays.
        with open(now, "wb") as f:
            f.write(b"old")
        r = self.run_app("nowait", "now", now)
        self.assertIn("saved false", r.lines)
        self.assertIn("Could not save snapshot. Session is not yet configured.", r.console)
        with open(now, "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_offline_requests_from_the_java_half(self):
        r = self.run_app_class("OfflineApp", "offline,config=%s,id=2" % fixture("two_sessions.xml"))
        self.assertEqual(r.returncode, 0, r.describe())
        values = dict(line.split(" ", 1) for line in r.lines if " " in line)
        answers = bytes.fromhex(values["answers"])
        p = sr.Cursor(answers)
        # No acknowledge bytes in process: command 2's header, id size, 0.
        self.assertEqual(struct.unpack(">qiqi", p.raw(24))[1::2], (2, 11))
        self.assertEqual((p.int(), p.byte()), (8, 0))
        # A command without a row: the header and the end marker.
        self.assertEqual(struct.unpack(">qiqi", p.raw(24))[1::2], (5, 12))
        self.assertEqual(p.raw(8), fe.END_MARKER)
        # Command 32 offline: the raw snapshot, then b2, b3 and no heap dump.
        self.assertEqual(struct.unpack(">qiqi", p.raw(24))[1::2], (32, 13))
        rest = answers[p.pos:]
        snapshot = sr.Snapshot(rest)
        end = max(e["offset"] + 4 + e["length"] for e in snapshot.table)
        self.check_snapshot(sr.read_snapshot(rest[:end]), {"OfflineApp"})
        self.assertEqual(rest[end:], bytes([4, 5, 0]) + fe.END_MARKER)
        # Each request's answer came in its own writes, not one per pass.
        self.assertGreaterEqual(int(values["pieces"]), 3)
        # The second pass starts afresh and, with nothing queued, answers nothing.
        self.assertEqual(values.get("second", ""), "")

    def run_app_class(self, main_class, options, *args):
        env = e2e.clean_environment(self.home, {"HOME": self.dir})
        return e2e.run_java(self.home, main_class, args=args, agent_options=options, env=env)

    def test_damaged_file_is_reported_to_the_front_end(self):
        path = os.path.join(self.dir, "bad.mvs")
        with open(path, "wb") as f:
            f.write(struct.pack(">Ii", sr.MAGIC, 58) + bytes(100))
        proc, port = self.load_in_front_end(path)
        # The snapshot is served on the loopback address only.
        self.assertEqual(listening_address(proc.pid, port), "127.0.0.1")
        with fe.connect(port) as loaded:
            data = loaded.request(33, b"", parse_snapshot_data).body
            self.assertEqual((data["result"], data["error"]), (-1002, 1))
        self.assertEqual(proc.wait(timeout=60), 0)
        self.assertEqual(proc.stdout.read().strip(), "loaded false")


if __name__ == "__main__":
    unittest.main()
