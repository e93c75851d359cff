"""Java's output in service mode under Wine, against the runtime double's
writes-output scenario: standard output and error end up in
<LogPath>\\Korvane-stdout.log and -stderr.log, and the VM's messages through
the vfprintf hook where the VM sends them on its own C runtime's streams;
the logs rotate by size, whole lines, also while a log viewer holds the
live log open; a log that cannot be written costs its data and one
event-log message but never the run; the folder keeps the newest crash
reports; and the VM gets its error file option and the hook only when the
output is captured.

Every run stops (or ends) before its files are read: the host copies what
is in the pipes before it reports stopped."""
import os
import shutil
import subprocess
import time
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import RUNNING, SERVICE, STOPPED

OPTS = dl.options()
WAIT_MS = "30000"
PARAMETERS = "HKLM\\" + harness.PARAMETERS_KEY
PREFIX = "Korvane: "
LOGS = ("Korvane-stdout.log", "Korvane-stderr.log")
HOOKS = ["exit", "abort"]
CAPTURE_HOOKS = ["exit", "abort", "vfprintf"]
HOOK_FORMAT = "vm message %d: %s\n"
WARNING_FORMAT = "vm warning %d: %s\n"
FILE_FORMAT = "vm log %d: %s\n"
MIN_LOG_MAX_BYTES = 65536  # settings.h: MinLogMaxBytes
LOG_RETRY_PAUSE_S = 5.0    # settings.h: LogRetryPauseMs
KEPT_CRASH_REPORTS = 10    # settings.h: KeptCrashReports
ERROR_PATH_NOT_FOUND = 3
ERROR_INVALID_DATA, ERROR_FILENAME_EXCED_RANGE = 13, 206
MAX_PATH = 260  # terminator included
LONGEST_NAME = "\\Korvane-stderr.99.log"
CONSOLE_RUNNING = "Running Korvane Server.\n"


def win(path):
    return harness.windows_path(path)


def stream_lines(stream, count, line_bytes=0, first=1):
    """The double's lines of a stream (kvjvm.c, writes-output)."""
    out = []
    for i in range(first, first + count):
        text = ("%s %d" % (stream, i)).encode()
        out.append(text + b"." * max(0, line_bytes - len(text) - 2) + b"\r\n")
    return out


def hook_lines(count, first=1, hook_bytes=0, form=HOOK_FORMAT):
    """The double's messages through the vfprintf hook, its argument padded:
    to the VM's standard output (HOOK_FORMAT), or its error (WARNING_FORMAT)."""
    argument = "from the VM".ljust(hook_bytes, ".")
    return [(form % (i, argument)).encode() for i in range(first, first + count)]


def expected_output(lines, line_bytes=0, hooks=2, batch=1, hook_bytes=0, warnings=0):
    """{log file name: bytes} of one batch of the double's output: the VM's
    messages with the stream the VM gave them for."""
    first = 1 + (batch - 1) * lines
    return {LOGS[0]: b"".join(stream_lines("stdout", lines, line_bytes, first) +
                              hook_lines(hooks, 1 + (batch - 1) * hooks, hook_bytes)),
            LOGS[1]: b"".join(stream_lines("stderr", lines, line_bytes, first) +
                              hook_lines(warnings, 1 + (batch - 1) * warnings, hook_bytes, WARNING_FORMAT))}


def output_options(lines=3, line_bytes=None, hooks=None, again=None, per_write=None, hook_bytes=None,
                   warnings=None, hook_file=None, split=False):
    out = ["-Dkvdouble.outputLines=%d" % lines]
    if hook_bytes is not None:
        out.append("-Dkvdouble.hookBytes=%d" % hook_bytes)
    if line_bytes is not None:
        out.append("-Dkvdouble.lineBytes=%d" % line_bytes)
    if per_write is not None:
        out.append("-Dkvdouble.linesPerWrite=%d" % per_write)
    if hooks is not None:
        out.append("-Dkvdouble.hookLines=%d" % hooks)
    if warnings is not None:
        out.append("-Dkvdouble.hookErrorLines=%d" % warnings)
    if hook_file is not None:
        out.append("-Dkvdouble.hookFile=" + win(hook_file))
    if split:
        out.append("-Dkvdouble.splitWrites=1")
    if again is not None:
        out.append("-Dkvdouble.outputAgain=" + win(again))
    return out


