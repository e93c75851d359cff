"""The Java API under Wine, against the runtime double: the natives that the
host binds with RegisterNatives, called by the double as its api steps say
(so through each build's calling convention), the status records of a start
that waits for ready() with extendStart and of a stop with extendStop, and
the type and message identifier of every event-log entry as Wine's
ReportEventW trace gives them: the application's own and those of the
host's ends."""
import os
import shutil
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import (ACCEPTED_CONTROLS, OWN_PROCESS, RUNNING, SERVICE, START_PENDING, STOP_PENDING,
                     STOPPED)

OPTS = dl.options()
WAIT_MS = "30000"
PARAMETERS = "HKLM\\" + harness.PARAMETERS_KEY
API_CLASS = "korvane/host/ServiceHost"
API_NATIVES = [["nativeIsHosted", "()Z"], ["nativeReady", "()Z"], ["nativeExtendStart", "(I)Z"],
               ["nativeExtendStop", "(I)Z"], ["nativeLog", "(ILjava/lang/String;)V"]]
# Event types and the message identifier of each.
ERROR, WARNING, INFORMATION = 1, 2, 4
EVENT_IDS = {INFORMATION: 0x40000001, WARNING: 0x80000002, ERROR: 0xC0000003}
UNFIT = ("The class korvane.host.ServiceHost on the class path does not fit this host: use the "
         "korvane-host.jar of this host's release.")


def win(path):
    return harness.windows_path(path)


def entry(type_, text):
    """An expected entry: type, its message identifier, the text."""
    return (type_, EVENT_IDS[type_], "Korvane: " + text)


def report_runs(reports):
    """The reports as runs of one (state, wait hint): [(state, hint, count)]."""
    runs = []
    for r in reports:
        if runs and tuple(runs[-1][:2]) == (r.state, r.wait_hint):
            runs[-1][2] += 1
        else:
            runs.append([r.state, r.wait_hint, 1])
    return [tuple(run) for run in runs]


class HostApiTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-host-api")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.runtime.set(win(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return r.values

    def install(self, name, options, settings=()):
        """A fresh service of korvane.exe with the double's log for `name`,
        `options` and the settings given as (name, reg type, data). Returns
        the double's log."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        self.wine.reset()
        r = self.wine.run(OPTS.korvane, "-i", "-Dkvdouble.log=" + win(log), *options, "a")
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        for value_name, type_, data in settings:
            self.assertEqual(dl.reg(self.wine, "add", PARAMETERS, "/v", value_name, "/t", type_, "/d", data, "/f"), 0)
        return log

    def run_service(self, log, stop_when=None):
        """Starts the service; once stop_when(records) holds, stops it (with
        None it ends by itself). Returns the records, the final (win32,
        service) codes, the status reports and the event-log entries as
        (type, id, text)."""
        mark = self.wine.mark()
        self.scm("start", SERVICE)
        if stop_when is not None:
            self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
            dl.wait_log(log, stop_when, "the moment to stop")
            self.scm("stop", SERVICE)
        status = {k: int(v) for k, v in self.scm("wait", SERVICE, str(STOPPED), WAIT_MS).items()}
        records = dl.read_log(log)
        text = self.wine.wait_for("the stopped report", mark, lambda text: any(
            s.state == STOPPED for s in harness.parse_status_reports(text)))
        events = [(e.type, e.id, e.text) for e in harness.parse_events(self.wine.session_since(mark))]
        return records, (status["win32_exit"], status["service_exit"]), harness.parse_status_reports(text), events

    def api_results(self, records):
        return [(r["step"], r.get("result"), r.get("unbound")) for r in dl.calls(records, "api")]

    def test_start_waits_for_ready_and_each_entry_has_its_type(self):
        """ReadyWhen application: start-pending past main, the wait hint
        extendStart asked for, running at ready(); a stop whose hooks take
        longer than StopTimeout after extendStop is not cut; log's entries
        carry their types."""
        log = self.install("ready", [
            "-Dkvdouble.scenario=api,main-blocks",
            "-Dkvdouble.api=hosted,extendStart:6000,sleep:1200,log:0:an information,log:1:a warning,"
            "log:2:an error,ready,ready",
            "-Dkvdouble.stopApi=extendStop:8000,sleep:3000"],
            [("ReadyWhen", "REG_SZ", "application"), ("StopTimeout", "REG_DWORD", "2")])
        records, codes, reports, events = self.run_service(
            log, lambda rs: ("ready", 0, None) in self.api_results(rs))

        self.assertEqual(codes, (0, 0))
        bind = dl.calls(records, "RegisterNatives")
        self.assertEqual([(r["className"], r["methods"], r["result"]) for r in bind], [(API_CLASS, API_NATIVES, 0)])
        self.assertEqual(self.api_results(records), [
            ("hosted", 1, None), ("extendStart:6000", 1, None), ("sleep:1200", None, None),
            ("log:0:an information", 0, None), ("log:1:a warning", 0, None), ("log:2:an error", 0, None),
            ("ready", 1, None), ("ready", 0, None), ("extendStop:8000", 1, None), ("sleep:3000", None, None)])
        self.assertEqual(events, [entry(INFORMATION, "an information"), entry(WARNING, "a warning"),
                                  entry(ERROR, "an error")])
        runs = report_runs(reports)
        self.assertEqual([run[:2] for run in runs], [
            (START_PENDING, 3000), (START_PENDING, 6000), (RUNNING, 0), (STOP_PENDING, 3000), (STOP_PENDING, 8000),
            (STOPPED, 0)], runs)
        self.assertGreaterEqual(runs[1][2], 2, "heartbeats with the extension's hint")
        self.assertGreaterEqual(runs[4][2], 2, "heartbeats with the extension's hint")
        pending = [r for r in reports if r.state in (START_PENDING, STOP_PENDING)]
        self.assertEqual([r.checkpoint for r in pending], list(range(1, len(pending) + 1)))
        for r in reports:
            self.assertEqual((r.type, r.controls, r.win32_exit, r.service_exit),
                             (OWN_PROCESS, 0 if r.state == START_PENDING else ACCEPTED_CONTROLS, 0, 0), r)
            if r.state in (RUNNING, STOPPED):
                self.assertEqual(r.checkpoint, 0, r)
        self.assertEqual(dl.violations(records), [])

    def test_each_end_has_its_type(self):
        """Errors for what ends a run with a non-zero code or stops a start,
        warnings for what goes on but is wrong, information for the rest."""
        logs = os.path.join(self.work, "blocked-logs")
        shutil.rmtree(logs, ignore_errors=True)
        os.makedirs(os.path.join(logs, "Korvane-stdout.log"))  # a folder where the log would be
        blocked = win(os.path.join(logs, "Korvane-stdout.log"))
        application = ("ReadyWhen", "REG_SZ", "application")
        ended = "The Java application ended with exit code %d."
        # (name, options, settings, stop once running, codes, entries; an
        #  entry whose text ends in "..." is compared up to there)
        cases = [
            ("ended", ["-Dkvdouble.scenario=ok"], [], False, (0, 0), [entry(INFORMATION, ended % 0)]),
            ("exit-3", ["-Dkvdouble.scenario=main-exits", "-Dkvdouble.exitCode=3"], [], False, (1066, 3),
             [entry(ERROR, ended % 3)]),
            ("create-fails", ["-Dkvdouble.scenario=create-fails"], [], False, (1066, 1),
             [entry(ERROR, "Cannot create Java VM.\n")]),
            ("stop-cut", ["-Dkvdouble.scenario=main-blocks", "-Dkvdouble.shutdownHookMs=-1"],
             [("StopTimeout", "REG_DWORD", "1")], True, (0, 0),
             [entry(WARNING, "The Java application did not stop within 1 s; it is ended.")]),
            ("ready-when-refused", ["-Dkvdouble.scenario=ok"], [("ReadyWhen", "REG_SZ", "sometimes")], False,
             (13, 0), [entry(ERROR, 'The ReadyWhen value "sometimes" is neither main nor application.')]),
            ("no-api-class", ["-Dkvdouble.scenario=ok"], [application], False, (1066, 1),
             [entry(ERROR, "ReadyWhen is application, but the class korvane.host.ServiceHost is not on the class "
                           "path: put korvane-host.jar on -Djava.class.path, or set ReadyWhen to main.")]),
            ("api-unfit", ["-Dkvdouble.scenario=api-unfit"], [], False, (0, 0),
             [entry(WARNING, UNFIT), entry(INFORMATION, ended % 0)]),
            ("api-unfit-application", ["-Dkvdouble.scenario=api-unfit"], [application], False, (1066, 1),
             [entry(ERROR, UNFIT)]),
            ("log-unwritable", ["-Dkvdouble.scenario=writes-output"], [("LogPath", "REG_SZ", win(logs))], False,
             (0, 0), [entry(WARNING, "Cannot write the log %s: ..." % blocked), entry(INFORMATION, ended % 0)]),
        ]
        for name, options, settings, stop, codes, expected in cases:
            with self.subTest(name):
                log = self.install(name, options, settings)
                records, got_codes, _, events = self.run_service(
                    log, (lambda rs: dl.calls(rs, "CallStaticVoidMethodV")) if stop else None)
                self.assertEqual(got_codes, codes)
                self.assertEqual(len(events), len(expected), events)
                for (type_, id_, text), want in zip(events, expected):
                    if want[2].endswith("..."):
                        text = text[:len(want[2]) - 3] + "..."
                    self.assertEqual((type_, id_, text), want)
                self.assertEqual(dl.violations(records), [])

    def test_console_run_prints_the_log_and_takes_no_ready(self):
        """In a console run log() writes a line and ready() has no effect."""
        log = os.path.join(self.work, "console.log")
        if os.path.exists(log):
            os.remove(log)
        run = dl.ConsoleRun(self.wine, OPTS.korvane, [
            "-Dkvdouble.log=" + win(log), "-Dkvdouble.scenario=api",
            "-Dkvdouble.api=hosted,ready,log:2:on the console,extendStart:1000"],
            os.path.join(self.work, "console.out"))
        try:
            self.assertEqual(run.wait(), 0)
        finally:
            run.kill()
        self.assertEqual(run.output(), "Running Korvane Server.\non the console\n"
                                       "The Java application ended with exit code 0.\n")
        records = dl.read_log(log)
        self.assertEqual(self.api_results(records), [("hosted", 1, None), ("ready", 0, None),
                                                     ("log:2:on the console", 0, None),
                                                     ("extendStart:1000", 0, None)])
        self.assertEqual(dl.violations(records), [])


if __name__ == "__main__":
    unittest.main()
