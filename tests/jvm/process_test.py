#!/usr/bin/env python3
"""The native host executables as a whole: a console run (-c) with a real VM,
stopped by a signal, as an administrator would stop it with Ctrl+C, a hangup
or a termination request.

    process_test.py <case> --host korvane-em --plain-host korvane \
        --jvm libjvm.so --fixtures <fixture root>

Cases:
  sigint        korvane-em, em-ok: SIGINT delivers Stop, the process exits 0
  sigterm       korvane-em, em-ok: Shutdown then Stop
  sighup        korvane-em, em-ok: Close then Stop
  plain_sigint  korvane (no event manager): SIGINT ends the run, status 0
  hook_sigint   korvane, an application blocked in main with a shutdown hook
                that writes a file: SIGINT runs the hook, status 0
  hook_sigterm  korvane-em, the same with the event manager: Shutdown, Stop,
                then the hook, status 0
  init_sigint   korvane, a main class whose static initializer registers a
                shutdown hook and then takes a minute: SIGINT while the host
                looks up main (the VM exists, main does not run yet) is a
                stop too: the hook runs, status 0
  exit3         korvane, main calls System.exit(3): the hook runs, the
                host says how the application ended, status 3
  launch_fails  korvane whose launch fails before the VM: the host says why
                and ends by itself with status 1

The host's handler is registered when the run starts and again once the VM
has been created, so it runs before the VM's own handler for these signals
(which would otherwise end the process through the VM's shutdown path, with
128 + the signal, instead of the host's stop).
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

WAIT_S = 30.0
RUNNING_LINE = "Running Korvane Server.\n"

CASES = {
    # case: (which host, fixture, signal, event codes expected in the record)
    "sigint": ("em", "em-ok", signal.SIGINT, [1]),
    "sigterm": ("em", "em-ok", signal.SIGTERM, [2, 1]),
    "sighup": ("em", "em-ok", signal.SIGHUP, [3, 1]),
    "plain_sigint": ("plain", "recorder", signal.SIGINT, []),
}

HOOK_RAN = ["hook=begin", "hook=end"]

APPLICATION_CASES = {
    # case: (which host, fixture, main's arguments, signal or None,
    #        record with event lines cut to their code, exit status, what the host prints after its first line)
    "hook_sigint": ("plain", "ender", ["block"], signal.SIGINT, ["main=block"] + HOOK_RAN, 0, ""),
    "hook_sigterm": ("em", "ender-em", ["block"], signal.SIGTERM,
                     ["getInstance", "main=block", "event=2", "event=1"] + HOOK_RAN, 0, ""),
    "init_sigint": ("plain", "slowinit", ["-Dkv.initMs=60000"], signal.SIGINT, ["static=begin"] + HOOK_RAN, 0, ""),
    "exit3": ("plain", "ender", ["exit", "3"], None, ["main=exit 3"] + HOOK_RAN, 3,
              "The Java application ended with exit code 3.\n"),
}

# The record line after which the signal comes, where it is not "main=block".
SIGNALLED_AT = {"init_sigint": "static=begin"}

MISSING_RUNTIME = "/nonexistent/libjvm.so"


def write_registry(path, jvm):
    escaped = jvm.replace("\\", "\\\\").replace('"', '\\"')
    with open(path, "w", encoding="utf-8") as out:
        out.write("Windows Registry Editor Version 5.00\n\n")
        out.write("[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment]\n")
        out.write('"CurrentVersion"="17"\n\n')
        out.write("[HKEY_LOCAL_MACHINE\\Software\\JavaSoft\\Java Runtime Environment\\17]\n")
        out.write('"RuntimeLib"="%s"\n' % escaped)
        out.write('"MicroVersion"="0"\n')


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_for(test, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(0.02)
    return test()


def default_signals():
    # A process started in the background of a non-interactive shell
    # inherits SIGINT ignored; the host must see the default disposition.
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def run_case(name, options):
    which, fixture, number, expected = CASES[name]
    host = options.host if which == "em" else options.plain_host
    failures = []
    with tempfile.TemporaryDirectory(prefix="kvproc-") as tmp:
        record = os.path.join(tmp, "record.txt")
        registry = os.path.join(tmp, "registry.reg")
        eventlog = os.path.join(tmp, "events.log")
        write_registry(registry, options.jvm)
        env = dict(os.environ, WINSIM_REGISTRY=registry, WINSIM_EVENTLOG=eventlog)
        # Without an event manager nothing releases main: it blocks until the
        # process ends.
        command = [host, "-c", "-Djava.class.path=" + os.path.join(options.fixtures, fixture),
                   "-Dkv.record=" + record, "-Dkv.block=true", "-Dkv.blockMs=60000", "app-arg"]
        process = subprocess.Popen(command, env=env, cwd=tmp, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=default_signals)
        try:
            if not wait_for(lambda: "block=waiting" in read_lines(record)):
                failures.append("main did not start: record %r" % read_lines(record))
            else:
                process.send_signal(number)
            stdout, stderr = process.communicate(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            failures.append("the host did not end after %s" % signal.Signals(number).name)
        lines = read_lines(record)
        codes = [int(line.split()[0][len("event="):]) for line in lines if line.startswith("event=")]
        if codes != expected:
            failures.append("events %r, expected %r (record %r)" % (codes, expected, lines))
        main_lines = [line for line in lines if line != "getInstance"]
        if main_lines[:2] != ["args=1", "arg[0]=" + b"app-arg".hex()]:
            failures.append("record of main starts %r" % main_lines[:2])
        if process.returncode != 0:
            failures.append("exit status %r" % process.returncode)
        if stdout.decode("utf-8", "replace") != RUNNING_LINE:
            failures.append("stdout %r" % stdout)
        if read_lines(eventlog):
            failures.append("event log %r" % read_lines(eventlog))
        if failures:
            sys.stderr.write("stderr of the host:\n" + stderr.decode("utf-8", "replace"))
    return failures


def run_application(name, options):
    """A run of the "ender" application: a stop by a signal, or its own end."""
    which, fixture, arguments, number, expected, status, printed = APPLICATION_CASES[name]
    host = options.host if which == "em" else options.plain_host
    failures = []
    with tempfile.TemporaryDirectory(prefix="kvproc-") as tmp:
        record = os.path.join(tmp, "record.txt")
        hook_file = os.path.join(tmp, "hook.txt")
        registry = os.path.join(tmp, "registry.reg")
        eventlog = os.path.join(tmp, "events.log")
        write_registry(registry, options.jvm)
        env = dict(os.environ, WINSIM_REGISTRY=registry, WINSIM_EVENTLOG=eventlog)
        command = [host, "-c", "-Djava.class.path=" + os.path.join(options.fixtures, fixture),
                   "-Dkv.record=" + record, "-Dkv.hookFile=" + hook_file] + arguments
        process = subprocess.Popen(command, env=env, cwd=tmp, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=default_signals)
        try:
            if number is not None:
                if not wait_for(lambda: SIGNALLED_AT.get(name, "main=block") in read_lines(record)):
                    failures.append("the application did not begin: record %r" % read_lines(record))
                else:
                    process.send_signal(number)
            stdout, stderr = process.communicate(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            failures.append("the host did not end")
        lines = [line.split()[0] if line.startswith("event=") else line for line in read_lines(record)]
        if lines != expected:
            failures.append("record %r, expected %r" % (lines, expected))
        if read_lines(hook_file) != ["hook ran"]:
            failures.append("hook file %r" % read_lines(hook_file))
        if process.returncode != status:
            failures.append("exit status %r, expected %r" % (process.returncode, status))
        if stdout.decode("utf-8", "replace") != RUNNING_LINE + printed:
            failures.append("stdout %r" % stdout)
        if read_lines(eventlog):
            failures.append("event log %r" % read_lines(eventlog))
        if failures:
            sys.stderr.write("stderr of the host:\n" + stderr.decode("utf-8", "replace"))
    return failures


def run_failed_launch(options):
    """The launch ends at loading the library: the host says so and ends with 1."""
    failures = []
    expected = RUNNING_LINE + "Error loading: %s\n\n" % MISSING_RUNTIME
    with tempfile.TemporaryDirectory(prefix="kvproc-") as tmp:
        registry = os.path.join(tmp, "registry.reg")
        eventlog = os.path.join(tmp, "events.log")
        write_registry(registry, MISSING_RUNTIME)
        env = dict(os.environ, WINSIM_REGISTRY=registry, WINSIM_EVENTLOG=eventlog)
        process = subprocess.Popen([options.plain_host, "-c", "app-arg"], env=env, cwd=tmp,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=default_signals)
        try:
            stdout, stderr = process.communicate(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            failures.append("the host did not end by itself")
        if process.returncode != 1:
            failures.append("exit status %r, expected 1" % process.returncode)
        if stdout.decode("utf-8", "replace") != expected:
            failures.append("stdout %r, expected %r" % (stdout, expected))
        if read_lines(eventlog):
            failures.append("event log %r" % read_lines(eventlog))
        if failures:
            sys.stderr.write("stderr of the host:\n" + stderr.decode("utf-8", "replace"))
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES) + sorted(APPLICATION_CASES) + ["launch_fails"])
    parser.add_argument("--host", required=True)
    parser.add_argument("--plain-host", required=True)
    parser.add_argument("--jvm", required=True)
    parser.add_argument("--fixtures", required=True)
    options = parser.parse_args()
    if options.case == "launch_fails":
        failures = run_failed_launch(options)
    elif options.case in APPLICATION_CASES:
        failures = run_application(options.case, options)
    else:
        failures = run_case(options.case, options)
    for failure in failures:
        print("FAIL %s: %s" % (options.case, failure))
    if not failures:
        print("ok %s" % options.case)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
