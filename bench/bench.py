"""Benchmarks of the host, each figure a ratio against a yardstick of the same run.

Every ratio comes from pairs run alternately (A B A B ...): the figure is the
median of the per-pair ratios A/B, printed with their minimum and maximum and
with the median of A and of B on their own. One warm-up pair before each
series is not counted.

  1. start-up:   native host console run against the `java` launcher, same class
  2. host cost:  native host against minjni, the least JNI program that runs main
  3. service:    korvane.exe start and stop under Wine against minservice, the
                 32-bit pair in a 32-bit prefix, the 64-bit pair in a 64-bit one;
                 the host runs the runtime double (main blocks until the stop,
                 which ends through the double's play of Java's exit)
  4. size:       stripped korvane.exe, 32-bit and 64-bit, and the DLLs it imports
  5. search:     native host with the runtime found among installers' keys (the
                 last place searched, a few versions present) against the same
                 runtime found by the legacy keys
  6. stop through Java's exit: the host's service stop with the real VM and
                 a real server (Jetty from its XML configuration, one shutdown
                 hook: Jetty's own), driven by kvbench_svcstop under winsim's
                 dispatcher, against `java` running the same class with the
                 same arguments and ended by SIGINT. One process per sample;
                 each server is probed with one connection (the driver's for
                 the host, the same from here for java) and stopped
                 --settle-ms after its log said it had started.
  7. output:     a Java main that writes 200 MB to System.out in 100-byte
                 lines and returns, run as a service with its output captured
                 (kvbench_svcoutput: the host's ServiceMain under winsim's
                 dispatcher, winsim's descriptors following the standard
                 handles, so that the VM writes into the host's pipe), against
                 `java` running the same class with its standard output
                 redirected to a file. Three series: logs that never rotate,
                 the default 10 MiB files (every old file kept, so that every
                 byte can be checked), and logs that never rotate with the
                 whole run of both on one core (taskset, --one-core). After
                 each sample the logs and java's file must hold exactly the
                 lines written. Each series has a row of the CPU time (user
                 and system) of the two too.

`--only 7` (or `--only 1,2`) runs some figures alone and puts their rows into
the --markdown file in place of the old ones, keeping the others.

scripts/bench.sh builds everything and calls this with the paths; see
`bench.py --help`. Writes the table to stdout and, as Markdown, to --markdown.
"""
import argparse
import functools
import hashlib
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "wine"))
import harness  # noqa: E402  (the Wine test driver: prefix setup, cleanup, running programs)

