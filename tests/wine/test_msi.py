"""The MSI package under Wine's msiexec: its tables, a silent install with
properties read back from the service manager and the registry, a start and
a stop with the runtime double, an uninstall that leaves only the log
folder, and installs that fail and leave nothing behind."""
import argparse
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch as dl  # noqa: E402
import harness  # noqa: E402
from harness import EVENT_SOURCE_KEY, PARAMETERS_KEY, REG_DWORD, REG_SZ, SERVICE, SERVICE_KEY  # noqa: E402

_parser = argparse.ArgumentParser()
for _option in ("--msi", "--msi-lower", "--msiinfo", "--version", "--arch"):
    _parser.add_argument(_option, required=True)
MSI, sys.argv[1:] = _parser.parse_known_args(sys.argv[1:])
OPTS = dl.options()

REG_MULTI_SZ = 7
ERROR_INSTALL_FAILURE = 1603
INSTALL_DIR = ("Program Files", "Korvane Server")
INSTALLED_EXE = "C:\\Program Files\\Korvane Server\\korvane.exe"
# Where the package puts the host: the executable and the README, and the
# log folder that the configure command makes beside them.
INSTALLED_FILES = ["README.md", "korvane.exe", "logs"]


def sz(text):
    return REG_SZ, text.encode("latin-1") + b"\0"


def dword(value):
    return REG_DWORD, value.to_bytes(4, "little")


def multi_sz(*entries):
    return REG_MULTI_SZ, b"".join(e.encode("latin-1") + b"\0" for e in entries) + b"\0"


def table(name):
    """The rows of one table of the package, as msiinfo exports them (after
    the three header lines), sorted."""
    out = subprocess.run([MSI.msiinfo, "export", MSI.msi, name], check=True, stdout=subprocess.PIPE).stdout
    return sorted(tuple(line.split("\t")) for line in out.decode().splitlines()[3:])


class MsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.install_dir = os.path.join(cls.wine.paths.prefix, "drive_c", *INSTALL_DIR)
        cls.runtime = dl.Runtime(cls.wine, OPTS.run_dir)

    def setUp(self):
        self.wine.reset()

    def tearDown(self):
        self.msiexec("/x", MSI.msi)
        self.wine.reset()
        self.runtime.restore()

    def msiexec(self, *args):
        """msiexec's whole exit code; its log goes to the run directory."""
        log = harness.windows_path(os.path.join(OPTS.run_dir, "msiexec.log"))
        return self.wine.run_exit_code("msiexec", *args, "/qn", "/l*v", log).rc

    def registry(self):
        values = {}
        for key, names in [(EVENT_SOURCE_KEY, ("EventMessageFile", "TypesSupported")),
                           (PARAMETERS_KEY, ("AppParameters", "JvmOptions", "Environment", "RuntimeLib", "LogPath",
                                             "StartTimeout", "StopTimeout"))]:
            for name in names:
                values[name] = self.wine.reg_value(key, name)
        return values

    def test_tables(self):
        self.assertEqual(table("ServiceInstall"), [(
            "Service", SERVICE, "Korvane Server", "16", "3", "1", "", "", "[KV_ACCOUNT]", "", "", "Host",
            "Runs the Korvane Server Java application.")])
        # 0xa2: stop at install and uninstall, delete at uninstall; wait.
        self.assertEqual(table("ServiceControl"), [("Service", SERVICE, "162", "", "1", "Host")])
        # The event source as -i registers it (test_install checks -i's values).
        self.assertEqual([row[1:] for row in table("Registry")], [
            ("2", EVENT_SOURCE_KEY, "EventMessageFile", "[#korvane.exe]", "Host"),
            ("2", EVENT_SOURCE_KEY, "TypesSupported", "#4", "Host")])
        actions = {row[0]: row[1:] for row in table("CustomAction")}
        # Type 3090: an installed executable, deferred, not impersonated, its exit code checked.
        self.assertEqual(actions["KvConfigure"][:2], ("3090", "korvane.exe"))
        self.assertEqual(actions["KvConfigure"][2],
                         '-s "StartType=[KV_STARTTYPE]" "Account=[KV_ACCOUNT]" "RuntimeLib=[RUNTIMELIB]" "LogPath=[LOGPATH]" '
                         '"StartTimeout=[STARTTIMEOUT]" "StopTimeout=[STOPTIMEOUT]" "JvmOptions=[JVMOPTIONS]" '
                         '"Environment=[ENVIRONMENT]" -- [ARGUMENTS]')
        # 2099: a property set from formatted text (51), run once on the server side.
        for name, value in [("KvAccountSystem", "LocalSystem"),
                            ("KvAccountLocalService", "NT AUTHORITY\\LocalService"),
                            ("KvAccountNetworkService", "NT AUTHORITY\\NetworkService"),
                            ("KvAccountVirtual", "NT SERVICE\\" + SERVICE)]:
            self.assertEqual(actions[name], ("2099", "KV_ACCOUNT", value, ""), name)
        properties = dict(table("Property"))
        self.assertEqual(properties["ProductVersion"], MSI.version)
        self.assertEqual(properties["SecureCustomProperties"].split(";")[:9], [
            "ARGUMENTS", "JVMOPTIONS", "ENVIRONMENT", "RUNTIMELIB", "LOGPATH", "STARTTIMEOUT", "STOPTIMEOUT",
            "STARTTYPE", "ACCOUNT"])

    def test_install_start_stop_uninstall(self):
        double = harness.windows_path(OPTS.double)
        rc = self.msiexec("/i", MSI.msi, "ACCOUNT=NT AUTHORITY\\LocalService", "STARTTYPE=auto",
                          "STARTTIMEOUT=60", "STOPTIMEOUT=45", "JVMOPTIONS=-Dkvdouble.scenario=main-blocks[~]-ea",
                          "ENVIRONMENT=KV_A=1[~]KV_B=%KV_A%2", "RUNTIMELIB=" + double,
                          "ARGUMENTS=-Xmx64m wrkdir=C:\\ run")
        self.assertEqual(rc, 0)
        config = self.wine.scm("config", SERVICE)
        self.assertEqual(config.values, {
            "type": "16", "start_type": "2", "error_control": "1",
            # Wine's msiexec writes the path unquoted.
            "binary_path": INSTALLED_EXE, "load_order_group": "", "tag": "0", "dependencies": "",
            "account": "NT AUTHORITY\\LocalService", "display_name": "Korvane Server"})
        self.assertEqual(self.wine.scm("config2", SERVICE).values["preshutdown_timeout"], "60000")
        self.assertEqual(self.registry(), {
            "EventMessageFile": sz(INSTALLED_EXE), "TypesSupported": dword(4),
            "AppParameters": sz("-Xmx64m\twrkdir=C:\\\trun"),
            "JvmOptions": multi_sz("-Dkvdouble.scenario=main-blocks", "-ea"),
            "Environment": multi_sz("KV_A=1", "KV_B=%KV_A%2"),
            "RuntimeLib": sz(double), "LogPath": None,
            "StartTimeout": dword(60), "StopTimeout": dword(45)})
        self.assertEqual(sorted(os.listdir(self.install_dir)), INSTALLED_FILES)

        # The runtime comes from RuntimeLib alone; the double's main blocks until the stop.
        self.assertEqual(self.wine.scm("start", SERVICE).rc, 0)
        self.assertEqual(self.wine.scm("wait", SERVICE, str(harness.RUNNING), "20000").rc, 0)
        self.assertEqual(self.wine.scm("stop", SERVICE).rc, 0)
        stopped = self.wine.scm("wait", SERVICE, str(harness.STOPPED), "20000")
        self.assertEqual((stopped.rc, stopped.values["win32_exit"]), (0, "0"), stopped)

        self.assertEqual(self.msiexec("/x", MSI.msi), 0)
        self.assertFalse(self.wine.service_exists())
        for key in (SERVICE_KEY, EVENT_SOURCE_KEY):
            self.assertFalse(self.wine.key_exists(key), key)
        self.assertEqual(os.listdir(self.install_dir), ["logs"])

    def test_failed_installs_leave_nothing(self):
        # (what is wrong, properties); each is refused before anything is installed.
        cases = [
            ("a quote in a value", ['LOGPATH=C:\\a"b']),
            ("a value that ends with a backslash", ["RUNTIMELIB=C:\\jdk\\"]),
            ("an account of another name", ["ACCOUNT=Administrator"]),
            ("a start type of another name", ["STARTTYPE=sometimes"]),
            ("a timeout out of range", ["STOPTIMEOUT=0"]),
        ]
        for what, properties in cases:
            with self.subTest(what):
                self.assertEqual(self.msiexec("/i", MSI.msi, *properties), ERROR_INSTALL_FAILURE)
                self.assertFalse(self.wine.service_exists())
                for key in (SERVICE_KEY, EVENT_SOURCE_KEY):
                    self.assertFalse(self.wine.key_exists(key), key)
                self.assertFalse(os.path.exists(self.install_dir))

    def test_install_over_a_service_of_that_name_leaves_it(self):
        exe = harness.windows_path(OPTS.korvane)
        self.assertEqual(self.wine.run_exit_code(OPTS.korvane, "-i", "run").rc, 0)
        before = (self.wine.scm("config", SERVICE).values, self.wine.reg_value(EVENT_SOURCE_KEY, "EventMessageFile"),
                  self.wine.reg_value(PARAMETERS_KEY, "AppParameters"))
        self.assertEqual(self.msiexec("/i", MSI.msi, "ARGUMENTS=other"), ERROR_INSTALL_FAILURE)
        after = (self.wine.scm("config", SERVICE).values, self.wine.reg_value(EVENT_SOURCE_KEY, "EventMessageFile"),
                 self.wine.reg_value(PARAMETERS_KEY, "AppParameters"))
        self.assertEqual(after, before)
        self.assertEqual(before[1], sz(exe))
        self.assertFalse(os.path.exists(self.install_dir))


if __name__ == "__main__":
    unittest.main()
