"""Thread churn: a program that starts and ends threads all the time keeps
the agent's memory within a fixed bound of the program's own, and thread
starts do not wait behind the sampler."""

import re
import time
import unittest

import e2e_support as e2e
from test_protocol import ProfiledJvm

SAMPLING = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="7" instrumentationType="3" samplingFrequency="5">
    <filter type="exclusive" name="java." />
  </session>
</config>
"""

# What the agent may add to the resident memory of the churning program,
# however many threads ended (its own tables, buffers and code).
MEMORY_BOUND_KB = 150 * 1024


class ThreadChurnTest(unittest.TestCase):
    def setUp(self):
        self.home = e2e.java_homes()[0][1]

    def rss_kb(self, agent_options):
        r = e2e.run_java(self.home, "ChurnApp", args=["churn", "100000"], agent_options=agent_options,
                         jvm_args=["-Xmx256m"], timeout=240)
        self.assertEqual(r.returncode, 0, r.describe())
        line = [l for l in r.lines if l.startswith("rss ")]
        self.assertTrue(line, r.describe())
        return int(line[0].split()[1])

    def test_memory_of_100000_ended_threads_stays_bounded(self):
        without = self.rss_kb(False)
        with_agent = self.rss_kb("nowait")
        self.assertLess(with_agent - without, MEMORY_BOUND_KB, "%d kB with the agent, %d kB without" %
                        (with_agent, without))

    def start_ms(self, jvm, send_go):
        jvm.wait_for_stdout(lambda l: l == "ready")
        send_go()
        line = jvm.wait_for_stdout(lambda l: l.startswith("started "), timeout=240)
        return int(line.split()[1])

    def test_thread_starts_do_not_wait_behind_5_ms_sampling(self):
        plain = e2e.RunningJava(self.home, "ChurnApp", args=["start", "2000"])
        self.addCleanup(plain.kill)
        alone = self.start_ms(plain, lambda: plain.send("go"))
        plain.send("quit")
        plain.finish()

        jvm = ProfiledJvm(self.home, main_class="ChurnApp", jvm_args=["-Dchurn.mode=start", "-Dchurn.count=2000"])
        self.addCleanup(jvm.kill)
        with jvm.connect() as client:
            client.start_session(SAMPLING, session_id=7)
            client.cpu_recording(True)
            sampled = self.start_ms(jvm.java, lambda: jvm.java.send("go"))
            # The communication thread answers while the threads run.
            started = time.monotonic()
            client.status()
            answer_s = time.monotonic() - started
            jvm.java.send("quit")
        self.assertEqual(jvm.stop(), 0)
        # Each tick stops the program for a stack walk of all its threads:
        # that costs a few times the plain starts, not a wait per start.
        self.assertLess(sampled, 8 * alone + 3000, "%d ms under sampling, %d ms without the agent" % (sampled, alone))
        self.assertLess(answer_s, 10)


if __name__ == "__main__":
    unittest.main()
