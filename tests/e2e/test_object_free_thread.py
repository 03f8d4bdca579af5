"""Where the JVM posts ObjectFree (JDK 17 and 25), the fact the heap part's
free path is built on: on a VM thread of its own ("Service Thread"), never
on the Java thread that allocates, and while Java threads keep running, so
the free path may not wait for a lock that a recording thread holds."""

import os
import unittest

import e2e_support as e2e


class ObjectFreeThreadTest(unittest.TestCase):
    def test_frees_arrive_on_a_vm_thread_while_java_threads_run(self):
        spike = os.environ["MERVOLANT_SPIKE_LIB"]
        for label, home in e2e.java_homes():
            with self.subTest(jdk=label):
                cmd = [e2e.java_binary(home), "-agentpath:" + spike, "-cp", e2e.apps_jar(),
                       "ObjectFreeSpikeApp", spike]
                result = e2e.run_process(cmd, env=e2e.clean_environment(home))
                self.assertEqual(result.returncode, 0, result.stderr)
                lines = result.stdout.splitlines()
                head = next(l for l in lines if l.startswith("frees "))
                fields = head.split()
                frees, probed, concurrent = int(fields[1]), int(fields[3]), int(fields[5])
                self.assertGreaterEqual(frees, 300000, result.stdout)
                threads = [l.split() for l in lines if l.startswith("thread ")]
                self.assertTrue(threads, result.stdout)
                for t in threads:
                    self.assertEqual(t[4], "0", "frees posted on the allocating Java thread: " + t[1])
                self.assertIn("Service_Thread", [t[1] for t in threads], result.stdout)
                # Java threads ran on during callbacks: at least one probe saw it.
                self.assertGreater(concurrent, 0, "%d probes, none concurrent" % probed)


if __name__ == "__main__":
    unittest.main()
