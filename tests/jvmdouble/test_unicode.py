"""Any characters in paths and arguments: a runtime library in a folder named
in Cyrillic and CJK, a working directory and application arguments in those
scripts (one beyond U+FFFF) reach the runtime double byte for byte as UTF-8,
in console mode and as a service. The host's manifest makes UTF-8 the
process's code page; the double records it, and the strings it gets."""
import os
import shutil
import unittest

import doublelaunch as dl
from doublelaunch import harness
from harness import SERVICE, STOPPED

OPTS = dl.options()
UTF8_CODE_PAGE = 65001
WAIT_MS = "30000"

RUNTIME_FOLDER = "Java Среда 运行时"
WORK_FOLDER = "Каталог 目录"
ARGUMENTS = ["Аргумент 参数", "Größe", "\U0001F600 smile"]
RUNNING = "Running Korvane Server.\n"
ENDED = "The Java application ended with exit code 0."


def utf8(record_text):
    """A string of the double's log as the text its bytes stand for in UTF-8."""
    return record_text.encode("latin-1").decode("utf-8")


def modified_utf8(text):
    """The bytes JNI's NewStringUTF takes for text: each UTF-16 unit on its
    own, a character beyond U+FFFF as its surrogate pair."""
    units = text.encode("utf-16-le", "surrogatepass")
    return b"".join(chr(int.from_bytes(units[i:i + 2], "little")).encode("utf-8", "surrogatepass")
                    for i in range(0, len(units), 2))


def using(library):
    return "Using the Java runtime at %s (HKLM\\%s)." % (library, harness.PARAMETERS_KEY)


class UnicodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.wine.reset()
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-unicode")
        shutil.rmtree(cls.work, ignore_errors=True)
        server = os.path.join(cls.work, RUNTIME_FOLDER, "bin", "server")
        os.makedirs(server)
        shutil.copy(OPTS.double, os.path.join(server, "jvm.dll"))
        cls.library = harness.windows_path(os.path.join(server, "jvm.dll"))
        cls.wrkdir = os.path.join(cls.work, WORK_FOLDER)
        os.makedirs(cls.wrkdir)
        # No other runtime anywhere: only the service's own RuntimeLib can give one.
        cls.runtime = dl.Runtime(cls.wine, cls.work)
        dl.reg(cls.wine, "delete", "HKLM\\Software\\JavaSoft", "/f")

    @classmethod
    def tearDownClass(cls):
        cls.wine.reset()
        cls.runtime.restore()

    def setUp(self):
        self.runs = []
        self.wine.reset()

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def set_runtime_lib(self, library):
        self.wine.reg_add_key(harness.PARAMETERS_KEY)
        self.assertEqual(dl.reg(self.wine, "add", "HKLM\\" + harness.PARAMETERS_KEY, "/v", "RuntimeLib",
                                "/d", library, "/f"), 0)

    def log_path(self, name):
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        return log

    def assert_reached_double(self, records):
        """The double ran in a UTF-8 process, in the working directory, and
        main got the arguments in JNI's form. (The library came from its
        folder: no other runtime is registered.)"""
        self.assertEqual(dl.violations(records), [])
        create = dl.calls(records, "JNI_CreateJavaVM")[0]
        self.assertEqual(create["acp"], UTF8_CODE_PAGE)
        self.assertEqual(utf8(create["cwd"]).rstrip("\\").lower(),
                         harness.windows_path(self.wrkdir).lower())
        strings = [r["bytes"].encode("latin-1") for r in dl.calls(records, "NewStringUTF")]
        self.assertEqual(strings, [modified_utf8(a) for a in ARGUMENTS])
        main = dl.calls(records, "CallStaticVoidMethodV")
        self.assertEqual(len(main), 1)
        self.assertEqual([a.encode("latin-1") for a in main[0]["args"]],
                         [modified_utf8(a) for a in ARGUMENTS])

    def test_console_run_with_output_to_a_file(self):
        # Standard output is a file: the messages are its UTF-8 bytes.
        self.set_runtime_lib(self.library)
        log = self.log_path("console")
        out = os.path.join(self.work, "console.out")
        # The log named in the environment: the double records its DllMain
        # too, with the path it was loaded from.
        run = dl.ConsoleRun(self.wine, OPTS.korvane,
                            ["wrkdir=" + harness.windows_path(self.wrkdir)] + ARGUMENTS,
                            out, extra_env={"KVDOUBLE_LOG": harness.windows_path(log)}, via_tool=False)
        self.runs.append(run)
        self.assertEqual(run.wait(), 0)
        with open(out, "rb") as f:
            output = f.read().replace(b"\r\n", b"\n")
        self.assertEqual(output, (RUNNING + using(self.library) + "\n" + ENDED + "\n").encode("utf-8"))
        records = dl.read_log(log)
        self.assertEqual(records[0]["call"], "DllMain")
        self.assertEqual(utf8(records[0]["module"]).lower(), self.library.lower())
        self.assert_reached_double(records)

    def test_console_message_names_a_missing_library_as_written(self):
        missing = harness.windows_path(os.path.join(self.work, RUNTIME_FOLDER, "нет 无", "jvm.dll"))
        self.set_runtime_lib(missing)
        out = os.path.join(self.work, "missing.out")
        run = dl.ConsoleRun(self.wine, OPTS.korvane, ["-Dkvdouble.log=" + harness.windows_path(
            self.log_path("missing"))], out, via_tool=False)
        self.runs.append(run)
        expected = (RUNNING + using(missing) + "\nError loading: %s\n\n" % missing).encode("utf-8")
        self.assertEqual(run.wait(), 1)
        with open(out, "rb") as f:
            self.assertEqual(f.read().replace(b"\r\n", b"\n"), expected)

    def test_service_from_stored_arguments(self):
        # -i stores the arguments as AppParameters; the service reads them back.
        self.set_runtime_lib(self.library)
        log = self.log_path("service")
        r = self.wine.run(OPTS.korvane, "-i", "-Dkvdouble.log=" + harness.windows_path(log),
                          "wrkdir=" + harness.windows_path(self.wrkdir), *ARGUMENTS)
        self.assertEqual((r.rc, r.stdout), (0, self.wine.install_output()))
        mark = self.wine.mark()
        self.assertEqual(self.wine.scm("start", SERVICE).rc, 0)
        self.assertEqual(self.wine.scm("wait", SERVICE, str(STOPPED), WAIT_MS).rc, 0)
        self.assert_reached_double(dl.read_log(log))
        texts = self.wine.wait_for("the end's message", mark, lambda text: any(
            e.text.endswith(ENDED) for e in harness.parse_events(text)))
        self.assertEqual([e.text for e in harness.parse_events(texts)],
                         ["%s: %s" % (SERVICE, using(self.library)), "%s: %s" % (SERVICE, ENDED)])


if __name__ == "__main__":
    unittest.main()
