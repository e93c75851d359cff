"""Shared pieces of the launch tests: the runtime double's registry entry, its
call log, and console runs of the host with their output in a file.

The tests run in the Wine prefix of tests/wine (harness.py) and take, besides
the harness's options, the two builds of the double:

    --double <kvjvm.dll> --double-nodefault <kvjvm-nodefault.dll>
    --double-msvcr100 <kvjvm-msvcr100.dll, the double with Java 8's C runtime>
    --double-other <kvjvm-other.dll, the double for the other machine type>

and, for the tests of the runtime's own DLLs, the double that imports kvdep.dll,
kvdep.dll itself and the plain loader:

    --double-dep <kvjvm-dep.dll> --dep <kvdep.dll> --loader <kvload.exe>

the client that creates a VM with the exit and abort hooks, and the tool
that holds a log open as a log viewer does:

    --hooks <kvhooks.exe> --viewer <logviewer.exe>
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "wine"))
import harness  # noqa: E402

JRE_KEY = "Software\\JavaSoft\\Java Runtime Environment"
JRE_VERSION = "1.8"

# Log lines by which the double reports misuse of the interface.
VIOLATIONS = {"unexpected-call", "call-after-destroy", "env-wrong-thread", "env-detached",
              "exception-pending", "foreign-local-ref", "bad-argument", "bad-scenario"}
UNEXPECTED_EXIT = 86

# The double's own lines about how the VM ends (kvjvm.c).
VM_END = {"System.exit", "Runtime.halt", "shutdown-hooks-begin", "shutdown-hooks-end", "exit-hook",
          "exit-hook-returned", "abort-hook", "abort-hook-returned", "dispatch-blocked",
          "dispatch-released"}
ABORT_STATUS = 3

MAIN_CLASS = "Korvane/KVHostServer"
# The Java API's class, looked up once the VM exists; the double has it only
# with its api scenarios.
API_CLASS = "korvane/host/ServiceHost"


def mismatch_message(host_bits, path):
    """What the host says after "Error loading: <path>" when the library is
    a runtime for the other machine type."""
    other = 96 - host_bits
    return ("The Java runtime at %s is %d-bit; this host is %d-bit. "
            "Use the %d-bit host, or a %d-bit Java runtime." % (path, other, host_bits, other, host_bits))
MAIN_SIGNATURE = "([Ljava/lang/String;)V"
MANAGER_CLASS = "Korvane/TestEventManager"


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--double", required=True)
    parser.add_argument("--double-nodefault", required=True)
    parser.add_argument("--double-msvcr100")
    parser.add_argument("--double-other")
    parser.add_argument("--double-dep")
    parser.add_argument("--dep")
    parser.add_argument("--loader")
    parser.add_argument("--hooks")
    parser.add_argument("--viewer")
    own, rest = parser.parse_known_args()
    opts = harness.options(rest)
    opts.double = own.double
    opts.double_nodefault = own.double_nodefault
    opts.double_msvcr100 = own.double_msvcr100
    opts.double_other = own.double_other
    opts.double_dep = own.double_dep
    opts.dep = own.dep
    opts.loader = own.loader
    opts.hooks = own.hooks
    opts.viewer = own.viewer
    return opts


def reg(wine, *args, quiet=False):
    """reg.exe of the host's bitness: it writes where the host reads. A
    failure prints the command and everything it said, unless `quiet` (a
    delete of what may not be there)."""
    r = wine.reg(*args)
    if r.rc != 0 and not quiet:
        print("reg %s: exit status %d\nstdout: %r\nstderr: %r" % (" ".join(args), r.rc, r.stdout, r.stderr),
              file=sys.stderr, flush=True)
    return r.rc


def reg_text(text):
    """Text as a .reg file's quoted string."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