MAIN_CLASS = "Korvane.KVHostServer"
MAIN_LINE = "KVHostServer up"
MIN_SERVICE = "KvMinService"
PARAMETERS_KEY = "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters"
ALLOWED_DLLS = {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"}
SIZE_LIMIT = 128 * 1024


class Figure:
    """A ratio A/B with its target; no target (None): a figure shown for what it says."""

    def __init__(self, name, target, a_name, b_name, unit):
        self.name, self.target = name, target
        self.a_name, self.b_name, self.unit = a_name, b_name, unit
        self.a, self.b = [], []

    def add(self, a, b):
        self.a.append(a)
        self.b.append(b)

    @property
    def ratios(self):
        return [a / b for a, b in zip(self.a, self.b)]

    def row(self):
        r = self.ratios
        med = statistics.median(r)
        fmt = (lambda v: "%.1f ms" % (v * 1000)) if self.unit == "s" else \
              (lambda v: "%.1f MiB" % (v / 1024)) if self.unit == "KiB" else \
              (lambda v: "%.1f ms" % (v / 1000))
        absolute = "%s %s / %s %s (n=%d)" % (self.a_name, fmt(statistics.median(self.a)),
                                             self.b_name, fmt(statistics.median(self.b)), len(r))
        if self.target is None:
            return [self.name, "%.3f" % med, "%.3f" % min(r), "%.3f" % max(r), "-", absolute, "-"]
        return [self.name, "%.3f" % med, "%.3f" % min(r), "%.3f" % max(r),
                "<= %.2f" % self.target, absolute, "PASS" if med <= self.target else "OVER"]


# --- native start-up ---------------------------------------------------------

def run_child(argv, env):
    """Runs argv to its end; (wall seconds, max RSS KiB). Fails unless it printed the line."""
    with tempfile.TemporaryFile() as out:
        started = time.perf_counter()
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - started
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        text = out.read().decode("latin-1")
    if p.returncode != 0 or MAIN_LINE not in text:
        raise RuntimeError("%s: exit %d, output %r" % (argv[0], p.returncode, text))
    return wall, usage.ru_maxrss


def paired(pairs, run_a, run_b, figures):
    """Runs a then b, pairs + 1 times (the first pair warms up), feeding the
    figures, in order, the values that a and b return (wall, max RSS, ...)."""
    for i in range(pairs + 1):
        a = run_a()
        b = run_b()
        if i == 0:
            continue
        for fig, va, vb in zip(figures, a, b):
            fig.add(va, vb)


def runtime_library(reg_path):
    with open(reg_path, encoding="latin-1") as f:
        m = re.search(r'^"RuntimeLib"="(.*)"$', f.read(), re.M)
    if not m:
        raise RuntimeError("no RuntimeLib in %s" % reg_path)
    return m.group(1).replace("\\\\", "\\")


def reg_escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def installer_registry(libjvm, folder):
    """A .reg file in folder where the runtime is found only at the last place
    of the search: installers' keys of a few versions, the highest one the
    real runtime. Its Java home is a folder name whose library path, as the
    host forms it with backslashes, is a file name on this system: a link to
    libjvm. Returns the file's path."""
    home = os.path.join(folder, "jdk-17")
    os.symlink(libjvm, home + "\\bin\\server\\jvm.dll")
    keys = [
        ("Eclipse Adoptium\\JDK\\17.0.15.6\\hotspot\\MSI", "Path", home + "\\"),
        ("Eclipse Adoptium\\JDK\\11.0.25.9\\hotspot\\MSI", "Path", os.path.join(folder, "jdk-11") + "\\"),
        ("Eclipse Adoptium\\JRE\\8.0.432.6\\hotspot\\MSI", "Path", os.path.join(folder, "jre-8") + "\\"),
        ("Microsoft\\JDK\\11.0.24.8\\hotspot\\MSI", "Path", os.path.join(folder, "ms-11") + "\\"),
        ("Azul Systems\\Zulu\\zulu-11", "InstallationPath", os.path.join(folder, "zulu-11")),
        ("BellSoft\\Liberica\\jdk-8", "InstallationPath", os.path.join(folder, "liberica-8")),
    ]
    path = os.path.join(folder, "installers.reg")
    with open(path, "w", encoding="latin-1") as f:
        f.write("Windows Registry Editor Version 5.00\n")
        for key, name, value in keys:
            f.write('\n[HKEY_LOCAL_MACHINE\\Software\\%s]\n"%s"="%s"\n' % (key, name, reg_escape(value)))
    return path


def native_figures(opts):
    libjvm = runtime_library(opts.registry)
    java = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(libjvm))), "bin", "java")
    env = dict(os.environ, WINSIM_REGISTRY=os.path.abspath(opts.registry))
    for name in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"):
        env.pop(name, None)
    host = [opts.native_host, "-c", "-Djava.class.path=" + opts.classes]
    launcher = [java, "-cp", opts.classes, MAIN_CLASS]
    floor = [opts.minjni, libjvm, opts.classes, MAIN_CLASS.replace(".", "/")]

    def run(argv):
        return lambda: run_child(argv, env)

    figures = []
    if wanted(opts, 1):
        startup = [Figure("1 start-up wall: host / java", 1.00, "host", "java", "s"),
                   Figure("1 start-up max RSS: host / java", 1.00, "host", "java", "KiB")]
        paired(opts.pairs, run(host), run(launcher), startup)
        figures += startup
    if wanted(opts, 2):
        cost = [Figure("2 host cost wall: host / minjni", 1.02, "host", "minjni", "s"),
                Figure("2 host cost max RSS: host / minjni", 1.02, "host", "minjni", "KiB")]
        paired(opts.pairs, run(host), run(floor), cost)
        figures += cost
    if not wanted(opts, 5):
        return figures

    # Copies of both registries: a run may write its registry back.
    with tempfile.TemporaryDirectory(prefix="kvbench-") as folder:
        legacy_env = dict(env, WINSIM_REGISTRY=os.path.join(folder, "legacy.reg"))
        shutil.copyfile(opts.registry, legacy_env["WINSIM_REGISTRY"])
        installer_env = dict(env, WINSIM_REGISTRY=installer_registry(libjvm, folder))
        installer_env.pop("JAVA_HOME", None)
        search = [Figure("5 search wall: installers' keys / legacy keys", 1.02, "step 5", "legacy", "s"),
                  Figure("5 search max RSS: installers' keys / legacy keys", 1.02, "step 5", "legacy", "KiB")]
        paired(opts.pairs, lambda: run_child(host, installer_env), lambda: run_child(host, legacy_env), search)
    return figures + search


