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
interrupt.

The host registers its console handler before it writes its first line, and
again once the VM's creation has returned; the VM registers its own while it
is created, and the handler registered last is asked first. So each run ends
in one of these ways, each checked in full:

- The interrupt was sent before the host had written anything, and Wine was
  still starting the process: its default handling (status 0, nothing
  written, the double never loaded), the signal before Wine had set up its
  handling (-SIGINT), Wine's server ending a process that was still starting
  (-SIGKILL), a crash in Wine's start-up (SIGSEGV), or the interrupt lost (the
  run goes on as if there had been none). Crashes and lost interrupts are
  counted, and fail the test above a small number.
- The VM's own handling, in the moment from its handler's registration inside
  JNI_CreateJavaVM until the host's handler is ahead of it again: only with
  the double's record that its handler saw CTRL_C_EVENT. Java's exit on
  Ctrl+C, as with `java`: System.exit(130) on a thread of the VM's handler,
  the shutdown hooks, the host's exit hook with 130, the host's message of
  the application's end, and status 130.
- Otherwise the host's stop, with status 0 and no message of the
  application's end, and an end the double's log shows exactly (end_of_run):
  no VM (a stop before the creation began), Java's own exit through
  System.exit(0) (also for a stop that came while the VM was created: the
  host waits for the creation to return and then stops it),
  or (linger) the stop meeting the VM's end, or the run's own end when the
  interrupt came as that end was due.

An interrupt sent before the first line may reach the process later, once
the host has written it (Wine hands it to a thread it starts for the
purpose): every outcome is possible then. One sent after the first line
meets the host's handler, or the VM's in its moment.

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
# Java's exit on Ctrl+C: 128 + SIGINT.
VM_CTRL_C_EXIT = 130
VM_ENDED = "The Java application ended with exit code %d.\n" % VM_CTRL_C_EXIT
# How a run ends that Wine was still starting when the interrupt came,
# before any code of the host's had run, as a Linux exit status:
#   0         Wine's default handling of the event (ExitProcess(0))
#   -SIGINT   the signal came before Wine had set up its handling
#   -SIGKILL  Wine's server ended a process told to end while it was still
#             starting
WINE_STARTING = (0, -signal.SIGINT, -signal.SIGKILL)
# Through ctrlevent.exe the event is sent only once the host has joined the
# console, and the status is the host's own exit code: Wine's default
# handling.
WINE_STARTING_VIA_TOOL = (0,)
# Seen rarely under load while Wine starts a 32-bit process: it dies of
# SIGSEGV in Wine's own start-up, or the interrupt is lost altogether. Each
# is tolerated only while nothing of the host's has happened, and only this
# many times in the hundred runs.
EARLY_CRASH = -signal.SIGSEGV
EARLY_START_CAP = 2
# A main that returns at once ends the run lingerMs after DestroyJavaVM was
# called: an interrupt sent closer than this to that end may reach the host
# only once the run has ended by itself (Wine turns the signal or the event
# into a call of the handlers on a thread it starts, later under load).
# Sent earlier, it must stop the run.
END_RACE_S = 0.05

# What the launcher asks of the VM, in order, for the one argument "a", up to
# the VM's end after main has returned; a run that ends earlier has done a
# prefix of it. Each call may be the one that stays in a VM that has halted
# (recorded "frozen"). The Java API's class is looked up first; the double
# has none, and the launcher clears the lookup's exception.
LAUNCH_CALLS = ["DllMain", "JNI_CreateJavaVM", "FindClass", "ExceptionClear", "FindClass", "ExceptionCheck",
                "GetStaticMethodID", "ExceptionCheck", "FindClass", "ExceptionCheck", "NewObjectArray",
                "ExceptionCheck", "NewStringUTF", "ExceptionCheck", "SetObjectArrayElement", "ExceptionCheck",
                "CallStaticVoidMethodV", "main-returns", "ExceptionCheck", "DetachCurrentThread", "DestroyJavaVM",
                "DestroyJavaVM-teardown", "DestroyJavaVM-returns"]
MAIN_AT = LAUNCH_CALLS.index("CallStaticVoidMethodV")
# Java's exit on Ctrl+C, on the thread that the VM's handler starts.
VM_SIGNAL_EXIT_CALLS = ["System.exit", "shutdown-hooks-begin", "shutdown-hooks-end"]


