"""korvane-em.exe as a service against the runtime double: the launch from the
stored arguments, the event manager lookup, the messages in the event log,
and the Stop event that a service stop forwards to Java."""
import os
import shutil
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import RUNNING, SERVICE, STOPPED

OPTS = dl.options()
GET_INSTANCE_SIGNATURE = "()L%s;" % dl.MANAGER_CLASS
WAIT_MS = "30000"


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

    def run_service(self, name, scenario, args, settled):
        """Installs korvane-em.exe with the double's options and `args`,
        starts it, waits until settled(records) holds, stops it. Returns the
        records at the start of the stop, those once it has stopped, and the
        event-log texts of the run. The stop must end within WAIT_MS: a stop
        that hangs fails here."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        self.wine.reset()
        r = self.wine.run(OPTS.korvane_em, "-i", "-Dkvdouble.log=" + harness.windows_path(log),
                          "-Dkvdouble.scenario=" + scenario, *args)
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        mark = self.wine.mark()
        self.scm("start", SERVICE)
        self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
        before_stop = dl.wait_log(log, settled, "the launch of " + name)
        self.scm("stop", SERVICE)
        self.scm("wait", SERVICE, str(STOPPED), WAIT_MS)
        # Read at once: what the stop sent to Java was done when the service
        # reported stopped.
        stopped = dl.read_log(log)
        self.wine.wait_for("the stopped report", mark, lambda text: any(
            s.state == STOPPED for s in harness.parse_status_reports(text)))
        texts = [e.text for e in harness.parse_events(self.wine.session_since(mark))]
        return before_stop, stopped, texts

    def forwards(self, records, launcher_tid):
        """The calls made on threads other than the launcher's."""
        return [r for r in records if r["tid"] != launcher_tid]

    def forward_calls(self, records, launcher_tid):
        """The names of those calls, without a DetachCurrentThread at the end:
        a stop does not wait for the forwarding thread's detach (the VM may
        keep that thread for ever), so the process may end before it."""
        names = [r["call"] for r in self.forwards(records, launcher_tid)]
        if names and names[-1] == "DetachCurrentThread":
            names.pop()
        return names

    def test_launch_and_stop_event(self):
        wrkdir = os.path.join(self.work, "work dir")
        os.makedirs(wrkdir, exist_ok=True)
        launched, stopped, texts = self.run_service(
            "blocks", "main-blocks",
            ["/Dx=1", "wrkdir=" + harness.windows_path(wrkdir), "alpha", "b c"],
            lambda rs: dl.calls(rs, "CallStaticVoidMethodV"))

        create = dl.calls(launched, "JNI_CreateJavaVM")[0]
        launcher = create["tid"]
        self.assertEqual((create["version"], create["nOptions"], create["ignoreUnrecognized"]),
                         ("0x10002", 3, 1))
        self.assertEqual(create["options"][1:], ["-Dkvdouble.scenario=main-blocks", "/Dx=1"])
        self.assertEqual(create["cwd"].rstrip("\\").lower(), harness.windows_path(wrkdir).lower())
        self.assertEqual(dl.jni_sequence(launched), [
            ("JNI_CreateJavaVM", None),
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
        self.assertEqual(self.forward_calls(stopped, launcher), [
            "AttachCurrentThread", "GetObjectClass", "ExceptionCheck", "GetMethodID",
            "ExceptionCheck", "CallVoidMethodV", "ExceptionCheck"])
        attach = forwarded[0]
        self.assertEqual((attach["result"], attach["args"]), (0, None))
        self.assertNotEqual(attach["env"], 1)
        self.assertEqual({(r["tid"], r["env"]) for r in forwarded}, {(attach["tid"], attach["env"])},
                         "one thread, with the environment its attach gave it")
        self.assertEqual(dl.calls(forwarded, "GetMethodID")[0]["signature"], "(I)V")
        self.assertEqual(dl.calls(forwarded, "GetMethodID")[0]["className"], dl.MANAGER_CLASS)
        self.assertEqual(dl.calls(forwarded, "CallVoidMethodV")[0]["code"], 1)
        self.assertEqual(dl.violations(stopped), [])
        self.assertEqual(texts, [])

    def test_lookup_and_forward_failures(self):
        main_called = lambda rs: dl.calls(rs, "CallStaticVoidMethodV")  # noqa: E731
        # (scenario, the settled launch, event-log texts, calls of the forwarding thread)
        full_forward = ["AttachCurrentThread", "GetObjectClass", "ExceptionCheck", "GetMethodID",
                        "ExceptionCheck", "CallVoidMethodV", "ExceptionCheck"]
        cases = [
            ("no-main-class", lambda rs: dl.calls(rs, "ExceptionClear"),
             ["Korvane: JNI error finding main class."], []),
            ("em-missing", main_called, ["Korvane: JNI error finding SCMEventManager."], []),
            ("em-nogetinstance", main_called, ["Korvane: Cannot find SCMEventManager.getInstance."], []),
            ("em-getinstance-throws", main_called, ["Korvane: Cannot call SCMEventManager.getInstance."], []),
            ("em-getinstance-null", main_called, ["Korvane: Cannot call SCMEventManager.getInstance."], []),
            ("main-blocks,em-nodispatch", main_called,
             ["Korvane: JNI error Cannot get dispatchSCMEvent method"],
             ["AttachCurrentThread", "GetObjectClass", "ExceptionCheck", "GetMethodID",
              "ExceptionCheck", "ExceptionClear"]),
            ("main-blocks,em-dispatch-throws", main_called, ["Korvane: Cannot get dispatchSCMEvent method"],
             full_forward + ["ExceptionClear"]),
            ("main-blocks,attach-fails", main_called, [], ["AttachCurrentThread"]),
            # main has returned and the VM is gone: the stop forwards nothing.
            ("ok", lambda rs: dl.calls(rs, "DestroyJavaVM-returns"), [], []),
        ]
        for scenario, settled, expected_texts, expected_forward in cases:
            with self.subTest(scenario):
                name = scenario.replace(",", "+")
                launched, stopped, texts = self.run_service(name, scenario, ["a"], settled)
                launcher = dl.calls(launched, "JNI_CreateJavaVM")[0]["tid"]
                self.assertEqual(texts, expected_texts)
                self.assertEqual(self.forward_calls(stopped, launcher), expected_forward)
                self.assertEqual(dl.violations(stopped), [])

    def test_stops_that_meet_the_vms_end(self):
        """The VM keeps a thread that detaches while DestroyJavaVM runs, and
        one that attaches during its final teardown. A stop whose forward
        meets either still ends: the first once Java has handled Stop, the
        second once the VM has gone."""
        # (scenario, extra options, the settled launch, calls of the forwarding thread)
        cases = [
            # Stop lets main return, and dispatchSCMEvent returns only once
            # DestroyJavaVM runs: the detach comes during DestroyJavaVM.
            ("main-blocks,destroy-during-dispatch", [], lambda rs: dl.calls(rs, "CallStaticVoidMethodV"),
             ["AttachCurrentThread", "GetObjectClass", "ExceptionCheck", "GetMethodID",
              "ExceptionCheck", "CallVoidMethodV", "ExceptionCheck"]),
            # main has returned and DestroyJavaVM is in its final teardown
            # for a while: the stop's attach comes then, or (if its thread
            # runs only once the VM has gone) not at all; which of the two is
            # not what this case is about.
            ("ok", ["-Dkvdouble.teardownMs=3000"], lambda rs: dl.calls(rs, "DestroyJavaVM-teardown"), None),
        ]
        for scenario, extra, settled, expected_forward in cases:
            with self.subTest(scenario):
                name = scenario.replace(",", "+")
                launched, stopped, texts = self.run_service(name, scenario, extra + ["a"], settled)
                launcher = dl.calls(launched, "JNI_CreateJavaVM")[0]["tid"]
                self.assertEqual(texts, [])
                if expected_forward is not None:
                    self.assertEqual(self.forward_calls(stopped, launcher), expected_forward)
                self.assertEqual(dl.violations(stopped), [])

    def test_runtime_for_the_other_machine_is_named(self):
        other = harness.windows_path(OPTS.double_other)
        self.runtime.set(other)
        try:
            self.wine.reset()
            r = self.wine.run(OPTS.korvane_em, "-i", "a")
            self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
            mark = self.wine.mark()
            self.scm("start", SERVICE)
            self.scm("wait", SERVICE, str(RUNNING), WAIT_MS)
            mismatch = "Korvane: " + dl.mismatch_message(self.wine.host_bits, other)
            self.wine.wait_for("the mismatch message", mark, lambda text: any(
                e.text == mismatch for e in harness.parse_events(text)))
            # The service goes on running without a VM until it is stopped.
            self.assertEqual(self.scm("query", SERVICE)["state"], str(RUNNING))
            self.scm("stop", SERVICE)
            self.scm("wait", SERVICE, str(STOPPED), WAIT_MS)
            self.wine.wait_for("the stopped report", mark, lambda text: any(
                s.state == STOPPED for s in harness.parse_status_reports(text)))
            events = harness.parse_events(self.wine.session_since(mark))
            self.assertEqual([(e.type, e.id, e.count, e.text) for e in events], [
                (4, 0x40000001, 1, "Korvane: Error loading: %s\n" % other),
                (4, 0x40000001, 1, mismatch)])
        finally:
            self.runtime.set(harness.windows_path(OPTS.double))


if __name__ == "__main__":
    unittest.main()