# --- service stop through Java's exit, real VM, Jetty ------------------------------

JETTY_MAIN_CLASS = "org.eclipse.jetty.xml.XmlConfiguration"
JETTY_STARTED = re.compile(r":INFO:oejs\.Server:main: Started @\d+ms$", re.M)
JETTY_STOPPED = re.compile(r":INFO:oejs\.AbstractConnector:JettyShutdownThread: Stopped ServerConnector", re.M)
JETTY_WAIT_S = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_file(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def wait_started(path, process):
    """Waits until Jetty's log says the server has started."""
    deadline = time.monotonic() + JETTY_WAIT_S
    while not JETTY_STARTED.search(read_file(path)):
        if process.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("Jetty did not start: %r" % read_file(path))
        time.sleep(0.005)


def jetty_sample(opts, java, runner, settle_s):
    """One stop of a fresh server. host: (seconds from the stop request to
    the process's end as its parent sees it, seconds from the stop control
    to winsim's exit handler); java: (seconds from SIGINT to the end, None)."""
    with tempfile.TemporaryDirectory(prefix="kvbench-jetty-") as folder:
        www = os.path.join(folder, "www")
        os.mkdir(www)
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write("hello\n")
        registry = os.path.join(folder, "jdk.reg")
        shutil.copyfile(opts.registry, registry)
        env = dict(os.environ, WINSIM_REGISTRY=registry)
        for name in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"):
            env.pop(name, None)
        port = free_port()
        properties = ["-Djetty.port=%d" % port, "-Djetty.www=" + www]
        log = os.path.join(folder, "jetty.log")
        with open(log, "wb") as err:
            if runner == "host":
                argv = [opts.svcstop, str(port), "-Djava.class.path=" + opts.jetty_class_path] + \
                    properties + [opts.jetty_config]
                p = subprocess.Popen(argv, env=env, cwd=folder, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=err)
            else:
                argv = [java, "-cp", opts.jetty_class_path] + properties + [JETTY_MAIN_CLASS, opts.jetty_config]
                p = subprocess.Popen(argv, env=env, cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            if runner == "host" and p.stdout.readline() != b"ready\n":
                raise RuntimeError("kvbench_svcstop did not get ready: %r" % read_file(log))
            wait_started(log, p)
            if runner == "java":
                # The driver's probe of the port, made for java too: an open
                # connection is among what Jetty's graceful stop waits for.
                socket.create_connection(("127.0.0.1", port), timeout=JETTY_WAIT_S).close()
            time.sleep(settle_s)
            started = time.perf_counter()
            if runner == "host":
                p.stdin.write(b"stop\n")
                p.stdin.flush()
            else:
                p.send_signal(signal.SIGINT)
            _, status, _ = os.wait4(p.pid, 0)
            wall = time.perf_counter() - started
        except BaseException:
            p.kill()
            p.wait()
            raise
        code = os.waitstatus_to_exitcode(status)
        inside = None
        if runner == "host":
            report = p.stdout.read().decode("latin-1")
            m = re.search(r"^stop_us=(\d+) code=(\d+)$", report, re.M)
            if not m or code != 0 or int(m.group(2)) != 0:
                raise RuntimeError("host stop: exit %d, report %r" % (code, report))
            inside = int(m.group(1)) / 1e6
        elif code != 128 + signal.SIGINT:
            raise RuntimeError("java after SIGINT: exit %d" % code)
        if not JETTY_STOPPED.search(read_file(log)):
            raise RuntimeError("%s: no graceful stop in Jetty's log %r" % (runner, read_file(log)))
        return wall, inside


def jetty_stop_figures(opts):
    libjvm = runtime_library(opts.registry)
    java = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(libjvm))), "bin", "java")
    outside = Figure("6 service stop, Jetty, real VM: host / java (request to reaped)", 1.10,
                     "host", "java", "s")
    inside = Figure("6 service stop, Jetty, real VM: host (control to exit handler) / java", 1.10,
                    "host", "java", "s")
    for i in range(opts.pairs + 1):
        host_wall, host_inside = jetty_sample(opts, java, "host", opts.settle_ms / 1000)
        java_wall, _ = jetty_sample(opts, java, "java", opts.settle_ms / 1000)
        if i == 0:
            continue
        outside.add(host_wall, java_wall)
        inside.add(host_inside, java_wall)
    return [inside, outside]