def stage(records, output):
    """How far the launch had come by the double's log and the output."""
    calls = {r["call"] for r in records}
    if "DestroyJavaVM" in calls:
        return "destroying"
    if "CallStaticVoidMethodV" in calls:
        return "main"
    if "JNI_CreateJavaVM" in calls:
        return "vm-created"
    if "DllMain" in calls:
        return "runtime-loaded"
    return "host-started" if output else "not-started"


def end_due(log, records, linger_s):
    """When a lingering run's own end is due, on the clock of time.time(), by
    the time the double wrote its DestroyJavaVM record (the log's last one
    then); None before that record, 0 once the linger is over."""
    if not dl.calls(records, "DestroyJavaVM"):
        return None
    if records[-1]["call"] != "DestroyJavaVM":
        return 0
    return os.stat(log).st_mtime + linger_s


class ConsoleInterruptTest(unittest.TestCase):
    def check_launcher(self, launcher, through_main, what):
        """The launcher's calls are LAUNCH_CALLS or a prefix of it: up to the
        VM's end with through_main, else up to but not including main."""
        names = [r["call"] for r in launcher]
        expected = LAUNCH_CALLS if through_main else LAUNCH_CALLS[:MAIN_AT]
        self.assertEqual(names, expected[:len(names)], "%s: the launcher's calls" % what)
        for r in launcher[:-1]:
            self.assertNotIn("frozen", r, "%s: a call returned from a VM that had halted" % what)

    def end_of_run(self, records, output, linger, what):
        """How the run ended, checked in full by the double's log and the
        output:
            "vm-handled"         the VM's handler saw CTRL_C_EVENT: Java's
                                 exit with 130 on a thread of its handler,
                                 its shutdown hooks and the host's exit hook
                                 with 130
            "no-vm"              the host's stop before JNI_CreateJavaVM had
                                 written its record: the library loaded at
                                 most
            "stopped"            the host's stop: Java's own exit,
                                 System.exit(0) on a thread of the host's,
                                 its shutdown hooks, and the exit hook the
                                 host passed
            "ended"              (linger) main returned, DestroyJavaVM
                                 returned, and the run ended by itself with
                                 its message
            "stopped-at-vm-end"  (linger) the stop came as the VM was
                                 ending, and the launcher ended the run, as
                                 stopped, once DestroyJavaVM had returned,
                                 wherever the stop's thread was
                                 (doublelaunch.stop_met_vm_end)
        Anything else fails here."""
        loads = dl.calls(records, "DllMain")
        self.assertLessEqual(len(loads), 1, what)
        if not loads:
            self.assertEqual(records, [], "%s: records without the library's load" % what)
            return "no-vm"
        launcher_tid = loads[0]["tid"]
        launcher = [r for r in records if r["tid"] == launcher_tid]
        others = list(dl.by_thread(records, launcher_tid).values())
        names = [[r["call"] for r in rs] for rs in others]
        seen = dl.calls(records, "vm-console-handler")
        if seen:
            self.assertEqual([r["type"] for r in seen], [0], "%s: the VM's handler saw one CTRL_C_EVENT" % what)
            self.assertEqual(names, [["vm-console-handler"], VM_SIGNAL_EXIT_CALLS, ["exit-hook"]],
                             "%s: the VM's exit on Ctrl+C" % what)
            self.assertEqual(others[1][0]["code"], VM_CTRL_C_EXIT, what)
            self.assertEqual([(r["code"], r["given"]) for r in others[2]], [(VM_CTRL_C_EXIT, 1)], what)
            self.check_launcher(launcher, True, what)
            self.assertEqual(output, RUNNING + VM_ENDED, what)
            return "vm-handled"
        self.assertEqual(dl.calls(records, "exit-hook-returned"), [], "%s: the host's exit hook ends the process"
                         % what)
        if not dl.calls(records, "JNI_CreateJavaVM"):
            self.assertEqual(names, [], what)
            self.check_launcher(launcher, False, what)
            return "no-vm"
        if names == [dl.STOP_EXIT_CALLS, ["exit-hook"]]:
            dl.check_stop_exit(self, others[0], 0)
            self.assertEqual([(r["code"], r["given"]) for r in others[1]], [(0, 1)], what)
            self.check_launcher(launcher, True, what)
            self.assertEqual(output, RUNNING, what)
            return "stopped"
        self.assertTrue(linger, "%s: main-blocks ended otherwise than by the host's stop: %r" % (what, names))
        self.check_launcher(launcher, True, what)
        self.assertEqual([r["call"] for r in launcher], LAUNCH_CALLS, "%s: the VM's end" % what)
        self.assertEqual(dl.calls(records, "exit-hook"), [], what)
        if names == [] and output == RUNNING + ENDED:
            return "ended"
        self.assertLessEqual(len(names), 1, what)
        self.assertTrue(dl.stop_met_vm_end(others[0] if others else []), "%s: the stop at the VM's end: %r"
                        % (what, names))
        self.assertEqual(output, RUNNING, what)
        return "stopped-at-vm-end"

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
                linger_s = None
            else:
                linger_ms = rng.randint(*LINGER_MS)
                scenario = ["-Dkvdouble.scenario=linger", "-Dkvdouble.lingerMs=%d" % linger_ms]
                linger_s = linger_ms / 1000.0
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
                # interrupt at the least.
                before = dl.read_log(log)
                at_signal = stage(before, run.output())
                due = end_due(log, before, linger_s) if linger_s is not None else None
                sent_at = time.time()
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
            self.assertEqual(dl.violations(records), [], context)
            if status is None:
                # Still running END_TIMEOUT_S after the interrupt: Wine lost
                # it while it was still starting the process, and main
                # blocks (a lingering run ends by itself, below). Killed.
                end = "still-running"
                self.assertEqual((at_signal, scenario[0]), ("not-started", "-Dkvdouble.scenario=main-blocks"),
                                 "%s: still running %d s after the interrupt" % (context, END_TIMEOUT_S))
                launcher = [r["call"] for r in records]
                self.assertEqual(launcher, LAUNCH_CALLS[:MAIN_AT + 1], "%s: the run as if uninterrupted" % context)
                self.assertEqual(output, RUNNING, context)
                lost.append(i + 1)
            elif at_signal == "not-started" and output == "" and records == []:
                # Wine was still starting the process: nothing of the host's
                # had happened.
                if status == EARLY_CRASH and not run.via_tool:
                    early_crash.append(i + 1)
                else:
                    self.assertIn(status, WINE_STARTING_VIA_TOOL if run.via_tool else WINE_STARTING,
                                  "%s: Wine starting the process" % context)
                end = "wine-starting"
            else:
                end = self.end_of_run(records, output, linger_s is not None, context)
                context += ", " + end
                if ended_before is not None:
                    # Only a run whose main returned ends by itself, with 0.
                    self.assertEqual((end, status), ("ended", 0), context)
                elif end == "ended":
                    # The run went on as if there had been no interrupt, until
                    # main ended it: the interrupt came as the run's own end
                    # was due, or Wine lost it while it was still starting
                    # the process.
                    self.assertEqual(status, 0, context)
                    if due is None or sent_at < due - END_RACE_S:
                        self.assertEqual(at_signal, "not-started", "%s: ended by itself %s s before its end was due"
                                         % (context, "?" if due is None else "%.3f" % (due - sent_at)))
                        lost.append(i + 1)
                elif end == "vm-handled":
                    self.assertEqual(status, run.status_of(VM_CTRL_C_EXIT), context)
                else:
                    self.assertEqual(status, 0, "%s: the host's stop" % context)
            prefixprocs.wait_gone(self.wine.paths.prefix)
            outcomes[(at_signal, reached, end, status)] += 1
        elapsed = time.monotonic() - started
        print("%d runs in %.1f s; (stage at the interrupt, stage reached, end, exit status): %s" % (
            RUNS, elapsed, ", ".join("%s=%d" % (k, n) for k, n in sorted(outcomes.items(), key=str))),
            flush=True)
        for runs, text in ((lost, "interrupt lost while Wine started the process"),
                           (early_crash, "SIGSEGV while Wine started the process")):
            print("%s: %d runs %s" % (text, len(runs), runs), flush=True)
            self.assertLessEqual(len(runs), EARLY_START_CAP, "%s in more than %d of %d runs" % (
                text, EARLY_START_CAP, RUNS))


if __name__ == "__main__":
    unittest.main()
