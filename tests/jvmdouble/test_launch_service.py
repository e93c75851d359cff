"""korvane-em.exe as a service against the runtime double: the launch from the
stored arguments, the event manager lookup, the messages in the event log,
the Stop event that a service stop forwards to Java, and how the stop then
ends the run."""
import os
import shutil
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import RUNNING, SERVICE, STOPPED

OPTS = dl.options()
GET_INSTANCE_SIGNATURE = "()L%s;" % dl.MANAGER_CLASS
WAIT_MS = "30000"
# What a service's VM gets after the user's options: its error file in the
# log folder (by default "logs" beside the host), then the host's hooks.
ERROR_FILE = "-XX:ErrorFile=%s\\logs\\hs_err_pid%%p.log" % harness.windows_path(
    os.path.dirname(os.path.abspath(OPTS.korvane_em)))
SERVICE_HOOKS = ["exit", "abort", "vfprintf"]


class ServiceLaunchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-service")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.runtime.set(harness.windows_path(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()

    def scm(self, *args):
        r = self.wine.scm(*args)
        self.assertEqual(r.rc, 0, r)
        return r.values

    def run_service(self, name, scenario, args, settled, settings=()):
        """Installs korvane-em.exe with the double's options and `args` (and
        the REG_DWORD settings given), starts it, waits until settled(records)
        holds and stops it; with settled None, lets the run end by itself.
        Returns the records at the start of the stop, those once the
        service has stopped, the final status and the event-log texts of the
        run. The run must end within WAIT_MS: a stop that hangs fails here."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        self.wine.reset()
        r = self.wine.run(OPTS.korvane_em, "-i", "-Dkvdouble.log=" + harness.windows_path(log),
                          "-Dkvdouble.scenario=" + scenario, *args)
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        for value_name, value in settings:
            self.assertEqual(dl.reg(self.wine, "add", "HKLM\\" + harness.PARAMETERS_KEY, "/v", value_name,
                                    "/t", "REG_DWORD", "/d", str(value), "/f"), 0)
        mark = self.wine.mark()
        self.scm("start", SERVICE)
        before_stop = []
        if settled is not None:
            self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
            before_stop = dl.wait_log(log, settled, "the launch of " + name)
            self.scm("stop", SERVICE)
        status = {k: int(v) for k, v in self.scm("wait", SERVICE, str(STOPPED), WAIT_MS).items()}
        # Read at once: the process ended when the service reported stopped.
        stopped = dl.read_log(log)
        self.wine.wait_for("the stopped report", mark, lambda text: any(
            s.state == STOPPED for s in harness.parse_status_reports(text)))
        texts = [e.text for e in harness.parse_events(self.wine.session_since(mark))]
        return before_stop, stopped, status, texts

    def forwards(self, records, launcher):
        return dl.forward_worker(records, launcher)

    def forward_calls(self, records, launcher):
        return dl.forward_calls(records, launcher)

    def test_launch_and_stop_event(self):
        wrkdir = os.path.join(self.work, "work dir")
        os.makedirs(wrkdir, exist_ok=True)
        launched, stopped, status, texts = self.run_service(
            "blocks", "main-blocks",
            ["/Dx=1", "wrkdir=" + harness.windows_path(wrkdir), "alpha", "b c"],
            lambda rs: dl.calls(rs, "CallStaticVoidMethodV"))

        create = dl.calls(launched, "JNI_CreateJavaVM")[0]
        launcher = create["tid"]
        self.assertEqual((create["version"], create["nOptions"], create["ignoreUnrecognized"]),
                         ("0x10002", 7, 1))
        self.assertEqual(create["options"][1:], ["-Dkvdouble.scenario=main-blocks", "/Dx=1", ERROR_FILE] +
                         SERVICE_HOOKS)
        self.assertEqual((create["extraInfo"], create["hooks"]), (3, {"exit": 1, "abort": 1, "vfprintf": 1}))
        self.assertEqual(create["cwd"].rstrip("\\").lower(), harness.windows_path(wrkdir).lower())
        self.assertEqual(dl.jni_sequence(launched), [
            ("JNI_CreateJavaVM", None),
            ("FindClass", dl.API_CLASS),
            ("FindClass", dl.MAIN_CLASS),
            ("GetStaticMethodID", (dl.MAIN_CLASS, "main", dl.MAIN_SIGNATURE)),
            ("FindClass", "java/lang/String"),
            ("NewObjectArray", (2, "java/lang/String")),
            ("NewStringUTF", "alpha"),
            ("SetObjectArrayElement", 0),
            ("NewStringUTF", "b c"),
            ("SetObjectArrayElement", 1),
            ("FindClass", dl.MANAGER_CLASS),
            ("GetStaticMethodID", (dl.MANAGER_CLASS, "getInstance", GET_INSTANCE_SIGNATURE)),
            ("CallStaticObjectMethodV", None),
            ("NewGlobalRef", None),
            ("CallStaticVoidMethodV", ("alpha", "b c")),
        ])
        self.assertEqual({(r["tid"], r.get("env")) for r in launched if "envp" in r and "env" in r
                          and r["call"] != "JNI_CreateJavaVM"}, {(launcher, 1)})

        forwarded = self.forwards(stopped, launcher)
        self.assertEqual(self.forward_calls(stopped, launcher), dl.FORWARD_CALLS)
        attach = forwarded[0]
        self.assertEqual((attach["result"], attach["args"], attach.get("daemon")), (0, None, None))
        self.assertNotEqual(attach["env"], 1)
        # The worker's detach may meet the VM halting (the stop's exit) or
        # destroyed: it is then kept for ever before it names its environment.
        detach = forwarded[len(dl.FORWARD_CALLS):]
        self.assertIn([(r["call"], r.get("env"), r.get("frozen")) for r in detach],
                      ([], [("DetachCurrentThread", attach["env"], None)],
                       [("DetachCurrentThread", attach["env"], 1)], [("DetachCurrentThread", None, 1)]), detach)
        if detach and "env" not in detach[0]:
            self.assertLess(dl.calls(stopped, "System.exit")[0]["seq"], detach[0]["seq"], "frozen by the halt")
        self.assertEqual({(r["tid"], r["env"]) for r in forwarded[:len(dl.FORWARD_CALLS)]},
                         {(attach["tid"], attach["env"])}, "one thread, with the environment its attach gave it")
        self.assertEqual(dl.calls(forwarded, "GetMethodID")[0]["signature"], "(I)V")
        self.assertEqual(dl.calls(forwarded, "GetMethodID")[0]["className"], dl.MANAGER_CLASS)
        self.assertEqual(dl.calls(forwarded, "CallVoidMethodV")[0]["code"], 1)
        # Stop lets main return: the host's exit meets the application's end.
        dl.check_end_after_stop(self, stopped, launcher)
        self.assertEqual((status["win32_exit"], status["service_exit"]), (0, 0))
        self.assertEqual(texts, [])

    def test_lookup_and_forward_failures(self):
        main_called = lambda rs: dl.calls(rs, "CallStaticVoidMethodV")  # noqa: E731
        full_forward = dl.FORWARD_CALLS
        exits = [dl.STOP_EXIT_CALLS, ["exit-hook"]]
        limit = "Korvane: The Java application did not stop within 1 s; it is ended."
        # (scenario, the settled launch or None when the run ends by itself,
        #  StopTimeout or None, event-log texts, calls of the forwarding
        #  worker, calls of the other threads but the launcher and the
        #  worker, the final (win32, service) exit codes)
        cases = [
            ("no-main-class", None, None, ["Korvane: JNI error finding main class."], [], [], (1066, 1)),
            ("main-blocks,em-missing", main_called, None,
             ["Korvane: JNI error finding SCMEventManager."], [], exits, (0, 0)),
            ("main-blocks,em-nogetinstance", main_called, None,
             ["Korvane: Cannot find SCMEventManager.getInstance."], [], exits, (0, 0)),
            ("main-blocks,em-getinstance-throws", main_called, None,
             ["Korvane: Cannot call SCMEventManager.getInstance."], [], exits, (0, 0)),
            ("main-blocks,em-getinstance-null", main_called, None,
             ["Korvane: Cannot call SCMEventManager.getInstance."], [], exits, (0, 0)),
            ("main-blocks,em-nodispatch", main_called, None,
             ["Korvane: JNI error Cannot get dispatchSCMEvent method"],
             ["AttachCurrentThread", "GetObjectClass", "ExceptionCheck", "GetMethodID",
              "ExceptionCheck", "ExceptionDescribe", "ExceptionClear"], exits, (0, 0)),
            # Every attach fails: Stop never reaches Java, nor does the exit;
            # the stop's limit ends the run.
            ("main-blocks,attach-fails", main_called, 1, [limit], ["AttachCurrentThread"],
             [["AttachCurrentThreadAsDaemon"]], (0, 0)),
            # main has returned and the VM is gone: the run ends by itself.
            ("ok", None, None, ["Korvane: The Java application ended with exit code 0."], [], [], (0, 0)),
        ]
        for scenario, settled, stop_timeout, expected_texts, expected_forward, others, codes in cases:
            with self.subTest(scenario):
                name = scenario.replace(",", "+")
                settings = [("StopTimeout", stop_timeout)] if stop_timeout else []
                launched, stopped, status, texts = self.run_service(name, scenario, ["a"], settled, settings)
                launcher = dl.launcher_tid(stopped)
                self.assertEqual(texts, expected_texts)
                self.assertEqual((status["win32_exit"], status["service_exit"]), codes)
                self.assertEqual(self.forward_calls(stopped, launcher), expected_forward)
                rest = [calls for calls in dl.thread_calls(stopped, launcher)
                        if calls[0] != "AttachCurrentThread"]
                self.assertEqual(rest, others)
                if others == exits:
                    dl.check_stop_exit(self, list(dl.by_thread(stopped, launcher).values())[-2], 0)
                self.assertEqual(dl.violations(stopped), [])

    def test_forward_that_throws_then_main_returns(self):
        """dispatchSCMEvent throws, and main returns all the same: the
        exception is logged and cleared, and the stop ends as any stop
        that meets the application's end."""
        launched, stopped, status, texts = self.run_service(
            "dispatch-throws", "main-blocks,em-dispatch-throws", ["a"],
            lambda rs: dl.calls(rs, "CallStaticVoidMethodV"))
        launcher = dl.launcher_tid(stopped)
        self.assertEqual(self.forward_calls(stopped, launcher), dl.FORWARD_CALLS + ["ExceptionDescribe", "ExceptionClear"])
        self.assertEqual(texts, ["Korvane: Cannot get dispatchSCMEvent method"])
        self.assertEqual((status["win32_exit"], status["service_exit"]), (0, 0))
        dl.check_end_after_stop(self, stopped, launcher)

    def test_stops_that_meet_the_vms_end(self):
        """The VM keeps a thread that detaches while DestroyJavaVM runs, and
        one that attaches during its final teardown. A stop whose forward
        meets either still ends, with 0 and no message of the application's
        end: the first once Java has handled Stop, the second once the VM
        has gone."""
        # Stop lets main return, and dispatchSCMEvent returns only once
        # DestroyJavaVM runs: the detach comes during DestroyJavaVM.
        launched, stopped, status, texts = self.run_service(
            "destroy-during-dispatch", "main-blocks,destroy-during-dispatch", ["a"],
            lambda rs: dl.calls(rs, "CallStaticVoidMethodV"))
        launcher = dl.launcher_tid(stopped)
        forwarded = self.forwards(stopped, launcher)
        self.assertEqual(self.forward_calls(stopped, launcher), dl.FORWARD_CALLS)
        if forwarded[-1]["call"] == "DetachCurrentThread":
            self.assertEqual(forwarded[-1].get("frozen"), 1, "detached during DestroyJavaVM: kept for ever")
        dl.check_end_after_stop(self, stopped, launcher)
        self.assertEqual(((status["win32_exit"], status["service_exit"]), texts), ((0, 0), []))

        # main has returned and DestroyJavaVM is in its final teardown for
        # a while: the stop's forward attaches then and stays there for
        # ever; once the VM has gone the run ends, as stopped.
        launched, stopped, status, texts = self.run_service(
            "teardown", "ok", ["-Dkvdouble.teardownMs=5000", "a"],
            lambda rs: dl.calls(rs, "DestroyJavaVM-teardown"))
        launcher = dl.launcher_tid(stopped)
        forwarded = self.forwards(stopped, launcher)
        self.assertEqual([(r["call"], r.get("frozen")) for r in forwarded], [("AttachCurrentThread", 1)])
        self.assertEqual(dl.thread_calls(stopped, launcher), [["AttachCurrentThread"]],
                         "the VM is gone when the stop would exit it: no attach of its own")
        self.assertEqual([r["call"] for r in stopped if r["tid"] == launcher][-2:],
                         ["DestroyJavaVM-teardown", "DestroyJavaVM-returns"])
        self.assertEqual(((status["win32_exit"], status["service_exit"]), texts), ((0, 0), []))
        self.assertEqual(dl.violations(stopped), [])

if __name__ == "__main__":
    unittest.main()
