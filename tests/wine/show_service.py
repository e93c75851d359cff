"""The service life of korvane.exe under Wine, narrated: install, start,
interrogate, stop and remove, with the service manager's status reports, the
event-log entries and what the host asked of the Java runtime.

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
        log = wine.session_since(mark)
        print("    Status reports seen by the service manager:")
        for r in harness.parse_status_reports(log):
            print("      %-13s checkpoint %d, wait hint %4d ms, accepts stop: %s, exit code %d"
                  % (STATES.get(r.state, r.state), r.checkpoint, r.wait_hint,
                     "yes" if r.controls & 1 else "no", r.win32_exit))

        say("What the host asked of the Java runtime")
        for call, detail in doublelaunch.jni_sequence(doublelaunch.read_log(calls_log)):
            print("    %-24s %s" % (call, "" if detail is None else detail))

        say("korvane.exe -c with a runtime library that cannot be loaded: the message goes to the console")
        runtime.set(harness.windows_path(os.path.join(run_dir, "missing", "jvm.dll")))
        out = os.path.join(run_dir, "console.out")
        run = doublelaunch.ConsoleRun(wine, exe, ["-Dx=1"], out)
        run.wait_output(lambda t: "Error loading" in t, "the loading message")
        print("    exit status after Ctrl+C: %d" % run.interrupt())
        for line in run.output().splitlines():
            print("    " + line)
        runtime.restore()

        say("The service started with no Java runtime registered: it runs, and logs why Java did not start")
        mark = wine.mark()
        wine.scm("start", harness.SERVICE)
        wine.scm("wait", harness.SERVICE, str(harness.RUNNING), "20000")
        wine.wait_for("the event-log entry", mark, lambda t: harness.parse_events(t))
        print("    state: %s" % STATES.get(int(wine.scm("query", harness.SERVICE).values["state"])))
        print("    Event-log entries (Application log):")
        for event in harness.parse_events(wine.session_since(mark)):
            print("      type %d, id 0x%08x: %s" % (event.type, event.id, event.text))

        say("korvane.exe -r (stops the running service, then removes it)")
        show(wine.run(exe, "-r"))
    finally:
        harness.cleanup(run_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
