"""The front end's connection to an agent in a real JVM: handshake, framing,
damage and recovery, the session commands, disconnect and reconnection.

The JVM starts without `nowait`, so its VMInit waits for the front end as a
user would see it."""

import os
import random
import shutil
import socket
import struct
import tempfile
import time
import unittest
import zlib

import e2e_support as e2e
import frontend as fe

SESSION_XML = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="4" instrumentationType="3" samplingFrequency="10" threadResolvedCallSites="true">
    <filter type="exclusive" name="java." />
  </session>
</config>
"""
SESSION_ID = 4

# The same session with CPU recording by dynamic instrumentation.
DYNAMIC_SESSION_XML = SESSION_XML.replace('instrumentationType="3"', 'instrumentationType="1"')

TRACING_ERROR = "ERROR: Tracing can only be used with dynamic instrumentation"


def wait_until(condition, timeout=60, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("%s not reached within %ss" % (what, timeout))


class ProfiledJvm:
    """A program (AttachTarget by default) under the agent, waiting for a front end on its own port."""

    def __init__(self, home, extra_options="", env=None, jvm_args=(), main_class="AttachTarget", args=()):
        # The free port may be taken by another process (a client's own end
        # of a connection, say) before the agent binds it: then start again
        # on another one.
        for attempt in range(5):
            self.port = e2e.free_port()
            options = "port=%d" % self.port + ("," + extra_options if extra_options else "")
            self.java = e2e.RunningJava(home, main_class, args=args, agent_options=options, env=env,
                                        jvm_args=jvm_args)
            self.java.wait_for_console("Waiting for a connection from the Mervolant GUI ...")
            if self._listening():
                return
            self.java.kill()
        raise AssertionError("the agent could not bind a free port")

    def _listening(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if listening_address(self.java.proc.pid, self.port) is not None:
                return True
            if "ERROR: Could not bind socket." in self.java.console():
                return False
            if self.java.proc.poll() is not None:
                raise AssertionError("the JVM ended at start-up; stderr:\n%s" % self.java.stderr())
            time.sleep(0.05)
        raise AssertionError("the agent does not listen on port %d; stderr:\n%s" % (self.port, self.java.stderr()))

    def connect(self, handshake=True):
        # The communication thread may still be setting up its listening
        # socket when start-up prints that it waits.
        deadline = time.monotonic() + 30
        while True:
            try:
                client = fe.FrontEnd(self.port, timeout=60)
                break
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        if handshake:
            client.handshake()
        return client

    def java_half(self):
        """The Java half's state that the agent's calls left (JavaHalfState
        of the target program): {name: text}."""
        self.java.send("java-half")
        line = self.java.wait_for_stdout(lambda l: l.startswith("java-half "))
        return dict(pair.split("=", 1) for pair in line.split()[1:])

    def console_count(self, line):
        return self.java.console().count(line)

    def stop(self):
        if self.java.proc.poll() is None:
            self.java.send("quit")
        return self.java.finish()

    def kill(self):
        self.java.kill()


def start_session_on(test, xml, home=None, **jvm_options):
    """A ProfiledJvm (of the first JDK by default) whose front end started a
    session with the configuration xml and whose program printed "ready"
    (alone or followed by its pid);
    both end with the test. Returns (jvm, client)."""
    jvm = ProfiledJvm(home or e2e.java_homes()[0][1], **jvm_options)
    test.addCleanup(jvm.kill)
    client = jvm.connect()
    test.addCleanup(client.close)
    client.start_session(xml, session_id=SESSION_ID)
    jvm.java.wait_for_stdout(lambda l: l == "ready" or l.startswith("ready "))
    return jvm, client


def listening_address(pid, port):
    """The IPv4 address (dotted) a process listens on at `port`, from
    /proc/<pid>/net/tcp; None when it does not listen there itself."""
    own = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            own.add(target[8:-1])
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            fields = line.split()
            address, port_hex = fields[1].split(":")
            if fields[3] == "0A" and int(port_hex, 16) == port and fields[9] in own:
                return socket.inet_ntoa(struct.pack("<I", int(address, 16)))
    return None


def agent_end_timer(pid, agent_port, client_port):
    """The kind of timer pending on the agent's end of the connection from
    client_port (the "tr" column of /proc/<pid>/net/tcp: 2 is the keepalive
    timer of an idle connection), or None when there is no such socket."""
    with open("/proc/%d/net/tcp" % pid) as f:
        next(f)
        for line in f:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            remote_port = int(fields[2].split(":")[1], 16)
            if fields[3] == "01" and local_port == agent_port and remote_port == client_port:
                return int(fields[5].split(":")[0], 16)
    return None


class ProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = e2e.java_homes()[0][1]

    def start(self, extra_options="", env=None, jvm_args=()):
        jvm = ProfiledJvm(self.home, extra_options, env=env, jvm_args=jvm_args)
        self.addCleanup(jvm.kill)
        return jvm

    def test_handshake_rejected_client_then_next_client_served(self):
        jvm = self.start()
        rejected = jvm.connect(handshake=False).sock
        rejected.sendall(struct.pack(">ii", 31, 1))
        self.assertEqual(rejected.recv(64), b"", "a rejected client gets nothing and is closed")
        rejected.close()
        jvm.java.wait_for_console("version of Mervolant tried to connect.")

        with jvm.connect(handshake=False) as client:
            self.assertEqual(client.handshake(), bytes.fromhex("CAFED00D00023537"))
            self.assertEqual(client.hello().body, (8, 0))

    def test_listening_address(self):
        # Loopback unless address= names another; a text that does not
        # convert falls back to loopback, never to all interfaces.
        for option, expected, lines in (
                ("", "127.0.0.1", []),
                ("address=0.0.0.0", "0.0.0.0", ["Using address 0.0.0.0."]),
                ("address=no-such-address", "127.0.0.1",
                 ["Using address no-such-address.", "ERROR: Could not convert address (22)."])):
            with self.subTest(option=option):
                jvm = self.start(option)
                with jvm.connect() as client:
                    self.assertEqual(listening_address(jvm.java.proc.pid, jvm.port), expected)
                    client.start_session(None)
                e2e.assert_in_order(self, jvm.java.console(), lines)
                self.assertEqual(jvm.stop(), 0)

    def test_framing_hello_load_info_rowless_and_damage(self):
        jvm = self.start()
        with jvm.connect() as client:
            # Command 2: header, id size 8, byte 0 and no end marker: the next
            # request's acknowledge bytes follow at once.
            rv = client.send_request(2)
            header = client.read_header()
            self.assertEqual((header[1], header[3]), (2, rv))
            self.assertEqual(header[0], -1, "no session has started yet")
            self.assertEqual(client.read_exact(5), b"\x00\x00\x00\x08\x00")

            # A command without a row: header and end marker only.
            rv = client.send_request(5)
            self.assertEqual(client.read_acks(), (0, 0))
            self.assertEqual(client.read_header()[1:4:2], (5, rv))
            self.assertEqual(client.read_exact(8), fe.END_MARKER)

            # Command 76 before a session: the VM version and "not
            # retransformable"; no end marker.
            info = client.load_info()
            self.assertTrue(info.body["vmVersion"])
            self.assertFalse(info.body["retransformable"])

            # A wrong CRC: acks 00 01, no reply header, recovery after 901
            # zero bytes and a byte 1, then a normal request is served.
            payload = b"\x01\x02\x03"
            client.send_request(5, payload, crc=zlib.crc32(payload) ^ 0x5A)
            self.assertEqual(client.read_acks(), (0, 1))
            client.recover()
            self.assertEqual(client.hello().body, (8, 0))

            # Sizes that all disagree: ack 01 alone, the payload is not read.
            client.send_request(5, b"", sizes=(1, 2, 3), crc=0x11111111)
            self.assertEqual(client.read_acks(), (1,))
            client.recover()
            self.assertEqual(client.request(5).command, 5)

            # Sizes that agree on an absurd value are damage too.
            client.send_request(5, b"", sizes=(0x7FFFFFF0,) * 3, crc=0x11111111)
            self.assertEqual(client.read_acks(), (1,))
            client.recover()
            self.assertEqual(client.hello().body, (8, 0))
        jvm.java.wait_for_console("comm error: 3 different command sizes 1 2 3")
        jvm.java.wait_for_console(lambda l: l.startswith("comm error: crcs don't match"))

    def test_session_status_config_and_session_info(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.check_session_commands(home)

    def check_session_commands(self, home):
        jvm = ProfiledJvm(home)
        self.addCleanup(jvm.kill)
        with jvm.connect() as client:
            started = client.start_session(SESSION_XML, session_id=SESSION_ID)
            self.assertEqual(started.body, b"\x00\x05\x01\x01")
            # The header precedes the handler: the start time is set by it.
            self.assertEqual(started.start_time, -1)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))

            reply = client.status()
            self.assertNotEqual(reply.start_time, -1)
            status = reply.body
            self.assertEqual(status["keptAlive"], 1)
            self.assertEqual(status["final"], 0)
            self.assertEqual(status["cpuMode"], 3)
            self.assertEqual(status["threadResolvedCallSites"], 1)
            self.assertGreater(status["wallStart"], 1_600_000_000)

            session_id, xml = client.config().body
            self.assertEqual(session_id, SESSION_ID)
            self.assertEqual(xml, SESSION_XML.encode("utf-8"))

            info = client.session_info().body
            self.assertTrue(info["vmName"])
            self.assertEqual(info["cpuMode"], 3)
            self.assertEqual(info["tempFile"], "")

            # After command 1 the load information is complete.
            loaded = client.load_info().body
            self.assertTrue(loaded["retransformable"])
            self.assertEqual((loaded["attached"], loaded["nowait"]), (0, 0))
            self.assertIsNone(loaded["instrumentation"])
            self.assertEqual(client.hello().body, (8, 0), "the load information was parsed to its end")

            # The monitor-recording change flag is reported once.
            client.monitor_recording(True, 1, 2)
            self.assertEqual(client.status().body["monitorStarted"], 1)
            second = client.status().body
            self.assertEqual((second["monitor"], second["monitorStarted"]), (1, 0))
            client.monitor_recording(False)
            self.assertEqual(client.status().body["monitor"], 0)

            methods = client.matching_methods("java/lang/Runnable").body
            self.assertEqual(methods, [("run", "()V")])
            self.assertIsNone(client.matching_methods("no/such/Class").body)
            self.assertEqual(client.matching_methods("java/io/Serializable").body, [], "01 00")
        self.assertEqual(jvm.stop(), 0)

    def test_recording_requests_and_java_half_relays(self):
        jvm = self.start()
        probes = [(7, True, False), (3, False, True)]
        with jvm.connect() as client:
            request = fe.recording_request(alloc=True, tracing=True, complexity=True, probes=probes)
            client.start_session(DYNAMIC_SESSION_XML, session_id=SESSION_ID, recording=request)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            status = client.status().body
            self.assertEqual((status["alloc"], status["allocStarted"], status["allocEver"]), (1, 1, 1))
            self.assertEqual(status["probeRecording"], {3: (0, 1), 7: (1, 0)})
            again = client.status().body
            self.assertEqual((again["alloc"], again["allocStarted"], again["allocEver"]), (1, 0, 1),
                             "the start is reported once")
            # Tracing with CPU recording off dropped the probe data first.
            state = jvm.java_half()
            self.assertEqual((state["complexityRecording"], state["probeResets"]), ("true", "1"))
            self.assertNotIn(TRACING_ERROR, jvm.java.console())

            # Command 93 adds probes; allocation recording, already on, is not
            # started again.
            client.start_recordings(alloc=True, probes=[(9, True, True)])
            status = client.status().body
            self.assertEqual(status["probeRecording"], {3: (0, 1), 7: (1, 0), 9: (1, 1)})
            self.assertEqual((status["alloc"], status["allocStarted"]), (1, 0))

            # Commands 87 and 90 replace the state with the one they carry:
            # int n, then per probe int id, byte flag 1, byte flag 2.
            client.request(87, fe.byte_array_payload(fe.Buffer().int(1).int(4).byte(1).byte(0).bytes()))
            self.assertEqual(client.status().body["probeRecording"], {4: (1, 0)})
            client.request(90, fe.byte_array_payload(fe.Buffer().int(2).int(2).byte(0).byte(0)
                                                     .int(6).byte(0).byte(1).bytes()))
            self.assertEqual(client.status().body["probeRecording"], {2: (0, 0), 6: (0, 1)})

            # 115 switches complexity recording; 116 and 101 hand their bytes
            # to the Java half and answer nothing but the end marker.
            client.complexity_recording(False)
            client.complexity_methods(b"\x01\x02\x03")
            client.script_telemetries(b"\xfe")
            state = jvm.java_half()
            self.assertEqual((state["complexityRecording"], state["complexityMethods"], state["scriptTelemetries"]),
                             ("false", "010203", "fe"))
            client.complexity_recording(True)
            self.assertEqual(jvm.java_half()["complexityRecording"], "true")

            # The next front end hears of telemetry errors again.
            jvm.java.send("mark-error-reported")
            jvm.java.wait_for_stdout(lambda l: l == "marked")
        jvm.java.wait_for_console("Disconnected. Waiting for reconnection.")
        self.assertEqual(jvm.java_half()["errorReported"], "false")

        with jvm.connect() as client:
            client.start_session(SESSION_XML, session_id=SESSION_ID)
            status = client.status().body
            self.assertEqual((status["alloc"], status["allocStarted"]), (0, 0), "torn down at the disconnect")
            # In sampling mode tracing is refused with a message; the other
            # recordings of the request still start.
            client.start_recordings(tracing=True, alloc=True)
            jvm.java.wait_for_console(TRACING_ERROR)
            status = client.status().body
            self.assertEqual((status["alloc"], status["allocStarted"]), (1, 1))
            self.assertEqual(jvm.java_half()["probeResets"], "1")
        self.assertEqual(jvm.stop(), 0)

    def test_start_session_without_settings(self):
        jvm = self.start()
        with jvm.connect() as client:
            self.assertEqual(client.start_session(None).body, b"\x00\x05\x01\x01")
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))

    def private_dir(self, prefix):
        path = tempfile.mkdtemp(prefix=prefix)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def start_with_temp_dirs(self, jvm_args=()):
        """A JVM whose agent temporary directory (MERVOLANT_TMPDIR) and
        java.io.tmpdir differ: (jvm, agent_tmp, java_tmp)."""
        agent_tmp = self.private_dir("mv-e2e-agent-tmp-")
        java_tmp = self.private_dir("mv-e2e-java-tmp-")
        env = e2e.clean_environment(self.home, {"MERVOLANT_TMPDIR": agent_tmp})
        jvm = self.start(env=env, jvm_args=["-Djava.io.tmpdir=" + java_tmp] + list(jvm_args))
        return jvm, agent_tmp, java_tmp

    def test_hprof_dump_transfer_and_local_dump(self):
        jvm, agent_tmp, java_tmp = self.start_with_temp_dirs()
        client_dir = self.private_dir("mv-e2e-hprof-")
        before = (sorted(os.listdir(agent_tmp)), sorted(os.listdir(java_tmp)))
        with jvm.connect() as client:
            client.start_session(None)
            named = os.path.join(client_dir, "named.hprof")
            for path in ("", named):
                with self.subTest(path=path):
                    sent = client.hprof_dump(path).body
                    self.assertEqual(sent["path"], path)
                    self.assertEqual(sent["kind"], 1)
                    self.assertEqual(len(sent["data"]), sent["length"])
                    self.assertEqual(sent["data"][:18], b"JAVA PROFILE 1.0.2")
                    self.assertEqual(client.hello().body, (8, 0), "the reply ended where it announced")
                    # Sent dumps are written in the agent's own directory and
                    # deleted once sent: none is left in either directory, and
                    # none is written where the client named.
                    self.assertEqual((sorted(os.listdir(agent_tmp)), sorted(os.listdir(java_tmp))), before)
                    self.assertFalse(os.path.lexists(named))

            local_path = os.path.join(client_dir, "local.hprof")
            local = client.hprof_dump(local_path, local=True).body
            self.assertEqual((local["path"], local["kind"]), (local_path, 2))
            self.assertTrue(os.path.exists(local["file"]), "a local dump stays in place")

    def test_session_temp_files_are_deleted_at_disconnect_and_exit(self):
        jvm, agent_tmp, _ = self.start_with_temp_dirs()

        def handed_out():
            return sorted(f for f in os.listdir(agent_tmp) if f.startswith("mvs"))

        with jvm.connect() as client:
            client.start_session(None)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            paths = [client.session_info(temp_file=True).body["tempFile"] for _ in range(3)]
            self.assertEqual(sorted(os.path.basename(p) for p in paths), handed_out())
            self.assertTrue(all(os.path.dirname(p) == agent_tmp for p in paths), paths)
        wait_until(lambda: handed_out() == [], what="the files deleted after the disconnect")

        with jvm.connect() as client:
            client.session_info(temp_file=True)
            self.assertEqual(len(handed_out()), 1)
            self.assertEqual(jvm.stop(), 0)
        self.assertEqual(handed_out(), [], "the file of the open connection is deleted at exit")

    def test_class_walks_stay_within_their_local_frames_under_checked_jni(self):
        jvm = self.start(jvm_args=["-Xcheck:jni"])
        with jvm.connect() as client:
            client.start_session(None)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            jvm.java.send("load 3000")
            self.assertEqual(jvm.java.wait_for_stdout(lambda l: l.startswith("loaded ")), "loaded 3000")
            self.assertTrue(client.load_info().body["retransformable"])
            self.assertTrue(client.request(77, b"", fe.parse_load_info).body["retransformable"])
            self.assertEqual(client.matching_methods("java/lang/Runnable").body, [("run", "()V")])
            self.assertIsNone(client.matching_methods("no/such/Class").body)
        self.assertEqual(jvm.stop(), 0)
        output = "\n".join(jvm.java.stdout_lines) + jvm.java.stderr()
        self.assertNotIn("JNI local refs", output)
        self.assertNotIn("WARNING in native method", output)

    def test_malformed_settings_close_the_connection_and_the_vm_runs_on(self):
        jvm = self.start()
        client = jvm.connect()
        rv = client.send_request(1, fe.start_session_payload("<config><session id='1'></sessio></config>", 1))
        self.assertEqual(client.read_acks(), (0, 0))
        self.assertEqual(client.read_header()[1:4:2], (1, rv))
        self.assertEqual(client.read_until_closed(), b"", "the connection ends as if the process had")
        client.close()
        with jvm.connect() as client:
            self.assertEqual(client.start_session(SESSION_XML, session_id=SESSION_ID).body, b"\x00\x05\x01\x01")
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
        self.assertEqual(jvm.stop(), 0)

    def test_vm_kept_alive_for_the_front_end(self):
        for mode in (2, 1):
            with self.subTest(exit_mode=mode):
                jvm = self.start()
                client = jvm.connect()
                client.start_session(None)
                jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
                client.load_info(keep_vm_alive=True)
                client.exit_mode(mode)
                jvm.java.send("quit")
                jvm.java.wait_for_stdout(lambda l: l == "target: done")
                deadline = time.monotonic() + 60
                status = client.status().body
                while status["keptAlive"] != 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                    status = client.status().body
                self.assertEqual(status["keptAlive"], 2)
                if mode == 2:
                    client.status()
                    self.assertIsNone(jvm.java.proc.poll(), "the VM waits for the front end")
                    jvm.java.wait_for_console("Keeping VM alive until frontend disconnects.")
                    self.assertEqual(jvm.console_count("Keeping VM alive until frontend disconnects."), 1)
                    client.close()
                    self.assertEqual(jvm.java.finish(timeout=60), 0)
                else:
                    # Mode 1 releases the VM after this status, connected or not.
                    self.assertEqual(jvm.java.finish(timeout=60), 0)
                    client.close()

    def test_disconnect_and_reconnect_on_the_same_port(self):
        jvm = self.start()
        with jvm.connect() as client:
            client.start_session(SESSION_XML, session_id=SESSION_ID)
            client.monitor_recording(True, 0, 0)
        jvm.java.wait_for_console("Disconnected. Waiting for reconnection.")
        with jvm.connect() as client:
            self.assertEqual(client.start_session(SESSION_XML, session_id=SESSION_ID).body, b"\x00\x05\x01\x01")
            status = client.status().body
            self.assertEqual(status["monitor"], 0, "the torn-down recording stays off")
            loaded = client.load_info().body
            self.assertTrue(loaded["retransformable"])
        wait_until(lambda: jvm.console_count("Disconnected. Waiting for reconnection.") == 2,
                   what="second disconnect")

        # A front end that never starts a session leaves nothing to tear down.
        with jvm.connect() as client:
            client.hello()
        with jvm.connect() as client:
            self.assertEqual(client.hello().body, (8, 0))
        self.assertEqual(jvm.console_count("Disconnected. Waiting for reconnection."), 2)
        self.assertEqual(jvm.stop(), 0)

    def test_many_connections_leak_no_sockets_or_threads(self):
        jvm = self.start()
        pid = jvm.java.proc.pid
        with jvm.connect() as client:
            client.start_session(None)
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
        jvm.java.wait_for_console("Disconnected. Waiting for reconnection.")

        def counts():
            # The JIT's compiler threads and the GC's workers are started by
            # the JVM when it needs them: not counted.
            threads = 0
            for task in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                        name = f.read()
                    if not ("CompilerThre" in name or name.startswith(("GC Thread", "G1 "))):
                        threads += 1
                except OSError:
                    pass  # ended meanwhile
            return (len(os.listdir("/proc/%d/fd" % pid)), threads)

        def settled_counts():
            # The agent serves one front end at a time and closes a connection
            # before it accepts the next: with this one answered, every
            # earlier one is closed.
            with jvm.connect() as client:
                client.hello()
                return counts()

        def cycle(session):
            with jvm.connect() as client:
                if session:
                    client.start_session(None)
                client.hello()

        for _ in range(3):
            cycle(True)
        before = settled_counts()
        for i in range(40):
            cycle(i % 2 == 0)
        # A raw client that vanishes mid-handshake, and one that sends garbage.
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", jvm.port), timeout=30)
            s.sendall(b"\x00\x00")
            s.close()
        wait_until(lambda: settled_counts()[0] <= before[0], timeout=30,
                   what="descriptor count back to %d" % before[0])
        self.assertLessEqual(settled_counts()[1], before[1])
        self.assertEqual(jvm.stop(), 0)

    def test_random_payloads_do_not_harm_the_vm(self):
        jvm = self.start()
        rng = random.Random(6)
        with jvm.connect() as client:
            client.start_session(None)
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
        # Requests framed correctly around payloads of random bytes, for the
        # commands whose handlers this build has, and rows it answers empty.
        commands = [3, 9, 22, 30, 34, 38, 44, 45, 49, 59, 61, 64, 66, 67, 73, 77, 87, 93, 96, 101, 115, 116, 117,
                    118, 119]
        with jvm.connect() as client:
            for _ in range(300):
                command = rng.choice(commands)
                payload = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 48)))
                client.send_request(command, payload)
                self.assertEqual(client.read_acks(), (0, 0))
                self.assertEqual(client.read_header()[1], command)
                client.read_through_marker()
            self.assertEqual(client.hello().body, (8, 0))
        self.assertIsNone(jvm.java.proc.poll())
        self.assertEqual(jvm.stop(), 0)

    def test_kill_and_interrupt_commands_end_the_process(self):
        # 46 ends the process at once with code 0; 48 interrupts it, and the
        # JVM shuts down as on Ctrl-C (128 + SIGINT).
        for command, code in ((46, 0), (48, 130)):
            with self.subTest(command=command):
                jvm = self.start()
                with jvm.connect() as client:
                    client.start_session(None)
                    client.request(command)
                self.assertEqual(jvm.java.finish(), code)
                if command == 46:
                    self.assertIn("Killing process", jvm.java.console())

    def test_idle_and_slow_clients_do_not_delay_the_front_end(self):
        # The VM's start waits for a front end: clients that connect and say
        # nothing or only part of the handshake (port scanners, health
        # checks) must not hold it, nor delay the front end that answers.
        jvm = self.start()
        idle = []
        for i in range(20):
            c = jvm.connect(handshake=False)
            self.addCleanup(c.close)
            if i % 2:
                c.send(struct.pack(">i", 31))
            idle.append(c)
        started = time.monotonic()
        with jvm.connect() as client:
            self.assertLess(time.monotonic() - started, 5, "served at once")
            self.assertEqual(client.start_session(None).body, b"\x00\x05\x01\x01")
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            for c in idle:
                self.assertEqual(c.read_until_closed(), b"", "the agent closed the idle client")
        self.assertEqual(jvm.stop(), 0)

    def test_client_connection_has_keepalive(self):
        # A front end that vanishes without closing (host gone) must show as
        # a failed connection: the agent's end of an idle connection keeps a
        # keepalive timer.
        jvm = self.start()
        with jvm.connect() as client:
            client.hello()
            client_port = client.sock.getsockname()[1]
            wait_until(lambda: agent_end_timer(jvm.java.proc.pid, jvm.port, client_port) == 2, timeout=30,
                       what="keepalive timer on the agent's end of the connection")
        self.assertEqual(jvm.stop(), 0)

    def test_vm_exit_ends_the_communication_thread(self):
        # HotSpot's exit waits for threads that sit in native code (accept,
        # receive): at VM death the agent ends its communication thread,
        # whether it waits for a front end or serves one.
        tmp = tempfile.mkdtemp(prefix="mv-e2e-exit-")
        self.addCleanup(shutil.rmtree, tmp, True)

        def ended(debug_file):
            with open(debug_file, encoding="utf-8", errors="replace") as f:
                return "communication thread ended" in f.read()

        waiting = os.path.join(tmp, "waiting.log")
        r = e2e.run_java(self.home, "StartupApp", agent_options="nowait,debug=1,debugFile=%s" % waiting)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertTrue(ended(waiting), "the thread waiting in accept ended before the VM")

        serving = os.path.join(tmp, "serving.log")
        jvm = self.start("debug=1,debugFile=%s" % serving)
        with jvm.connect() as client:
            client.start_session(None)
            jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
            jvm.java.send("quit")
            self.assertEqual(jvm.java.finish(), 0)
            self.assertEqual(client.read_until_closed(), b"", "the connection ended with the VM")
        self.assertTrue(ended(serving), "the thread serving a front end ended before the VM")
        self.assertNotIn("Disconnected. Waiting for reconnection.", jvm.java.console())

    def test_peer_vanishing_mid_reply_does_not_end_the_vm(self):
        jvm = self.start()
        with jvm.connect() as client:
            client.start_session(None)
        jvm.java.wait_for_stdout(lambda l: l.startswith("ready "))
        # Many requests sent and the connection dropped before reading any
        # answer: the agent's sends fail, it must not die of SIGPIPE.
        for _ in range(3):
            client = jvm.connect()
            for _ in range(200):
                client.send_request(59)
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()
        with jvm.connect() as client:
            self.assertEqual(client.hello().body, (8, 0))
        self.assertEqual(jvm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
