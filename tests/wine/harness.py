"""Wine test driver for korvane.exe.

One WINEPREFIX per test run and configuration, under the build directory:

    <run dir>/prefix        the WINEPREFIX, made by `harness.py setup`
    <run dir>/session.log   standard error of the prefix's session
    <run dir>/holder.pid    the process that keeps the session alive
    <run dir>/config.json   the configuration the prefix was made for

The configurations (`--config`):

    wine32   the 32-bit host in a 32-bit prefix
    wow64    the 32-bit host in a 64-bit prefix (WOW64: HKLM\Software is the
             32-bit view for it, HKLM\SYSTEM\...\Services is shared)
    win64    the 64-bit host in a 64-bit prefix

`setup` runs `wineboot --init` once, waits for that session to end, and then
starts a holder process (`scmclient hold`) as the first process of a new
session, which stays until `cleanup` ends the prefix's wineserver.
The holder matters: Wine ends its service manager as soon as the last
ordinary process of the session has gone, and the next client would start a
new one with its own environment and standard error. Services inherit both
from the service manager, so the holder, started with the trace channels
below and standard error on session.log, is what makes the service's
event-log and status traces land in session.log.

Test modules call `options()` for the paths given by CMake and use `Wine` to
run programs in the prefix and read the traces back.

Every Wine process of the tests runs without address-space randomisation
(see fixed_address_space): importing this module sets it for the test
process, and its children inherit it.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SERVICE = "Korvane"
DISPLAY_NAME = "Korvane Server"
EVENT_SOURCE_KEY = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\" + SERVICE
PARAMETERS_KEY = SERVICE_KEY + "\\Parameters"

STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
OWN_PROCESS = 0x10
# What the host accepts once it has left start-pending: STOP | SHUTDOWN | PRESHUTDOWN.
ACCEPTED_CONTROLS = 0x105
# The wait hint of the host's start- and stop-pending reports.
PENDING_WAIT_HINT_MS = 3000
ERROR_SERVICE_DOES_NOT_EXIST = 1060
ERROR_FILE_NOT_FOUND = 2
ERROR_INVALID_PARAMETER = 87
REG_SZ, REG_DWORD = 1, 4

# The channels every Wine command of the run gets, the holder included:
#   +eventlog      ReportEventW prints each string:    trace:eventlog:ReportEventW L"..."
#   fixme+advapi   ReportEventW prints its arguments:  fixme:advapi:ReportEventW (h,type,cat,id,...)
#   +service       SetServiceStatus prints the record: trace:service:SetServiceStatus h type state ...
WINEDEBUG = "-all,+eventlog,+service,fixme+advapi"

# The prefix's architecture when no configuration is named; "win64" makes a
# 64-bit (WOW64) prefix.
WINEARCH = "win32"

# How long the holder keeps the session alive if cleanup never comes.
HOLD_MS = 2 * 60 * 60 * 1000

# configuration: (WINEARCH of the prefix, bitness of the host under test)
CONFIGS = {"wine32": ("win32", 32), "wow64": ("win64", 32), "win64": ("win64", 64)}

# Wine's loader of 64-bit programs. `wine` starts a builtin program such as
# reg.exe as its 32-bit build even in a 64-bit prefix; this starts the
# 64-bit one.
WINE64 = shutil.which("wine64") or "/usr/lib/wine/wine64"

IMAGE_FILE_MACHINE_AMD64 = 0x8664


# personality(2): the flag that turns address-space randomisation off for
# the programs a process executes from then on, and the query of the
# current persona.
ADDR_NO_RANDOMIZE = 0x0040000
PERSONALITY_QUERY = 0xffffffff


def fixed_address_space():
    """Turns address-space randomisation off for every program this process
    starts from now on, and so for every Wine process of the tests.

    Debian's Wine 8 has no preloader, so nothing keeps the Windows areas of a
    64-bit process free before its loader runs, and the kernel puts the
    loader's heap (brk) anywhere in the 1 GiB above the loader at 0x7d000000.
    Now and then the heap lands on 0x7ffe0000, where Wine must map the shared
    user data: the new process then ends with status 1 before its first
    request to the Wine server ("failed to map the shared user data:
    c0000018", an err line that WINEDEBUG=-all hides), and the CreateProcess
    of its creator fails with ERROR_INTERNAL_ERROR (1359), a service start as
    well. Without randomisation the heap starts right after the loader, far
    below that page."""
    libc = ctypes.CDLL(None, use_errno=True)
    persona = libc.personality(PERSONALITY_QUERY)
    if persona == -1 or libc.personality(persona | ADDR_NO_RANDOMIZE) == -1:
        raise OSError(ctypes.get_errno(), "personality(ADDR_NO_RANDOMIZE) failed")


fixed_address_space()


def loader_of(program):
    """The Wine loader that runs program (a POSIX path) itself: WINE64 for a
    64-bit PE file, else `wine`. `wine` hands a 64-bit program to start.exe,
    which creates it with ShellExecuteEx: one more process, and one whose
    creation of the program fails now and then on a loaded machine
    ("ShellExecuteEx failed: Internal error")."""
    try:
        with open(program, "rb") as f:
            header = f.read(0x40)
            if len(header) < 0x40 or header[:2] != b"MZ":
                return "wine"
            f.seek(int.from_bytes(header[0x3c:0x40], "little"))
            signature = f.read(6)
    except OSError:
        return "wine"
    if signature[:4] == b"PE\0\0" and int.from_bytes(signature[4:6], "little") == IMAGE_FILE_MACHINE_AMD64:
        return WINE64
    return "wine"


def wine_argv(program, *args):
    """The command line that runs program (a POSIX path) with args under
    its own loader (loader_of)."""
    return [loader_of(program), program] + list(args)


def wine_env(prefix, config=None):
    env = dict(os.environ)
    env.update({
        "WINEPREFIX": prefix,
        "WINEARCH": CONFIGS[config][0] if config else WINEARCH,
        "WINEDEBUG": WINEDEBUG,
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
        "DISPLAY": "",
    })
    env.pop("WAYLAND_DISPLAY", None)
    return env


def normalise(data):
    """Program output as text with LF line ends (msvcrt writes CRLF)."""
    return data.decode("latin-1").replace("\r\n", "\n")


class Paths:
    def __init__(self, run_dir):
        self.run_dir = os.path.abspath(run_dir)
        self.prefix = os.path.join(self.run_dir, "prefix")
        self.session_log = os.path.join(self.run_dir, "session.log")
        self.holder_pid = os.path.join(self.run_dir, "holder.pid")
        self.holder_out = os.path.join(self.run_dir, "holder.out")
        self.config = os.path.join(self.run_dir, "config.json")


# --- trace parsing -----------------------------------------------------------

_WSTR_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "0": "\0"}


def decode_debugstr(text):
    """Decodes Wine's debugstr_w form L"..." (escapes \\n \\r \\t \\\\ \\" \\xxxx)."""
    if not text.startswith('L"'):
        raise ValueError("not a debugstr_w string: %r" % text)
    out = []
    i = 2
    while i < len(text):
        c = text[i]
        if c == '"':
            return "".join(out)
        if c == "\\":
            nxt = text[i + 1]
            if nxt in _WSTR_ESCAPES and not re.match(r"[0-9a-fA-F]{4}", text[i + 1:i + 5]):
                out.append(_WSTR_ESCAPES[nxt])
                i += 2
            else:
                out.append(chr(int(text[i + 1:i + 5], 16)))
                i += 5
            continue
        out.append(c)
        i += 1
    raise ValueError("unterminated debugstr_w string: %r" % text)


class Event:
    """One ReportEventW call: type, event id, string count and the text."""

    def __init__(self, tid, type_, event_id, count):
        self.tid, self.type, self.id, self.count = tid, type_, event_id, count
        self.text = ""

    def __repr__(self):
        return "Event(type=%r, id=%s, count=%r, text=%r)" % (
            self.type, None if self.id is None else hex(self.id), self.count, self.text)


_REPORT_ARGS = re.compile(
    r"^([0-9a-f]+):fixme:advapi:ReportEventW \(([^,]*),0x([0-9a-f]+),0x([0-9a-f]+),"
    r"0x([0-9a-f]+),[^,]*,0x([0-9a-f]+),")
_REPORT_STRING = re.compile(r"^([0-9a-f]+):(?:trace|warn|err):eventlog:ReportEventW (L\".*)$")


def parse_events(log):
    """Event-log entries from Wine's traces, in order.

    Wine 8.0 prints two things per ReportEventW call on the calling thread: a
    fixme line with the arguments (type, category, id, string count) and, per
    line of each string, an eventlog trace with that piece. The pieces that
    follow an argument line on the same thread are joined into Event.text, so
    a string with line breaks comes back whole (several strings would be
    concatenated; the host always sends one)."""
    events = []
    open_event = {}
    for line in log.splitlines():
        m = _REPORT_ARGS.match(line)
        if m:
            tid = m.group(1)
            event = Event(tid, int(m.group(3), 16), int(m.group(5), 16), int(m.group(6), 16))
            events.append(event)
            open_event[tid] = event
            continue
        m = _REPORT_STRING.match(line)
        if m:
            tid = m.group(1)
            event = open_event.get(tid)
            if event is None:  # no argument line: type and id unknown
                event = Event(tid, None, None, None)
                events.append(event)
                open_event[tid] = event
            event.text += decode_debugstr(m.group(2))
    return events


class StatusReport:
    FIELDS = ("type", "state", "controls", "win32_exit", "service_exit", "checkpoint", "wait_hint")

    def __init__(self, handle, values):
        self.handle = handle
        for name, value in zip(self.FIELDS, values):
            setattr(self, name, value)

    def as_tuple(self):
        return tuple(getattr(self, name) for name in self.FIELDS)

    def __repr__(self):
        return "StatusReport(%s)" % ", ".join(
            "%s=%#x" % (name, getattr(self, name)) for name in self.FIELDS)


# sechost's SetServiceStatus in Wine 8.0:
#   TRACE("%p %#lx %#lx %#lx %#lx %#lx %#lx %#lx\n", handle, type, state,
#         controls, win32 exit, specific exit, checkpoint, wait hint)
_SET_STATUS = re.compile(r"^[0-9a-f]+:trace:service:SetServiceStatus (\S+)((?: (?:0x[0-9a-f]+|0)){7})$")


def parse_status_reports(log):
    """Every SetServiceStatus call seen in the traces, in order."""
    reports = []
    for line in log.splitlines():
        m = _SET_STATUS.match(line)
        if m:
            reports.append(StatusReport(m.group(1), [int(v, 0) for v in m.group(2).split()]))
    return reports


def expected_reports(reports, running, stopping, win32_exit, service_exit, running_repeats=0):
    """The reports one run of the host sends, as tuples, sized by the actual
    reports: start-pending with checkpoint 1 (the run's first step) and one
    more per heartbeat, none accepting a control; running with 0x105 (and
    `running_repeats` repeats of it, the answers to interrogations) when
    `running`; stop-pending with the checkpoints going on from there when
    `stopping`; stopped with the given codes. Comparing the result with the
    actual reports checks every field of every report, and that there are at
    least one start-pending and one stop-pending report."""
    def pending_run(state, first):
        n = 0
        for r in reports[first:]:
            if r.state != state:
                break
            n += 1
        return n
    starts = max(pending_run(START_PENDING, 0), 1)
    out = [(OWN_PROCESS, START_PENDING, 0, 0, 0, i, PENDING_WAIT_HINT_MS) for i in range(1, starts + 1)]
    if running:
        out += [(OWN_PROCESS, RUNNING, ACCEPTED_CONTROLS, 0, 0, 0, 0)] * (1 + running_repeats)
    if stopping:
        stops = max(pending_run(STOP_PENDING, len(out)), 1)
        out += [(OWN_PROCESS, STOP_PENDING, ACCEPTED_CONTROLS, 0, 0, starts + i, PENDING_WAIT_HINT_MS)
                for i in range(1, stops + 1)]
    out.append((OWN_PROCESS, STOPPED, ACCEPTED_CONTROLS, win32_exit, service_exit, 0, 0))
    return out


def parse_values(text):
    """key=value lines (scmclient's output) as a dict of strings."""
    values = {}
    for line in text.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key] = value
    return values


