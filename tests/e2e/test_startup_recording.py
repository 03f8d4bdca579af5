"""Offline runs record what their configuration asks for from the start: a
CPU-bound program run offline with recordCPUOnStartup, sampled and
instrumented, leaves at its exit a snapshot (read by the reader written from
the file format) whose call tree has the hot method on top."""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e
import snapshot_reader as sr

CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<config>
  <session id="5" instrumentationType="%d" recordCPUOnStartup="true">
    <filter type="exclusive" name="java." />
    <triggers>
      <trigger event="vmExit">
        <saveSnapshot file="%s" />
      </trigger>
    </triggers>
  </session>
</config>
"""


def self_times(snapshot):
    """{method name: self time} over the merged CPU trees of all threads."""
    names = {m["id"]: m["name"] for m in snapshot.classes["methods"]}
    merged = sr.merge_runnable(snapshot.cpu["threads"])
    own = {}
    for path, (time, _) in merged.items():
        children = sum(v[0] for p, v in merged.items() if len(p) == len(path) + 1 and p[:-1] == path)
        name = names.get(path[-1][0], "?")
        own[name] = own.get(name, 0) + time - children
    return own


class StartupRecordingTest(unittest.TestCase):
    def setUp(self):
        self.home = e2e.java_homes()[0][1]
        self.dir = tempfile.mkdtemp(prefix="mv-e2e-startrec-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_offline(self, instrumentation_type):
        snapshot_path = os.path.join(self.dir, "hot-%d.mvs" % instrumentation_type)
        config = os.path.join(self.dir, "hot-%d.xml" % instrumentation_type)
        with open(config, "w") as f:
            f.write(CONFIG % (instrumentation_type, snapshot_path))
        env = e2e.clean_environment(self.home, {"HOME": self.dir})
        r = e2e.run_java(self.home, "HotApp", args=["1500"], agent_options="offline,config=%s,id=5" % config, env=env)
        self.assertEqual(r.returncode, 0, r.describe())
        snapshot, _, _ = sr.read_snapshot_file(snapshot_path)
        self.assertFalse(snapshot.cpu["noCpuData"])
        self.assertEqual(snapshot.cpu["cpuMode"], instrumentation_type)
        own = self_times(snapshot)
        self.assertTrue(own, "no recorded call tree")
        top = max(own, key=own.get)
        self.assertEqual(top, "hot", own)
        # Most of the 1.5 s went to hot.
        self.assertGreater(own["hot"], 750000, own)

    def test_sampled_offline_run_records_from_the_start(self):
        self.run_offline(3)

    def test_instrumented_offline_run_records_from_the_start(self):
        self.run_offline(1)


if __name__ == "__main__":
    unittest.main()