def pack(lines, limit):
    """The files that rotation at `limit` makes of whole lines (each no
    longer than limit), oldest first: each file holds the lines that fit
    before the next one would pass the limit."""
    files = [b""]
    for line in lines:
        if files[-1] and len(files[-1]) + len(line) > limit:
            files.append(b"")
        files[-1] += line
    return files


def folder_files(folder):
    """{name: bytes} of the regular files in folder."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


class OutputCaptureTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-output")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.exe_dir = os.path.dirname(os.path.abspath(OPTS.korvane))
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.runtime.set(win(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()

    def setUp(self):
        self.runs = []
        # Folders beside korvane.exe that a run may make.
        self.exe_folders = [os.path.join(self.exe_dir, name) for name in ("logs", "capture-relative")]
        for folder in self.exe_folders:
            shutil.rmtree(folder, ignore_errors=True)

    def tearDown(self):
        for run in self.runs:
            run.kill()
        for folder in self.exe_folders:
            shutil.rmtree(folder, ignore_errors=True)

    def assert_files(self, got, expected):
        """The same files with the same bytes; a difference is named by its
        file and first byte (a diff of large files would take too long)."""
        self.assertEqual(sorted(got), sorted(expected))
        for name in sorted(expected):
            if got[name] != expected[name]:
                at = next((i for i, (a, b) in enumerate(zip(got[name], expected[name])) if a != b),
                          min(len(got[name]), len(expected[name])))
                self.fail("%s differs from byte %d (%d bytes, %d expected): %r instead of %r" % (
                    name, at, len(got[name]), len(expected[name]), got[name][at:at + 40], expected[name][at:at + 40]))

    def wait_records(self, log, predicate, what):
        """The double's records once predicate holds; on a timeout, the
        failure names the last few."""
        deadline = time.monotonic() + 30
        while True:
            records = dl.read_log(log)
            if predicate(records):
                return records
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; last records: %s" % (what, records[-3:]))
            time.sleep(0.1)

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return r.values

    def set_value(self, name, type_, data):
        r = self.wine.reg("add", PARAMETERS, "/v", name, "/t", type_, "/d", data, "/f")
        self.assertEqual(r.rc, 0, r)

    def fresh_dir(self, name):
        path = os.path.join(self.work, name)
        shutil.rmtree(path, ignore_errors=True)
        return path

    def install(self, name, options, values=()):
        """A fresh service of korvane.exe with the double's log for `name`,
        `options` and one application argument, and the Parameters values
        (name, type, data) given. Returns the log path."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        self.wine.reset()
        r = self.wine.run(OPTS.korvane, "-i", "-Dkvdouble.log=" + win(log), *options, "a")
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        for value in values:
            self.set_value(*value)
        return log

    def run_service(self, name, options, values=(), batches=1, between=None, runtime=None):
        """Runs the service with writes-output and main-blocks: waits until
        main has written `batches` batches (calling between(log, mark) after
        the first when there are two), stops it, and returns the double's
        records once stopped, the final status and the event-log texts. The
        runtime is the double given (by default the one of every test)."""
        self.runtime.set(win(runtime or OPTS.double))
        log = self.install(name, ["-Dkvdouble.scenario=main-blocks,writes-output"] + list(options), values)
        mark = self.wine.mark()
        self.scm("start", SERVICE)
        self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
        self.wait_records(log, lambda rs: dl.calls(rs, "output-done"), "the output of " + name)
        if batches == 2:
            between(log, mark)
            self.wait_records(log, lambda rs: len(dl.calls(rs, "output-done")) == 2, "the second output of " + name)
        self.scm("stop", SERVICE)
        return self.stopped(log, mark)

    def stopped(self, log, mark):
        status = {k: int(v) for k, v in self.scm("wait", SERVICE, str(STOPPED), WAIT_MS).items()}
        records = dl.read_log(log)
        self.wine.wait_for("the stopped report", mark, lambda text: any(
            s.state == STOPPED for s in harness.parse_status_reports(text)))
        texts = [e.text for e in harness.parse_events(self.wine.session_since(mark))]
        return records, (status["win32_exit"], status["service_exit"]), texts

    def assert_written(self, records, lines, hooks, per_write=1, hook_bytes=0, warnings=0, logged=0,
                       writes_per_line=1):
        """Every write of the double went into its standard handle whole,
        the hook was called `hooks` times on standard output, `warnings` on
        standard error and `logged` on a file, and nothing misused the VM."""
        writes = dl.calls(records, "output-write")
        self.assertEqual(len(writes), (writes_per_line + 1) * -(-lines // per_write))
        self.assertEqual([(w["result"], w["written"], w["error"]) for w in writes],
                         [(1, len(w["bytes"]), 0) for w in writes])
        argument = "from the VM".ljust(hook_bytes, ".")
        self.assertEqual([(r["stream"], r["text"]) for r in dl.calls(records, "vfprintf-hook")],
                         [("stdout", h.decode()) for h in hook_lines(hooks, hook_bytes=hook_bytes)] +
                         [("stderr", h.decode()) for h in hook_lines(warnings, 1, hook_bytes, WARNING_FORMAT)] +
                         [("file", FILE_FORMAT % (i, argument)) for i in range(1, logged + 1)])
        self.assertEqual(dl.violations(records), [])

    def cannot_write(self, folder):
        """The event-log texts of the two logs in folder (a Windows path)
        that cannot be made, sorted."""
        reason = "%s (0x%x)" % (self.wine.system_text(ERROR_PATH_NOT_FOUND), ERROR_PATH_NOT_FOUND)
        return sorted(PREFIX + "Cannot write the log %s\\%s: %s" % (folder, name, reason) for name in LOGS)

    def log_option(self, name):
        return "-Dkvdouble.log=" + win(os.path.join(self.work, name + ".log"))

    def create_record(self, records):
        creates = dl.calls(records, "JNI_CreateJavaVM")
        self.assertEqual(len(creates), 1)
        return creates[0]

    def test_both_streams_and_the_vms_messages_reach_the_logs(self):
        """The files hold exactly what was written, in the default folder
        (made beside korvane.exe), a relative one and one from the
        Environment; the error file option names the same folder, after the
        user's options and before the hooks. The VM's messages go where the
        VM sends them on the streams of its own C runtime (the Universal C
        Runtime, or Java 8's msvcr100.dll, not the host's msvcrt.dll): its
        standard output's to the stdout log, its standard error's to the
        stderr log, a file's to that file. A VM message longer than the
        host's message buffer arrives whole."""
        work = self.fresh_dir("expanded")
        cases = [
            ("default", [], os.path.join(self.exe_dir, "logs"), 0, OPTS.double),
            ("relative", [("LogPath", "REG_SZ", "capture-relative\\logs")],
             os.path.join(self.exe_dir, "capture-relative", "logs"), 0, OPTS.double),
            # Expanded after the Environment is applied; every missing level
            # is made; the trailing backslashes do not count.
            ("expanded", [("Environment", "REG_MULTI_SZ", "KV_LOG_BASE=" + win(work)),
                          ("LogPath", "REG_EXPAND_SZ", "%KV_LOG_BASE%\\one\\two\\\\")],
             os.path.join(work, "one", "two"), 5000, OPTS.double),
            ("Java 8's C runtime", [("LogPath", "REG_SZ", win(os.path.join(work, "java8")))],
             os.path.join(work, "java8"), 0, OPTS.double_msvcr100),
        ]
        jvm_options = ["-Dkv.from=JvmOptions", "-Xss1m"]
        for name, values, folder, hook_bytes, runtime in cases:
            with self.subTest(name):
                vm_file = os.path.join(self.fresh_dir("vm-file-" + name.replace(" ", "-").replace("'", "")), "gc.log")
                os.makedirs(os.path.dirname(vm_file))
                values = values + [("JvmOptions", "REG_MULTI_SZ", "\\0".join(jvm_options))]
                options = output_options(lines=3, hook_bytes=hook_bytes or None, warnings=1, hook_file=vm_file)
                records, codes, texts = self.run_service(name.replace(" ", "-").replace("'", ""), options, values,
                                                         runtime=runtime)
                self.assertEqual((codes, texts), ((0, 0), []))
                self.assertEqual(folder_files(folder), expected_output(3, hook_bytes=hook_bytes, warnings=1))
                # Written by the VM's C runtime in text mode, as the VM opens its log files.
                with open(vm_file, "rb") as f:
                    self.assertEqual(f.read(),
                                     (FILE_FORMAT % (1, "from the VM".ljust(hook_bytes, "."))).replace("\n", "\r\n").encode())
                self.assert_written(records, 3, 2, hook_bytes=hook_bytes, warnings=1, logged=1)

                create = self.create_record(records)
                error_file = "-XX:ErrorFile=%s\\hs_err_pid%%p.log" % win(folder)
                self.assertEqual(create["options"], jvm_options + [
                    self.log_option(name.replace(" ", "-").replace("'", "")),
                    "-Dkvdouble.scenario=main-blocks,writes-output"] + options + [error_file] + CAPTURE_HOOKS)
                self.assertEqual((create["extraInfo"], create["hooks"]), (3, {"exit": 1, "abort": 1, "vfprintf": 1}))

    def test_rotation(self):
        """LogMaxBytes 65536: no file over it, lines whole, the oldest in the
        highest number, and beyond LogKeepFiles the oldest data gone; also
        when one write brings several lines; a LogMaxBytes below 65536 is
        65536."""
        line_bytes, lines, hooks = 1000, 200, 2
        whole = {"stdout": stream_lines("stdout", lines, line_bytes) + hook_lines(hooks),
                 "stderr": stream_lines("stderr", lines, line_bytes)}
        # (LogMaxBytes, LogKeepFiles, lines in each of the double's writes)
        for limit, keep, per_write in ((MIN_LOG_MAX_BYTES, 2, 1), (MIN_LOG_MAX_BYTES, 0, 1),
                                       (200, 5, 1), (MIN_LOG_MAX_BYTES, 5, 4)):
            with self.subTest(limit=limit, keep=keep, per_write=per_write):
                name = "rotation-%d-%d-%d" % (limit, keep, per_write)
                folder = self.fresh_dir(name)
                records, codes, texts = self.run_service(
                    name, output_options(lines, line_bytes, hooks, per_write=per_write),
                    [("LogPath", "REG_SZ", win(folder)), ("LogMaxBytes", "REG_DWORD", str(limit)),
                     ("LogKeepFiles", "REG_DWORD", str(keep))])
                self.assertEqual((codes, texts), ((0, 0), []))
                expected = {}
                for stream, data in whole.items():
                    files = pack(data, MIN_LOG_MAX_BYTES)
                    self.assertEqual(len(files), 4)  # the fixture rotates three times
                    expected["Korvane-%s.log" % stream] = files[-1]
                    for k in range(1, min(keep, len(files) - 1) + 1):
                        expected["Korvane-%s.%d.log" % (stream, k)] = files[-1 - k]
                self.assert_files(folder_files(folder), expected)
                self.assert_written(records, lines, hooks, per_write)

    def test_a_line_that_comes_in_two_reads_is_whole(self):
        """Each line of standard output in two writes, the second only once
        the copier has read the first: at every rotation the line is whole
        in one file."""
        line_bytes, lines = 1000, 200
        folder = self.fresh_dir("halves")
        records, codes, texts = self.run_service(
            "halves", output_options(lines, line_bytes, 0, split=True),
            [("LogPath", "REG_SZ", win(folder)), ("LogMaxBytes", "REG_DWORD", str(MIN_LOG_MAX_BYTES)),
             ("LogKeepFiles", "REG_DWORD", "5")])
        self.assertEqual((codes, texts), ((0, 0), []))
        expected = {}
        for stream in ("stdout", "stderr"):
            files = pack(stream_lines(stream, lines, line_bytes), MIN_LOG_MAX_BYTES)
            expected["Korvane-%s.log" % stream] = files[-1]
            for k in range(1, len(files)):
                expected["Korvane-%s.%d.log" % (stream, k)] = files[-1 - k]
        self.assert_files(folder_files(folder), expected)
        self.assert_written(records, lines, 0, writes_per_line=2)

    def test_java_closes_its_streams(self):
        """System.out.close() and System.err.close() end those streams, not
        the logs: what was written is in them and no warning is logged; the
        VM's messages after the close still reach the logs, and none lands
        in a file that Java opened since (the closed handles' values are
        handed out again)."""
        folder = self.fresh_dir("closed-streams")
        opened = os.path.join(self.work, "closed-streams-opened.txt")
        if os.path.exists(opened):
            os.remove(opened)
        records, codes, texts = self.run_service(
            "closed-streams", output_options(lines=3, warnings=1) + ["-Dkvdouble.closeStreams=" + win(opened)],
            [("LogPath", "REG_SZ", win(folder))])
        self.assertEqual((codes, texts), ((0, 0), []))
        self.assertEqual(folder_files(folder), expected_output(3, warnings=1))
        closed = dl.calls(records, "streams-closed")
        self.assertEqual([(c["closed"], c["opened"]) for c in closed], [(1, 1)])
        with open(opened, "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assert_written(records, 3, 2, warnings=1)

    def test_a_log_viewer_holds_the_live_log(self):
        """A second program holds the live log open as Get-Content -Wait
        does, without delete sharing, while the log rotates three times: the
        old files of earlier runs move up and stay, every byte is in exactly
        one file, lines whole, and the viewer keeps the live log."""
        line_bytes, lines = 1000, 100
        folder = self.fresh_dir("viewer")
        os.makedirs(folder)
        old = {"Korvane-stdout.1.log": b"old one\r\n", "Korvane-stdout.2.log": b"old two\r\n"}
        for name, data in old.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        again = os.path.join(folder, "..", "viewer-again")
        if os.path.exists(again):
            os.remove(again)
        viewers, said = [], []

        def start_viewer(log, mark):
            self.wait_records(log, lambda rs: len(dl.calls(rs, "output-sync")) == 2, "the copiers")
            viewer = subprocess.Popen(harness.wine_argv(OPTS.viewer, win(os.path.join(folder, LOGS[0]))),
                                      env=self.wine.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            viewers.append(viewer)
            self.assertEqual(viewer.stdout.readline().strip(), b"held")
            with open(again, "wb"):
                pass

        try:
            records, codes, texts = self.run_service(
                "viewer", output_options(lines, line_bytes, 0, again=again),
                [("LogPath", "REG_SZ", win(folder)), ("LogMaxBytes", "REG_DWORD", str(MIN_LOG_MAX_BYTES)),
                 ("LogKeepFiles", "REG_DWORD", "5")], batches=2, between=start_viewer)
        finally:
            for viewer in viewers:
                viewer.stdin.close()
                said.append(viewer.stdout.read().strip())
                viewer.stdout.close()
                said.append(viewer.wait(60))
        self.assertEqual((codes, texts), ((0, 0), []))
        data = (stream_lines("stdout", lines, line_bytes) + stream_lines("stdout", 1, line_bytes, first=0) +
                stream_lines("stdout", lines, line_bytes, first=lines + 1))
        files = pack(data, MIN_LOG_MAX_BYTES)
        self.assertEqual(len(files), 4)
        got = folder_files(folder)
        expected = {"Korvane-stdout.log": files[3], "Korvane-stdout.1.log": files[2],
                    "Korvane-stdout.2.log": files[1], "Korvane-stdout.3.log": files[0],
                    "Korvane-stdout.4.log": old["Korvane-stdout.1.log"],
                    "Korvane-stdout.5.log": old["Korvane-stdout.2.log"]}
        self.assert_files({k: v for k, v in got.items() if "stdout" in k}, expected)
        self.assertEqual(said, [b"read=%d" % len(files[3]), 0])

    def test_a_log_that_cannot_be_written(self):
        """LogPath below a regular file: the service runs and stops as
        ever, main's writes all succeed (more than the pipes hold, so a
        copier that stopped reading would block them), and each log has one
        message however often its data is lost."""
        blocker = os.path.join(self.fresh_dir("unwritable"), "plain file")
        os.makedirs(os.path.dirname(blocker))
        with open(blocker, "wb") as f:
            f.write(b"not a folder\n")
        folder = win(os.path.join(blocker, "logs"))
        lines = 800  # 80 kB each: more than a pipe holds
        records, codes, texts = self.run_service("unwritable", output_options(lines, line_bytes=100),
                                                 [("LogPath", "REG_SZ", folder)])
        self.assertEqual(codes, (0, 0))
        self.assertEqual(sorted(texts), self.cannot_write(folder))
        self.assert_written(records, lines, 2)
        self.assertEqual([(r["stdout"], r["stderr"], r["hook"]) for r in dl.calls(records, "output-done")],
                         [(lines, lines, 2)])
        with open(blocker, "rb") as f:
            self.assertEqual(f.read(), b"not a folder\n")
        create = self.create_record(records)
        self.assertEqual(create["options"], [self.log_option("unwritable"),
                                             "-Dkvdouble.scenario=main-blocks,writes-output"] +
                         output_options(lines, line_bytes=100) +
                         ["-XX:ErrorFile=%s\\hs_err_pid%%p.log" % folder] + CAPTURE_HOOKS)

    def test_a_log_that_can_be_written_again(self):
        """Once the folder can be made and the log's pause after its failure
        is over, the next data lands, after one line that counts what was
        lost. The double waits until each copier is done with the first
        batch, so all of it is lost; its sync line, read at about the time
        the folder becomes possible, may be lost too or not: what the file
        holds after the count is exactly what it does not cover."""
        base = self.fresh_dir("recovers")
        os.makedirs(base)
        blocker = os.path.join(base, "later a folder")
        with open(blocker, "wb"):
            pass
        folder = os.path.join(blocker, "logs")
        again = os.path.join(base, "again")
        lines = 50

        def unblock(log, mark):
            synced = self.wait_records(log, lambda rs: len(dl.calls(rs, "output-sync")) == 2, "the copiers")
            self.assertEqual([(r["stream"], r["flushed"], r["written"], r["flushedAgain"])
                              for r in dl.calls(synced, "output-sync")], [("stdout", 1, 1, 1), ("stderr", 1, 1, 1)])
            os.remove(blocker)
            # Each log last failed before the copiers were done with the
            # first batch; no event tells when its pause is over.
            time.sleep(LOG_RETRY_PAUSE_S + 0.1)
            with open(again, "wb"):
                pass

        records, codes, texts = self.run_service(
            "recovers", output_options(lines, again=again), [("LogPath", "REG_SZ", win(folder))],
            batches=2, between=unblock)
        self.assertEqual(codes, (0, 0))
        self.assertEqual(sorted(texts), self.cannot_write(win(folder)))
        first, second = expected_output(lines), expected_output(lines, batch=2)
        files = folder_files(folder)
        self.assertEqual(sorted(files), sorted(LOGS))
        for name, stream in zip(LOGS, ("stdout", "stderr")):
            with self.subTest(name):
                sync = stream_lines(stream, 1, first=0)[0]
                data = first[name] + sync + second[name]
                head, sep, rest = files[name].partition(b"\r\n")
                self.assertRegex(head.decode(), r"^Korvane: [0-9]+ bytes of output could not be written to this log\.$")
                lost = int(head.split()[1])
                self.assertIn(lost, (len(first[name]), len(first[name]) + len(sync)))
                self.assertEqual(rest, data[lost:])

    def test_a_crash_loop_keeps_the_newest_reports(self):
        """Crash reports of earlier runs: at the start the folder keeps the
        newest ten and nothing else of them; other files stay."""
        folder = self.fresh_dir("crash-loop")
        os.makedirs(folder)
        reports = ["hs_err_pid%d.log" % (2000 + i) for i in range(KEPT_CRASH_REPORTS + 3)]
        others = ["hs_err_pidx.log", "replay_pid7.log", "Korvane-stdout.1.log"]
        for i, name in enumerate(reports):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"report %d\n" % i)
            os.utime(path, (1000000000 + i, 1000000000 + i))
        for name in others:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"other\n")
        records, codes, texts = self.run_service("crash-loop", output_options(), [("LogPath", "REG_SZ", win(folder))])
        self.assertEqual((codes, texts), ((0, 0), []))
        self.assertEqual(sorted(os.listdir(folder)), sorted(reports[3:] + others + list(LOGS)))

    def test_log_path_that_ends_the_launch(self):
        """A LogPath of another type, or one whose longest file path passes
        MAX_PATH: one message naming it, and the run ends before Java. The
        longest file is <folder>\\Korvane-stderr.99.log with LogKeepFiles 99."""
        base = win(self.work) + "\\"
        cases = [
            ("REG_DWORD", ("LogPath", "REG_DWORD", "1"), "The LogPath value is not of type REG_SZ or REG_EXPAND_SZ.",
             ERROR_INVALID_DATA),
            ("REG_MULTI_SZ", ("LogPath", "REG_MULTI_SZ", "C:\\logs"),
             "The LogPath value is not of type REG_SZ or REG_EXPAND_SZ.", ERROR_INVALID_DATA),
            ("one character too long",
             ("LogPath", "REG_SZ", base + "L" * (MAX_PATH - len(LONGEST_NAME) - len(base))),
             "The LogPath folder is longer than 259 characters with its file names.", ERROR_FILENAME_EXCED_RANGE),
        ]
        for name, value, message, code in cases:
            with self.subTest(name):
                log = self.install("refused", ["-Dkvdouble.scenario=ok"], [value, ("LogKeepFiles", "REG_DWORD", "99")])
                mark = self.wine.mark()
                self.scm("start", SERVICE)
                records, codes, texts = self.stopped(log, mark)
                self.assertEqual((codes, texts), ((code, 0), [PREFIX + message]))
                self.assertEqual(records, [], "the runtime was loaded")

    def test_longest_log_folder(self):
        """The folder whose longest file path, terminator included, is
        MAX_PATH exactly is taken, and its logs are written."""
        base = os.path.join(self.work, "longest")
        shutil.rmtree(base, ignore_errors=True)
        prefix = win(base) + "\\"
        folder = prefix + "L" * (MAX_PATH - 1 - len(LONGEST_NAME) - len(prefix))
        self.assertEqual(len(folder + LONGEST_NAME), MAX_PATH - 1)
        records, codes, texts = self.run_service("longest", output_options(),
                                                 [("LogPath", "REG_SZ", folder), ("LogKeepFiles", "REG_DWORD", "99")])
        self.assertEqual((codes, texts), ((0, 0), []))
        self.assertEqual(folder_files(os.path.join(base, folder[len(prefix):])), expected_output(3))

    def test_no_capture_with_an_empty_log_path(self):
        folder = self.fresh_dir("empty-path")
        records, codes, texts = self.run_service("empty-path", output_options(), [("LogPath", "REG_SZ", "")])
        self.assertEqual((codes, texts), ((0, 0), []))
        create = self.create_record(records)
        self.assertEqual(create["options"], [self.log_option("empty-path"),
                                             "-Dkvdouble.scenario=main-blocks,writes-output"] + output_options() + HOOKS)
        self.assertEqual((create["extraInfo"], create["hooks"]), (2, {"exit": 1, "abort": 1}))
        self.assertEqual(dl.calls(records, "vfprintf-hook"), [])
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(os.path.exists(os.path.join(self.exe_dir, "logs")))

    def test_an_error_file_option_of_the_users_stays_alone(self):
        given = "-XX:ErrorFile=C:\\crash reports\\vm_%p.log"
        cases = [
            ("in JvmOptions", [given, "-Dkv.x=1"], []),
            ("in the arguments", ["-Dkv.x=1"], [given]),
        ]
        for name, jvm_options, arguments in cases:
            with self.subTest(name):
                log = self.install("error-file", ["-Dkvdouble.scenario=ok"] + arguments,
                                   [("JvmOptions", "REG_MULTI_SZ", "\\0".join(jvm_options))])
                mark = self.wine.mark()
                self.scm("start", SERVICE)
                records, codes, texts = self.stopped(log, mark)
                self.assertEqual((codes, texts), ((0, 0), [PREFIX + "The Java application ended with exit code 0."]))
                create = self.create_record(records)
                self.assertEqual(create["options"], jvm_options + ["-Dkvdouble.log=" + win(log),
                                                                   "-Dkvdouble.scenario=ok"] + arguments +
                                 CAPTURE_HOOKS)

    def test_console_mode_keeps_its_output(self):
        """korvane.exe -c: the output stays on the console, no log is made
        even with LogPath set, and the VM gets neither the error file option
        nor the vfprintf hook."""
        self.wine.reset()
        folder = self.fresh_dir("console")
        self.wine.reg_add_key(harness.PARAMETERS_KEY)
        self.set_value("LogPath", "REG_SZ", win(folder))
        log = os.path.join(self.work, "console.log")
        if os.path.exists(log):
            os.remove(log)
        options = ["-Dkvdouble.log=" + win(log), "-Dkvdouble.scenario=writes-output"] + output_options()
        run = dl.ConsoleRun(self.wine, OPTS.korvane, options + ["a"], os.path.join(self.work, "console.out"))
        self.runs.append(run)
        self.assertEqual(run.wait(60), 0)
        stdout = b"".join(stream_lines("stdout", 3)).decode().replace("\r\n", "\n")
        self.assertEqual(run.output(), CONSOLE_RUNNING + stdout + "The Java application ended with exit code 0.\n")
        records = dl.read_log(log)
        create = self.create_record(records)
        self.assertEqual(create["options"], options + HOOKS)
        self.assertEqual((create["extraInfo"], create["hooks"]), (2, {"exit": 1, "abort": 1}))
        self.assert_written(records, 3, 0)
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(os.path.exists(os.path.join(self.exe_dir, "logs")))


if __name__ == "__main__":
    unittest.main()
