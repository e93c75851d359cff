"""korvane.exe's first argument: the options, anything else, and no argument."""
import os
import sys
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch  # noqa: E402

OPTS = harness.options()

NO_JRE = "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?"


class DispatchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()

    def test_unrecognized_first_argument(self):
        for argument in ["-x", "-install", "--c", "c", "", "-i2", "/"]:
            with self.subTest(argument=argument):
                r = self.wine.run(OPTS.korvane, argument, "-c")
                self.assertEqual(r.stdout, "\nUnrecognized option: %s\n" % argument)
                self.assertEqual(r.rc, 0)
                self.assertEqual(r.events, [])
        self.assertFalse(self.wine.service_exists())

    def test_no_argument_outside_the_service_manager(self):
        r = self.wine.run(OPTS.korvane)
        self.assertEqual(r.stdout,
                         "\nNo arguments in command line..."
                         "\nCalling StartServiceCtrlDispatcher...please wait.\n"
                         "\nStartServiceControlDispatcher failed!\n")
        self.assertEqual(len(r.events), 1, r.events)
        event = r.events[0]
        self.assertEqual((event.type, event.id, event.count), (1, 0xC0000003, 1), "an error")
        self.assertEqual(event.text, "Korvane: StartServiceControlDispatcher failed!")

    def test_console_option_in_either_case(self):
        # No Java runtime is registered in the prefix: the launch fails with
        # its message on the console and the run ends with exit code 1. A
        # 64-bit host runs as the child of ctrlevent.exe, which reports its
        # exit code (doublelaunch.ConsoleRun); a 32-bit one both ways.
        expected = "Running Korvane Server.\n%s\n" % NO_JRE
        ways = [False, True] if self.wine.sigint_is_ctrl_c else [True]
        for option in ["-c", "-C", "/c", "/C"]:
            for via_tool in ways:
                with self.subTest(option=option, via_tool=via_tool):
                    out = os.path.join(self.wine.paths.run_dir, "dispatch-console.out")
                    run = doublelaunch.ConsoleRun(self.wine, OPTS.korvane, ["-Dx=1", "wrkdir=C:\\", "run"],
                                                  out, via_tool=via_tool, option=option)
                    try:
                        self.assertEqual(run.wait(), 1)
                    finally:
                        run.kill()
                    self.assertEqual(run.output(), expected)

if __name__ == "__main__":
    unittest.main()
