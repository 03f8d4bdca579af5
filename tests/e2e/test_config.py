"""Start-up with the XML configuration file in a real JVM (-agentpath).

A required configuration that is missing, cannot be opened, does not parse or
lacks the wanted session ends the JVM with exit code -1 (255 on Linux) after
the agent's messages; with `nowait` a missing default file is no error, and a
given session is read.
"""

import os
import shutil
import tempfile
import unittest

import e2e_support as e2e

FIXTURES = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unit", "core",
                                        "fixtures"))

LOCATION = [
    "If you are running Mervolant's frontend on a different",
    "machine you have to copy the file config.xml to this",
    "computer. The file is located in $HOME/.mervolant10 or",
    "in C:\\Documents and Settings\\[username]\\.mervolant10.",
]


def fixture(name):
    return os.path.join(FIXTURES, name)


class ConfigStartupTest(unittest.TestCase):
    def setUp(self):
        self.java_home = e2e.java_homes()[0][1]
        self.home = tempfile.mkdtemp(prefix="mv-e2e-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def install_default(self, name):
        folder = os.path.join(self.home, ".mervolant10")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(fixture(name), os.path.join(folder, "config.xml"))

    def run_agent(self, options):
        env = e2e.clean_environment(self.java_home, {"HOME": self.home})
        return e2e.run_java(self.java_home, "StartupApp", agent_options=options, env=env)

    def expect_exit(self, options, expected):
        r = self.run_agent(options)
        self.assertEqual(r.returncode, 255, r.describe())
        self.assertNotIn("app: started", r.lines)
        e2e.assert_in_order(self, r.console, expected)

    def test_required_file_not_found(self):
        self.expect_exit("offline", ["Could not locate the config file.",
                                     "Please specify config=[config filename]."] + LOCATION)

    def test_required_file_without_id(self):
        self.install_default("defaults.xml")
        self.expect_exit("offline", ["Please specify id=[config id]"] + LOCATION)

    def test_file_that_cannot_be_opened(self):
        missing = os.path.join(self.home, "missing.xml")
        self.expect_exit("offline,config=%s,id=1" % missing,
                         ["Using config file %s (id: 1)" % missing, "Could not open config file: " + missing])

    def test_malformed_file(self):
        self.expect_exit("offline,config=%s,id=1" % fixture("malformed.xml"), ["mismatched tag at line 4"])

    def test_wanted_session_missing_from_the_default_file(self):
        self.install_default("two_sessions.xml")
        default = os.path.join(self.home, ".mervolant10", "config.xml")
        self.expect_exit("nowait,id=9", ["Using config file %s (id: 9)" % default,
                                         "Could not find session with id: 9"])

    def test_nowait_without_a_default_file_starts_without_configuration(self):
        r = self.run_agent("nowait")
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Starting up without initial configuration.", r.console)
        self.assertEqual(r.lines[-1], "app: done")

    def test_nowait_reads_the_given_session(self):
        path = fixture("two_sessions.xml")
        r = self.run_agent("nowait,config=%s,id=2" % path)
        self.assertEqual(r.returncode, 0, r.describe())
        self.assertIn("Using config file %s (id: 2)" % path, r.console)
        self.assertNotIn("Starting up without initial configuration.", r.console)
        # What the parsed session 2 says of itself (session 1 would report
        # dynamic instrumentation and elapsed time).
        e2e.assert_in_order(self, r.console, ["Using sampling (5 ms)", "Time measurement: estimated cpu time"])
        self.assertNotIn("Using dynamic instrumentation", r.console)
        self.assertEqual(r.lines[-1], "app: done")


if __name__ == "__main__":
    unittest.main()
