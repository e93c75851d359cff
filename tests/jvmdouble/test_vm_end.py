"""How the runtime double ends a VM under Wine: System.exit, Runtime.halt and
an abort through the VM's exit and abort hooks, a Stop that exits or blocks,
shutdown hooks that never end, and a VM that nothing gets into once it halts.

kvhooks.exe creates the VM with the hooks and plays one part of a host's
run; its hooks print their call, with the thread they run on, and end the
process with 100 + code (exit) or 99 (abort), or return, or hang.
"""
import os
import shutil
import subprocess
import unittest

import doublelaunch as dl
from doublelaunch import harness

OPTS = dl.options()
HOOK_EXIT_BASE = 100
HOOK_ABORT_STATUS = 99
SECOND_EXIT_CODE = 5


def win(path):
    return harness.windows_path(path)


class Client:
    """kvhooks.exe with its output in a file, readable while it runs."""

    def __init__(self, wine, work, name, hooks, role, vm_options):
        self.log = os.path.join(work, name + ".log")
        self.out_path = os.path.join(work, name + ".out")
        for path in (self.log, self.out_path):
            if os.path.exists(path):
                os.remove(path)
        self.out = open(self.out_path, "wb")
        argv = harness.wine_argv(OPTS.hooks, win(OPTS.double), hooks, role, "-Dkvdouble.log=" + win(self.log))
        self.process = subprocess.Popen(argv + list(vm_options), env=wine.env, stdin=subprocess.PIPE,
                                        stdout=self.out, stderr=subprocess.DEVNULL)

    def output(self):
        with open(self.out_path, "rb") as f:
            return harness.normalise(f.read()).splitlines()

    def records(self):
        return dl.read_log(self.log)

    def wait_log(self, predicate, what):
        return dl.wait_log(self.log, predicate, "%s (output %r)" % (what, self.output()), timeout=60)

    def wait(self):
        status = self.process.wait(60)
        self.close()
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)
        self.close()

    def close(self):
        self.out.close()
        try:
            self.process.stdin.close()
        except OSError:
            pass


def vm_end(records):
    """The double's lines on how the VM ended, as (call, code) tuples."""
    return [(r["call"], r.get("code")) for r in records if r["call"] in dl.VM_END]


def one(records, call):
    found = dl.calls(records, call)
    assert len(found) == 1, (call, records)
    return found[0]


def hooks_sequence(code):
    return [("System.exit", code), ("shutdown-hooks-begin", None), ("shutdown-hooks-end", None),
            ("exit-hook", code)]


class VmEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-vm-end")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)

    def setUp(self):
        self.clients = []

    def tearDown(self):
        for client in self.clients:
            client.kill()

    def start(self, name, hooks, role, scenario, **end):
        options = ["-Dkvdouble.scenario=" + scenario] + dl.vm_end_options(**end)
        client = Client(self.wine, self.work, name, hooks, role, options)
        self.clients.append(client)
        return client

    def test_ends(self):
        # name, hooks, role, scenario, end options, exit status, end lines,
        # the call whose thread ends the VM (None: none of the application's)
        cases = [
            ("exit-0", "exit", "main", "main-exits", {"exit_code": 0}, HOOK_EXIT_BASE,
             hooks_sequence(0), "CallStaticVoidMethod"),
            ("exit-n-slow-hooks", "exit", "main", "main-exits", {"exit_code": 7, "shutdown_hook_ms": 300},
             HOOK_EXIT_BASE + 7, hooks_sequence(7), "CallStaticVoidMethod"),
            ("exit-hook-returns", "return", "main", "main-exits", {"exit_code": 7}, 7,
             hooks_sequence(7) + [("exit-hook-returned", 7)], "CallStaticVoidMethod"),
            ("exit-no-hook", "none", "main", "main-exits", {"exit_code": 9}, 9,
             hooks_sequence(9), "CallStaticVoidMethod"),
            ("halt", "exit", "main", "main-halts", {"exit_code": 4}, HOOK_EXIT_BASE + 4,
             [("Runtime.halt", 4), ("exit-hook", 4)], "CallStaticVoidMethod"),
            ("abort", "exit", "main", "main-aborts", {}, HOOK_ABORT_STATUS,
             [("abort-hook", None)], "CallStaticVoidMethod"),
            ("abort-hook-returns", "return", "main", "main-aborts", {}, dl.ABORT_STATUS,
             [("abort-hook", None), ("abort-hook-returned", None)], "CallStaticVoidMethod"),
            ("abort-no-hook", "none", "main", "main-aborts", {}, dl.ABORT_STATUS,
             [("abort-hook", None)], "CallStaticVoidMethod"),
            ("stop-exits", "exit", "dispatch", "stop-exits", {"exit_code": 6}, HOOK_EXIT_BASE + 6,
             hooks_sequence(6), "CallVoidMethod"),
            ("host-stop", "exit", "stop", "ok", {}, HOOK_EXIT_BASE, hooks_sequence(0),
             "AttachCurrentThreadAsDaemon"),
        ]
        for name, hooks, role, scenario, end, status, lines, caller in cases:
            with self.subTest(name):
                client = self.start(name, hooks, role, scenario, **end)
                self.assertEqual(client.wait(), status, client.output())
                records = client.records()
                self.assertEqual(dl.violations(records), [])
                self.assertEqual(vm_end(records), lines)

                create = one(records, "JNI_CreateJavaVM")
                if hooks == "none":
                    self.assertNotIn("hooks", create)
                else:
                    self.assertEqual(create["options"][-2:], ["exit", "abort"])
                    self.assertEqual(create["hooks"], {"exit": 1, "abort": 1})

                # Java's exit runs on the thread that called it; the hook on
                # one of the VM's own, which the client's hook confirms.
                hook = one(records, "abort-hook" if dl.calls(records, "abort-hook") else "exit-hook")
                self.assertEqual(hook["given"], int(hooks != "none"))
                own = one(records, caller)
                if lines[0][0] in ("System.exit", "Runtime.halt"):
                    self.assertEqual(one(records, lines[0][0])["tid"], own["tid"])
                self.assertNotEqual(hook["tid"], own["tid"])
                said = [line for line in client.output() if line.endswith(" %d" % hook["tid"])]
                self.assertEqual(len(said), int(hooks != "none"), client.output())
                self.assertNotIn("System.exit returned", client.output())
                if caller == "AttachCurrentThreadAsDaemon":
                    self.assertEqual((own["daemon"], own["result"]), (1, 0))

    def test_stop_that_blocks_returns_once_released(self):
        release = os.path.join(self.work, "release-dispatch")
        if os.path.exists(release):
            os.remove(release)
        client = self.start("dispatch-blocks", "exit", "dispatch", "dispatch-blocks", dispatch_release=release)
        client.wait_log(lambda rs: dl.calls(rs, "dispatch-blocked"), "the Stop to block")
        self.assertIsNone(client.process.poll())
        self.assertEqual(dl.calls(client.records(), "dispatch-released"), [])
        with open(release, "w"):
            pass
        self.assertEqual(client.wait(), 0, client.output())
        records = client.records()
        self.assertEqual(dl.violations(records), [])
        self.assertEqual([(r["call"], r["code"], r.get("reason")) for r in records if r["call"] in dl.VM_END],
                         [("dispatch-blocked", 1, None), ("dispatch-released", 1, "release")])
        self.assertEqual(client.output(), ["dispatch-returned"])

    def test_second_exit_while_hooks_hang_stalls(self):
        client = self.start("hooks-hang", "exit", "stop", "ok", shutdown_hook_ms=-1)
        client.wait_log(lambda rs: dl.calls(rs, "shutdown-hooks-begin"), "the shutdown hooks")
        client.process.stdin.write(b"exit\n")
        client.process.stdin.flush()
        records = client.wait_log(lambda rs: len(dl.calls(rs, "System.exit")) == 2, "the second System.exit")
        first, second = dl.calls(records, "System.exit")
        self.assertEqual((first["code"], "stalled" in first), (0, False))
        self.assertEqual((second["code"], second.get("stalled")), (SECOND_EXIT_CODE, 1))
        self.assertNotEqual(first["tid"], second["tid"])
        self.assertIsNone(client.process.poll())
        self.assertEqual(vm_end(client.records()), [("System.exit", 0), ("shutdown-hooks-begin", None),
                                                    ("System.exit", SECOND_EXIT_CODE)])

    def test_nothing_gets_into_a_halted_vm(self):
        client = self.start("halted", "hang", "main", "main-exits", exit_code=2)
        records = client.wait_log(lambda rs: any(r.get("frozen") for r in dl.calls(rs, "ExceptionCheck")),
                                  "a call into the halted VM")
        self.assertEqual(vm_end(records), hooks_sequence(2))
        probe = one(records, "ExceptionCheck")
        self.assertEqual(one(records, "GetEnv")["result"], 0)
        self.assertEqual(one(records, "GetEnv")["tid"], probe["tid"])
        self.assertIsNone(client.process.poll())
        self.assertNotIn("exception-check-returned", client.output())


if __name__ == "__main__":
    unittest.main()