# --- output capture, real VM ---------------------------------------------------

OUTPUT_BYTES = 200 * 1000 * 1000
OUTPUT_LINE_BYTES = 100
OUTPUT_NUMBER_DIGITS = 10
# The host's default LogMaxBytes; the unrotated run's limit is above the output.
DEFAULT_LOG_MAX_BYTES = 10 * 1024 * 1024
UNROTATED_LOG_MAX_BYTES = 2 * OUTPUT_BYTES
# Every old file kept (the most the host keeps), so that all of the output can be checked.
OUTPUT_KEEP_FILES = 99
ENDED_EVENTS = ["event: Korvane: The Java application ended with exit code 0.", "code=0"]


OUTPUT_LINE_END = b" " + bytes(ord("a") + i % 26 for i in range(OUTPUT_LINE_BYTES - OUTPUT_NUMBER_DIGITS - 2)) + b"\n"


def output_line(number):
    """Line `number` as the output benchmark's main class writes it."""
    return b"%0*d" % (OUTPUT_NUMBER_DIGITS, number) + OUTPUT_LINE_END


@functools.lru_cache(maxsize=None)
def output_digest():
    """SHA-1 of all the lines the output benchmark's main class writes."""
    digest = hashlib.sha1()
    for number in range(OUTPUT_BYTES // OUTPUT_LINE_BYTES):
        digest.update(output_line(number))
    return digest.hexdigest()


def check_output_files(paths, max_bytes):
    """The files, oldest first, together hold exactly the benchmark's lines,
    each file whole lines and at most max_bytes: checked by the sizes, by
    each file's first and last line, which must be the numbers its place
    gives, and by the digest of them all. Raises RuntimeError otherwise."""
    offset = 0
    digest = hashlib.sha1()
    for path in paths:
        size = os.path.getsize(path)
        if size == 0 or size > max_bytes or size % OUTPUT_LINE_BYTES != 0:
            raise RuntimeError("%s: %d bytes, not whole lines of at most %d bytes" % (path, size, max_bytes))
        first, last = offset // OUTPUT_LINE_BYTES, (offset + size) // OUTPUT_LINE_BYTES - 1
        with open(path, "rb") as f:
            head = f.read(OUTPUT_LINE_BYTES)
            f.seek(size - OUTPUT_LINE_BYTES)
            tail = f.read(OUTPUT_LINE_BYTES)
            if head != output_line(first) or tail != output_line(last):
                raise RuntimeError("%s: lines %r ... %r, not %d ... %d" % (path, head, tail, first, last))
            f.seek(0)
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        offset += size
    if offset != OUTPUT_BYTES:
        raise RuntimeError("%d bytes in %s, not %d" % (offset, paths, OUTPUT_BYTES))
    if digest.hexdigest() != output_digest():
        raise RuntimeError("the lines in %s are not those written" % paths)


def check_logs(folder, log_path, max_bytes):
    """The logs hold the output: Korvane-stdout.N.log ... .1.log, then
    Korvane-stdout.log, and an empty Korvane-stderr.log; nothing else beside
    them. winsim takes the host's paths as they are: "<LogPath>\\<name>" is a
    file of that name in LogPath's parent folder."""
    prefix = os.path.basename(log_path) + "\\Korvane-"
    names = [n for n in os.listdir(folder) if n.startswith(prefix)]
    old = {}
    for name in names:
        m = re.fullmatch(re.escape(prefix) + r"stdout\.(\d+)\.log", name)
        if m:
            old[int(m.group(1))] = name
    expected = {prefix + "stdout.log", prefix + "stderr.log"} | set(old.values())
    if set(names) != expected or sorted(old) != list(range(1, len(old) + 1)):
        raise RuntimeError("unexpected log files %r" % sorted(names))
    if os.path.getsize(os.path.join(folder, prefix + "stderr.log")) != 0:
        raise RuntimeError("standard error log: %r" % read_file(os.path.join(folder, prefix + "stderr.log")))
    order = [old[n] for n in sorted(old, reverse=True)] + [prefix + "stdout.log"]
    check_output_files([os.path.join(folder, n) for n in order], max_bytes)
    return len(order)


def output_sample(opts, java, runner, max_bytes, core=None):
    """One run of the output class, host (as a service, max_bytes its
    LogMaxBytes) or java (standard output to a file), on the one CPU `core`
    when it is given: (wall seconds from the start to the reaped end, max RSS
    KiB, CPU seconds of user and system time). The output is checked after
    the run, outside the time."""
    with tempfile.TemporaryDirectory(prefix="kvbench-output-") as folder:
        registry = os.path.join(folder, "jdk.reg")
        shutil.copyfile(opts.registry, registry)
        env = dict(os.environ, WINSIM_REGISTRY=registry)
        for name in ("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"):
            env.pop(name, None)
        arguments = [str(OUTPUT_BYTES), str(OUTPUT_LINE_BYTES)]
        log_path = os.path.join(folder, "logs")
        java_out = os.path.join(folder, "java.out")
        report = os.path.join(folder, "report")
        if runner == "host":
            argv = [opts.svcoutput, log_path, str(max_bytes), str(OUTPUT_KEEP_FILES),
                    "-Djava.class.path=" + opts.output_classes] + arguments
            out_path = os.devnull
        else:
            argv = [java, "-cp", opts.output_classes, MAIN_CLASS] + arguments
            out_path = java_out
        if core is not None:
            argv = ["taskset", "-c", str(core)] + argv
        with open(out_path, "wb") as out, open(report, "wb") as err:
            started = time.perf_counter()
            p = subprocess.Popen(argv, env=env, cwd=folder, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            _, status, usage = os.wait4(p.pid, 0)
            wall = time.perf_counter() - started
        code = os.waitstatus_to_exitcode(status)
        said = read_file(report).splitlines()
        if runner == "host":
            calls = [line for line in said if line.startswith("calls: ")]
            said = [line for line in said if line not in calls]
            if code != 0 or said != ENDED_EVENTS or len(calls) != 1:
                raise RuntimeError("host: exit %d, report %r" % (code, said + calls))
            check_logs(folder, log_path, max_bytes)
            opts.output_calls.append(harness.parse_values(calls[0][len("calls: "):].replace(" ", "\n")))
        else:
            if code != 0 or said:
                raise RuntimeError("java: exit %d, standard error %r" % (code, said))
            check_output_files([java_out], OUTPUT_BYTES)
        return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def output_figures(opts):
    libjvm = runtime_library(opts.registry)
    java = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(libjvm))), "bin", "java")
    figures = []
    for max_bytes, label, core in ((UNROTATED_LOG_MAX_BYTES, "one log", None),
                                   (DEFAULT_LOG_MAX_BYTES, "10 MiB logs", None),
                                   (UNROTATED_LOG_MAX_BYTES, "one log, one core", opts.one_core)):
        series = [Figure("7 output 200 MB, %s, wall: host / java" % label, 1.10, "host", "java", "s"),
                  Figure("7 output 200 MB, %s, max RSS: host / java" % label, 1.10, "host", "java", "KiB"),
                  # What the copier thread costs beside Java's own writes.
                  Figure("7 output 200 MB, %s, CPU user+sys: host / java" % label, 1.15, "host", "java", "s")]
        opts.output_calls = []
        paired(opts.pairs, lambda: output_sample(opts, java, "host", max_bytes, core),
               lambda: output_sample(opts, java, "java", max_bytes, core), series)
        figures += series
        counted = opts.output_calls[1:]  # without the warm-up pair's
        writes = statistics.median(int(c["WriteFile"]) for c in counted)
        reads = statistics.median(int(c["ReadFile"]) for c in counted)
        print("7 %s: the host's WriteFile calls per run %d (%.0f bytes each), ReadFile %d (medians)" %
              (label, writes, OUTPUT_BYTES / writes, reads), flush=True)
    return figures