class Runtime:
    """The prefix's Java runtime registration, pointed at a runtime library.
    `restore` puts back what was there before (the other Wine tests expect
    no runtime at all)."""

    def __init__(self, wine, work_dir):
        self.wine = wine
        self.saved = os.path.join(work_dir, "javasoft-before.reg")
        self.keys = os.path.join(work_dir, "javasoft-runtime.reg")
        if os.path.exists(self.saved):
            os.remove(self.saved)
        if wine.key_exists("Software\\JavaSoft"):
            reg(wine, "export", "HKLM\\Software\\JavaSoft", harness.windows_path(self.saved), "/y")

    def set(self, runtime_lib, micro_version=True):
        """One import of a .reg file, the old key deleted by its first
        section: one reg.exe run where four were."""
        key = "HKEY_LOCAL_MACHINE\\" + JRE_KEY
        lines = ["Windows Registry Editor Version 5.00", "", "[-%s]" % key, "",
                 "[%s]" % key, '"CurrentVersion"=%s' % reg_text(JRE_VERSION), "",
                 "[%s\\%s]" % (key, JRE_VERSION), '"RuntimeLib"=%s' % reg_text(runtime_lib)]
        if micro_version:
            lines.append('"MicroVersion"="0"')
        with open(self.keys, "wb") as f:
            f.write(("\r\n".join(lines) + "\r\n").encode("latin-1"))
        assert reg(self.wine, "import", harness.windows_path(self.keys)) == 0, runtime_lib

    def restore(self):
        reg(self.wine, "delete", "HKLM\\Software\\JavaSoft", "/f", quiet=True)
        if os.path.exists(self.saved):
            reg(self.wine, "import", harness.windows_path(self.saved))


def read_log(path):
    """The double's records, in order; strings as the bytes they stood for,
    decoded as Latin-1."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    data = data[:data.rfind(b"\n") + 1]  # whole lines only
    return [json.loads(line) for line in data.decode("ascii").splitlines() if line.strip()]


def calls(records, name):
    return [r for r in records if r["call"] == name]


def jni_sequence(records):
    """What the host asked of the VM, without the exception checks and the
    double's own bookkeeping lines: (call, main argument) tuples."""
    skip = {"ExceptionCheck", "ExceptionDescribe", "ExceptionClear", "DllMain", "main-returns", "DestroyJavaVM-teardown",
            "DestroyJavaVM-returns"}
    out = []
    for r in records:
        if r["call"] in skip or r["call"] in VIOLATIONS or r["call"] in VM_END:
            continue
        detail = {
            "FindClass": lambda: r.get("name"),
            "GetStaticMethodID": lambda: (r.get("className"), r.get("name"), r.get("signature")),
            "GetMethodID": lambda: (r.get("className"), r.get("name"), r.get("signature")),
            "NewObjectArray": lambda: (r.get("length"), r.get("className")),
            "NewStringUTF": lambda: r.get("bytes"),
            "SetObjectArrayElement": lambda: r.get("index"),
            "CallStaticVoidMethodV": lambda: tuple(r.get("args") or ()),
            "CallVoidMethodV": lambda: r.get("code"),
        }.get(r["call"], lambda: None)()
        out.append((r["call"], detail))
    return out


def vm_end_options(exit_code=None, shutdown_hook_ms=None, dispatch_release=None):
    """The double's options for how the application ends the VM: the status
    of its System.exit or Runtime.halt, how long its shutdown hooks take (-1:
    for ever), and the file whose creation lets a blocked Stop return."""
    out = []
    if exit_code is not None:
        out.append("-Dkvdouble.exitCode=%d" % exit_code)
    if shutdown_hook_ms is not None:
        out.append("-Dkvdouble.shutdownHookMs=%d" % shutdown_hook_ms)
    if dispatch_release is not None:
        out.append("-Dkvdouble.dispatchRelease=" + harness.windows_path(dispatch_release))
    return out


def violations(records):
    return [r for r in records if r["call"] in VIOLATIONS]


# What the host's stop does on its own thread once Stop has been told to
# Java: Java's own exit through JNI, which runs the shutdown hooks and then
# calls the host's exit hook on a thread of the VM's.
STOP_EXIT_CALLS = ["AttachCurrentThreadAsDaemon", "FindClass", "ExceptionCheck", "GetStaticMethodID",
                   "ExceptionCheck", "CallStaticVoidMethodV", "System.exit", "shutdown-hooks-begin",
                   "shutdown-hooks-end"]
