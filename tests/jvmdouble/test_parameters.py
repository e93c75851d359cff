"""The list settings of the Parameters key under Wine, in console runs against
the runtime double: JvmOptions reach JNI_CreateJavaVM first and in order,
every refused form of either value ends the run with its one message before
Java, and the Environment is set before the runtime search.

Values are written with Wine's reg.exe where it can write them, and as
hex(7) data through `reg import` where it cannot (reg.exe builds every
REG_MULTI_SZ well formed and refuses an empty entry).
"""
import os
import shutil
import unittest

import doublelaunch as dl
from doublelaunch import harness

OPTS = dl.options()
RUNNING = "Running Korvane Server.\n"
PARAMETERS = "HKLM\\" + harness.PARAMETERS_KEY
LIST_VALUES = ("JvmOptions", "Environment")


def win(path):
    return harness.windows_path(path)


def multi_sz_hex(entries, final=b"\0"):
    """hex(7) data of a REGEDIT4 file, whose bytes are ANSI text (the import
    widens them): each string with its NUL, then `final` (the list's own NUL,
    or whatever a broken value has)."""
    data = b"".join(e.encode("latin-1") + b"\0" for e in entries) + final
    return ",".join("%02x" % b for b in data)


class ParametersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-parameters")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.runtime = dl.Runtime(cls.wine, cls.work)

    @classmethod
    def tearDownClass(cls):
        cls.runtime.restore()

    def setUp(self):
        self.runs = []
        self.runtime.set(win(OPTS.double))

    def tearDown(self):
        for run in self.runs:
            run.kill()
        for name in LIST_VALUES:
            dl.reg(self.wine, "delete", PARAMETERS, "/v", name, "/f")

    def reg_add(self, name, type_, data):
        r = self.wine.reg("add", PARAMETERS, "/v", name, "/t", type_, "/d", data, "/f")
        self.assertEqual(r.rc, 0, r)

    def reg_import(self, value_line):
        path = os.path.join(self.work, "value.reg")
        with open(path, "w", newline="\r\n") as f:
            f.write("REGEDIT4\n\n[%s]\n%s\n" % (PARAMETERS.replace("HKLM", "HKEY_LOCAL_MACHINE"), value_line))
        r = self.wine.reg("import", win(path))
        self.assertEqual(r.rc, 0, r)

    def stored(self, name):
        return self.wine.reg_value(harness.PARAMETERS_KEY, name)

    def start(self, name, args, extra_env=None):
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        run = dl.ConsoleRun(self.wine, OPTS.korvane, args, os.path.join(self.work, name + ".out"), extra_env)
        self.runs.append(run)
        return run, log

    def test_reg_add_builds_a_well_formed_multi_sz(self):
        """What the tests rely on: reg.exe turns each \\0 into a separator and
        ends the list with two NULs itself; it refuses an empty entry in the
        middle, which only an import of hex(7) data can store."""
        self.reg_add("JvmOptions", "REG_MULTI_SZ", "-ea\\0-Da=b c")
        self.assertEqual(self.stored("JvmOptions"), (7, b"-ea\0-Da=b c\0\0"))
        r = self.wine.reg("add", PARAMETERS, "/v", "JvmOptions", "/t", "REG_MULTI_SZ", "/d", "-ea\\0\\0-da",
                          "/f")
        self.assertNotEqual(r.rc, 0, r)
        self.assertEqual(self.stored("JvmOptions"), (7, b"-ea\0-Da=b c\0\0"))
        self.reg_import('"JvmOptions"=hex(7):' + multi_sz_hex(["-ea", "", "-da"]))
        self.assertEqual(self.stored("JvmOptions"), (7, b"-ea\0\0-da\0\0"))

    def test_jvm_options_come_first_and_in_order(self):
        setting = ["--add-opens=java.base/java.lang=ALL-UNNAMED", "-Dkv.where=setting",
                   "-javaagent:C:\\agents\\a b.jar=k=v", "-ea", "-verbose:gc"]
        self.reg_add("JvmOptions", "REG_MULTI_SZ", "\\0".join(setting))
        log = os.path.join(self.work, "order.log")
        arguments = ["-Dkvdouble.log=" + win(log), "-Dkv.where=arguments", "-Xmx64m"]
        run, _ = self.start("order", arguments + ["app"])
        self.assertEqual(run.wait(60), 0)
        self.assertEqual(run.output(), RUNNING + "The Java application ended with exit code 0.\n")
        records = dl.read_log(log)
        create = dl.calls(records, "JNI_CreateJavaVM")[0]
        self.assertEqual(create["options"], setting + arguments + ["exit", "abort"])
        self.assertEqual(create["hooks"], {"exit": 1, "abort": 1})
        self.assertEqual(dl.violations(records), [])

    def test_refused_values_end_the_run_before_java(self):
        long_entry = "-Dk=" + "v" * 8188  # 8192 characters
        cases = [
            ("JvmOptions REG_SZ", lambda: self.reg_add("JvmOptions", "REG_SZ", "-ea"),
             "The JvmOptions value is not of type REG_MULTI_SZ."),
            ("JvmOptions REG_DWORD", lambda: self.reg_add("JvmOptions", "REG_DWORD", "1"),
             "The JvmOptions value is not of type REG_MULTI_SZ."),
            ("JvmOptions without its final NUL",
             lambda: self.reg_import('"JvmOptions"=hex(7):' + multi_sz_hex(["-ea"], final=b"")),
             "The JvmOptions value is not a well-formed REG_MULTI_SZ: it does not end with two NUL characters."),
            ("JvmOptions with an empty entry",
             lambda: self.reg_import('"JvmOptions"=hex(7):' + multi_sz_hex(["-ea", "", "-da"])),
             "The JvmOptions value has an empty string at entry 2."),
            ("JvmOptions with 1025 entries",
             lambda: self.reg_add("JvmOptions", "REG_MULTI_SZ", "\\0".join("-D%d" % i for i in range(1025))),
             "The JvmOptions value has more than 1024 entries."),
            ("JvmOptions with an entry of 8192 characters",
             lambda: self.reg_add("JvmOptions", "REG_MULTI_SZ", "-ea\\0" + long_entry),
             "The JvmOptions value has an entry longer than 8191 characters: entry 2."),
            ("Environment REG_EXPAND_SZ", lambda: self.reg_add("Environment", "REG_EXPAND_SZ", "A=%B%"),
             "The Environment value is not of type REG_MULTI_SZ."),
            ("Environment without its final NUL",
             lambda: self.reg_import('"Environment"=hex(7):' + multi_sz_hex(["A=1"], final=b"")),
             "The Environment value is not a well-formed REG_MULTI_SZ: it does not end with two NUL characters."),
            ("Environment entry without '='", lambda: self.reg_add("Environment", "REG_MULTI_SZ", "A=1\\0JAVA_HOME"),
             "The Environment entry \"JAVA_HOME\" has no '='."),
            ("Environment entry with an empty name", lambda: self.reg_add("Environment", "REG_MULTI_SZ", "=C:\\jdk"),
             "The Environment entry \"=C:\\jdk\" has an empty name."),
        ]
        for i, (name, store, message) in enumerate(cases):
            with self.subTest(name):
                for value in LIST_VALUES:
                    dl.reg(self.wine, "delete", PARAMETERS, "/v", value, "/f")
                store()
                log = os.path.join(self.work, "refused-%d.log" % i)
                run, _ = self.start("refused-%d" % i, ["-Dkvdouble.log=" + win(log), "app"])
                self.assertEqual(run.wait(60), 1)
                self.assertEqual(run.output(), RUNNING + message + "\n")
                self.assertFalse(os.path.exists(log), "the runtime double was loaded")

    def test_environment_is_set_before_the_runtime_search(self):
        """No registered runtime: JAVA_HOME, made of an earlier entry, finds
        the double; the double's log file comes from the Environment too."""
        self.runtime.restore()
        home = os.path.join(self.work, "jdk home")
        os.makedirs(os.path.join(home, "bin", "server"), exist_ok=True)
        library = os.path.join(home, "bin", "server", "jvm.dll")
        shutil.copy(OPTS.double, library)
        log = os.path.join(self.work, "environment.log")
        if os.path.exists(log):
            os.remove(log)
        self.reg_add("Environment", "REG_MULTI_SZ",
                     "KV_BASE=%s\\0JAVA_HOME=%%KV_BASE%%\\jdk home\\0KVDOUBLE_LOG=%s" % (win(self.work), win(log)))
        run, _ = self.start("environment", ["app"], {"JAVA_HOME": "", "KVDOUBLE_LOG": ""})
        self.assertEqual(run.wait(60), 0)
        using = "Using the Java runtime at %s\\bin\\server\\jvm.dll (JAVA_HOME)." % (win(self.work) + "\\jdk home")
        self.assertEqual(run.output(), RUNNING + using + "\nThe Java application ended with exit code 0.\n")
        records = dl.read_log(log)
        self.assertEqual(records[0]["module"].lower(), win(library).lower())
        self.assertEqual(len(dl.calls(records, "JNI_CreateJavaVM")), 1)
        self.assertEqual(dl.violations(records), [])


if __name__ == "__main__":
    unittest.main()
