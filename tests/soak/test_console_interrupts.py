"""A hundred console runs of korvane.exe against the runtime double, each
interrupted by CTRL_C_EVENT (SIGINT for a 32-bit host, which Wine turns into
the event; ctrlevent.exe for a 64-bit one) at a random moment
of its launch: from right after the process is started until well after main
has been entered, most of them within the first few tens of milliseconds,
where the launch is.

Half the runs block in main (main-blocks); the other half have main return at
once and the VM linger in DestroyJavaVM, so the interrupt also falls into the
VM's shutdown, and such a run may end by itself before the interrupt. Every
run must end within a timeout, leave the double's log without misuse, leave
no host process behind and write its one line exactly once (and the
application's end only when it ended by itself), whatever the moment of the
interrupt. A run whose launch had reached main (the host's handler is
installed before main is called) must exit with status 0, and the double's
log must show the host's stop: System.exit(0) through JNI on a thread of the
host's, the shutdown hooks and the host's exit hook (for a main that has
returned, the stop may instead meet the VM's end, each way of which is named
in end_of_run). Wine's default handling also gives status 0, so the status
alone would not tell a missing handler. One interrupted before main gets the
platform's default handling, whose statuses are keyed on the stage at the
interrupt. Only an interrupt
that came before the host had written anything may meet Wine still starting
the process (a crash in Wine's start-up, or an interrupt that is lost); each
of these is counted and fails the test above a small number.

The delays come from a seeded generator; the seed is printed, and
KV_SOAK_SEED=<seed> repeats a run.
"""
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch as dl  # noqa: E402
from doublelaunch import harness  # noqa: E402

import prefixprocs  # noqa: E402

OPTS = dl.options()
RUNS = 100
MAX_DELAY_S = 1.5
LAUNCH_WINDOW_S = 0.08
IN_LAUNCH_SHARE = 0.6
END_TIMEOUT_S = 15
LINGER_MS = (100, 800)
RUNNING = "Running Korvane Server.\n"
ENDED = "The Java application ended with exit code 0.\n"
# How a run interrupted before the host's handler is installed ends under the
# default handling, by the stage at the interrupt:
#   0                      what Wine's default handling gives
#   STATUS_CONTROL_C_EXIT  the Windows default, as a Linux exit status
#   -SIGINT                the signal came before Wine had set up its handling
#   -SIGKILL               Wine's server ended a process told to end while it
#                          was still starting
# Once the host has written its first line Wine's start-up is over, and only
# the default handling itself remains.
DEFAULT_HANDLING = (0, 0xC000013A & 0xFF)
WINE_STARTING = DEFAULT_HANDLING + (-signal.SIGINT, -signal.SIGKILL)
# A 64-bit host gets the event from ctrlevent.exe once it has joined the
# console, and its status is the host's own exit code: Wine's default
# handling (0) or the Windows default (STATUS_CONTROL_C_EXIT).
DEFAULT_HANDLING_VIA_TOOL = (0, 0xC000013A)
# Seen rarely under load when the interrupt came before the host's handler was
# installed: the process dies of SIGSEGV in Wine's own start-up or default
# handling, or (only while Wine is still starting it) the interrupt is lost
# altogether. Each is tolerated only before the host's handler exists, and
# only this many times in the hundred runs.
EARLY_CRASH = -signal.SIGSEGV
EARLY_START_CAP = 2
# A main that returns at once ends the run about lingerMs after main was
# called, which is after the launch's first tens of milliseconds: an
# interrupt sent this close before that end, or after it, may reach the host
# only once the run has ended by itself (Wine turns the signal into the event
# on a thread of its own, later under load). Sent earlier, it must stop the
# run.
END_RACE_S = 0.05


def stage(records, output):
    """How far the launch had come by the double's log and the output."""
    calls = {r["call"] for r in records}
    if "CallStaticVoidMethodV" in calls:
        return "main"
    if "JNI_CreateJavaVM" in calls:
        return "vm-created"
    if "DllMain" in calls:
        return "runtime-loaded"
    return "host-started" if output else "not-started"


