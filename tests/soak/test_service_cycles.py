"""Start and stop the installed service a hundred times.

Each host is installed once with the runtime double in scenario main-blocks,
so that in most cycles a VM is inside main when the stop comes; every fifth
cycle runs with no runtime registered, so the launch fails and the service
stops by itself with exit code 2. A stopped cycle must end with exit code 0
after exactly the status reports of one start and one stop, and the stop
must end Java through its own exit (korvane.exe) or meet the application's
end (korvane-em.exe, whose main returns on Stop); every cycle must leave the
double's log without misuse and no host process behind before the next
start.

Under load Wine now and then fails to bring a new process up at all: the new
process ends before its first request to the Wine server, and its creator's
CreateProcess (here the service manager's, which StartServiceA hands on)
fails with ERROR_INTERNAL_ERROR (1359) before any code of the host has run.
Such a start fails the test, saying that it left no trace (no process, no
status report, no record of the runtime double, the service still stopped):
the cycle was meant to run the host, and it did not.
"""
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch as dl  # noqa: E402
from doublelaunch import harness  # noqa: E402
from harness import RUNNING, SERVICE, STOPPED  # noqa: E402

import prefixprocs  # noqa: E402

OPTS = dl.options()
CYCLES_PER_HOST = 50
NO_RUNTIME_EVERY = 5
WAIT_MS = "20000"
ERROR_INTERNAL_ERROR = 1359
NO_JRE = "Korvane: Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?"
ERROR_FILE_NOT_FOUND = 2


class ServiceCyclesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "soak-service")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.registered = None

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()
        prefixprocs.wait_gone(cls.wine.paths.prefix)

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return {k: int(v) for k, v in r.values.items()}

    def register(self, with_runtime):
        if with_runtime == self.registered:
            return
        if with_runtime:
            self.runtime.set(harness.windows_path(OPTS.double))
        else:
            dl.reg(self.wine, "delete", "HKLM\\Software\\JavaSoft", "/f", quiet=True)
            self.assertFalse(self.wine.key_exists(dl.JRE_KEY))
        type(self).registered = with_runtime

    def cycle(self, what, log, seen, with_runtime, forwards):
        """One start and, with a runtime, one stop; returns the number of
        log records so far and the seconds the process took to go after the
        stopped state."""
        mark = self.wine.mark()
        r = self.wine.scm("start", SERVICE)
        if r.rc != 0 and r.values.get("error") == str(ERROR_INTERNAL_ERROR):
            self.assert_no_trace(what, log, seen, mark)
            self.fail("%s: Wine could not create the service's process (1359); it left no trace, "
                      "and the host did not run" % what)
        self.assertEqual(r.rc, 0, r)
        if with_runtime:
            self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
            dl.wait_log(log, lambda rs: dl.calls(rs[seen:], "CallStaticVoidMethodV"),
                        "main in " + what, timeout=20)
            running = prefixprocs.host_processes(self.wine.paths.prefix)
            self.assertEqual([(program, state != "Z") for _, program, state in running],
                             [(self.exe_name, True)], "%s: the one service process" % what)
            self.scm("stop", SERVICE)
        # Without a runtime the service stops by itself.
        codes = (0, 0) if with_runtime else (ERROR_FILE_NOT_FOUND, 0)
        final = self.scm("wait", SERVICE, str(STOPPED), WAIT_MS)
        self.assertEqual((final["state"], final["win32_exit"], final["service_exit"]), (STOPPED,) + codes, what)

        self.wine.wait_for("the stopped report of " + what, mark, lambda text: any(
            r.state == STOPPED for r in harness.parse_status_reports(text)))
        gone_after = prefixprocs.wait_gone(self.wine.paths.prefix)
        text = self.wine.session_since(mark)
        reports = harness.parse_status_reports(text)
        self.assertEqual([r.as_tuple() for r in reports],
                         harness.expected_reports(reports, with_runtime, with_runtime, *codes),
                         "%s: %r" % (what, reports))
        self.assertEqual(len({r.handle for r in reports}), 1, what)
        self.assertEqual([e.text for e in harness.parse_events(text)],
                         [] if with_runtime else [NO_JRE], what)

        records = dl.read_log(log)
        new = records[seen:]
        if with_runtime:
            # The load itself (seq 1) is not logged: the log path comes with the VM options.
            self.assertEqual([r["seq"] for r in new], list(range(2, len(new) + 2)),
                             "%s: one new process wrote the cycle's records" % what)
            self.assertEqual(new[0]["call"], "JNI_CreateJavaVM", what)
            self.assertEqual(dl.violations(new), [], what)
            launcher = dl.launcher_tid(new)
            if forwards:
                # Stop reaches the event manager, which lets main return.
                self.assertEqual(dl.forward_calls(new, launcher), dl.FORWARD_CALLS, what)
                dl.check_end_after_stop(self, new, launcher)
            else:
                # No event manager: main goes on blocking, and the stop ends
                # Java by its own exit.
                self.assertEqual(dl.thread_calls(new, launcher), [dl.STOP_EXIT_CALLS, ["exit-hook"]], what)
                dl.check_stop_exit(self, list(dl.by_thread(new, launcher).values())[0], 0)
                self.assertEqual(dl.calls(new, "main-returns"), [], what)
        else:
            self.assertEqual(new, [], "%s: no runtime, no VM" % what)
        return len(records), gone_after

    def assert_no_trace(self, what, log, seen, mark):
        """A start that Wine refused before the host ran left nothing behind."""
        self.assertEqual(self.scm("query", SERVICE)["state"], STOPPED, what)
        self.assertEqual(prefixprocs.host_processes(self.wine.paths.prefix), [], what)
        self.assertEqual(harness.parse_status_reports(self.wine.session_since(mark)), [], what)
        self.assertEqual(dl.read_log(log)[seen:], [], what)

    def test_start_stop_cycles(self):
        started = time.monotonic()
        slowest_exit = 0.0
        count = 0
        for exe, forwards in ((OPTS.korvane_em, True), (OPTS.korvane, False)):
            name = self.exe_name = os.path.basename(exe).lower()
            log = os.path.join(self.work, name + ".log")
            self.wine.reset()
            self.assertEqual(prefixprocs.host_processes(self.wine.paths.prefix), [])
            r = self.wine.run(exe, "-i", "-Dkvdouble.log=" + harness.windows_path(log),
                              "-Dkvdouble.scenario=main-blocks", "run")
            self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
            seen = 0
            for i in range(CYCLES_PER_HOST):
                with_runtime = i % NO_RUNTIME_EVERY != NO_RUNTIME_EVERY - 1
                self.register(with_runtime)
                what = "%s cycle %d (%s)" % (name, i + 1, "VM in main" if with_runtime else "no runtime")
                seen, gone_after = self.cycle(what, log, seen, with_runtime, forwards)
                slowest_exit = max(slowest_exit, gone_after)
                count += 1
        elapsed = time.monotonic() - started
        print("\n%d cycles in %.1f s (%.2f s each); slowest process exit after the stopped state: %.2f s"
              % (count, elapsed, elapsed / count, slowest_exit), flush=True)


if __name__ == "__main__":
    unittest.main()
