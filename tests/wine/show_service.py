"""The service life of korvane.exe under Wine, narrated: install, start,
interrogate, stop and remove, with the service manager's status reports, the
event-log entries and what the host asked of the Java runtime; then runs
that end by themselves, each with the codes that say why.

No Windows Java runtime can be installed here, so the registered runtime is the
test double (kvjvm.dll), which logs every call the host makes into it.

    python3 tests/wine/show_service.py --build build/windows --work <dir>
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import harness  # noqa: E402
import doublelaunch  # noqa: E402

STATES = {1: "stopped", 2: "start-pending", 3: "stop-pending", 4: "running"}


def say(text):
    print("\n\033[1m== %s\033[0m" % text)


def show(result):
    for line in result.stdout.splitlines():
        print("    " + line)


def show_reports(log):
    print("    Status reports seen by the service manager:")
    for r in harness.parse_status_reports(log):
        print("      %-13s checkpoint %d, wait hint %4d ms, controls 0x%03x, exit codes %d / %d"
              % (STATES.get(r.state, r.state), r.checkpoint, r.wait_hint, r.controls, r.win32_exit,
                 r.service_exit))


def show_events(log):
    print("    Event-log entries (Application log):")
    for event in harness.parse_events(log):
        print("      type %d, id 0x%08x: %s" % (event.type, event.id, event.text.rstrip("\n")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    exe = os.path.join(build, "korvane-em.exe")
    scmclient = os.path.join(build, "tests", "wine", "scmclient.exe")
    double = os.path.join(build, "tests", "jvmdouble", "kvjvm.dll")
    run_dir = os.path.join(os.path.abspath(args.work), "wine")
    calls_log = os.path.join(run_dir, "calls.log")

    say("A fresh Wine prefix (wineboot)")
    if harness.setup(run_dir, scmclient) != 0:
        return 1
    try:
        wine = harness.Wine(run_dir, scmclient)
        runtime = doublelaunch.Runtime(wine, run_dir)
        runtime.set(harness.windows_path(double))
        print("    Java runtime registered: RuntimeLib = %s" % harness.windows_path(double))

        say("korvane.exe -i -Dkvdouble.log=... -Dkvdouble.scenario=main-blocks -Xmx64m wrkdir=C:\\ alpha")
        show(wine.run(exe, "-i", "-Dkvdouble.log=" + harness.windows_path(calls_log),
                      "-Dkvdouble.scenario=main-blocks", "-Xmx64m", "wrkdir=C:\\", "alpha"))
        value = wine.reg_value(harness.PARAMETERS_KEY, "AppParameters")
        print("    AppParameters = %r" % value[1])

        mark = wine.mark()
        say("Start, interrogate, stop (the service manager client)")
        wine.scm("start", harness.SERVICE)
        wine.scm("wait", harness.SERVICE, str(harness.RUNNING), "20000")
        doublelaunch.wait_log(calls_log, lambda r: doublelaunch.calls(r, "CallStaticVoidMethodV"),
                              "main to be called")
        wine.scm("interrogate", harness.SERVICE)
        wine.scm("stop", harness.SERVICE)
        wine.scm("wait", harness.SERVICE, str(harness.STOPPED), "20000")
        show_reports(wine.session_since(mark))

        say("What the host asked of the Java runtime, thread by thread")
        records = doublelaunch.read_log(calls_log)
        launcher = doublelaunch.launcher_tid(records)
        names = {launcher: "launcher"}
        for tid, rs in doublelaunch.by_thread(records).items():
            names.setdefault(tid, {"AttachCurrentThread": "forward of Stop",
                                   "AttachCurrentThreadAsDaemon": "the stop's exit",
                                   "exit-hook": "the VM's exit"}.get(rs[0]["call"], "other"))
        for r in records:
            if r["call"] in ("ExceptionCheck", "DllMain"):
                continue
            detail = r.get("name") or r.get("bytes") or r.get("code")
            print("    %-16s %-28s %s" % (names[r["tid"]], r["call"], "" if detail is None else detail))

        say("korvane.exe -c with a runtime library that cannot be loaded: the message goes to the console")
        runtime.set(harness.windows_path(os.path.join(run_dir, "missing", "jvm.dll")))
        out = os.path.join(run_dir, "console.out")
        run = doublelaunch.ConsoleRun(wine, exe, ["-Dx=1"], out)
        print("    exit status: %d" % run.wait())
        for line in run.output().splitlines():
            print("    " + line)
        runtime.restore()

        say("The service started with no Java runtime registered: it stops by itself, and logs why")
        mark = wine.mark()
        wine.scm("start", harness.SERVICE)
        show(wine.scm("wait", harness.SERVICE, str(harness.STOPPED), "20000"))
        log = wine.wait_for("the stopped report", mark, lambda t: any(
            r.state == harness.STOPPED for r in harness.parse_status_reports(t)))
        show_reports(log)
        show_events(log)

        say("The application calls System.exit(3) from main: stopped with a service-specific code")
        runtime.set(harness.windows_path(double))
        show(wine.run(exe, "-r"))
        show(wine.run(exe, "-i", "-Dkvdouble.scenario=main-exits", "-Dkvdouble.exitCode=3", "alpha"))
        mark = wine.mark()
        wine.scm("start", harness.SERVICE)
        show(wine.scm("wait", harness.SERVICE, str(harness.STOPPED), "20000"))
        log = wine.wait_for("the stopped report", mark, lambda t: any(
            r.state == harness.STOPPED for r in harness.parse_status_reports(t)))
        show_reports(log)
        show_events(log)

        say("korvane.exe -r (the service has stopped already: it is removed)")
        show(wine.run(exe, "-r"))
    finally:
        harness.cleanup(run_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
