"""Shared helpers of the end-to-end tests: start a JVM with the agent, collect
its console lines and exit code, attach to a running JVM, all with timeouts.

Standard library only. The build passes the paths through the environment:
MERVOLANT_LIB (the agent library), MERVOLANT_AGENT_JAR, MERVOLANT_E2E_APPS
(the jar of tests/e2e/java), JAVA_HOME and, when set, MERVOLANT_JAVA25_HOME.
"""

import atexit
import os
import queue
import random
import shutil
import socket
import subprocess
import tempfile
import threading
import time

CONSOLE_PREFIX = "Mervolant> "
DEFAULT_TIMEOUT = 120

# How the output of the JVMs is read: the agent may echo bytes that are not
# UTF-8 (a damaged settings text, say); they become U+FFFD instead of ending
# the reading.
TEXT_MODE = dict(encoding="utf-8", errors="replace")


def library():
    return os.environ["MERVOLANT_LIB"]


def agent_jar():
    return os.environ["MERVOLANT_AGENT_JAR"]


def apps_jar():
    return os.environ["MERVOLANT_E2E_APPS"]


def java_homes():
    """(label, home) of every JDK to test with: JAVA_HOME always, JDK 25 where
    MERVOLANT_JAVA25_HOME names one."""
    homes = [("jdk17", os.environ["JAVA_HOME"])]
    j25 = os.environ.get("MERVOLANT_JAVA25_HOME", "")
    if j25 and os.path.exists(os.path.join(j25, "bin", "java")):
        homes.append(("jdk25", j25))
    return homes


def java_binary(home, tool="java"):
    return os.path.join(home, "bin", tool)


def clean_environment(home, extra=None):
    """The environment of a test JVM: JAVA_HOME set, HOME an empty private
    directory (so no configuration file of the user is found) unless given."""
    env = dict(os.environ)
    env["JAVA_HOME"] = home
    env.pop("JAVA_TOOL_OPTIONS", None)
    env.pop("_JAVA_OPTIONS", None)
    env.pop("JDK_JAVA_OPTIONS", None)
    if extra:
        env.update(extra)
    if "HOME" not in (extra or {}):
        env["HOME"] = private_home()
    return env


_home = None


def private_home():
    """An empty home directory for the test JVMs of this process, removed at
    its end."""
    global _home
    if _home is None:
        _home = tempfile.mkdtemp(prefix="mv-e2e-home-")
        atexit.register(shutil.rmtree, _home, True)
    return _home


def console_lines(text):
    """The agent's console lines of a stream, prefix removed, in order."""
    return [line[len(CONSOLE_PREFIX):] for line in text.splitlines() if line.startswith(CONSOLE_PREFIX)]


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.console = console_lines(stderr)
        self.lines = stdout.splitlines()

    def describe(self):
        return "exit %s\n--- stdout\n%s\n--- stderr\n%s" % (self.returncode, self.stdout, self.stderr)


def free_port():
    """A TCP port that is free on the loopback interface at this moment.
    Taken below the system's ephemeral range, so that sockets other tests
    bind to port 0 (snapshot loading, clients) cannot be handed the same
    port between this check and the agent's bind."""
    low, _ = ephemeral_range()
    for _ in range(200):
        port = random.randrange(10000, max(10001, low))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = f.read().split()
            return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


def with_private_port(options):
    """The options with a free port of their own on the loopback interface
    (tests run in parallel; each agent listens somewhere else), unless they
    name a port."""
    if options is None or "port=" in options:
        return options
    extra = "port=%d,address=127.0.0.1" % free_port()
    return extra + ("," + options if options else "")


def agent_arg(options):
    options = with_private_port(options)
    return "-agentpath:%s=%s" % (library(), options) if options is not None else "-agentpath:%s" % library()


def java_command(home, main_class, args=(), agent_options="nowait", jvm_args=()):
    cmd = [java_binary(home), "-Xshare:auto"]
    if agent_options is not False:
        cmd.append(agent_arg(agent_options))
    cmd += list(jvm_args) + ["-cp", apps_jar(), main_class] + list(args)
    return cmd


def run_java(home, main_class, args=(), agent_options="nowait", jvm_args=(), env=None, timeout=DEFAULT_TIMEOUT):
    """Runs a JVM to its end; agent_options False runs it without the agent.
    When the agent could not bind the free port chosen for it (another
    process took it in between), the run is made again on another port."""
    env = env if env is not None else clean_environment(home)
    for _ in range(3):
        cmd = java_command(home, main_class, args, agent_options, jvm_args)
        r = run_process(cmd, env=env, timeout=timeout)
        chosen = agent_options not in (False, None) and "port=" not in agent_options
        if not (chosen and "ERROR: Could not bind socket." in r.console):
            break
    return r


