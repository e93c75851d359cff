"""korvane.exe's first argument: the options, anything else, and no argument."""
import os
import select
import signal
import unittest

import harness

OPTS = harness.options()

NO_JRE = "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?"


def read_until(stream, predicate, timeout=30):
    """Reads a pipe as data arrives until predicate(data) holds; fails when the
    pipe ends first or nothing more comes for `timeout` seconds."""
    data = b""
    while not predicate(data):
        ready, _, _ = select.select([stream], [], [], timeout)
        if not ready:
            raise AssertionError("no more output after %r" % data)
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            raise AssertionError("output ended after %r" % data)
        data += chunk
    return data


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
        self.assertEqual((event.type, event.id, event.count), (4, 0x40000001, 1))
        self.assertEqual(event.text, "Korvane: StartServiceControlDispatcher failed!")

    def test_console_option_in_either_case(self):
        # No Java runtime is registered in the prefix: the launch fails with
        # its message on the console and the host waits for a console event.
        expected = "Running Korvane Server.\n%s\n" % NO_JRE
        for option in ["-c", "-C", "/c", "/C"]:
            with self.subTest(option=option):
                p = self.wine.start(OPTS.korvane, option, "-Dx=1", "wrkdir=C:\\", "run")
                try:
                    # The interrupt comes once the launch has failed and said so.
                    out = read_until(p.stdout, lambda data: len(harness.normalise(data)) >= len(expected))
                    self.assertIsNone(p.poll(), "the console run ended by itself")
                    p.send_signal(signal.SIGINT)
                    rest, err = p.communicate(timeout=30)
                except BaseException:
                    p.kill()
                    p.communicate()
                    raise
                self.assertEqual(harness.normalise(out + rest), expected)
                self.assertEqual(harness.parse_events(harness.normalise(err)), [])


if __name__ == "__main__":
    unittest.main()