# --- service start and stop under Wine -----------------------------------------

def service_figures(opts, bits):
    """Start and stop of the host of `bits` (32 or 64) against the minimal
    service of the same bitness, in a Wine prefix of that bitness."""
    korvane, minservice, svctimer, kvjvm = (
        (opts.korvane, opts.minservice, opts.svctimer, opts.kvjvm) if bits == 32 else
        (opts.korvane_x64, opts.minservice_x64, opts.svctimer_x64, opts.kvjvm_x64))
    run_dir = os.path.join(os.path.abspath(opts.wine_run_dir), "win%d" % bits)
    # No trace channels: they would be written on every status report.
    harness.WINEDEBUG = "-all"
    harness.WINEARCH = "win32" if bits == 32 else "win64"
    if harness.setup(run_dir, opts.scmclient) != 0:
        raise RuntimeError("the Wine prefix could not be set up")
    try:
        wine = harness.Wine(run_dir, opts.scmclient)
        # The host reports running right before main, so it needs a runtime:
        # the double, whose main blocks until the stop (its release file
        # never comes), and which plays Java's exit when the host stops it.
        r = wine.run(korvane, "-i", "-Djava.class.path=C:\\bench", "-Dkvdouble.scenario=main-blocks",
                     "-Dkvdouble.release=C:\\kvbench-no-release")
        if "Korvane Server installed." not in r.stdout:
            raise RuntimeError("korvane.exe -i: %r" % r)
        r = wine.reg("add", "HKLM\\" + PARAMETERS_KEY, "/v", "RuntimeLib", "/d",
                     harness.windows_path(kvjvm), "/f")
        if r.rc != 0:
            raise RuntimeError("reg add RuntimeLib: %r" % r)
        r = wine.run(svctimer, "create", MIN_SERVICE, harness.windows_path(minservice))
        if r.rc != 0:
            raise RuntimeError("svctimer create: %r" % r)
        r = wine.run(svctimer, "pairs", harness.SERVICE, MIN_SERVICE, str(opts.pairs + 1),
                     str(opts.settle_ms), timeout=60 + opts.pairs * 60)
        if r.rc != 0:
            raise RuntimeError("svctimer pairs: %r %r" % (r, r.stderr))
        runs = {}
        for line in r.stdout.splitlines():
            v = harness.parse_values(line.replace(" ", "\n"))
            runs[(int(v["run"]), v["service"])] = (int(v["start_us"]), int(v["stop_us"]))
        label = "3 service %s (%d-bit): korvane / minservice"
        start = Figure(label % ("start", bits), 1.10, "korvane", "min", "us")
        stop = Figure(label % ("stop", bits), 1.10, "korvane", "min", "us")
        for i in range(1, opts.pairs + 1):
            a, b = runs[(i, harness.SERVICE)], runs[(i, MIN_SERVICE)]
            start.add(a[0], b[0])
            stop.add(a[1], b[1])
        wine.run(korvane, "-r")
        wine.run(svctimer, "delete", MIN_SERVICE)
        return [start, stop]
    finally:
        harness.cleanup(run_dir)


