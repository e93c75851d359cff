"""Console runs of korvane.exe against the runtime double: what reaches the VM,
on which thread, what the host prints when a launch step fails, the exit
code of every end, and how Ctrl+C ends the run through Java's own exit."""
import os
import re
import shutil
import subprocess
import unittest

import doublelaunch as dl
from doublelaunch import harness

OPTS = dl.options()
RUNNING = "Running Korvane Server.\n"
HOOKS = ["exit", "abort"]


def ended(code):
    return "The Java application ended with exit code %d.\n" % code


# The Universal C Runtime as jvm.dll imports it (Java 9 and later), by its
# API sets, and Java 8's C runtime.
# MinGW's import library of the Universal C Runtime takes strchr from its
# "private" API set, where a runtime built with Visual C++ takes it from
# vcruntime140.dll: one C runtime either way.
UCRT_IMPORTS = ["api-ms-win-crt-%s-l1-1-0.dll" % part
                for part in ("convert", "environment", "heap", "private", "runtime", "stdio", "string", "time")]
MSVCR100_IMPORTS = ["msvcr100.dll"]


class RuntimeDoubleImageTest(unittest.TestCase):
    """The double must load where a Java runtime's library would: entry
    points exported undecorated, no MinGW runtime DLL beside it, and one C
    runtime, a Java runtime's own (not the host's msvcrt.dll)."""

    def image(self, path):
        return subprocess.run([OPTS.objdump, "-p", path], check=True, capture_output=True,
                              text=True).stdout

    def test_exports_and_imports(self):
        both = ["JNI_CreateJavaVM", "JNI_GetDefaultJavaVMInitArgs"]
        for path, exports, runtime in ((OPTS.double, both, UCRT_IMPORTS),
                                       (OPTS.double_msvcr100, both, MSVCR100_IMPORTS),
                                       (OPTS.double_nodefault, ["JNI_CreateJavaVM"], UCRT_IMPORTS)):
            with self.subTest(os.path.basename(path)):
                text = self.image(path)
                table = text.split("[Ordinal/Name Pointer] Table", 1)[1].split("\n\n", 1)[0]
                self.assertEqual(re.findall(r"\]\s+(\S+)", table), exports)
                self.assertEqual(sorted(n.lower() for n in re.findall(r"DLL Name: (\S+)", text)),
                                 sorted(["kernel32.dll"] + runtime))


class ConsoleLaunchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-console")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.runtime.set(harness.windows_path(OPTS.double))

    @classmethod
    def tearDownClass(cls):
        cls.runtime.restore()

    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def start(self, name, args, extra_env=None, via_tool=None):
        """Runs `korvane.exe -c` with the double's log in <name>.log, given
        first as a VM option (through ctrlevent.exe with via_tool, by
        default for a 64-bit host only); returns the run and the log path."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        run = dl.ConsoleRun(self.wine, OPTS.korvane,
                            ["-Dkvdouble.log=" + harness.windows_path(log)] + list(args),
                            os.path.join(self.work, name + ".out"), extra_env, via_tool=via_tool)
        self.runs.append(run)
        return run, log

    def assert_clean(self, records):
        self.assertEqual(dl.violations(records), [])
        self.assertEqual(dl.calls(records, "JNI_GetDefaultJavaVMInitArgs"), [],
                         "the host only checks that the entry point exists")

    def assert_one_thread(self, records):
        """Every JNI call went through the launcher's environment on the
        thread that created the VM."""
        create = dl.calls(records, "JNI_CreateJavaVM")[0]
        env_calls = [r for r in records if "envp" in r and r["call"] != "JNI_CreateJavaVM"]
        self.assertTrue(env_calls)
        self.assertEqual({(r["tid"], r.get("env")) for r in env_calls}, {(create["tid"], 1)})

    def test_launch_reaches_main_and_ctrl_c_ends_the_run(self):
        wrkdir = os.path.join(self.work, "work dir")
        os.makedirs(wrkdir, exist_ok=True)
        vm_options = ["-Dkvdouble.scenario=main-blocks", "/Dx=1", "-Xmx64m"]
        run, log = self.start("blocks", vm_options + ["wrkdir=" + harness.windows_path(wrkdir),
                                                      "alpha", "b c", ""])
        records = dl.wait_log(log, lambda rs: dl.calls(rs, "CallStaticVoidMethodV"), "main")

        create = dl.calls(records, "JNI_CreateJavaVM")[0]
        self.assertEqual(create["version"], "0x10002")
        # The host's exit and abort hooks come after the options.
        self.assertEqual(create["options"], ["-Dkvdouble.log=" + harness.windows_path(log)] + vm_options + HOOKS)
        self.assertEqual((create["nOptions"], create["extraInfo"], create["ignoreUnrecognized"], create["hooks"]),
                         (6, 2, 1, {"exit": 1, "abort": 1}))
        self.assertEqual(create["cwd"].rstrip("\\").lower(), harness.windows_path(wrkdir).lower())
        self.assertEqual(dl.jni_sequence(records), [
            ("JNI_CreateJavaVM", None),
            ("FindClass", dl.API_CLASS),
            ("FindClass", dl.MAIN_CLASS),
            ("GetStaticMethodID", (dl.MAIN_CLASS, "main", dl.MAIN_SIGNATURE)),
            ("FindClass", "java/lang/String"),
            ("NewObjectArray", (3, "java/lang/String")),
            ("NewStringUTF", "alpha"),
            ("SetObjectArrayElement", 0),
            ("NewStringUTF", "b c"),
            ("SetObjectArrayElement", 1),
            ("NewStringUTF", ""),
            ("SetObjectArrayElement", 2),
            ("CallStaticVoidMethodV", ("alpha", "b c", "")),
        ])
        self.assert_one_thread(records)
        self.assert_clean(records)

        # Ctrl+C is the host's: Java's own exit, its shutdown hooks, the exit
        # hook, and status 0 with no message of the application's end,
        # while main is still inside Java.
        self.assertEqual(run.interrupt(), 0)
        self.assertEqual(run.output(), RUNNING)
        records = dl.read_log(log)
        self.assert_clean(records)
        threads = dl.by_thread(records, create["tid"])
        self.assertEqual(dl.thread_calls(records, create["tid"]), [dl.STOP_EXIT_CALLS, ["exit-hook"]])
        dl.check_stop_exit(self, list(threads.values())[0], 0)
        self.assertEqual([(r["code"], r["given"]) for r in dl.calls(records, "exit-hook")], [(0, 1)])
        self.assertEqual(dl.calls(records, "main-returns"), [])

    def test_ctrl_c_both_ways(self):
        """A 32-bit host gets CTRL_C_EVENT from SIGINT and from ctrlevent.exe
        alike, a 64-bit one from the tool only: each is the host's stop."""
        for via_tool in ([False, True] if self.wine.sigint_is_ctrl_c else [True]):
            with self.subTest(via_tool=via_tool):
                run, log = self.start("ctrl-c-%s" % via_tool, ["-Dkvdouble.scenario=main-blocks"], via_tool=via_tool)
                dl.wait_log(log, lambda rs: dl.calls(rs, "CallStaticVoidMethodV"), "main")
                self.assertEqual((run.interrupt(), run.output()), (0, RUNNING))
                records = dl.read_log(log)
                launcher = dl.launcher_tid(records)
                self.assertEqual(dl.thread_calls(records, launcher), [dl.STOP_EXIT_CALLS, ["exit-hook"]])
                self.assert_clean(records)

    def test_unwinder_is_loaded_before_the_first_line(self):
        """The first thread of a Wine process to end loads libgcc_s under the
        dynamic loader's lock, and an exit that meets that load can hang
        until the Wine server kills the process: the host has two threads
        end before it does anything else, so the load is done once it has
        said that it runs. The map shows that the load has begun by then;
        that the second thread's end waits for it to be over is Wine's
        (each ending thread joins the one that ended before it)."""
        run, log = self.start("unwinder", ["-Dkvdouble.scenario=main-blocks"], via_tool=False)
        run.wait_output(lambda text: text == RUNNING, "the first line")
        with open("/proc/%d/maps" % run.process.pid) as f:
            libraries = {os.path.basename(line.split()[-1]) for line in f if "/" in line}
        self.assertIn("libgcc_s.so.1", libraries)
        if self.wine.sigint_is_ctrl_c:
            dl.wait_log(log, lambda rs: dl.calls(rs, "CallStaticVoidMethodV"), "main")
            self.assertEqual(run.interrupt(), 0)

    def test_main_returns_vm_destroyed_run_ends(self):
        # Twenty VM options are the most a launch takes; no application
        # arguments give main an empty array.
        extra = ["-Dkv.option%d=%d" % (i, i) for i in range(19)]
        run, log = self.start("returns", extra)
        self.assertEqual(run.wait(), 0)
        self.assertEqual(run.output(), RUNNING + ended(0))
        records = dl.read_log(log)
        create = dl.calls(records, "JNI_CreateJavaVM")[0]
        self.assertEqual(create["nOptions"], 22)
        self.assertEqual(create["options"][1:], extra + HOOKS)
        self.assertEqual(dl.jni_sequence(records)[4:], [
            ("FindClass", "java/lang/String"),
            ("NewObjectArray", (0, "java/lang/String")),
            ("CallStaticVoidMethodV", ()),
            ("DetachCurrentThread", None),
            ("DestroyJavaVM", None),
        ])
        # main's thread has left the VM (as under java) and destroys it.
        detach = dl.calls(records, "DetachCurrentThread")[0]
        self.assertEqual((detach["tid"], detach["env"], detach["result"]), (create["tid"], 1, 0))
        destroy = dl.calls(records, "DestroyJavaVM")[0]
        self.assertEqual((destroy["tid"], destroy["env"]), (create["tid"], 0))
        self.assertEqual(records[-1]["call"], "DestroyJavaVM-returns")
        self.assert_clean(records)

    def test_java_ends_the_run(self):
        """System.exit, Runtime.halt and an abort from main: the exit code
        of each, the message after the first line, and the hook that ended
        the run."""
        # (name, scenario options, exit code, printed after the first line, hook record)
        cases = [
            ("exits-3", ["main-exits", "-Dkvdouble.exitCode=3"], 3, ended(3), ("exit-hook", 3)),
            ("exits-0", ["main-exits", "-Dkvdouble.exitCode=0"], 0, ended(0), ("exit-hook", 0)),
            ("halts-4", ["main-halts", "-Dkvdouble.exitCode=4"], 4, ended(4), ("exit-hook", 4)),
            ("aborts", ["main-aborts"], 1067, "The Java VM aborted.\n", ("abort-hook", None)),
        ]
        for name, options, code, message, hook in cases:
            with self.subTest(name):
                run, log = self.start(name, ["-Dkvdouble.scenario=" + options[0]] + options[1:])
                self.assertEqual(run.wait(), run.status_of(code))
                self.assertEqual(run.output(), RUNNING + message)
                records = dl.read_log(log)
                self.assert_clean(records)
                self.assertEqual([(r["call"], r.get("code"), r["given"]) for r in records
                                  if r["call"] in ("exit-hook", "abort-hook")], [hook + (1,)])
                self.assertEqual([r for r in records if r["call"].endswith("-returned")], [],
                                 "the host's hook ends the process")

    def test_failed_launch_is_reported_and_ends_the_run(self):
        missing_dir = harness.windows_path(os.path.join(self.work, "no such dir"))
        missing_lib = harness.windows_path(os.path.join(self.work, "missing.dll"))
        nodefault = harness.windows_path(OPTS.double_nodefault)
        other = harness.windows_path(OPTS.double_other)
        too_many = ["-Dkv.option%d=%d" % (i, i) for i in range(20)]
        version_message = ("Cannot locate JRE %s registry information. Is the JRE properly installed?\n"
                           % dl.JRE_VERSION)
        # (name, arguments, RuntimeLib or None for the double, MicroVersion there,
        #  printed after the first line, the last call the VM saw or None when
        #  the library was never loaded)
        cases = [
            ("create-fails", ["-Dkvdouble.scenario=create-fails", "a"], None, True,
             "Cannot create Java VM.\n\n", "JNI_CreateJavaVM"),
            ("no-main-class", ["-Dkvdouble.scenario=no-main-class", "a"], None, True,
             "JNI error finding main class.\n", "FindClass"),
            ("no-main-method", ["-Dkvdouble.scenario=no-main-method", "a"], None, True,
             "JNI error finding main(String[]) method.\n", "GetStaticMethodID"),
            ("array-fails", ["-Dkvdouble.scenario=array-fails", "a"], None, True,
             "JNI error instantiating argument array.\n", "NewObjectArray"),
            ("empty-array-fails", ["-Dkvdouble.scenario=array-fails"], None, True,
             "JNI error instantiating empty argument array.\n", "NewObjectArray"),
            ("string-fails", ["-Dkvdouble.scenario=string-fails", "a", "b"], None, True,
             "JNI error instantiating argument.\n", "NewStringUTF"),
            ("assign-fails", ["-Dkvdouble.scenario=assign-fails", "a", "b"], None, True,
             "JNI error assigning argument.\n", "SetObjectArrayElement"),
            ("too-many-options", too_many, None, True,
             "Max. number of Java args (20) exceeded.\n", "DllMain"),
            ("too-many-options-missing-lib", too_many, missing_lib, True,
             "Error loading: %s\n\n" % missing_lib, None),
            ("no-default-args-entry", ["a"], nodefault, True,
             "Cannot find JNI interfaces in: %s\n\n" % nodefault, "DllMain"),
            ("missing-lib", ["a"], missing_lib, True, "Error loading: %s\n\n" % missing_lib, None),
            # A runtime for the other machine type: named as such after the loading message.
            ("other-machine-lib", ["a"], other, True, "Error loading: %s\n\n%s\n" % (
                other, dl.mismatch_message(self.wine.host_bits, other)), None),
            # A key without MicroVersion is read again as a JRE key (and found
            # there when its library exists): the legacy message stays for one
            # whose library is gone as well.
            ("no-micro-version", ["a"], missing_lib, False, version_message, None),
            ("missing-wrkdir", ["wrkdir=" + missing_dir, "a"], None, True,
             "Unable to change working directory.\n", None),
        ]
        try:
            for name, args, runtime_lib, micro, expected, last_call in cases:
                with self.subTest(name):
                    self.runtime.set(runtime_lib or harness.windows_path(OPTS.double), micro)
                    log = os.path.join(self.work, name + ".log")
                    # The log path also comes from the environment, so that a
                    # library that is loaded but never asked to create a VM
                    # still leaves its load on record.
                    run, log = self.start(name, args, {"KVDOUBLE_LOG": harness.windows_path(log)})
                    # Every failure to start ends the run with exit code 1.
                    self.assertEqual(run.wait(), 1)
                    self.assertEqual(run.output(), RUNNING + expected)

                    records = dl.read_log(log)
                    self.assert_clean(records)
                    asked = [r["call"] for r in records
                             if r["call"] not in ("ExceptionCheck", "ExceptionDescribe", "ExceptionClear")]
                    self.assertEqual(asked[-1] if asked else None, last_call)
                    self.assertEqual(dl.calls(records, "DestroyJavaVM"), [],
                                     "a failed launch leaves the VM alone")
                    if last_call == "DllMain":
                        self.assertTrue(records[0]["module"].lower().endswith(
                            os.path.basename(runtime_lib or OPTS.double).lower()))
                    if last_call not in (None, "DllMain", "JNI_CreateJavaVM"):
                        # The failed call's exception was seen, described and cleared.
                        self.assertEqual([(r["call"], r.get("result")) for r in records[-3:]],
                                         [("ExceptionCheck", 1), ("ExceptionDescribe", None), ("ExceptionClear", None)])
                        self.assert_one_thread(records)
        finally:
            self.runtime.set(harness.windows_path(OPTS.double))

    def test_main_throws(self):
        run, log = self.start("main-throws", ["-Dkvdouble.scenario=main-throws", "a"])
        self.assertEqual(run.wait(), 1)
        self.assertEqual(run.output(), RUNNING + "Could not invoke main class\n" + ended(1))
        records = dl.read_log(log)
        after_main = [r["call"] for r in records
                      if r["seq"] > dl.calls(records, "main-returns")[0]["seq"]]
        self.assertEqual(after_main, ["ExceptionCheck", "ExceptionDescribe", "ExceptionClear", "DetachCurrentThread",
                                      "DestroyJavaVM",
                                      "DestroyJavaVM-teardown", "DestroyJavaVM-returns"])
        self.assert_one_thread(records)
        self.assert_clean(records)

    def test_unknown_scenario_is_refused(self):
        # Guards the other tests: a misspelt scenario must not pass as "ok".
        run, log = self.start("bad-scenario", ["-Dkvdouble.scenario=ok,no-such-thing"])
        self.assertEqual(run.wait(), 1)
        self.assertEqual(run.output(), RUNNING + "Cannot create Java VM.\n\n")
        self.assertEqual([r["call"] for r in dl.violations(dl.read_log(log))], ["bad-scenario"])


if __name__ == "__main__":
    unittest.main()