# The forward of an event to the event manager, on a worker thread of its
# own, up to its detach (which may come or not before the process ends).
FORWARD_CALLS = ["AttachCurrentThread", "GetObjectClass", "ExceptionCheck", "GetMethodID",
                 "ExceptionCheck", "CallVoidMethodV", "ExceptionCheck"]


def by_thread(records, skip_tid=None):
    """{tid: [records]} of every thread but skip_tid, in the order of their
    first records (a dict keeps it)."""
    out = {}
    for r in records:
        if r["tid"] != skip_tid:
            out.setdefault(r["tid"], []).append(r)
    return out


def thread_calls(records, skip_tid=None):
    """The call names of each thread but skip_tid, one list per thread."""
    return [[r["call"] for r in rs] for rs in by_thread(records, skip_tid).values()]


def forward_worker(records, launcher):
    """The records of the forward's worker, the one thread that attached
    with AttachCurrentThread ([] when none did)."""
    workers = [rs for rs in by_thread(records, launcher).values() if rs[0]["call"] == "AttachCurrentThread"]
    assert len(workers) <= 1, workers
    return workers[0] if workers else []


def forward_calls(records, launcher):
    """The names of the worker's calls, without a DetachCurrentThread at
    the end: a stop does not wait for the worker's detach (the VM may keep
    that thread for ever), so the process may end before it."""
    names = [r["call"] for r in forward_worker(records, launcher)]
    if names and names[-1] == "DetachCurrentThread":
        names.pop()
    return names


def launcher_tid(records):
    return calls(records, "JNI_CreateJavaVM")[0]["tid"]


def check_stop_exit(test, records, code=0):
    """Asserts the host's exit of a stop in `records` (one thread's):
    System.exit(code) on java/lang/System, through a daemon attach, and the
    exit hook that it leads to, passed by the host, on another thread, never
    returning. Returns the exit hook's record."""
    attach = records[0]
    test.assertEqual((attach["call"], attach.get("daemon"), attach["result"]),
                     ("AttachCurrentThreadAsDaemon", 1, 0), attach)
    test.assertEqual(calls(records, "FindClass")[0]["name"], "java/lang/System")
    method = calls(records, "GetStaticMethodID")[0]
    test.assertEqual((method["className"], method["name"], method["signature"]),
                     ("java/lang/System", "exit", "(I)V"))
    test.assertEqual(calls(records, "CallStaticVoidMethodV")[0]["args"], [code])
    test.assertEqual(calls(records, "System.exit")[0]["code"], code)


def stop_met_vm_end(stop):
    """Whether the records of a stop's thread fit a stop that met the VM's
    own end, the launcher ending the run once DestroyJavaVM has returned: it
    found the VM gone (no records), or had its attach refused once the VM
    was destroyed, or came as far as some call of its exit, which stayed at
    the VM's final teardown (recorded frozen) or was under way when the
    process ended."""
    names = [r["call"] for r in stop]
    if names != STOP_EXIT_CALLS[:len(names)]:
        return False
    return not stop or not stop[-1].get("destroyed") or (len(stop) == 1 and stop[0]["result"] == -1)


def check_end_after_stop(test, records, launcher):
    """main returns once Stop has been handled, so the host's exit meets
    the application's own end. Either the stop thread exits Java and the
    exit hook ends the run, which may come before main has seen the event
    (it looks every PollMs), or the launcher ends it once DestroyJavaVM has
    returned, wherever the stop thread then was (stop_met_vm_end)."""
    returns = calls(records, "main-returns")
    test.assertEqual([r["reason"] for r in returns], ["event"] * len(returns), returns)
    test.assertLessEqual(len(returns), 1, returns)
    stop_threads = [rs for rs in by_thread(records, launcher).values()
                    if rs[0]["call"] == "AttachCurrentThreadAsDaemon"]
    test.assertLessEqual(len(stop_threads), 1)
    stop = stop_threads[0] if stop_threads else []
    hooks = calls(records, "exit-hook")
    if hooks:
        test.assertEqual([r["call"] for r in stop], STOP_EXIT_CALLS)
        check_stop_exit(test, stop, 0)
        test.assertEqual([(h["code"], h["given"]) for h in hooks], [(0, 1)])
    else:
        test.assertEqual(len(returns), 1, "no exit hook: the run ended with the application's own end")
        main_end = [r["call"] for r in records if r["tid"] == launcher and r["seq"] >= returns[0]["seq"]]
        test.assertEqual(main_end[-2:], ["DestroyJavaVM-teardown", "DestroyJavaVM-returns"], main_end)
        test.assertTrue(stop_met_vm_end(stop), stop)
    test.assertEqual(calls(records, "exit-hook-returned"), [])
    test.assertEqual(violations(records), [])

