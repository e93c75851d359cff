"""How runs end under Wine, against the runtime double: the stop's limit
counts from the stop request, a VM that aborts inside JNI_CreateJavaVM is a
failed creation with its reason in the stderr log (or on the console), a
cleared exception is described there, and Ctrl+C while the host looks up
the main class (the VM exists, with its own console handler registered
after the host's first one) is a stop that ends with 0."""
import os
import re
import shutil
import time
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import RUNNING, SERVICE, STOPPED

OPTS = dl.options()
WAIT_MS = "30000"
PARAMETERS = "HKLM\\" + harness.PARAMETERS_KEY
CONSOLE_RUNNING = "Running Korvane Server.\n"
# What the double prints for create-aborts, as HotSpot does for -Xmx1k.
VM_REASON = "Error occurred during initialization of VM\nToo small maximum heap\n"
NO_VM = "Cannot create Java VM.\n"
MAIN_THREW = "Exception in thread \"main\" java.lang.IllegalStateException\n"
# Wine's own debug lines on a program's standard error.
WINE_DEBUG_LINE = re.compile(r"^[0-9a-f]{4}:(trace|fixme|err|warn):")


def win(path):
    return harness.windows_path(path)


def program_errors(text):
    """A run's standard error without Wine's debug lines."""
    return "".join(line for line in text.splitlines(True) if not WINE_DEBUG_LINE.match(line))


class RunEndTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-run-end")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.runtime.set(win(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()

    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return r.values

    def install(self, name, options, dwords=()):
        """A fresh service of korvane.exe with the double's log for `name`,
        its output logs in a folder of its own, `options` and the REG_DWORD
        settings given. Returns the double's log and the log folder."""
        log = os.path.join(self.work, name + ".log")
        logs = os.path.join(self.work, name + "-logs")
        if os.path.exists(log):
            os.remove(log)
        shutil.rmtree(logs, ignore_errors=True)
        self.wine.reset()
        r = self.wine.run(OPTS.korvane, "-i", "-Dkvdouble.log=" + win(log), *options, "a")
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        settings = [("LogPath", "REG_SZ", win(logs))] + [(n, "REG_DWORD", str(v)) for n, v in dwords]
        for value_name, type_, data in settings:
            self.assertEqual(dl.reg(self.wine, "add", PARAMETERS, "/v", value_name, "/t", type_, "/d", data, "/f"), 0)
        return log, logs

    def stopped(self, log, mark):
        """The records, the final (win32, service) codes and the event-log
        texts once the service has stopped."""
        status = {k: int(v) for k, v in self.scm("wait", SERVICE, str(STOPPED), WAIT_MS).items()}
        records = dl.read_log(log)
        self.wine.wait_for("the stopped report", mark, lambda text: any(
            s.state == STOPPED for s in harness.parse_status_reports(text)))
        texts = [e.text for e in harness.parse_events(self.wine.session_since(mark))]
        return records, (status["win32_exit"], status["service_exit"]), texts

    def service_log(self, logs, stream):
        with open(os.path.join(logs, "Korvane-%s.log" % stream), "rb") as f:
            return harness.normalise(f.read())

    def test_stop_after_a_run_longer_than_the_stop_limit(self):
        """The stop's limit counts from the stop request: a service that has
        run for longer than StopTimeout gets the whole limit for its hooks."""
        log, logs = self.install("long-run", ["-Dkvdouble.scenario=main-blocks", "-Dkvdouble.shutdownHookMs=200"],
                                 [("StopTimeout", 2)])
        mark = self.wine.mark()
        self.scm("start", SERVICE)
        self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
        running_since = time.monotonic()
        dl.wait_log(log, lambda rs: dl.calls(rs, "CallStaticVoidMethodV"), "main")
        time.sleep(max(0.0, 3.0 - (time.monotonic() - running_since)))
        self.scm("stop", SERVICE)
        records, codes, texts = self.stopped(log, mark)
        self.assertEqual(codes, (0, 0))
        self.assertEqual(texts, [], "no limit message")
        self.assertEqual([(r["call"], r.get("code")) for r in records if r["call"] in dl.VM_END],
                         [("System.exit", 0), ("shutdown-hooks-begin", None), ("shutdown-hooks-end", None),
                          ("exit-hook", 0)])
        self.assertEqual(dl.violations(records), [])

    def test_failure_reasons_reach_the_logs(self):
        """The reason a start or main failed is in the service's logs, beside
        the host's fixed message: the VM's own in the stdout log, printed on
        its standard output through the vfprintf hook before it aborted
        inside JNI_CreateJavaVM (a failed creation, 1066/1, not a crash); the
        stack trace of the exception main threw in the stderr log."""
        # (scenario, codes, event-log texts, stdout log, stderr log)
        cases = [
            ("create-aborts", (1066, 1), ["Korvane: " + NO_VM], VM_REASON, ""),
            ("main-throws", (1066, 1), ["Korvane: Could not invoke main class",
                                        "Korvane: The Java application ended with exit code 1."], "", MAIN_THREW),
        ]
        for scenario, codes, expected_texts, printed, reason in cases:
            with self.subTest(scenario):
                log, logs = self.install(scenario, ["-Dkvdouble.scenario=" + scenario])
                mark = self.wine.mark()
                self.scm("start", SERVICE)
                records, got_codes, texts = self.stopped(log, mark)
                self.assertEqual((got_codes, texts), (codes, expected_texts))
                self.assertEqual((self.service_log(logs, "stdout"), self.service_log(logs, "stderr")),
                                 (printed, reason))
                self.assertEqual(dl.calls(records, "abort-hook-returned"), [], "the host's hook ends the process")
                self.assertEqual(dl.violations(records), [])

    def start_console(self, name, args):
        """`korvane.exe -c` with the double's log for `name`, standard error
        in a file of its own."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        run = dl.ConsoleRun(self.wine, OPTS.korvane, ["-Dkvdouble.log=" + win(log)] + list(args),
                            os.path.join(self.work, name + ".out"), err_path=os.path.join(self.work, name + ".err"))
        self.runs.append(run)
        return run, log

    def test_console_run_shows_the_reasons(self):
        """In a console run the VM's reason is on the console before the
        host's message, the trace of main's exception on standard error, and
        the exit status is 1."""
        # (scenario, printed after the first line, standard error)
        cases = [
            ("create-aborts", VM_REASON + NO_VM + "\n", ""),
            ("main-throws", "Could not invoke main class\nThe Java application ended with exit code 1.\n", MAIN_THREW),
        ]
        for scenario, printed, errors in cases:
            with self.subTest(scenario):
                run, log = self.start_console(scenario, ["-Dkvdouble.scenario=" + scenario])
                self.assertEqual(run.wait(), 1)
                self.assertEqual((run.output(), program_errors(run.errors())), (CONSOLE_RUNNING + printed, errors))
                self.assertEqual(dl.violations(dl.read_log(log)), [])

    def test_ctrl_c_while_the_main_class_initializes_is_a_stop(self):
        """The VM registers its console handler while it is created, after
        the host's first one; the host's goes ahead of it again once the VM
        exists. Ctrl+C during the main class's static initializer is then
        the host's stop (Java's own exit, its hooks, status 0), not the VM's
        exit with 130."""
        run, log = self.start_console("slow-init", ["-Dkvdouble.scenario=slow-init", "-Dkvdouble.initMs=60000"])
        dl.wait_log(log, lambda rs: dl.calls(rs, "static-init"), "the static initializer")
        self.assertEqual(run.interrupt(), 0)
        self.assertEqual(run.output(), CONSOLE_RUNNING)
        records = dl.read_log(log)
        self.assertEqual(dl.calls(records, "vm-console-handler"), [], "the VM's handler never saw Ctrl+C")
        self.assertEqual([(r["call"], r.get("code")) for r in records if r["call"] in dl.VM_END],
                         [("System.exit", 0), ("shutdown-hooks-begin", None), ("shutdown-hooks-end", None),
                          ("exit-hook", 0)])
        launcher = dl.launcher_tid(records)
        # The Java API's class (not there) is looked up before the main class.
        self.assertEqual([(r["call"], r.get("name")) for r in records if r["tid"] == launcher][-4:],
                         [("JNI_CreateJavaVM", None), ("FindClass", dl.API_CLASS), ("ExceptionClear", None),
                          ("static-init", None)], "main was never looked up")
        self.assertEqual(dl.violations(records), [])


if __name__ == "__main__":
    unittest.main()
