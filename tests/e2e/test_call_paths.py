"""Instrumented call paths in a real JVM: a Java class calls the entry and
exit natives directly (calibration, calls nested beyond the agent's stack
size, lost exits, exception handlers, net I/O) on profiled and excluded
threads; sleeps go through the agent's sleep wrapper; a class is loaded from
its own bytes through the class-load hook."""

import unittest

import e2e_support as e2e


class CallPathsTest(unittest.TestCase):
    def test_entries_and_exits_beyond_the_stack_size_keep_the_vm_running(self):
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                r = e2e.run_java(home, "CallPathsApp", ["400"], agent_options="nowait,stack=200")
                self.assertEqual(r.returncode, 0, r.describe())
                self.assertIn("app: nested done", r.lines)
                self.assertIn("app: threads done", r.lines)
                self.assertIn("app: peer true true true", r.lines)
                self.assertIn("app: loaded 42", r.lines)
                self.assertEqual(r.lines[-1], "app: done")
                # The main thread's stack overflows once; the worker's 50
                # nested calls fit; the excluded thread records nothing.
                overflow = [l for l in r.console if l == "FATAL ERROR: Stack overflow. Aborting."]
                self.assertEqual(len(overflow), 1, r.describe())
                e2e.assert_in_order(self, r.console, [
                    "FATAL ERROR: Stack overflow. Aborting.",
                    "Increase the stack size by adding ,stack=value to the -agentpath parameter",
                    "Current stack size is 200.",
                ])

    def test_calls_within_the_stack_size_print_nothing(self):
        home = e2e.java_homes()[0][1]
        r = e2e.run_java(home, "CallPathsApp", ["100"], agent_options="nowait,stack=200")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertEqual(r.lines[-1], "app: done")
        for line in r.console:
            self.assertNotIn("Stack overflow", line)
            self.assertNotIn("ERROR", line)


if __name__ == "__main__":
    unittest.main()