# --- size ------------------------------------------------------------------------

def size_row(bits, korvane, strip, objdump):
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "korvane.exe")
        shutil.copyfile(korvane, copy)
        subprocess.run([strip, copy], check=True)
        size = os.path.getsize(copy)
        dump = subprocess.run([objdump, "-p", copy], check=True, stdout=subprocess.PIPE,
                              universal_newlines=True).stdout
    dlls = re.findall(r"DLL Name: (\S+)", dump)
    ok = size <= SIZE_LIMIT and {d.upper() for d in dlls} <= ALLOWED_DLLS
    absolute = "%d B (%.1f KiB); imports %s" % (size, size / 1024, ", ".join(dlls))
    return ["4 size: stripped korvane.exe (%d-bit)" % bits, "-", "-", "-",
            "<= %d B; KERNEL32, ADVAPI32, msvcrt only" % SIZE_LIMIT, absolute,
            "PASS" if ok else "OVER"]


# --- output ------------------------------------------------------------------------

HEADER = ["figure", "ratio median", "min", "max", "target", "absolute medians", "result"]


def text_table(rows):
    widths = [max(len(r[i]) for r in [HEADER] + rows) for i in range(len(HEADER))]
    line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([line(HEADER), line(["-" * w for w in widths])] + [line(r) for r in rows])