class ConsoleRun:
    """`wine <exe> -c ...` with standard output in a file, so that it can be
    read while the host runs and survives a kill.

    A 32-bit host is interrupted with SIGINT, which Wine turns into
    CTRL_C_EVENT. A 64-bit host runs as the child of ctrlevent.exe, which
    shares its console and sends the event with GenerateConsoleCtrlEvent;
    `process` is then the tool, and the exit status is the host's Windows
    exit code as the tool reports it."""

    def __init__(self, wine, exe, args, out_path, extra_env=None, via_tool=None, option="-c", err_path=None):
        self.out_path = out_path
        self.err_path = err_path or out_path + ".err"
        env = dict(wine.env)
        env.update(extra_env or {})
        self.out = open(out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.via_tool = not wine.sigint_is_ctrl_c if via_tool is None else via_tool
        if self.via_tool:
            self.report = out_path + ".ctrlevent"
            if os.path.exists(self.report):
                os.remove(self.report)
            argv = harness.wine_argv(wine.ctrlevent, harness.windows_path(self.report), exe)
            stdin = subprocess.PIPE
        else:
            argv = harness.wine_argv(exe)
            stdin = subprocess.DEVNULL
        self.process = subprocess.Popen(argv + [option] + list(args), env=env, stdin=stdin,
                                        stdout=self.out, stderr=self.err)

    def output(self):
        with open(self.out_path, "rb") as f:
            return harness.normalise(f.read())

    def errors(self):
        """What the run wrote to standard error, when err_path was given."""
        with open(self.err_path, "rb") as f:
            return harness.normalise(f.read())

    def wait_output(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            text = self.output()
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; output so far %r, exit status %r"
                                     % (what, text, self.process.poll()))
            time.sleep(0.1)

    def alive(self):
        return self.process.poll() is None

    def status_of(self, code):
        """What wait() gives for the host's exit code `code`: the code itself
        through the tool, its low byte as the exit status of wine."""
        return code if self.via_tool else code & 0xFF

    def reported(self):
        """The tool's key=value report so far."""
        try:
            with open(self.report, "rb") as f:
                return harness.parse_values(harness.normalise(f.read()))
        except FileNotFoundError:
            return {}

    def send_ctrl_c(self):
        """Sends CTRL_C_EVENT to the host and returns at once."""
        if not self.via_tool:
            self.process.send_signal(signal.SIGINT)
            return
        try:
            self.process.stdin.write(b"c\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # the host, and with it the tool, has ended already

    def interrupt(self, timeout=30):
        """CTRL_C_EVENT; returns the exit status."""
        self.send_ctrl_c()
        return self.wait(timeout)

    def wait(self, timeout=30):
        """The exit status: of the wine process for a 32-bit host, the host's
        own exit code for a 64-bit one."""
        status = self.process.wait(timeout)
        self.close()
        if not self.via_tool:
            return status
        report = self.reported()
        if status != 0 or "exit" not in report or "error" in report:
            with open(self.err_path, "rb") as f:
                err = harness.normalise(f.read())
            raise AssertionError("ctrlevent failed: status %r, report %r, standard error %r" % (status, report, err))
        return int(report["exit"])

    def kill(self):
        """Ends the run; with the tool, its end ends the host (a job)."""
        if self.alive():
            self.process.kill()
            self.process.wait(30)
        self.close()

    def close(self):
        self.out.close()
        self.err.close()
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass


def wait_log(path, predicate, what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        records = read_log(path)
        if predicate(records):
            return records
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s; log so far: %s" % (what, records))
        time.sleep(0.1)
