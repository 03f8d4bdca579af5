"""The debug log of a real JVM (the options debug= and debugFile=) is opened
like the agent's other files: it never follows a symbolic link, it is
readable and writable by its owner only, and a file of another user is left
alone."""

import os
import shutil
import stat
import tempfile
import unittest

import e2e_support as e2e


class DebugLogTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mv-e2e-debug-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.home = e2e.java_homes()[0][1]

    def run_with_log(self, path):
        r = e2e.run_java(self.home, "StartupApp", agent_options="nowait,debug=2,debugFile=%s" % path)
        self.assertEqual(r.returncode, 0, r.describe())
        return r

    def test_a_fresh_log_is_owner_only_and_an_old_one_is_replaced(self):
        path = os.path.join(self.dir, "agent.debug")
        self.run_with_log(path)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertGreater(os.path.getsize(path), 0)
        with open(path, "w") as f:
            f.write("x" * 100000)
        os.chmod(path, 0o644)
        self.run_with_log(path)
        self.assertLess(os.path.getsize(path), 100000, "truncated")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_a_link_or_a_file_of_another_user_is_left_alone(self):
        victim = os.path.join(self.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        link = os.path.join(self.dir, "link.debug")
        os.symlink(victim, link)
        self.run_with_log(link)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep")
        if os.geteuid() != 0:
            self.skipTest("giving a file to another user needs root")
        foreign = os.path.join(self.dir, "foreign.debug")
        with open(foreign, "w") as f:
            f.write("theirs")
        os.chmod(foreign, 0o666)
        os.chown(foreign, 65534, 65534)
        self.run_with_log(foreign)
        with open(foreign) as f:
            self.assertEqual(f.read(), "theirs")


if __name__ == "__main__":
    unittest.main()
