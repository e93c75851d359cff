"""korvane.exe -r on a running, a stopped and a missing service."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch as dl  # noqa: E402
import harness  # noqa: E402
from harness import EVENT_SOURCE_KEY, RUNNING, SERVICE  # noqa: E402

OPTS = dl.options()

ERROR_SERVICE_DOES_NOT_EXIST = 1060


class RemoveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        # A service runs while Java's main does: the double's main blocks
        # until the stop.
        cls.runtime = dl.Runtime(cls.wine, OPTS.run_dir)
        cls.runtime.set(harness.windows_path(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.runtime.restore()

    def setUp(self):
        self.wine.reset()

    def tearDown(self):
        self.wine.reset()

    def korvane(self, *args, rc=0):
        r = self.wine.run_exit_code(OPTS.korvane, *args)
        self.assertEqual(r.rc, rc, r)
        self.assertEqual(r.events, [], "the commands write no event-log entry")
        return r

    def install(self, start):
        self.assertEqual(self.korvane("-i", "-Dkvdouble.scenario=main-blocks", "run").stdout,
                         self.wine.install_output())
        self.assertTrue(self.wine.key_exists(EVENT_SOURCE_KEY))
        if start:
            self.assertEqual(self.wine.scm("start", SERVICE).rc, 0)
            self.assertEqual(self.wine.scm("wait", SERVICE, str(RUNNING), "20000").rc, 0)

    def test_remove_installed_service(self):
        # (running?, command line, expected output as a pattern)
        cases = [
            (True, ["-r"],
             r"Stopping Korvane Server\.\.*\nKorvane Server stopped\.\nKorvane Server removed\.\n"),
            (False, ["-R", "ignored", "arguments"], r"Korvane Server removed\.\n"),
        ]
        for running, argv, expected in cases:
            with self.subTest(running=running, argv=argv):
                self.install(start=running)
                r = self.korvane(*argv)
                self.assertRegex(r.stdout, "^%s$" % expected)
                self.assertFalse(self.wine.service_exists())
                self.assertFalse(self.wine.key_exists(EVENT_SOURCE_KEY))

    def test_remove_without_service_keeps_event_source(self):
        self.wine.reg_add_key(EVENT_SOURCE_KEY)
        r = self.korvane("-r", rc=ERROR_SERVICE_DOES_NOT_EXIST)
        self.assertEqual(r.stdout, "OpenService failed - %s (0x%x)\n" % (
            self.wine.system_text(ERROR_SERVICE_DOES_NOT_EXIST), ERROR_SERVICE_DOES_NOT_EXIST))
        self.assertTrue(self.wine.key_exists(EVENT_SOURCE_KEY))


if __name__ == "__main__":
    unittest.main()