def run_process(cmd, env=None, timeout=DEFAULT_TIMEOUT):
    """Runs a process to its end. One that does not end within timeout fails
    the test with its output so far and, for a JVM, the stacks of its
    threads (taken before it is killed)."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            **TEXT_MODE)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stacks = thread_stacks(cmd[0], proc.pid)
        proc.kill()
        stdout, stderr = proc.communicate()
        raise AssertionError("%s did not end within %ss\n--- stdout\n%s\n--- stderr\n%s\n--- threads\n%s"
                             % (" ".join(cmd), timeout, stdout, stderr, stacks))
    return Result(proc.returncode, stdout, stderr)


def thread_stacks(program, pid):
    """The thread dump of a hung JVM (by the jstack beside its java), or why
    there is none: for the failure report of a timeout."""
    jstack = os.path.join(os.path.dirname(program), "jstack")
    if os.path.basename(program) != "java" or not os.path.exists(jstack):
        return "(not a JVM)"
    try:
        r = subprocess.run([jstack, str(pid)], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                           **TEXT_MODE)
        return r.stdout + r.stderr
    except (OSError, subprocess.TimeoutExpired) as e:
        return "(no thread dump: %s)" % e


class RunningJava:
    """A JVM that keeps running: its output is read by threads into queues, so
    a test can wait for a line without blocking on a full pipe."""

    def __init__(self, home, main_class, args=(), agent_options=False, jvm_args=(), env=None):
        cmd = java_command(home, main_class, args, agent_options, jvm_args)
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     bufsize=1, env=env if env is not None else clean_environment(home), **TEXT_MODE)
        self.stdout_lines = []
        self.stderr_lines = []
        self._stdout = queue.Queue()
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout_lines, self._stdout),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr_lines, None),
                                          daemon=True)]
        for r in self._readers:
            r.start()

    def _pump(self, stream, into, q):
        try:
            for line in stream:
                line = line.rstrip("\n")
                with self._lock:
                    into.append(line)
                if q is not None:
                    q.put(line)
        finally:
            # Whatever ends the reading, a waiter learns that no more lines come.
            if q is not None:
                q.put(None)

    def wait_for_stdout(self, predicate, timeout=DEFAULT_TIMEOUT):
        """The first further stdout line for which predicate holds; raises on
        timeout or end of output."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no matching line within %ss; stderr:\n%s" % (timeout, self.stderr()))
            try:
                line = self._stdout.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise AssertionError("output ended; exit %s; stderr:\n%s" % (self.proc.poll(), self.stderr()))
            if predicate(line):
                return line

    def wait_for_console(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until the agent's console line `text` (or a line for which
        `text`, a callable, holds) has appeared on stderr. The lines come
        through a pipe: a reply of the agent can arrive before a line it
        printed earlier has been read."""
        def seen():
            return any(text(l) for l in self.console()) if callable(text) else text in self.console()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if seen():
                return
            if self.proc.poll() is not None:
                # The process ended: its last lines may still be in the pipe.
                self._readers[1].join(timeout=10)
                if seen():
                    return
                break
            time.sleep(0.05)
        raise AssertionError("console line %r not seen; stderr:\n%s" % (text, self.stderr()))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stderr(self):
        with self._lock:
            return "\n".join(self.stderr_lines)

    def console(self):
        return console_lines(self.stderr())

    def finish(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the end (killing on timeout) and answers the exit code."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.proc.args[0], self.proc.pid)
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("JVM did not end within %ss; stderr:\n%s\n--- threads\n%s"
                                 % (timeout, self.stderr(), stacks))
        for r in self._readers:
            r.join(timeout=10)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def reading_stdin(pid):
    """Whether a thread of process pid sits in a read of its standard input
    (the Java programs' main thread between two commands). None when the
    system does not tell."""
    told = False
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/syscall" % (pid, task)) as f:
                fields = f.read().split()
        except OSError:
            continue
        told = True
        # Syscall 0 (read) on descriptor 0.
        if len(fields) > 1 and fields[0] == "0" and int(fields[1], 16) == 0:
            return True
    return False if told else None


def wait_until_reading_stdin(pid, timeout=DEFAULT_TIMEOUT):
    """Waits until the program reads its standard input again: it has done
    everything a command asked and runs no code of its main thread."""
    deadline = time.monotonic() + timeout
    while True:
        state = reading_stdin(pid)
        if state is None:
            raise AssertionError("the threads of process %d cannot be inspected" % pid)
        if state:
            return
        if time.monotonic() > deadline:
            raise AssertionError("process %d does not read its standard input within %ss" % (pid, timeout))
        time.sleep(0.02)


def jcmd(home, pid, *args, timeout=DEFAULT_TIMEOUT):
    return run_process([java_binary(home, "jcmd"), str(pid)] + list(args), env=clean_environment(home),
                       timeout=timeout)


def attach_agent(home, pid, options, timeout=DEFAULT_TIMEOUT):
    """Loads the agent into a running JVM with JVMTI.agent_load. The option
    text is quoted: jcmd would otherwise split it at its first '='."""
    args = ["JVMTI.agent_load", library()]
    options = with_private_port(options)
    if options:
        args.append('"%s"' % options)
    return jcmd(home, pid, *args, timeout=timeout)


def assert_in_order(testcase, lines, expected):
    """Every expected line appears in `lines`, in this order (others may come
    in between)."""
    position = 0
    for want in expected:
        try:
            position = lines.index(want, position) + 1
        except ValueError:
            testcase.fail("line %r missing (or out of order) after position %d in:\n%s"
                          % (want, position, "\n".join(lines)))
