"""The 32-bit host in a 64-bit prefix (WOW64): the runtime keys come from the
32-bit view of HKLM\\Software, the service's keys are the shared ones that a
64-bit program reads. Wine's own reg.exe, 32-bit and 64-bit, writes and reads
each view as a program of that bitness sees it."""
import os
import re
import shutil
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import EVENT_SOURCE_KEY, PARAMETERS_KEY, SERVICE_KEY

OPTS = dl.options()
RUNNING = "Running Korvane Server.\n"
NO_JRE = "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?\n"
JAVASOFT = "HKLM\\Software\\JavaSoft"


def reg_query_value(result, name):
    """The data of value `name` in `reg query` output, or None."""
    m = re.search(r"(?m)^\s+%s\s+REG_\w+\s+(.*)$" % re.escape(name), result.stdout)
    return m.group(1) if m else None


class RegistryViewsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        assert cls.wine.config == "wow64", cls.wine.config
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "registry-views")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.wine.reg("delete", JAVASOFT, "/f", bits=64)
        cls.runtime.restore()
        cls.wine.reset()

    def register(self, bits, runtime_lib):
        """The runtime keys as a program of `bits` writes them."""
        key = "HKLM\\" + dl.JRE_KEY
        for args in (("add", key, "/v", "CurrentVersion", "/d", dl.JRE_VERSION, "/f"),
                     ("add", key + "\\" + dl.JRE_VERSION, "/v", "RuntimeLib", "/d", runtime_lib, "/f"),
                     ("add", key + "\\" + dl.JRE_VERSION, "/v", "MicroVersion", "/d", "0", "/f")):
            r = self.wine.reg(*args, bits=bits)
            self.assertEqual(r.rc, 0, r)

    def test_runtime_keys_come_from_the_32_bit_view(self):
        lib = {bits: harness.windows_path(os.path.join(self.work, "jvm%d.dll" % bits)) for bits in (32, 64)}
        # (written by the programs of these bitnesses, what the console run prints)
        cases = [
            ((64,), NO_JRE),
            ((32,), "Error loading: %s\n\n" % lib[32]),
            ((64, 32), "Error loading: %s\n\n" % lib[32]),
        ]
        for writers, expected in cases:
            with self.subTest(writers=writers):
                for bits in (32, 64):
                    self.wine.reg("delete", JAVASOFT, "/f", bits=bits)
                for bits in writers:
                    self.register(bits, lib[bits])
                # The two views are apart: a 64-bit program finds the 32-bit
                # key under Wow6432Node, a 32-bit program never sees the 64-bit one.
                wow = self.wine.reg("query", "HKLM\\Software\\Wow6432Node\\JavaSoft", "/s", bits=64)
                self.assertEqual(wow.rc == 0, 32 in writers, wow)
                if 32 in writers:
                    self.assertEqual(reg_query_value(wow, "RuntimeLib"), lib[32])
                seen32 = self.wine.reg("query", JAVASOFT, "/s", bits=32)
                self.assertEqual(reg_query_value(seen32, "RuntimeLib"), lib[32] if 32 in writers else None)

                run = dl.ConsoleRun(self.wine, OPTS.korvane, ["a"], os.path.join(self.work, "run.out"))
                try:
                    self.assertEqual(run.wait(), 1, "a launch that fails ends the run")
                finally:
                    run.kill()
                self.assertEqual(run.output(), RUNNING + expected)

    def test_service_keys_are_the_ones_a_64_bit_program_reads(self):
        r = self.wine.run(OPTS.korvane, "-i", "-Xmx64m", "run")
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        exe = harness.windows_path(OPTS.korvane)
        # (key, value, what the 32-bit host wrote there)
        expected = [
            (SERVICE_KEY, "ImagePath", '"%s"' % exe),
            (SERVICE_KEY, "DisplayName", "Korvane Server"),
            (PARAMETERS_KEY, "AppParameters", "-Xmx64m\trun"),
            (EVENT_SOURCE_KEY, "EventMessageFile", exe),
            (EVENT_SOURCE_KEY, "TypesSupported", "0x7"),
        ]
        for key, name, data in expected:
            with self.subTest(key=key, name=name):
                seen64 = self.wine.reg("query", "HKLM\\" + key, "/v", name, bits=64)
                self.assertEqual(seen64.rc, 0, seen64)
                self.assertEqual(reg_query_value(seen64, name), data)
                seen32 = self.wine.reg("query", "HKLM\\" + key, "/v", name, bits=32)
                self.assertEqual(reg_query_value(seen32, name), data)
        self.assertEqual(self.wine.run(OPTS.korvane, "-r").stdout, "Korvane Server removed.\n")
        for bits in (32, 64):
            self.assertNotEqual(self.wine.reg("query", "HKLM\\" + SERVICE_KEY, bits=bits).rc, 0)


if __name__ == "__main__":
    unittest.main()
