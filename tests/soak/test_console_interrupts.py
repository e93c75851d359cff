"""A hundred console runs of korvane.exe against the runtime double, each
interrupted by CTRL_C_EVENT (SIGINT for a 32-bit host, which Wine turns into
the event; ctrlevent.exe for a 64-bit one) at a random moment
of its launch: from right after the process is started until well after main
has been entered, most of them within the first few tens of milliseconds,
where the launch is.

Half the runs block in main (main-blocks); the other half have main return at
once and the VM linger in DestroyJavaVM, so the interrupt also falls into the
VM's shutdown. Every run must end within a timeout, leave the double's log
without misuse, leave no host process behind and write its one line exactly
once, whatever the moment of the interrupt. A run whose launch had reached
main (the host's handler is installed before main is called) must exit with
status 0; one interrupted before that gets the platform's default handling,
whose statuses are keyed on the stage at the interrupt. Only an interrupt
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
# Seen rarely under load when the interrupt came while Wine was still starting
# the process: it dies of SIGSEGV in Wine's own start-up, or the interrupt is
# lost altogether. Each is tolerated only at the "not-started" stage, and only
# this many times in the hundred runs.
EARLY_CRASH = -signal.SIGSEGV
EARLY_START_CAP = 2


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
            context = "%s: stage %s at the interrupt, %s at the end, exit status %r, output %r" % (
                what, at_signal, reached, status, output)
            self.assertIsNone(ended_before, "%s: ended before the interrupt" % context)
            self.assertEqual(dl.violations(records), [], context)
            if status is None:
                # Lost: the default handling ends a process at once, the host's
                # handler ends the run.
                self.assertEqual(at_signal, "not-started",
                                 "%s: still running %d s after the interrupt" % (context, END_TIMEOUT_S))
                lost.append(i + 1)
            elif at_signal == "main":
                self.assertEqual(status, 0, "%s: interrupted with the handler installed" % context)
            elif at_signal != "not-started":
                self.assertIn(status, DEFAULT_HANDLING_VIA_TOOL if run.via_tool else DEFAULT_HANDLING,
                              "%s: default handling" % context)
            elif status == EARLY_CRASH:
                early_crash.append(i + 1)
            else:
                self.assertIn(status, DEFAULT_HANDLING_VIA_TOOL if run.via_tool else WINE_STARTING,
                              "%s: default handling while Wine starts" % context)
            # The one line exactly once: no second copy from a flush at exit,
            # and missing only when nothing had been written at the interrupt.
            if at_signal == "not-started":
                self.assertIn(output, ("", RUNNING), context)
            else:
                self.assertEqual(output, RUNNING, context)
            prefixprocs.wait_gone(self.wine.paths.prefix)
            outcomes[(at_signal, reached, status)] += 1
        elapsed = time.monotonic() - started
        print("%d runs in %.1f s; (stage at the interrupt, stage reached, exit status): %s" % (
            RUNS, elapsed, ", ".join("%s=%d" % (k, n) for k, n in sorted(outcomes.items(), key=str))),
            flush=True)
        for runs, text in ((lost, "interrupt lost while Wine started the process"),
                           (early_crash, "SIGSEGV in Wine's start-up after an early interrupt")):
            print("%s: %d runs %s" % (text, len(runs), runs), flush=True)
            self.assertLessEqual(len(runs), EARLY_START_CAP, "%s in more than %d of %d runs" % (
                text, EARLY_START_CAP, RUNS))


if __name__ == "__main__":
    unittest.main()
