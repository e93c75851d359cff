"""The MSI package under Wine's msiexec: its tables, a silent install with
properties read back from the service manager and the registry, a start and
a stop with the runtime double, an uninstall that leaves only the log
folder, an upgrade from a lower version and a repair that keep the settings
and whether the service runs, the delayed start, and installs that fail and
leave nothing behind."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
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
ERROR_INVALID_PARAMETER = 87
# What Wine's msiexec ends an install with when a launch condition refuses
# it, and when a deferred custom action fails (Windows gives 1603 for both).
ERROR_INSTALL_FAILURE = 1603
ERROR_FUNCTION_FAILED = 1627
UNINSTALL_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
INSTALL_DIR = ("Program Files", "Korvane Server")
INSTALLED_EXE = "C:\\Program Files\\Korvane Server\\korvane.exe"
# Where the package puts the host: the executable and the README, and the
# log folder that the configure command makes beside them.
INSTALLED_FILES = ["README.md", "korvane.exe", "logs"]
# How long the shutdown hooks of a slow stop take: far longer than Wine's
# msiexec takes from its stop of the service to the start at the end.
SLOW_STOP_MS = 3000


def sz(text):
    return REG_SZ, text.encode("latin-1") + b"\0"


def dword(value):
    return REG_DWORD, value.to_bytes(4, "little")


def multi_sz(*entries):
    return REG_MULTI_SZ, b"".join(e.encode("latin-1") + b"\0" for e in entries) + b"\0"


def table(name, msi=None):
    """The rows of one table of a package (this version's by default), as
    msiinfo exports them (after the three header lines), sorted. The export
    writes a table's streams (Binary's) as files, in a folder of its own."""
    with tempfile.TemporaryDirectory() as folder:
        out = subprocess.run([MSI.msiinfo, "export", msi or MSI.msi, name], check=True, stdout=subprocess.PIPE,
                             cwd=folder).stdout
    return sorted(tuple(line.split("\t")) for line in out.decode().splitlines()[3:])


def product_code(msi):
    return dict(table("Property", msi))["ProductCode"]


class MsiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.install_dir = os.path.join(cls.wine.paths.prefix, "drive_c", *INSTALL_DIR)
        cls.runtime = dl.Runtime(cls.wine, OPTS.run_dir)

    def setUp(self):
        self.wine.reset()
        # The log folder that an earlier test's uninstall kept.
        shutil.rmtree(self.install_dir, ignore_errors=True)

    def tearDown(self):
        self.remove_products()
        self.runtime.restore()

    def remove_products(self):
        for msi in (MSI.msi, MSI.msi_lower):
            self.msiexec("/x", msi)
        self.wine.reset()

    # How many msiexec commands the run has made: each keeps its own log.
    msiexec_count = 0

    def msiexec(self, *args):
        """msiexec's Result: its whole exit code, and the output of the
        configure command that it ran. Its log is msiexec-<n>.log in the run
        directory, one for each command of the run (a failure's log stays,
        whatever the cleanup after it runs), named in the Result's args."""
        MsiTest.msiexec_count += 1
        log = os.path.join(OPTS.run_dir, "msiexec-%03d.log" % MsiTest.msiexec_count)
        r = self.wine.run_exit_code("msiexec", *args, "/qn", "/l*v", harness.windows_path(log))
        r.args.append(log)
        return r

    def registered(self, msi):
        """Whether the installer has that package's product."""
        return self.wine.key_exists(UNINSTALL_KEY + product_code(msi))

    def configure_output(self, *lines):
        """What the configure command prints under Wine, which refuses the
        failure-actions flag, with `lines` before its last line."""
        return ("Could not set the recovery actions of Korvane Server: %s (0x57)\n"
                % self.wine.system_text(ERROR_INVALID_PARAMETER)) + "".join(lines) + "Korvane Server configured.\n"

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
            ("2", EVENT_SOURCE_KEY, "TypesSupported", "#7", "Host")])
        actions = {row[0]: row[1:] for row in table("CustomAction")}
        # Type 3090: an installed executable, deferred, not impersonated, its exit code checked.
        self.assertEqual(actions["KvConfigure"][:2], ("3090", "korvane.exe"))
        self.assertEqual(actions["KvConfigure"][2],
                         '-s "StartType=[KV_STARTTYPE]" "Account=[KV_ACCOUNT]" "RuntimeLib=[RUNTIMELIB]" "LogPath=[LOGPATH]" '
                         '"StartTimeout=[STARTTIMEOUT]" "StopTimeout=[STOPTIMEOUT]" "JvmOptions=[JVMOPTIONS]" '
                         '"Environment=[ENVIRONMENT]" -- [ARGUMENTS]')
        # 2099: a property set from formatted text (51), with the no-impersonation
        # bit (2048) that wixl gives every action, which only deferred ones heed.
        for name, value in [("KvAccountSystem", "LocalSystem"),
                            ("KvAccountLocalService", "NT AUTHORITY\\LocalService"),
                            ("KvAccountNetworkService", "NT AUTHORITY\\NetworkService"),
                            ("KvAccountVirtual", "NT SERVICE\\" + SERVICE)]:
            self.assertEqual(actions[name], ("2099", "KV_ACCOUNT", value, ""), name)
        # kvmsi.dll's actions (1: a function of a DLL in the Binary table):
        # immediate, and deferred (1024) as the system (2048).
        self.assertEqual(actions["KvFindServiceState"], ("2049", "KvActions", "FindServiceState", ""))
        self.assertEqual(actions["KvWaitServiceStopped"], ("3073", "KvActions", "WaitServiceStopped", ""))
        self.assertEqual(actions["KvStartServiceAgain"], ("3073", "KvActions", "StartServiceAgain", ""))
        self.assertEqual([row[0] for row in table("Binary")], ["KvActions"])
        # The order that keeps an upgrade's service: the state read before
        # anything changes, the end of the installer's stop awaited before
        # the files are replaced, the configure command on the service the
        # installer made or kept, the older product removed once the newer
        # one is in place, and the start after that.
        sequence = {row[0]: (int(row[2]), row[1]) for row in table("InstallExecuteSequence")}
        order = ["LaunchConditions", "KvFindServiceState", "InstallInitialize", "StopServices",
                 "KvWaitServiceStopped", "RemoveFiles", "InstallFiles", "InstallServices", "KvConfigure",
                 "StartServices", "InstallExecute", "RemoveExistingProducts", "KvStartServiceAgain",
                 "InstallFinalize"]
        self.assertEqual(sorted(order, key=lambda name: sequence[name][0]), order)
        self.assertEqual(sequence["KvWaitServiceStopped"][1], 'KV_SERVICE_RUNNING AND NOT REMOVE~="ALL"')
        self.assertEqual(sequence["KvStartServiceAgain"][1], 'KV_SERVICE_RUNNING AND NOT REMOVE~="ALL"')
        properties = dict(table("Property"))
        self.assertEqual(properties["ProductVersion"], MSI.version)
        self.assertEqual(properties["SecureCustomProperties"].split(";")[:9], [
            "ARGUMENTS", "JVMOPTIONS", "ENVIRONMENT", "RUNTIMELIB", "LOGPATH", "STARTTIMEOUT", "STOPTIMEOUT",
            "STARTTYPE", "ACCOUNT"])

    def test_install_start_stop_uninstall(self):
        double = harness.windows_path(OPTS.double)
        r = self.msiexec("/i", MSI.msi, "ACCOUNT=NT AUTHORITY\\LocalService", "STARTTYPE=auto",
                         "STARTTIMEOUT=60", "STOPTIMEOUT=45", "JVMOPTIONS=-Dkvdouble.scenario=main-blocks[~]-ea",
                         "ENVIRONMENT=KV_A=1[~]KV_B=%KV_A%2", "RUNTIMELIB=" + double,
                         "ARGUMENTS=-Xmx64m wrkdir=C:\\ run")
        self.assertEqual((r.rc, r.stdout), (0, self.configure_output()), r)
        self.assertTrue(self.registered(MSI.msi))
        config = self.wine.scm("config", SERVICE)
        self.assertEqual(config.values, {
            "type": "16", "start_type": "2", "error_control": "1",
            # Wine's msiexec writes the path unquoted.
            "binary_path": INSTALLED_EXE, "load_order_group": "", "tag": "0", "dependencies": "",
            "account": "NT AUTHORITY\\LocalService", "display_name": "Korvane Server"})
        self.assertEqual(self.wine.scm("config2", SERVICE).values["preshutdown_timeout"], "60000")
        self.assertEqual(self.registry(), {
            "EventMessageFile": sz(INSTALLED_EXE), "TypesSupported": dword(7),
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

        self.assertEqual(self.msiexec("/x", MSI.msi).rc, 0)
        self.assertFalse(self.registered(MSI.msi))
        self.assertFalse(self.wine.service_exists())
        for key in (SERVICE_KEY, EVENT_SOURCE_KEY):
            self.assertFalse(self.wine.key_exists(key), key)
        self.assertEqual(os.listdir(self.install_dir), ["logs"])

    def assertNothingInstalled(self):
        self.assertFalse(self.registered(MSI.msi))
        self.assertFalse(self.wine.service_exists())
        for key in (SERVICE_KEY, EVENT_SOURCE_KEY):
            self.assertFalse(self.wine.key_exists(key), key)
        self.assertFalse(os.path.exists(self.install_dir))

    def test_failed_installs_leave_nothing(self):
        # (what is wrong, properties, exit code, the configure command's last
        # line or None where it does not run).
        cases = [
            # Refused by the launch conditions, before anything is installed.
            ("a quote in a value", ['LOGPATH=C:\\a"b'], ERROR_INSTALL_FAILURE, None),
            ("a value that ends with a backslash", ["RUNTIMELIB=C:\\jdk\\"], ERROR_INSTALL_FAILURE, None),
            ("an account of another name", ["ACCOUNT=Administrator"], ERROR_INSTALL_FAILURE, None),
            ("a start type of another name", ["STARTTYPE=sometimes"], ERROR_INSTALL_FAILURE, None),
            ("a timeout out of range", ["STOPTIMEOUT=0"], ERROR_INSTALL_FAILURE, None),
            # The configure command fails once the files and the service are
            # there, and the install rolls back: before it changes anything
            # (a list it refuses), after it wrote the values (a log folder
            # that is a file), and after it made the folder, which it removes
            # again (Wine maps no NT SERVICE account to a security identifier,
            # so the folder cannot be given to the virtual account: on Windows
            # this install works).
            ("an empty list entry", ["JVMOPTIONS=-ea[~][~]-Xss1m"], ERROR_FUNCTION_FAILED,
             "The JvmOptions setting has an empty entry.\n"),
            ("a log folder that is a file", ["LOGPATH=C:\\windows\\win.ini", "ARGUMENTS=run"], ERROR_FUNCTION_FAILED,
             "Could not make the log folder of Korvane Server: %s (0x10b)\n" % self.wine.system_text(267)),
            ("a folder for an account Wine cannot map", ["ACCOUNT=NT SERVICE\\" + SERVICE], ERROR_FUNCTION_FAILED,
             "Could not give the log folder C:\\Program Files\\Korvane Server\\logs to the account of Korvane "
             "Server: %s (0x534)\n" % self.wine.system_text(1332)),
        ]
        for what, properties, code, last_line in cases:
            with self.subTest(what):
                r = self.msiexec("/i", MSI.msi, *properties)
                self.assertEqual(r.rc, code, r)
                if last_line is not None:
                    self.assertTrue(r.stdout.endswith(last_line), r.stdout)
                self.assertNothingInstalled()

    def test_install_over_a_service_of_that_name_leaves_it(self):
        exe = harness.windows_path(OPTS.korvane)
        self.assertEqual(self.wine.run_exit_code(OPTS.korvane, "-i", "run").rc, 0)
        before = (self.wine.scm("config", SERVICE).values, self.wine.reg_value(EVENT_SOURCE_KEY, "EventMessageFile"),
                  self.wine.reg_value(PARAMETERS_KEY, "AppParameters"))
        self.assertEqual(self.msiexec("/i", MSI.msi, "ARGUMENTS=other").rc, ERROR_INSTALL_FAILURE)
        after = (self.wine.scm("config", SERVICE).values, self.wine.reg_value(EVENT_SOURCE_KEY, "EventMessageFile"),
                 self.wine.reg_value(PARAMETERS_KEY, "AppParameters"))
        self.assertEqual(after, before)
        self.assertEqual(before[1], sz(exe))
        self.assertFalse(os.path.exists(self.install_dir))


    def states_since(self, mark):
        """The states the service reported after mark, each run of one state
        once: [STOP_PENDING, STOPPED, START_PENDING, RUNNING] is a stop and a
        start."""
        states = []
        for report in harness.parse_status_reports(self.wine.session_since(mark)):
            if not states or states[-1] != report.state:
                states.append(report.state)
        return states

    def test_upgrade_and_repair_keep_the_settings_and_the_state(self):
        double = harness.windows_path(OPTS.double)
        readme = os.path.join(self.install_dir, "README.md")
        # (case, whether the service runs, its VM options). The slow stop's
        # shutdown hooks take SLOW_STOP_MS: the installer's stop returns
        # before the service has stopped (Wine's does not wait at all), and
        # the start at the end must wait for the old process's end, which
        # it would otherwise see running and leave.
        cases = [("running", True, "-Dkvdouble.scenario=main-blocks"),
                 ("running, a slow stop", True,
                  "-Dkvdouble.scenario=main-blocks[~]-Dkvdouble.shutdownHookMs=%d" % SLOW_STOP_MS),
                 ("stopped", False, "-Dkvdouble.scenario=main-blocks")]
        for case, running, jvm_options in cases:
            with self.subTest(case):
                self.remove_products()
                r = self.msiexec("/i", MSI.msi_lower, "ACCOUNT=NT AUTHORITY\\LocalService", "STARTTYPE=auto",
                                 "STOPTIMEOUT=45", "JVMOPTIONS=" + jvm_options,
                                 "RUNTIMELIB=" + double, "ARGUMENTS=run")
                self.assertEqual(r.rc, 0, r)
                # What the administrator changes after the install: a value
                # the package wrote, and one it did not.
                for name, value in [("StopTimeout", "77"), ("StartTimeout", "200")]:
                    self.assertEqual(self.wine.reg("add", "HKLM\\" + PARAMETERS_KEY, "/v", name, "/t", "REG_DWORD",
                                                   "/d", value, "/f").rc, 0)
                expected = dict(self.registry(), StopTimeout=dword(77), StartTimeout=dword(200))
                self.assertEqual(expected["JvmOptions"], multi_sz(*jvm_options.split("[~]")))
                if running:
                    self.assertEqual(self.wine.scm("start", SERVICE).rc, 0)
                    self.assertEqual(self.wine.scm("wait", SERVICE, str(harness.RUNNING), "20000").rc, 0)

                # The upgrade, with a property that it sets (also on an upgrade).
                mark = self.wine.mark()
                r = self.msiexec("/i", MSI.msi, "STOPTIMEOUT=50")
                self.assertEqual((r.rc, r.stdout), (0, self.configure_output()), r)
                self.assertFalse(self.registered(MSI.msi_lower))
                self.assertTrue(self.registered(MSI.msi))
                expected["StopTimeout"] = dword(50)
                self.assertKept(expected, running, mark)

                # A repair (see the README: Wine's msiexec /f takes no package),
                # which puts back a file that has gone.
                os.remove(readme)
                mark = self.wine.mark()
                r = self.msiexec("/i", MSI.msi, "REINSTALL=ALL", "REINSTALLMODE=vamus")
                self.assertEqual((r.rc, r.stdout), (0, self.configure_output()), r)
                self.assertTrue(os.path.exists(readme))
                self.assertKept(expected, running, mark)

    def assertKept(self, expected, running, mark):
        self.assertEqual(self.registry(), expected)
        config = self.wine.scm("config", SERVICE).values
        self.assertEqual((config["account"], config["start_type"]), ("NT AUTHORITY\\LocalService", "2"))
        if running:
            # Stopped for the new files, started again at the end.
            self.assertEqual(self.wine.scm("wait", SERVICE, str(harness.RUNNING), "20000").rc, 0)
            self.assertEqual(self.states_since(mark), [harness.STOP_PENDING, harness.STOPPED,
                                                       harness.START_PENDING, harness.RUNNING])
        else:
            self.assertEqual(self.wine.scm("query", SERVICE).values["state"], str(harness.STOPPED))
            self.assertEqual(self.states_since(mark), [])

    def test_upgrade_of_a_service_whose_account_it_cannot_keep(self):
        self.assertEqual(self.msiexec("/i", MSI.msi_lower).rc, 0)
        # Set by hand, with a password that the package does not know.
        self.assertEqual(self.wine.scm("account", SERVICE, ".\\kvuser", "secret").rc, 0)
        before = (self.wine.scm("config", SERVICE).values, self.registry())
        self.assertEqual(before[0]["account"], ".\\kvuser")
        r = self.msiexec("/i", MSI.msi)
        self.assertEqual((r.rc, r.stdout), (ERROR_INSTALL_FAILURE, ""), r)
        self.assertEqual((self.wine.scm("config", SERVICE).values, self.registry()), before)
        self.assertTrue(self.registered(MSI.msi_lower))
        # With an account given, it goes on.
        r = self.msiexec("/i", MSI.msi, "ACCOUNT=LocalSystem")
        self.assertEqual(r.rc, 0, r)
        self.assertEqual(self.wine.scm("config", SERVICE).values["account"], "LocalSystem")

    def test_delayed_start(self):
        # Wine refuses the delayed-start flag (ChangeServiceConfig2A, level 3,
        # gives ERROR_INVALID_PARAMETER): the configure command says so and
        # the install goes on with an automatic start, as it would on a
        # Windows that has no such flag. On Windows the flag is set
        # (natively: ConfigureCommand.StartTypes).
        refused = "Could not set the delayed start of Korvane Server: %s (0x57)\n" % self.wine.system_text(
            ERROR_INVALID_PARAMETER)
        r = self.msiexec("/i", MSI.msi, "STARTTYPE=delayed")
        self.assertEqual((r.rc, r.stdout), (0, refused + self.configure_output()), r)
        self.assertEqual(self.wine.scm("config", SERVICE).values["start_type"], "2")
        self.assertIsNone(self.wine.reg_value(SERVICE_KEY, "DelayedAutostart"))
        # A repair keeps a delayed start that the service has: the flag as
        # Windows stores it, asked for again.
        self.assertEqual(self.wine.reg("add", "HKLM\\" + SERVICE_KEY, "/v", "DelayedAutostart", "/t", "REG_DWORD",
                                       "/d", "1", "/f").rc, 0)
        r = self.msiexec("/i", MSI.msi, "REINSTALL=ALL", "REINSTALLMODE=vamus")
        self.assertEqual((r.rc, r.stdout), (0, refused + self.configure_output()), r)
        # Without it, an automatic start stays one without the delay.
        self.wine.reg("delete", "HKLM\\" + SERVICE_KEY, "/v", "DelayedAutostart", "/f")
        r = self.msiexec("/i", MSI.msi, "REINSTALL=ALL", "REINSTALLMODE=vamus")
        self.assertEqual((r.rc, r.stdout), (0, self.configure_output()), r)


if __name__ == "__main__":
    unittest.main()
