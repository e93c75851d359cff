"""The runtime library's own DLLs under Wine: a jvm.dll that imports a DLL
from its runtime's bin folder loads, and one planted in the working directory
does not.

The double kvjvm-dep.dll imports kvdep.dll and records, in its
JNI_CreateJavaVM line, the file that kvdep.dll was loaded from. Layouts, in a
folder of this test:

    rt\\bin\\server\\jvm.dll + rt\\bin\\kvdep.dll      the DLL only in bin
    planted\\bin\\server\\jvm.dll + work\\kvdep.dll    the DLL only in the working directory

kvload.exe loads the same files with a plain LoadLibraryA: it shows that
this Wine's default search misses the first DLL and finds the second, so
each test stands for the host's choice of search path and nothing else.
"""
import os
import shutil
import subprocess
import unittest

import doublelaunch as dl
from doublelaunch import harness

OPTS = dl.options()
RUNNING = "Running Korvane Server.\n"


def win(path):
    return harness.windows_path(path)


class RuntimeDllsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-dlls")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        cls.empty = cls.folder("empty")
        cls.wrkdir = cls.folder("work")

        cls.bin_lib = cls.place(OPTS.double_dep, "rt", "bin", "server", "jvm.dll")
        cls.bin_dep = cls.place(OPTS.dep, "rt", "bin", "kvdep.dll")
        cls.planted_lib = cls.place(OPTS.double_dep, "planted", "bin", "server", "jvm.dll")
        cls.planted_dep = cls.place(OPTS.dep, "work", "kvdep.dll")
        # Each program's own folder comes first in the search: the loader
        # runs from a folder without kvdep.dll, and so must the host.
        cls.loader = cls.place(OPTS.loader, "tools", "kvload.exe")
        assert not os.path.exists(os.path.join(os.path.dirname(OPTS.korvane), "kvdep.dll"))

    @classmethod
    def tearDownClass(cls):
        cls.runtime.restore()

    @classmethod
    def folder(cls, *parts):
        path = os.path.join(cls.work, *parts)
        os.makedirs(path, exist_ok=True)
        return path

    @classmethod
    def place(cls, source, *parts):
        cls.folder(*parts[:-1])
        path = os.path.join(cls.work, *parts)
        shutil.copyfile(source, path)
        return path

    def setUp(self):
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def plain_load(self, library, cwd):
        """What a plain LoadLibraryA of library gives, run in folder cwd."""
        p = subprocess.run(harness.wine_argv(self.loader, library), env=self.wine.env, cwd=cwd,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        return harness.normalise(p.stdout).strip()

    def start(self, name, runtime_lib, args):
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        self.runtime.set(runtime_lib)
        run = dl.ConsoleRun(self.wine, OPTS.korvane, ["-Dkvdouble.log=" + win(log)] + list(args),
                            os.path.join(self.work, name + ".out"), {"KVDOUBLE_LOG": win(log)})
        self.runs.append(run)
        return run, log

    def test_dll_in_the_bin_folder_is_loaded(self):
        self.assertEqual(self.plain_load(win(self.bin_lib), self.empty), "error=126")

        # The working directory is the empty folder, so nothing but the bin
        # folder can have given kvdep.dll; a relative RuntimeLib is taken
        # against the working directory.
        os.makedirs(os.path.join(self.empty, "rt"), exist_ok=True)
        relative = os.path.join(self.empty, "rt", "bin")
        shutil.copytree(os.path.join(self.work, "rt", "bin"), relative, dirs_exist_ok=True)
        cases = [("absolute", win(self.bin_lib), self.bin_dep),
                 ("relative", "rt\\bin\\server\\jvm.dll", os.path.join(relative, "kvdep.dll"))]
        for name, runtime_lib, dep in cases:
            with self.subTest(name):
                run, log = self.start("bin-" + name, runtime_lib, ["wrkdir=" + win(self.empty)])
                # main returns at once: the run ends as the application did.
                self.assertEqual(run.wait(), 0)
                self.assertEqual(run.output(), RUNNING + "The Java application ended with exit code 0.\n")
                records = dl.read_log(log)
                create = dl.calls(records, "JNI_CreateJavaVM")[0]
                self.assertEqual(create["dependency"].lower(), win(dep).lower())
                self.assertTrue(dl.calls(records, "CallStaticVoidMethodV"), "main called")
                self.assertEqual(dl.violations(records), [])

    def test_dll_in_the_working_directory_is_not_loaded(self):
        self.assertEqual(self.plain_load(win(self.planted_lib), self.wrkdir), "loaded")

        run, log = self.start("planted", win(self.planted_lib), ["wrkdir=" + win(self.wrkdir), "a"])
        self.assertEqual(run.wait(), 1, "a launch that fails ends the run")
        self.assertEqual(run.output(), RUNNING + "Error loading: %s\n\n" % win(self.planted_lib))
        self.assertEqual(dl.read_log(log), [], "nothing of the double ran")


if __name__ == "__main__":
    unittest.main()
