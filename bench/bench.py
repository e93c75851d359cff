"""Benchmarks of the host, each figure a ratio against a yardstick of the same run.

Every ratio comes from pairs run alternately (A B A B ...): the figure is the
median of the per-pair ratios A/B, printed with their minimum and maximum and
with the median of A and of B on their own. One warm-up pair before each
series is not counted.

  1. start-up:   native host console run against the `java` launcher, same class
  2. host cost:  native host against minjni, the least JNI program that runs main
  3. service:    korvane.exe start and stop under Wine against minservice, the
                 32-bit pair in a 32-bit prefix, the 64-bit pair in a 64-bit one
  4. size:       stripped korvane.exe, 32-bit and 64-bit, and the DLLs it imports
  5. search:     native host with the runtime found among installers' keys (the
                 last place searched, a few versions present) against the same
                 runtime found by the legacy keys

scripts/bench.sh builds everything and calls this with the paths; see
`bench.py --help`. Writes the table to stdout and, as Markdown, to --markdown.
"""
import argparse
import os
import re
import shutil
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
ALLOWED_DLLS = {"KERNEL32.DLL", "ADVAPI32.DLL", "MSVCRT.DLL"}
SIZE_LIMIT = 128 * 1024


class Figure:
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
    """Runs a then b, pairs + 1 times (the first pair warms up), feeding each
    (wall, rss) figure pair."""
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

    startup = [Figure("1 start-up wall: host / java", 1.00, "host", "java", "s"),
               Figure("1 start-up max RSS: host / java", 1.00, "host", "java", "KiB")]
    paired(opts.pairs, run(host), run(launcher), startup)
    cost = [Figure("2 host cost wall: host / minjni", 1.02, "host", "minjni", "s"),
            Figure("2 host cost max RSS: host / minjni", 1.02, "host", "minjni", "KiB")]
    paired(opts.pairs, run(host), run(floor), cost)

    # Copies of both registries: a run may write its registry back.
    with tempfile.TemporaryDirectory(prefix="kvbench-") as folder:
        legacy_env = dict(env, WINSIM_REGISTRY=os.path.join(folder, "legacy.reg"))
        shutil.copyfile(opts.registry, legacy_env["WINSIM_REGISTRY"])
        installer_env = dict(env, WINSIM_REGISTRY=installer_registry(libjvm, folder))
        installer_env.pop("JAVA_HOME", None)
        search = [Figure("5 search wall: installers' keys / legacy keys", 1.02, "step 5", "legacy", "s"),
                  Figure("5 search max RSS: installers' keys / legacy keys", 1.02, "step 5", "legacy", "KiB")]
        paired(opts.pairs, lambda: run_child(host, installer_env), lambda: run_child(host, legacy_env), search)
    return startup + cost + search


# --- service start and stop under Wine -----------------------------------------

def service_figures(opts, bits):
    """Start and stop of the host of `bits` (32 or 64) against the minimal
    service of the same bitness, in a Wine prefix of that bitness."""
    korvane, minservice, svctimer = (
        (opts.korvane, opts.minservice, opts.svctimer) if bits == 32 else
        (opts.korvane_x64, opts.minservice_x64, opts.svctimer_x64))
    run_dir = os.path.join(os.path.abspath(opts.wine_run_dir), "win%d" % bits)
    # No trace channels: they would be written on every status report.
    harness.WINEDEBUG = "-all"
    harness.WINEARCH = "win32" if bits == 32 else "win64"
    if harness.setup(run_dir, opts.scmclient) != 0:
        raise RuntimeError("the Wine prefix could not be set up")
    try:
        wine = harness.Wine(run_dir, opts.scmclient)
        r = wine.run(korvane, "-i", "-Djava.class.path=C:\\bench")
        if "Korvane Server installed." not in r.stdout:
            raise RuntimeError("korvane.exe -i: %r" % r)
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


def markdown_table(rows, note):
    out = ["# Benchmark results", "", note, "",
           "| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    out += ["| " + " | ".join(c.replace("|", "\\|") for c in r) + " |" for r in rows]
    return "\n".join(out) + "\n"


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
    parser.add_argument("--strip", default="i686-w64-mingw32-strip")
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--strip-x64", default="x86_64-w64-mingw32-strip")
    parser.add_argument("--objdump-x64", default="x86_64-w64-mingw32-objdump")
    parser.add_argument("--pairs", type=int, default=40)
    parser.add_argument("--settle-ms", type=int, default=100,
                        help="how long a started service runs before it is stopped")
    parser.add_argument("--markdown", required=True)
    parser.add_argument("--skip-wine", action="store_true")
    opts = parser.parse_args()
    if opts.pairs < 10:
        parser.error("at least 10 pairs")
    opts.classes = os.path.abspath(opts.classes)

    started = time.monotonic()
    rows = [f.row() for f in native_figures(opts)]
    print("native start-up done after %.0f s" % (time.monotonic() - started), flush=True)
    if not opts.skip_wine:
        for bits in (32, 64):
            rows += [f.row() for f in service_figures(opts, bits)]
            print("%d-bit service start and stop done after %.0f s" %
                  (bits, time.monotonic() - started), flush=True)
    rows.append(size_row(32, opts.korvane, opts.strip, opts.objdump))
    rows.append(size_row(64, opts.korvane_x64, opts.strip_x64, opts.objdump_x64))

    note = ("%d pairs per figure (after one warm-up pair), run %s on %d cores; "
            "service stopped %d ms after it reported running." %
            (opts.pairs, time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), opts.settle_ms))
    print()
    print(text_table(rows))
    print()
    print(note)
    with open(opts.markdown, "w") as f:
        f.write(markdown_table(rows, note))
    print("written to %s" % opts.markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
