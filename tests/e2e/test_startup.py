"""Start-up of the agent in a real JVM (-agentpath): console lines, options,
the fatal paths and their exit codes."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import e2e_support as e2e


class StartupTest(unittest.TestCase):
    def test_nowait_start_prints_the_start_up_lines_in_order(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                r = e2e.run_java(home, "StartupApp", agent_options="nowait")
                self.assertEqual(r.returncode, 0, r.describe())
                e2e.assert_in_order(self, r.console, [
                    "Protocol version 57",
                    "Java 9+ detected.",
                    "JVMTI version 1.1 detected.",
                    "Don't wait for frontend to connect.",
                    "64-bit library",
                    "Starting up without initial configuration.",
                    "Enabling native methods instrumentation.",
                    "Can retransform classes.",
                    "Can retransform any class.",
                    "Native library initialized",
                    "VM initialized",
                ])
                self.assertNotIn("Waiting for a connection from the Mervolant GUI ...", r.console)
                for line in r.console:
                    self.assertNotIn("ERROR", line)
                    self.assertFalse(line.startswith("could not add"), line)
                self.assertEqual(r.lines[0], "app: started")
                self.assertEqual(r.lines[-1], "app: done")

    def test_system_properties_reach_the_application_in_option_order(self):
        home = e2e.java_homes()[0][1]
        r = e2e.run_java(home, "StartupApp", ["mv.a", "mv.b", "mv.c"],
                         agent_options="nowait,sysprop=mv.a=1,sysprop=mv.b=x=y,sysprop=mv.a=2,sysprop=mv.c=")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Updating system properties", r.console)
        self.assertIn("prop mv.a=2", r.lines)
        self.assertIn("prop mv.b=x=y", r.lines)
        self.assertIn("prop mv.c=null", r.lines)

    def test_unknown_options_are_reported_and_ignored(self):
        home = e2e.java_homes()[0][1]
        r = e2e.run_java(home, "StartupApp", agent_options="nowait,bogus,,stack=99999999999,stack=700")
        self.assertEqual(r.returncode, 0, r.describe())
        e2e.assert_in_order(self, r.console, ["Unknown parameter bogus, ignored.", "Setting stack size to 700."])
        self.assertEqual(sum(1 for l in r.console if l.startswith("Setting stack size")), 1)

    def test_offline_without_a_configuration_file_ends_with_exit_code_255(self):
        home = e2e.java_homes()[0][1]
        r = e2e.run_java(home, "StartupApp", agent_options="offline")
        self.assertEqual(r.returncode, 255, r.describe())
        e2e.assert_in_order(self, r.console, ["Offline profiling mode.", "Could not locate the config file.",
                                              "Please specify config=[config filename]."])
        self.assertNotIn("app: started", r.lines)

        missing = os.path.join(tempfile.mkdtemp(prefix="mv-e2e-"), "missing.xml")
        r = e2e.run_java(home, "StartupApp", agent_options="offline,config=%s,id=1" % missing)
        self.assertEqual(r.returncode, 255, r.describe())
        self.assertIn("Could not open config file: %s" % missing, r.console)

    def comm_thread_running(self, home, options):
        """Whether "_mervolant_native_comm" shows in a thread dump of a JVM
        started with these options."""
        target = e2e.RunningJava(home, "AttachTarget", agent_options=options)
        try:
            pid = int(target.wait_for_stdout(lambda l: l.startswith("ready ")).split()[1])
            dump = e2e.jcmd(home, pid, "Thread.print")
            self.assertEqual(dump.returncode, 0, dump.describe())
            target.send("quit")
            self.assertEqual(target.finish(), 0, target.stderr())
            return '"_mervolant_native_comm"' in dump.stdout, target.console()
        finally:
            target.kill()

    def test_offline_with_a_configuration_reports_the_mode_and_has_no_comm_thread(self):
        config = os.path.join(tempfile.mkdtemp(prefix="mv-e2e-"), "config.xml")
        with open(config, "w") as f:
            f.write(textwrap.dedent("""\
                <?xml version="1.0" encoding="UTF-8"?>
                <config><sessions>
                  <session id="2" instrumentationType="1"/>
                  <session id="3" instrumentationType="3" samplingFrequency="7" timeType="1"/>
                </sessions></config>
                """))
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                running, console = self.comm_thread_running(home, "offline,config=%s,id=3" % config)
                self.assertFalse(running)
                e2e.assert_in_order(self, console, [
                    "Offline profiling mode.",
                    "Using config file %s (id: 3)" % config,
                    "Native library initialized",
                    "VM initialized",
                    "Using sampling (7 ms)",
                    "Time measurement: elapsed time",
                    "CPU profiling enabled",
                ])
                # The same program with nowait has the thread.
                running, _ = self.comm_thread_running(home, "nowait")
                self.assertTrue(running)

    def test_without_jvmti_the_agent_ends_the_process_with_exit_code_1(self):
        # A JavaVM whose GetEnv knows no JVMTI version at all.
        script = textwrap.dedent("""\
            import ctypes, sys
            lib = ctypes.CDLL(sys.argv[1])
            GETENV = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int)
            asked = []
            def get_env(vm, penv, version):
                asked.append(version)
                sys.stdout.write("asked %x\\n" % version)
                sys.stdout.flush()
                return -3
            get_env_fn = GETENV(get_env)
            table = (ctypes.c_void_p * 8)()
            table[6] = ctypes.cast(get_env_fn, ctypes.c_void_p)
            vm = ctypes.c_void_p(ctypes.addressof(table))
            lib.Agent_OnLoad.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            lib.Agent_OnLoad(ctypes.addressof(vm), b"nowait", None)
            print("returned")
            """)
        r = e2e.run_process([sys.executable, "-c", script, e2e.library()])
        self.assertEqual(r.returncode, 1, r.describe())
        self.assertEqual(r.lines, ["asked 30090000", "asked 30010100", "asked 30010000"])
        self.assertEqual(r.console, ["Protocol version 57",
                                     "The Java Virtual Machine Tool Interface (JVMTI) is not present. Exiting."])


if __name__ == "__main__":
    unittest.main()