class ConsoleInterruptTest(unittest.TestCase):
    def end_of_run(self, records, output, scenario):
        """How the run ended, checked in full by the double's log:
            "stopped"            the host's stop: Java's own exit, System.exit(0)
                                 on a thread of the host's, its shutdown hooks,
                                 and the exit hook the host passed
            "ended"              main returned, DestroyJavaVM returned, and the
                                 run ended by itself with its message
            "stopped-at-vm-end"  the stop came as the VM was ending (linger),
                                 and the launcher ended the run, as stopped,
                                 once DestroyJavaVM had returned, wherever the
                                 stop's thread was (doublelaunch.stop_met_vm_end)
            "no-vm"              the run never got a VM (interrupted before)
            "other"              none of these: fails wherever it is checked"""
        if not dl.calls(records, "JNI_CreateJavaVM"):
            return "no-vm"
        launcher = dl.launcher_tid(records)
        threads = list(dl.by_thread(records, launcher).values())
        names = [[r["call"] for r in rs] for rs in threads]
        destroyed = bool(dl.calls(records, "DestroyJavaVM-returns"))
        if names == [dl.STOP_EXIT_CALLS, ["exit-hook"]]:
            dl.check_stop_exit(self, threads[0], 0)
            self.assertEqual([(r["code"], r["given"]) for r in threads[1]], [(0, 1)])
            return "stopped"
        if not destroyed or dl.calls(records, "exit-hook"):
            return "other"
        if names == [] and output.endswith(ENDED):
            return "ended"
        if len(names) <= 1 and not output.endswith(ENDED) and dl.stop_met_vm_end(threads[0] if threads else []):
            return "stopped-at-vm-end"
        return "other"

    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "soak-console")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.runtime.set(harness.windows_path(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.runtime.restore()
        prefixprocs.wait_gone(cls.wine.paths.prefix)

    def test_interrupt_during_launch(self):
        seed = int(os.environ.get("KV_SOAK_SEED") or time.time_ns() % 1000000007)
        print("\nseed %d (KV_SOAK_SEED=%d repeats it)" % (seed, seed), flush=True)
        rng = random.Random(seed)
        outcomes = collections.Counter()
        lost, early_crash = [], []
        started = time.monotonic()
        self.assertEqual(prefixprocs.host_processes(self.wine.paths.prefix), [])
        for i in range(RUNS):
            # The launch takes some tens of milliseconds under Wine: most
            # interrupts fall into its first LAUNCH_WINDOW_S, the others
            # anywhere up to MAX_DELAY_S.
            delay = rng.uniform(0, LAUNCH_WINDOW_S if rng.random() < IN_LAUNCH_SHARE else MAX_DELAY_S)
            if i % 2 == 0:
                scenario = ["-Dkvdouble.scenario=main-blocks"]
            else:
                scenario = ["-Dkvdouble.scenario=linger",
                            "-Dkvdouble.lingerMs=%d" % rng.randint(*LINGER_MS)]
            what = "run %d (%s, CTRL_C_EVENT after %.3f s)" % (i + 1, scenario[-1], delay)
            log = os.path.join(self.work, "run%03d.log" % (i + 1))
            # The log path also in the environment, so that the library's
            # load is on record even when no VM is created.
            run = dl.ConsoleRun(self.wine, OPTS.korvane,
                                ["-Dkvdouble.log=" + harness.windows_path(log)] + scenario + ["a"],
                                os.path.join(self.work, "run%03d.out" % (i + 1)),
                                {"KVDOUBLE_LOG": harness.windows_path(log)})
            status = None
            try:
                time.sleep(delay)
                ended_before = run.process.poll()
                # What the run had done by now is what it had done at the
                # interrupt at the least: main is called after the handler
                # is installed, and the first line is written before the
                # launch begins.
                at_signal = stage(dl.read_log(log), run.output())
                run.send_ctrl_c()
                try:
                    status = run.wait(END_TIMEOUT_S)
                except subprocess.TimeoutExpired:
                    pass
            finally:
                run.kill()
            records = dl.read_log(log)
            output = run.output()
            reached = stage(records, output)
            end = self.end_of_run(records, output, scenario)
            context = "%s: stage %s at the interrupt, %s at the end, %s, exit status %r, output %r" % (
                what, at_signal, reached, end, status, output)
            self.assertEqual(dl.violations(records), [], context)
            linger_s = (int(scenario[-1].split("=")[1]) / 1000.0
                        if scenario[0].endswith("linger") else None)
            if ended_before is not None:
                # Only a run whose main returned ends by itself, with 0.
                self.assertEqual((end, status), ("ended", 0), context)
            elif (end == "ended" and at_signal == "main" and linger_s is not None
                  and delay >= linger_s - END_RACE_S):
                # The interrupt met the run's own end: 0 and the end's line.
                self.assertEqual(status, 0, context)
            elif status is None or end == "ended":
                # Lost: the default handling ends a process at once, the host's
                # handler ends the run; so the run goes on until main ends it
                # (linger: at once, with 0), or for longer than we wait.
                self.assertEqual(at_signal, "not-started",
                                 "%s: still running %d s after the interrupt, or ended by itself" % (
                                     context, END_TIMEOUT_S))
                self.assertIn(status, (None, 0), context)
                lost.append(i + 1)
            elif at_signal == "main":
                # The host's handler is installed: Ctrl+C is its stop, which
                # ends Java by its own exit with 0 (main-blocks); a main that
                # has returned may end the run first, also with 0.
                self.assertEqual(status, 0, "%s: interrupted with the handler installed" % context)
                self.assertIn(end, ("stopped", "ended", "stopped-at-vm-end")
                              if scenario[0].endswith("linger") else ("stopped",), context)
            elif status == EARLY_CRASH and not run.via_tool:
                # Before the host's handler is installed the interrupt gets
                # Wine's default handling, which ends the process: seen under
                # load to die of SIGSEGV instead, at the start-up and while
                # the launch loads the runtime. The host has written at most
                # its first line, and its output is checked below.
                early_crash.append(i + 1)
            elif at_signal != "not-started":
                self.assertIn(status, DEFAULT_HANDLING_VIA_TOOL if run.via_tool else DEFAULT_HANDLING,
                              "%s: default handling" % context)
            else:
                self.assertIn(status, DEFAULT_HANDLING_VIA_TOOL if run.via_tool else WINE_STARTING,
                              "%s: default handling while Wine starts" % context)
            # The one line exactly once: no second copy from a flush at exit,
            # and missing only when nothing had been written at the interrupt;
            # the application's end is said only when the run ended by itself.
            if end == "ended":
                self.assertEqual(output, RUNNING + ENDED, context)
            elif at_signal == "not-started":
                self.assertIn(output, ("", RUNNING), context)
            else:
                self.assertEqual(output, RUNNING, context)
            prefixprocs.wait_gone(self.wine.paths.prefix)
            outcomes[(at_signal, reached, end, status)] += 1
        elapsed = time.monotonic() - started
        print("%d runs in %.1f s; (stage at the interrupt, stage reached, end, exit status): %s" % (
            RUNS, elapsed, ", ".join("%s=%d" % (k, n) for k, n in sorted(outcomes.items(), key=str))),
            flush=True)
        for runs, text in ((lost, "interrupt lost while Wine started the process"),
                           (early_crash, "SIGSEGV in Wine's default handling of an interrupt before the host's handler")):
            print("%s: %d runs %s" % (text, len(runs), runs), flush=True)
            self.assertLessEqual(len(runs), EARLY_START_CAP, "%s in more than %d of %d runs" % (
                text, EARLY_START_CAP, RUNS))


if __name__ == "__main__":
    unittest.main()