def markdown_row(r):
    return "| " + " | ".join(c.replace("|", "\\|") for c in r) + " |"


def markdown_table(rows, note):
    out = ["# Benchmark results", "", note, "",
           "| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    out += [markdown_row(r) for r in rows]
    return "\n".join(out) + "\n"


def figure_number(row_text):
    """The figure number a row's name starts with ("| 7 output ..." gives 7)."""
    m = re.match(r"\| (\d+) ", row_text)
    return int(m.group(1)) if m else None


def merged_markdown(old_text, rows, note, only):
    """old_text (a table this script wrote) with the rows of the figures in
    `only` replaced by rows, where the first of them stood (else at the end),
    and note added below the notes there, in place of a note of an earlier
    run of the same figures."""
    lines = old_text.rstrip("\n").split("\n")
    table_start = next(i for i, line in enumerate(lines) if line.startswith("| figure |"))
    notes = [n for n in "\n".join(lines[1:table_start]).strip().split("\n\n")
             if n and not n.startswith(note.split(":")[0] + ":")]
    kept, place = [], None
    for line in lines[table_start + 2:]:
        if figure_number(line) in only:
            place = len(kept) if place is None else place
        else:
            kept.append(line)
    place = len(kept) if place is None else place
    kept[place:place] = [markdown_row(r) for r in rows]
    out = [lines[0], ""] + [x for n in notes + [note] for x in (n, "")] + lines[table_start:table_start + 2] + kept
    return "\n".join(out) + "\n"


def wanted(opts, number):
    return opts.only is None or number in opts.only


def parse_only(text):
    try:
        numbers = {int(n) for n in text.split(",")}
    except ValueError:
        raise argparse.ArgumentTypeError("figure numbers separated by commas: %r" % text)
    if not numbers <= set(range(1, 8)):
        raise argparse.ArgumentTypeError("figures are numbered 1 to 7: %r" % text)
    return numbers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--native-host", required=True, help="native korvane")
    parser.add_argument("--minjni", required=True)
    parser.add_argument("--classes", required=True, help="directory with Korvane/KVHostServer.class")
    parser.add_argument("--registry", required=True, help=".reg file of the installed JDK")
    parser.add_argument("--korvane", required=True, help="korvane.exe")
    parser.add_argument("--minservice", required=True)
    parser.add_argument("--svctimer", required=True)
    parser.add_argument("--scmclient", required=True)
    parser.add_argument("--wine-run-dir", required=True)
    parser.add_argument("--korvane-x64", required=True, help="the 64-bit korvane.exe")
    parser.add_argument("--minservice-x64", required=True)
    parser.add_argument("--svctimer-x64", required=True)
    parser.add_argument("--kvjvm", required=True, help="the runtime double (tests/jvmdouble), 32-bit")
    parser.add_argument("--kvjvm-x64", required=True, help="the runtime double, 64-bit")
    parser.add_argument("--svcstop", required=True, help="kvbench_svcstop (bench/svcstop.cpp)")
    parser.add_argument("--jetty-class-path", required=True, help="Jetty's jars and the test handler")
    parser.add_argument("--jetty-config", required=True, help="jetty.xml")
    parser.add_argument("--svcoutput", required=True, help="kvbench_svcoutput (bench/svcoutput.cpp)")
    parser.add_argument("--output-classes", required=True,
                        help="directory with the output benchmark's Korvane/KVHostServer.class")
    parser.add_argument("--strip", default="i686-w64-mingw32-strip")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--strip-x64", default="x86_64-w64-mingw32-strip")
    parser.add_argument("--objdump-x64", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--pairs", type=int, default=40)
    parser.add_argument("--one-core", type=int, default=max(os.sched_getaffinity(0)),
                        help="the CPU of figure 7's one-core series (default: the highest this process may use)")
    parser.add_argument("--settle-ms", type=int, default=100,
                        help="how long a started service (Wine) or Jetty server runs before it is stopped")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--skip-wine", action="store_true")
    parser.add_argument("--only", type=parse_only, metavar="N[,N...]",
                        help="run only these figures and update their rows in --markdown")
    opts = parser.parse_args()
    if opts.pairs < 10:
        parser.error("at least 10 pairs")
    opts.classes = os.path.abspath(opts.classes)
    opts.svcstop = os.path.abspath(opts.svcstop)
    opts.jetty_config = os.path.abspath(opts.jetty_config)
    opts.svcoutput = os.path.abspath(opts.svcoutput)
    opts.output_classes = os.path.abspath(opts.output_classes)

    started = time.monotonic()
    load_start = os.getloadavg()[0]
    rows = []
    if any(wanted(opts, n) for n in (1, 2, 5)):
        rows += [f.row() for f in native_figures(opts)]
        print("native start-up done after %.0f s" % (time.monotonic() - started), flush=True)
    if wanted(opts, 6):
        rows += [f.row() for f in jetty_stop_figures(opts)]
        print("Jetty service stop done after %.0f s" % (time.monotonic() - started), flush=True)
    if wanted(opts, 3) and not opts.skip_wine:
        for bits in (32, 64):
            rows += [f.row() for f in service_figures(opts, bits)]
            print("%d-bit service start and stop done after %.0f s" %
                  (bits, time.monotonic() - started), flush=True)
    if wanted(opts, 4):
        rows.append(size_row(32, opts.korvane, opts.strip, opts.objdump))
        rows.append(size_row(64, opts.korvane_x64, opts.strip_x64, opts.objdump_x64))
    if wanted(opts, 7):
        rows += [f.row() for f in output_figures(opts)]
        print("output capture done after %.0f s" % (time.monotonic() - started), flush=True)

    conditions = ("%d pairs per figure (after one warm-up pair), run %s on %d cores, load average "
                  "%.2f at the start and %.2f at the end" %
                  (opts.pairs, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load_start,
                   os.getloadavg()[0]))
    if opts.only is None:
        note = ("%s; Wine services stopped %d ms after they reported running, Jetty the same "
                "time after its log said it had started." % (conditions, opts.settle_ms))
    else:
        note = ("Figure %s, run on its own (`--only %s`): %s." %
                (", ".join(map(str, sorted(opts.only))), ",".join(map(str, sorted(opts.only))), conditions))
    print()
    print(text_table(rows))
    print()
    print(note)
    if opts.only is not None and os.path.exists(opts.markdown):
        text = merged_markdown(read_file(opts.markdown), rows, note, opts.only)
    else:
        text = markdown_table(rows, note)
    with open(opts.markdown, "w") as f:
        f.write(text)
    print("written to %s" % opts.markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
