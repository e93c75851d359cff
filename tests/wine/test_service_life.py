"""The service's life under Wine's service manager against the runtime
double: every report from start-pending to stopped, with the codes and the
event-log lines of each way a run can end, and the stop through Java's own
exit.

Every run ends with the process: what the service manager shows at the end
is the host's last report, read back in full with scmclient's wait. The
reports themselves come from Wine's SetServiceStatus traces."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch as dl  # noqa: E402
import harness  # noqa: E402
from harness import ACCEPTED_CONTROLS, PENDING_WAIT_HINT_MS, RUNNING, SERVICE, STOP_PENDING, STOPPED  # noqa: E402

OPTS = dl.options()
WAIT_MS = "30000"
PREFIX = "Korvane: "
ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ERROR_PROC_NOT_FOUND = 126, 193, 127
ERROR_INVALID_PARAMETER, ERROR_SERVICE_SPECIFIC_ERROR, ERROR_PROCESS_ABORTED = 87, 1066, 1067
ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND = 2, 3
ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061
NO_JRE = "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?"
# What a service's VM gets after the user's options: its error file in the
# log folder (by default "logs" beside the host), then the host's hooks.
ERROR_FILE = "-XX:ErrorFile=%s\\logs\\hs_err_pid%%p.log" % harness.windows_path(
    os.path.dirname(os.path.abspath(OPTS.korvane)))
SERVICE_HOOKS = ["exit", "abort", "vfprintf"]


def ended(code):
    return "The Java application ended with exit code %d." % code


class ServiceLifeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "service-life")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return {k: int(v) for k, v in r.values.items()}

    def install(self, name, exe, runtime_lib, args, settings=()):
        """A fresh service of `exe` with the double's log for `name` and
        `args`, the runtime registered at runtime_lib (None: no runtime), the
        REG_DWORD settings given; returns the log path and the session mark."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        self.wine.reset()
        if runtime_lib is None:
            if self.wine.key_exists("Software\\JavaSoft"):
                self.assertEqual(dl.reg(self.wine, "delete", "HKLM\\Software\\JavaSoft", "/f"), 0)
        else:
            self.runtime.set(runtime_lib)
        r = self.wine.run(exe, "-i", "-Dkvdouble.log=" + harness.windows_path(log), *args)
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        for value_name, value in settings:
            self.assertEqual(dl.reg(self.wine, "add", "HKLM\\" + harness.PARAMETERS_KEY, "/v", value_name,
                                    "/t", "REG_DWORD", "/d", str(value), "/f"), 0)
        return log, self.wine.mark()

    def stopped(self, mark):
        """The final status (waited for), the reports and the event-log
        texts of the run since mark."""
        status = self.scm("wait", SERVICE, str(STOPPED), WAIT_MS)
        text = self.wine.wait_for("the stopped report", mark, lambda t: any(
            r.state == STOPPED for r in harness.parse_status_reports(t)))
        reports = harness.parse_status_reports(text)
        self.assertEqual(len({r.handle for r in reports}), 1, "reports through one status handle")
        self.assertEqual(reports[-1].state, STOPPED, "nothing is reported after stopped")
        return status, [r.as_tuple() for r in reports], [e.text for e in harness.parse_events(text)]

    def test_every_end_reports_stopped_with_its_codes(self):
        double = harness.windows_path(OPTS.double)
        nodefault = harness.windows_path(OPTS.double_nodefault)
        other = harness.windows_path(OPTS.double_other)
        missing = harness.windows_path(os.path.join(self.work, "no such runtime", "jvm.dll"))
        missing_dir = harness.windows_path(os.path.join(self.work, "no such dir"))
        scenario = "-Dkvdouble.scenario="
        too_many = ["-Dkv.option%d=%d" % (i, i) for i in range(20)]  # with the log's: 21
        # (name, RuntimeLib or None, arguments, reaches main, win32 exit,
        #  service exit, event-log texts after "Korvane: ")
        cases = [
            ("no-runtime", None, ["a"], False, ERROR_FILE_NOT_FOUND, 0, [NO_JRE]),
            ("missing-wrkdir", double, ["wrkdir=" + missing_dir, "a"], False, ERROR_PATH_NOT_FOUND, 0,
             ["Unable to change working directory."]),
            ("missing-library", missing, ["a"], False, ERROR_MOD_NOT_FOUND, 0, ["Error loading: %s\n" % missing]),
            ("other-machine", other, ["a"], False, ERROR_BAD_EXE_FORMAT, 0,
             ["Error loading: %s\n" % other, dl.mismatch_message(self.wine.host_bits, other)]),
            ("no-entry-points", nodefault, ["a"], False, ERROR_PROC_NOT_FOUND, 0,
             ["Cannot find JNI interfaces in: %s\n" % nodefault]),
            ("21-options", double, too_many, False, ERROR_INVALID_PARAMETER, 0,
             ["Max. number of Java args (20) exceeded."]),
            ("create-fails", double, [scenario + "create-fails"], False, ERROR_SERVICE_SPECIFIC_ERROR, 1,
             ["Cannot create Java VM.\n"]),
            ("no-main-class", double, [scenario + "no-main-class"], False, ERROR_SERVICE_SPECIFIC_ERROR, 1,
             ["JNI error finding main class."]),
            ("main-throws", double, [scenario + "main-throws"], True, ERROR_SERVICE_SPECIFIC_ERROR, 1,
             ["Could not invoke main class", ended(1)]),
            ("main-returns", double, [scenario + "ok"], True, 0, 0, [ended(0)]),
            ("main-exits-3", double, [scenario + "main-exits", "-Dkvdouble.exitCode=3"], True,
             ERROR_SERVICE_SPECIFIC_ERROR, 3, [ended(3)]),
            ("main-exits-0", double, [scenario + "main-exits", "-Dkvdouble.exitCode=0"], True, 0, 0, [ended(0)]),
            ("main-halts-4", double, [scenario + "main-halts", "-Dkvdouble.exitCode=4"], True,
             ERROR_SERVICE_SPECIFIC_ERROR, 4, [ended(4)]),
            ("main-aborts", double, [scenario + "main-aborts"], True, ERROR_PROCESS_ABORTED, 0,
             ["The Java VM aborted."]),
        ]
        for name, runtime_lib, args, reaches_main, win32_exit, service_exit, texts in cases:
            with self.subTest(name):
                log, mark = self.install(name, OPTS.korvane, runtime_lib, args)
                self.scm("start", SERVICE)
                status, reports, events = self.stopped(mark)
                self.assertEqual((status["state"], status["controls"], status["win32_exit"],
                                  status["service_exit"], status["checkpoint"], status["wait_hint"]),
                                 (STOPPED, ACCEPTED_CONTROLS, win32_exit, service_exit, 0, 0))
                self.assertEqual(reports, harness.expected_reports(
                    harness.parse_status_reports(self.wine.session_since(mark)), reaches_main, False,
                    win32_exit, service_exit))
                self.assertEqual(events, [PREFIX + t for t in texts])
                records = dl.read_log(log)
                self.assertEqual(dl.violations(records), [])
                self.assertEqual(bool(dl.calls(records, "CallStaticVoidMethodV")), reaches_main)
                for create in dl.calls(records, "JNI_CreateJavaVM"):
                    # The VM gets its error file and the host's hooks after the options.
                    self.assertEqual((create["options"], create["hooks"]), (
                        ["-Dkvdouble.log=" + harness.windows_path(log)] + args + [ERROR_FILE] + SERVICE_HOOKS,
                        {"exit": 1, "abort": 1, "vfprintf": 1}))

    def test_stops(self):
        """A stop: stop-pending, Stop to the event manager (korvane-em),
        Java's own exit with its shutdown hooks, then stopped with 0 and no
        message of the application's end, also when Java exits non-zero on
        Stop; a stop that the shutdown hooks hold up is ended by StopTimeout."""
        main_called = lambda rs: dl.calls(rs, "CallStaticVoidMethodV")  # noqa: E731
        worker_exits = dl.FORWARD_CALLS[:-1] + ["System.exit", "shutdown-hooks-begin", "shutdown-hooks-end"]
        # (name, host, double's options, settings, the calls of each thread
        #  but the launcher, in order, how long the shutdown hooks take (-1:
        #  for ever), the exit hook's code or None, texts)
        cases = [
            ("stop", OPTS.korvane, ["main-blocks", "-Dkvdouble.shutdownHookMs=200"], (),
             [dl.STOP_EXIT_CALLS, ["exit-hook"]], 200, 0, []),
            ("stop-exits-5", OPTS.korvane_em, ["main-blocks,stop-exits", "-Dkvdouble.exitCode=5"], (),
             [worker_exits, ["exit-hook"]], 0, 5, []),
            ("stop-timeout", OPTS.korvane, ["main-blocks", "-Dkvdouble.shutdownHookMs=-1"], [("StopTimeout", 2)],
             [dl.STOP_EXIT_CALLS[:-1]], -1, None,
             ["The Java application did not stop within 2 s; it is ended."]),
        ]
        for name, exe, options, settings, threads, hook_ms, hook_code, texts in cases:
            with self.subTest(name):
                log, mark = self.install(name, exe, harness.windows_path(OPTS.double),
                                         ["-Dkvdouble.scenario=" + options[0]] + options[1:] + ["a"], settings)
                self.scm("start", SERVICE)
                self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
                records = dl.wait_log(log, main_called, "main in " + name)
                self.scm("stop", SERVICE)
                status, reports, events = self.stopped(mark)
                self.assertEqual((status["state"], status["win32_exit"], status["service_exit"]), (STOPPED, 0, 0))
                self.assertEqual(reports, harness.expected_reports(
                    harness.parse_status_reports(self.wine.session_since(mark)), True, True, 0, 0))
                self.assertEqual(events, [PREFIX + t for t in texts])

                records = dl.read_log(log)
                launcher = dl.launcher_tid(records)
                self.assertEqual(dl.thread_calls(records, launcher), threads)
                if exe == OPTS.korvane:
                    dl.check_stop_exit(self, list(dl.by_thread(records, launcher).values())[0], 0)
                self.assertEqual([r["ms"] for r in dl.calls(records, "shutdown-hooks-begin")], [hook_ms])
                hook = dl.calls(records, "exit-hook")
                self.assertEqual([(h["code"], h["given"]) for h in hook], [] if hook_code is None else [(hook_code, 1)])
                self.assertEqual(dl.calls(records, "exit-hook-returned"), [], "the host's exit hook ends the process")
                # main was still blocked in Java when the process ended.
                self.assertEqual(dl.calls(records, "main-returns"), [])
                self.assertEqual(dl.violations(records), [])

    def test_stop_while_java_handles_it(self):
        """The control handler returns at once: ControlService gives
        stop-pending while dispatchSCMEvent(Stop) is still inside Java, the
        heartbeat raises the checkpoint meanwhile, and the stop ends once
        Java lets Stop go. (Wine's service manager itself refuses every
        control while the service is stop-pending.)"""
        release = os.path.join(self.work, "dispatch.release")
        if os.path.exists(release):
            os.remove(release)
        log, mark = self.install("dispatch-blocks", OPTS.korvane_em, harness.windows_path(OPTS.double),
                                 ["-Dkvdouble.scenario=main-blocks,dispatch-blocks",
                                  "-Dkvdouble.dispatchRelease=" + harness.windows_path(release), "a"])
        self.scm("start", SERVICE)
        self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
        dl.wait_log(log, lambda rs: dl.calls(rs, "CallStaticVoidMethodV"), "main")
        status = self.scm("interrogate", SERVICE)
        self.assertEqual((status["state"], status["controls"], status["wait_hint"]), (RUNNING, ACCEPTED_CONTROLS, 0))

        status = self.scm("stop", SERVICE)
        self.assertEqual((status["state"], status["controls"], status["win32_exit"], status["wait_hint"]),
                         (STOP_PENDING, ACCEPTED_CONTROLS, 0, PENDING_WAIT_HINT_MS))
        records = dl.wait_log(log, lambda rs: dl.calls(rs, "dispatch-blocked"), "Stop inside Java")
        self.assertEqual(dl.calls(records, "dispatch-blocked")[0]["code"], 1)
        # Two heartbeats while Java holds Stop: the checkpoint rises.
        first = status["checkpoint"]
        self.wine.wait_for("two heartbeats", mark, lambda t: any(
            r.state == STOP_PENDING and r.checkpoint >= first + 2 for r in harness.parse_status_reports(t)))
        status = self.scm("query", SERVICE)
        self.assertEqual((status["state"], status["wait_hint"]), (STOP_PENDING, PENDING_WAIT_HINT_MS))
        self.assertGreater(status["checkpoint"], first + 1)
        r = self.wine.scm("interrogate", SERVICE)
        self.assertEqual((r.rc, r.values.get("error")), (1, str(ERROR_SERVICE_CANNOT_ACCEPT_CTRL)))
        self.assertEqual(dl.calls(dl.read_log(log), "dispatch-released"), [], "Stop is still inside Java")

        open(release, "w").close()
        status, reports, events = self.stopped(mark)
        self.assertEqual((status["state"], status["win32_exit"], status["service_exit"]), (STOPPED, 0, 0))
        self.assertEqual(reports, harness.expected_reports(
            harness.parse_status_reports(self.wine.session_since(mark)), True, True, 0, 0, running_repeats=1))
        self.assertEqual(events, [])

        records = dl.read_log(log)
        self.assertEqual([r["reason"] for r in dl.calls(records, "dispatch-released")], ["release"])
        launcher = dl.launcher_tid(records)
        worker = dl.thread_calls(records, launcher)[0]
        if worker[-1] == "DetachCurrentThread":
            worker.pop()
        self.assertEqual(worker, dl.FORWARD_CALLS[:-1] + ["dispatch-blocked", "dispatch-released", "ExceptionCheck"])
        dl.check_end_after_stop(self, records, launcher)


if __name__ == "__main__":
    unittest.main()
