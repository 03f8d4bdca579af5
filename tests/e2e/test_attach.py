"""Dynamic attach (jcmd JVMTI.agent_load): the agent starts at once without
waiting, seeds the threads that already run with their states, never
suspends the attaching thread and leaves the application running."""

import os
import tempfile
import time
import unittest

import e2e_support as e2e


class AttachTest(unittest.TestCase):
    def attach_and_check(self, home):
        target = e2e.RunningJava(home, "AttachTarget")
        try:
            ready = target.wait_for_stdout(lambda l: l.startswith("ready "))
            pid = int(ready.split()[1])
            debug_file = os.path.join(tempfile.mkdtemp(prefix="mv-e2e-"), "debug.out")

            r = e2e.attach_agent(home, pid, "debug=1,debugFile=%s" % debug_file)
            self.assertEqual(r.returncode, 0, r.describe())
            self.assertIn("return code: 0", r.stdout)
            target.wait_for_console("Native library initialized")
            console = target.console()
            e2e.assert_in_order(self, console, ["Protocol version 57", "Java 9+ detected.",
                                                "64-bit library", "Native library initialized"])
            # An attached agent never waits for a front end and takes no
            # configuration at start.
            self.assertNotIn("Waiting for a connection from the Mervolant GUI ...", console)
            self.assertNotIn("VM initialized", console)

            with open(debug_file) as f:
                seeded = {}
                for line in f:
                    if line.startswith("Seeded thread "):
                        name, _, state = line.rstrip("\n")[len("Seeded thread "):].rpartition(" with state ")
                        seeded[name] = state
            self.assertEqual(seeded.get("blocked-thread"), "@", seeded)
            self.assertEqual(seeded.get("sleeping-thread"), "A", seeded)
            self.assertEqual(seeded.get("waiting-thread"), "A", seeded)
            self.assertEqual(seeded.get("running-thread"), "?", seeded)
            self.assertNotIn("Attach Listener", seeded)

            # The threads were resumed: the running one goes on counting.
            target.send("count")
            first = int(target.wait_for_stdout(lambda l: l.startswith("loops ")).split()[1])
            deadline = time.monotonic() + e2e.DEFAULT_TIMEOUT
            while True:
                target.send("count")
                now = int(target.wait_for_stdout(lambda l: l.startswith("loops ")).split()[1])
                if now > first:
                    break
                self.assertLess(time.monotonic(), deadline, "the running thread stays suspended")

            # A second load into the same VM leaves the running agent alone.
            r = e2e.attach_agent(home, pid, "stack=77")
            self.assertEqual(r.returncode, 0, r.describe())
            target.wait_for_console("Native library already initialized, options ignored.")
            console = target.console()
            self.assertEqual(console.count("Protocol version 57"), 1, console)
            self.assertNotIn("Setting stack size to 77.", console)
            dump = e2e.jcmd(home, pid, "Thread.print")
            self.assertEqual(dump.returncode, 0, dump.describe())
            self.assertEqual(dump.stdout.count('"_mervolant_native_comm"'), 1, dump.stdout)
            target.send("quit")
            target.wait_for_stdout(lambda l: l == "target: done")
            self.assertEqual(target.finish(), 0, target.stderr())
        finally:
            target.kill()

    def test_attach_seeds_running_threads_and_never_waits(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                self.attach_and_check(home)


if __name__ == "__main__":
    unittest.main()
