"""Console runs of korvane.exe that find the runtime double through the places
where today's runtimes register: the service's own RuntimeLib, the legacy
keys, JavaSoft JRE and Java Runtime Environment, JAVA_HOME, JavaSoft JDK and
Java Development Kit, and the installers' keys below HKLM and then HKCU. Each run shows which library was loaded (the double's
DllMain record) and exactly what the host printed.

Every place gets its own copy of the double below a Java home folder of its
own. A library of the other machine type is a file with nothing but PE
headers of that type: the search reads no more of it."""
import os
import shutil
import struct
import subprocess
import unittest

import doublelaunch as dl
from doublelaunch import harness

OPTS = dl.options()
RUNNING = "Running Korvane Server.\n"
# The double's main returns at once: the application ends, and the run with it.
ENDED = "The Java application ended with exit code 0.\n"
I386, AMD64 = 0x14C, 0x8664

JAVASOFT = "Software\\JavaSoft"
INSTALLER_KEYS = ["Software\\Eclipse Adoptium", "Software\\Microsoft\\JDK", "Software\\Azul Systems",
                  "Software\\BellSoft", "Software\\SapMachine", "Software\\Temurin", "Software\\Semeru"]


def machine_of(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<H", data, pe + 4)[0]


HOST_MACHINE = machine_of(OPTS.korvane)
OTHER_MACHINE = AMD64 if HOST_MACHINE == I386 else I386
# The host reads HKLM\Software through the registry view of its own bitness;
# reg.exe writes through the one named here.
REG_VIEW = "/reg:32" if HOST_MACHINE == I386 else "/reg:64"
ROOTS = {"HKLM": "HKEY_LOCAL_MACHINE", "HKCU": "HKEY_CURRENT_USER"}


def mismatch_message(path):
    host, other = ("32-bit", "64-bit") if HOST_MACHINE == I386 else ("64-bit", "32-bit")
    return ("The Java runtime at %s is %s; this host is %s. Use the %s host, or a %s Java runtime.\n"
            % (path, other, host, other, host))


def using(library, where):
    return "Using the Java runtime at %s (%s).\n" % (library, where)


class RuntimeSearchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.work = os.path.join(OPTS.run_dir, "jvmdouble-search")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        cls.javasoft = dl.Runtime(cls.wine, cls.work)   # saves JavaSoft, restores it at the end
        cls.keys_file = os.path.join(cls.work, "keys.reg")

    @classmethod
    def tearDownClass(cls):
        cls.write_keys(cls.clearing())
        cls.javasoft.restore()
        cls.wine.reset()

    @classmethod
    def clearing(cls):
        """Deletions of every key the search reads, the service's Parameters
        key (RuntimeLib) among them."""
        keys = [("HKLM", key) for key in [JAVASOFT] + INSTALLER_KEYS + [harness.PARAMETERS_KEY]]
        return [("delete", root, key) for root, key in keys + [("HKCU", key) for key in INSTALLER_KEYS]]

    @classmethod
    def write_keys(cls, changes):
        """Makes `changes` (("delete", root, key) and ("value", root, key,
        name, data), in order) with one reg import of a .reg file, through
        REG_VIEW: where an installer of a runtime of the host's bitness
        writes. Wine's import deletes through the view of reg.exe's own
        bitness whatever the option, and Wine.reg runs the reg.exe of the
        host's bitness: deletions go through REG_VIEW too. Deleting a key
        that is not there is no error, and an import that works prints
        nothing."""
        if not changes:
            return
        lines = ["Windows Registry Editor Version 5.00"]
        for change in changes:
            kind, root, key = change[:3]
            path = ROOTS[root] + "\\" + key
            if kind == "delete":
                lines += ["", "[-%s]" % path]
            else:
                lines += ["", "[%s]" % path, "%s=%s" % (dl.reg_text(change[3]), dl.reg_text(change[4]))]
        text = "\r\n".join(lines) + "\r\n"
        with open(cls.keys_file, "wb") as f:
            f.write(text.encode("latin-1"))
        r = cls.wine.reg("import", harness.windows_path(cls.keys_file), REG_VIEW)
        if r.rc != 0 or r.stdout:
            raise AssertionError("reg import %s: exit status %d\nstdout: %r\nstderr: %r\nthe file:\n%s"
                                 % (REG_VIEW, r.rc, r.stdout, r.stderr, text))

    def setUp(self):
        self.changes = self.clearing()
        self.runs = []

    def tearDown(self):
        for run in self.runs:
            run.kill()

    def clear_keys(self):
        self.changes += self.clearing()

    def add(self, key, name, value, root="HKLM"):
        """A value below root, written with the other changes before the
        next run (write_keys)."""
        self.changes.append(("value", root, key, name, value))

    def delete(self, key, root="HKLM"):
        """A key below root and all below it, deleted with the other changes
        before the next run."""
        self.changes.append(("delete", root, key))

    def home(self, name, library="double", below="bin\\server"):
        """A Java home folder with a library below it: a copy of the double,
        a file of the other machine type ("other"), or none (None). Returns
        the folder's Windows path."""
        folder = os.path.join(self.work, "homes", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        if library is not None:
            target = os.path.join(folder, *below.split("\\"))
            os.makedirs(target)
            dll = os.path.join(target, "jvm.dll")
            if library == "double":
                shutil.copy(OPTS.double, dll)
            else:
                header = bytearray(0x46)
                header[0:2] = b"MZ"
                struct.pack_into("<I", header, 0x3C, 0x40)
                header[0x40:0x44] = b"PE\0\0"
                struct.pack_into("<H", header, 0x44, OTHER_MACHINE)
                with open(dll, "wb") as f:
                    f.write(header)
        return harness.windows_path(folder)

    def run_host(self, name, java_home=None):
        """A console run until the double is loaded or the launch has
        failed (what it prints); returns (output, module the double was
        loaded as, or None)."""
        log = os.path.join(self.work, name + ".log")
        if os.path.exists(log):
            os.remove(log)
        env = {"KVDOUBLE_LOG": harness.windows_path(log)}
        # The variable as this run has it, never the one of the machine the tests run on.
        env["JAVA_HOME"] = java_home if java_home is not None else ""
        self.write_keys(self.changes)
        self.changes = []
        run = dl.ConsoleRun(self.wine, OPTS.korvane, ["a"], os.path.join(self.work, name + ".out"), env)
        self.runs.append(run)
        return run, log

    def expect_loaded(self, name, expected_output, library, java_home=None):
        """A run that loads the double from library, calls main and ends
        with it, having printed expected_output about the search."""
        run, log = self.run_host(name, java_home)
        self.assertEqual(run.wait(), 0, run.output())
        records = dl.read_log(log)
        self.assertNotEqual(dl.calls(records, "CallStaticVoidMethodV"), [], records)
        self.assertEqual(run.output(), RUNNING + expected_output + ENDED)
        self.assertEqual(records[0]["call"], "DllMain")
        self.assertEqual(records[0]["module"].lower(), library.lower())
        self.assertTrue(dl.calls(records, "CallStaticVoidMethodV"), "main called")
        self.assertEqual(dl.violations(records), [])

    def expect_failure(self, name, expected_output, java_home=None):
        """A launch that ends the run with exit code 1 after expected_output
        and never loads the double."""
        run, log = self.run_host(name, java_home)
        self.assertEqual(run.wait(), 1, run.output())
        self.assertEqual(run.output(), RUNNING + expected_output)
        self.assertEqual(dl.read_log(log), [])

    def test_installer_keys_highest_version_behind_a_legacy_stub(self):
        """Step 5 alone, with a legacy stub (CurrentVersion, no version key):
        the highest installed version wins across vendors, the install
        folder's trailing backslash is dropped, a newer version whose folder
        holds no library is passed over."""
        self.add(JAVASOFT + "\\Java Runtime Environment", "CurrentVersion", "1.8")
        key = "Software\\Eclipse Adoptium\\JDK\\%s\\hotspot\\MSI"
        self.add(key % "17.0.9.9", "Path", self.home("temurin17") + "\\")
        self.add(key % "22.0.1.8", "Path", self.home("temurin22", library=None) + "\\")
        microsoft = "Software\\Microsoft\\JDK\\21.0.5.11\\hotspot\\MSI"
        home = self.home("microsoft21")
        self.add(microsoft, "Path", home + "\\")
        self.add("Software\\Azul Systems\\Zulu\\zulu-21", "InstallationPath", self.home("zulu21") + "\\")
        self.add("Software\\BellSoft\\Liberica\\jdk-21", "InstallationPath", self.home("liberica21") + "\\")
        library = home + "\\bin\\server\\jvm.dll"
        self.expect_loaded("installers", using(library, "HKLM\\" + microsoft), library)

    def test_order_between_places(self):
        """All places filled, each with its own library; emptied one at a
        time from the first, each run takes the next. JAVA_HOME of the other
        machine type is passed over for the JDK key."""
        jdk8 = self.home("jdk8", below="jre\\bin\\server")
        self.add(JAVASOFT + "\\Java Development Kit", "CurrentVersion", "1.8")
        self.add(JAVASOFT + "\\Java Development Kit\\1.8", "JavaHome", jdk8)
        jdk = self.home("jdk21", below="bin\\client")
        self.add(JAVASOFT + "\\JDK", "CurrentVersion", "21")
        self.add(JAVASOFT + "\\JDK\\21", "JavaHome", jdk)
        self.add("Software\\Eclipse Adoptium\\JDK\\25.0.1.8\\hotspot\\MSI", "Path", self.home("temurin") + "\\")
        other = self.home("other", library="other")
        self.expect_loaded("jdk", using(jdk + "\\bin\\client\\jvm.dll", "HKLM\\Software\\JavaSoft\\JDK\\21"),
                           jdk + "\\bin\\client\\jvm.dll", java_home=other)

        java_home = self.home("javahome")
        self.expect_loaded("java-home", using(java_home + "\\bin\\server\\jvm.dll", "JAVA_HOME"),
                           java_home + "\\bin\\server\\jvm.dll", java_home=java_home + "\\")

        jre_lib = self.home("jre11") + "\\bin\\server\\jvm.dll"
        self.add(JAVASOFT + "\\JRE", "CurrentVersion", "11")
        self.add(JAVASOFT + "\\JRE\\11", "RuntimeLib", jre_lib)
        self.expect_loaded("jre", using(jre_lib, "HKLM\\Software\\JavaSoft\\JRE\\11"), jre_lib,
                           java_home=java_home)

        # The legacy keys, complete: used as always, with no message of their own.
        legacy_lib = self.home("legacy") + "\\bin\\server\\jvm.dll"
        self.add(JAVASOFT + "\\Java Runtime Environment", "CurrentVersion", "1.8")
        self.add(JAVASOFT + "\\Java Runtime Environment\\1.8", "RuntimeLib", legacy_lib)
        self.add(JAVASOFT + "\\Java Runtime Environment\\1.8", "MicroVersion", "0")
        self.expect_loaded("legacy", "", legacy_lib, java_home=java_home)

        # The service's key is the same in both views.
        pinned = self.home("pinned") + "\\bin\\server\\jvm.dll"
        self.add(harness.PARAMETERS_KEY, "RuntimeLib", pinned)
        self.expect_loaded("pinned", using(pinned, "HKLM\\" + harness.PARAMETERS_KEY), pinned,
                           java_home=java_home)

        # A service's choice that cannot be loaded: its loading message, and
        # no other place is tried.
        missing = harness.windows_path(os.path.join(self.work, "no such jdk", "jvm.dll"))
        self.add(harness.PARAMETERS_KEY, "RuntimeLib", missing)
        self.expect_failure("pinned-missing",
                            using(missing, "HKLM\\" + harness.PARAMETERS_KEY) + "Error loading: %s\n\n" % missing,
                            java_home=java_home)

    def test_each_newer_place_alone(self):
        """Each place that newer installers write, alone in the registry:
        the double is loaded from it and the message names its key."""
        cases = [
            # (name, root, key, value, below the home, value holds the library rather than the home)
            ("jre8-javahome", "HKLM", JAVASOFT + "\\Java Runtime Environment\\1.8", "JavaHome",
             "jre\\bin\\server", False),
            ("jre8-runtimelib", "HKLM", JAVASOFT + "\\Java Runtime Environment\\1.8", "RuntimeLib",
             "bin\\server", True),
            ("sapmachine-jdk", "HKLM", "Software\\SapMachine\\JDK\\21", "JavaHome", "bin\\server", False),
            ("sapmachine-jre", "HKLM", "Software\\SapMachine\\JRE\\17.0.9", "RuntimeLib", "bin\\client", True),
            ("zulu-jre", "HKLM", "Software\\Azul Systems\\Zulu\\zulu-17-jre", "InstallationPath",
             "bin\\server", False),
            ("temurin-exe", "HKLM", "Software\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\EXE", "Path",
             "bin\\server", False),
            ("semeru-openj9-exe", "HKLM", "Software\\Semeru\\JRE\\17.0.9.9\\openj9\\EXE", "Path",
             "bin\\server", False),
            ("vendor-temurin", "HKLM", "Software\\Temurin\\JDK\\17.0.1.12\\hotspot\\MSI", "Path",
             "bin\\server", False),
            ("user-temurin", "HKCU", "Software\\Eclipse Adoptium\\JDK\\21.0.5.11\\hotspot\\MSI", "Path",
             "bin\\server", False),
            ("user-sapmachine", "HKCU", "Software\\SapMachine\\JRE\\21", "JavaHome", "bin\\server", False),
            ("user-zulu-jre", "HKCU", "Software\\Azul Systems\\Zulu\\zulu-21-jre", "InstallationPath",
             "bin\\server", False),
        ]
        for name, root, key, value, below, is_library in cases:
            with self.subTest(name):
                self.clear_keys()
                home = self.home(name, below=below)
                library = home + "\\" + below + "\\jvm.dll"
                if key.startswith(JAVASOFT):
                    self.add(key.rsplit("\\", 1)[0], "CurrentVersion", key.rsplit("\\", 1)[1], root)
                self.add(key, value, library if is_library else home + "\\", root)
                self.expect_loaded(name, using(library, root + "\\" + key), library)

    def test_order_of_the_newer_places(self):
        """The newer places against their neighbours, emptied one at a time:
        JRE before Java Runtime Environment before JAVA_HOME; among the
        installers the highest version, zulu-N before zulu-N-jre; HKLM before
        HKCU, whose highest version wins."""
        jre = self.home("o-jre")
        self.add(JAVASOFT + "\\JRE", "CurrentVersion", "11")
        self.add(JAVASOFT + "\\JRE\\11", "JavaHome", jre)
        # Temurin 8's key: a CurrentVersion whose key has no MicroVersion.
        legacy_key = JAVASOFT + "\\Java Runtime Environment"
        jre8 = self.home("o-jre8")
        self.add(legacy_key, "CurrentVersion", "1.8")
        self.add(legacy_key + "\\1.8", "JavaHome", jre8)
        java_home = self.home("o-javahome")
        zulu = self.home("o-zulu21")
        self.add("Software\\Azul Systems\\Zulu\\zulu-21", "InstallationPath", zulu + "\\")
        self.add("Software\\Azul Systems\\Zulu\\zulu-21-jre", "InstallationPath", self.home("o-zulu21jre") + "\\")
        self.add("Software\\SapMachine\\JDK\\17", "JavaHome", self.home("o-sap17"))
        user_key = "Software\\SapMachine\\JDK\\25"
        self.add("Software\\Eclipse Adoptium\\JRE\\21.0.5.11\\hotspot\\EXE", "Path", self.home("o-user21"),
                 "HKCU")
        user = self.home("o-user25")
        self.add(user_key, "JavaHome", user, "HKCU")

        server = "\\bin\\server\\jvm.dll"
        self.expect_loaded("o-jre", using(jre + server, "HKLM\\" + JAVASOFT + "\\JRE\\11"), jre + server,
                           java_home=java_home)
        self.delete(JAVASOFT + "\\JRE")
        self.expect_loaded("o-jre8", using(jre8 + server, "HKLM\\" + legacy_key + "\\1.8"), jre8 + server,
                           java_home=java_home)
        self.delete(legacy_key)
        self.expect_loaded("o-javahome", using(java_home + server, "JAVA_HOME"), java_home + server,
                           java_home=java_home)
        self.expect_loaded("o-zulu", using(zulu + server, "HKLM\\Software\\Azul Systems\\Zulu\\zulu-21"),
                           zulu + server)
        self.delete("Software\\Azul Systems")
        self.delete("Software\\SapMachine")
        self.expect_loaded("o-user", using(user + server, "HKCU\\" + user_key), user + server)

    def test_nothing_but_the_other_machine_type(self):
        """Only libraries of the other type: the first one met is named, in
        place of the legacy message; with nothing at all, the legacy stub's
        message stands."""
        self.add(JAVASOFT + "\\Java Runtime Environment", "CurrentVersion", "1.8")
        other_jre = self.home("other-jre", library="other") + "\\bin\\server\\jvm.dll"
        self.add(JAVASOFT + "\\JRE", "CurrentVersion", "11")
        self.add(JAVASOFT + "\\JRE\\11", "RuntimeLib", other_jre)
        self.expect_failure("other-only", mismatch_message(other_jre),
                            java_home=self.home("other-home", library="other"))

        self.delete(JAVASOFT + "\\JRE")
        self.expect_failure("nothing", "Cannot locate JRE 1.8 registry information. "
                                       "Is the JRE properly installed?\n")


if __name__ == "__main__":
    unittest.main()