# --- running programs in the prefix -------------------------------------------

class Result:
    def __init__(self, args, rc, stdout, stderr):
        self.args, self.rc, self.stdout, self.stderr = args, rc, stdout, stderr

    @property
    def values(self):
        return parse_values(self.stdout)

    @property
    def events(self):
        return parse_events(self.stderr)

    def __repr__(self):
        return "Result(args=%r, rc=%r, stdout=%r)" % (self.args, self.rc, self.stdout)


class Wine:
    def __init__(self, run_dir, scmclient):
        self.paths = Paths(run_dir)
        self.scmclient = scmclient
        self.check_session()
        with open(self.paths.config) as f:
            recorded = json.load(f)
        self.config = recorded["config"]
        self.ctrlevent = recorded.get("ctrlevent")
        self.host_bits = CONFIGS[self.config][1]
        self.env = wine_env(self.paths.prefix, self.config)

    @property
    def sigint_is_ctrl_c(self):
        """Whether Wine turns SIGINT into CTRL_C_EVENT for the host: only for
        32-bit processes. A 64-bit host gets the event from ctrlevent.exe."""
        return self.host_bits == 32

    def reg_argv(self, *args, bits=None):
        """`reg <args>` as Wine's own reg.exe of the given bitness (default:
        the host's), which reads and writes the registry view that a program
        of that bitness sees."""
        loader = WINE64 if (bits or self.host_bits) == 64 else "wine"
        return [loader, "reg"] + list(args)

    def reg(self, *args, bits=None):
        """Runs reg.exe (see reg_argv); returns its Result."""
        p = subprocess.run(self.reg_argv(*args, bits=bits), env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return Result(list(args), p.returncode, normalise(p.stdout), normalise(p.stderr))

    def check_session(self):
        """Fails unless the holder of the setup step still keeps the session."""
        if holder_of(self.paths) is None:
            raise RuntimeError("the Wine session of the setup step is gone (no holder of %s); "
                               "run the wine_setup test first" % self.paths.prefix)

    def run(self, program, *args, timeout=120):
        argv = wine_argv(program, *args)
        p = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        return Result(list(args), p.returncode, normalise(p.stdout), normalise(p.stderr))

    def run_exit_code(self, program, *args, timeout=120):
        """Runs program (a POSIX or a Windows path) as a child of scmclient,
        which reports its whole 32-bit exit code: Wine hands Linux only the
        low 8 bits (1073 would arrive as 49). The Result has that code as rc
        and the child's standard output and error."""
        if program.startswith("/"):
            program = windows_path(program)
        r = self.scm("exitcode", program, *args, timeout=timeout)
        m = re.fullmatch(r"(.*)exit_code=(\d+)\n", r.stdout, re.S)
        if r.rc != 0 or not m:
            raise RuntimeError("exitcode failed: %r" % r)
        return Result(list(args), int(m.group(2)), m.group(1), r.stderr)

    def start(self, program, *args):
        """Starts a program without waiting; the caller owns the Popen."""
        return subprocess.Popen(wine_argv(program, *args), env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def scm(self, *args, timeout=120):
        return self.run(self.scmclient, *args, timeout=timeout)

    def system_text(self, code):
        """FormatMessageA's text of a system error code without its final line
        break: what the host's last-error text puts before " (0x...)"."""
        r = self.scm("message", str(code))
        if r.rc != 0 or not r.stdout.endswith("\n"):
            raise RuntimeError("no system text for %d: %r" % (code, r))
        return r.stdout[:-1]

    def install_output(self):
        """What `korvane.exe -i` prints when it installs the service under Wine:
        Wine's service manager refuses the failure-actions flag with
        ERROR_INVALID_PARAMETER, so the recovery line follows."""
        return ("Korvane Server installed.\n"
                "Could not set the recovery actions of Korvane Server: %s (0x57)\n"
                % self.system_text(ERROR_INVALID_PARAMETER))

    def reg_value(self, subkey, name):
        """(type, data bytes) of an HKLM value, or None when it is missing."""
        r = self.scm("regvalue", subkey, name)
        if r.rc != 0:
            if r.values.get("error") == str(ERROR_FILE_NOT_FOUND):
                return None
            raise RuntimeError("regvalue failed: %r" % r)
        v = r.values
        data = bytes.fromhex(v["hex"])
        assert len(data) == int(v["size"])
        return int(v["type"]), data

    def key_exists(self, subkey):
        return self.reg("query", "HKLM\\" + subkey).rc == 0

    def reg_add_key(self, subkey):
        r = self.reg("add", "HKLM\\" + subkey, "/f")
        if r.rc != 0:
            raise RuntimeError("reg add failed: %r" % r)

    def reg_delete_key(self, subkey):
        self.reg("delete", "HKLM\\" + subkey, "/f")

    def service_exists(self):
        r = self.scm("query", SERVICE)
        if r.rc == 0:
            return True
        if r.values.get("error") == str(ERROR_SERVICE_DOES_NOT_EXIST):
            return False
        raise RuntimeError("query failed: %r" % r)

    def reset(self):
        """Leaves the prefix without the service and without its registry keys."""
        if self.service_exists():
            if self.scm("query", SERVICE).values.get("state") != str(STOPPED):
                self.scm("stop", SERVICE)
                if self.scm("wait", SERVICE, str(STOPPED), "20000").rc != 0:
                    # It does not stop when asked: end its process.
                    self.scm("kill", SERVICE)
                    self.scm("wait", SERVICE, str(STOPPED), "20000")
            self.scm("delete", SERVICE)
            deadline = time.monotonic() + 30
            while self.service_exists():
                if time.monotonic() > deadline:
                    raise RuntimeError("the service does not go away")
                time.sleep(0.2)
        for key in (EVENT_SOURCE_KEY, SERVICE_KEY):
            if self.key_exists(key):
                self.reg_delete_key(key)

    # The session log grows for the whole run; a test takes a mark and reads
    # only what was written after it.
    def mark(self):
        return os.path.getsize(self.paths.session_log)

    def session_since(self, mark):
        with open(self.paths.session_log, "rb") as f:
            f.seek(mark)
            data = f.read()
        end = data.rfind(b"\n")  # only whole lines
        return normalise(data[:end + 1])

    def wait_for(self, what, mark, predicate, timeout=20):
        """Polls the session log after `mark` until predicate(text) holds."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.session_since(mark)
            if predicate(text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s" % what)
            time.sleep(0.2)


def windows_path(posix_path):
    """The path Wine's Z: drive gives a file outside the prefix."""
    return "Z:" + os.path.abspath(posix_path).replace("/", "\\")


def options(argv=None):
    """Parses the paths that CMake passes; the rest is left for unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--scmclient")
    parser.add_argument("--korvane")
    parser.add_argument("--korvane-em")
    parser.add_argument("--objdump")
    parser.add_argument("--config", choices=sorted(CONFIGS), default="wine32")
    parser.add_argument("--ctrlevent")
    args, rest = parser.parse_known_args(argv)
    sys.argv[1:] = rest
    return args


# --- setup and cleanup of the run's prefix ----------------------------------

def holder_of(paths):
    """The pid of the prefix's holder while that process is alive, else None.
    A pid alone says nothing once its process has gone (pids are reused), so
    the process must also run in this prefix."""
    try:
        with open(paths.holder_pid) as f:
            pid = int(f.read())
        with open("/proc/%d/environ" % pid, "rb") as f:
            environ = f.read().split(b"\0")
    except (OSError, ValueError):
        return None
    return pid if ("WINEPREFIX=" + paths.prefix).encode() in environ else None


def _kill_prefix(paths):
    if not os.path.isdir(paths.prefix):
        return
    env = wine_env(paths.prefix)  # the architecture does not matter to wineserver -k
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)
    try:
        subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        pass
    # wineserver -k has ended the holder with every other process of the
    # prefix, so its pid is normally free by now, and the machine's pid counter
    # may have handed it to any process of anyone: only a holder that is
    # still there (one that never became a client) is ended.
    pid = holder_of(paths)
    if pid is not None:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def setup(run_dir, scmclient, config=None, ctrlevent=None):
    """Makes the run's prefix for `config`; without one, for the host whose
    bitness WINEARCH gives."""
    config = config or ("wine32" if WINEARCH == "win32" else "win64")
    paths = Paths(run_dir)
    _kill_prefix(paths)  # left over from an interrupted run
    shutil.rmtree(paths.run_dir, ignore_errors=True)
    os.makedirs(paths.run_dir)
    with open(paths.config, "w") as f:
        json.dump({"config": config, "ctrlevent": ctrlevent}, f)
    env = wine_env(paths.prefix, config)
    started = time.monotonic()
    with open(paths.session_log, "ab") as log:
        subprocess.run(["wineboot", "--init"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=log, timeout=280, check=True)
        # Let the session of wineboot end completely. Its service manager is
        # still shutting down for a while after wineboot has exited, and a
        # client arriving then starts a second one: the two then answer
        # clients in turn, each with its own idea of the services.
        subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=log, timeout=120, check=True)
        with open(paths.holder_out, "wb") as out:
            holder = subprocess.Popen(wine_argv(scmclient, "hold", str(HOLD_MS)), env=env,
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=log,
                                      start_new_session=True)
    with open(paths.holder_pid, "w") as f:
        f.write(str(holder.pid))
    deadline = time.monotonic() + 120
    while True:
        with open(paths.holder_out, "rb") as f:
            if b"ready" in f.read():
                break
        if holder.poll() is not None or time.monotonic() > deadline:
            print("the holder did not come up (exit status %r)" % holder.poll())
            return 1
        time.sleep(0.1)
    print("%s prefix %s ready after %.1f s" % (config, paths.prefix, time.monotonic() - started))
    return 0


def cleanup(run_dir):
    paths = Paths(run_dir)
    _kill_prefix(paths)
    shutil.rmtree(paths.prefix, ignore_errors=True)
    print("prefix %s removed; session log kept at %s" % (paths.prefix, paths.session_log))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("action", choices=("setup", "cleanup"))
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--scmclient")
    parser.add_argument("--config", choices=sorted(CONFIGS))
    parser.add_argument("--ctrlevent")
    args = parser.parse_args()
    if args.action == "setup":
        if not args.scmclient:
            parser.error("setup needs --scmclient")
        return setup(args.run_dir, args.scmclient, args.config, args.ctrlevent)
    return cleanup(args.run_dir)


if __name__ == "__main__":
    sys.exit(main())
