"""The service under Wine's service manager: start, interrogate, stop, and the
status reports the service sends on the way."""
import unittest

import harness
from harness import RUNNING, SERVICE, START_PENDING, STOP_PENDING, STOPPED

OPTS = harness.options()

NO_JRE = "Korvane: Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?"
OWN_PROCESS = 0x10
ACCEPT_STOP_SHUTDOWN = 5

# (type, state, controls, win32 exit, service exit, checkpoint, wait hint)
EXPECTED_REPORTS = [
    (OWN_PROCESS, START_PENDING, 0, 0, 0, 1, 3000),
    (OWN_PROCESS, START_PENDING, 0, 0, 0, 2, 3000),
    (OWN_PROCESS, RUNNING, ACCEPT_STOP_SHUTDOWN, 0, 0, 0, 0),
    (OWN_PROCESS, RUNNING, ACCEPT_STOP_SHUTDOWN, 0, 0, 0, 0),       # answer to the interrogation
    (OWN_PROCESS, STOP_PENDING, ACCEPT_STOP_SHUTDOWN, 0, 0, 3, 0),
    (OWN_PROCESS, STOPPED, ACCEPT_STOP_SHUTDOWN, 0, 0, 0, 0),
]


class ServiceLifeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return {k: int(v) for k, v in r.values.items()}

    def test_start_interrogate_stop(self):
        r = self.wine.run(OPTS.korvane, "-i", "-Xmx64m", "wrkdir=C:\\", "run")
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        mark = self.wine.mark()

        self.scm("start", SERVICE)
        self.assertEqual(self.scm("wait", SERVICE, str(RUNNING), "20000")["state"], RUNNING)
        # The launch fails for want of a Java runtime; the service logs it and
        # goes on running until it is stopped.
        log = self.wine.wait_for("the launcher's message", mark,
                                 lambda text: any(e.text == NO_JRE for e in harness.parse_events(text)))
        events = harness.parse_events(log)
        self.assertEqual([(e.type, e.id, e.count, e.text) for e in events],
                         [(4, 0x40000001, 1, NO_JRE)])

        status = self.scm("interrogate", SERVICE)
        self.assertEqual((status["state"], status["controls"]), (RUNNING, ACCEPT_STOP_SHUTDOWN))
        status = self.scm("stop", SERVICE)
        self.assertIn(status["state"], (STOP_PENDING, STOPPED))
        self.scm("wait", SERVICE, str(STOPPED), "20000")

        log = self.wine.wait_for("the stopped report", mark,
                                 lambda text: any(r.state == STOPPED
                                                  for r in harness.parse_status_reports(text)))
        reports = harness.parse_status_reports(log)
        self.assertEqual([r.as_tuple() for r in reports], EXPECTED_REPORTS, reports)
        self.assertEqual(len({r.handle for r in reports}), 1, "reports through one status handle")

        final = self.scm("query", SERVICE)
        self.assertEqual((final["state"], final["win32_exit"], final["service_exit"]), (STOPPED, 0, 0))
        self.assertEqual(len(harness.parse_events(self.wine.session_since(mark))), 1,
                         "no message beyond the launcher's")


if __name__ == "__main__":
    unittest.main()
