"""korvane.exe -s on a service installed with -i: the start type, the
account, the settings, the arguments and the log folder, read back from
Wine's service manager, registry and file system; refused settings that
change nothing, also those of the log folder."""
import os
import shutil
import unittest

import harness
from harness import PARAMETERS_KEY, REG_DWORD, REG_SZ, SERVICE

OPTS = harness.options()

REG_EXPAND_SZ, REG_MULTI_SZ = 2, 7
ERROR_INVALID_PARAMETER = 87
ERROR_SERVICE_DOES_NOT_EXIST = 1060
ERROR_NONE_MAPPED = 1332
# Folders below the prefix's C: drive that the cases make.
LOG_ROOT = "kv configure"


class ConfigureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.drive_c = os.path.join(cls.wine.paths.prefix, "drive_c")

    def setUp(self):
        self.wine.reset()
        shutil.rmtree(os.path.join(self.drive_c, LOG_ROOT), ignore_errors=True)

    def tearDown(self):
        self.wine.reset()
        shutil.rmtree(os.path.join(self.drive_c, LOG_ROOT), ignore_errors=True)

    def configure(self, *settings):
        return self.wine.run_exit_code(OPTS.korvane, "-s", *settings)

    def recovery_line(self):
        return ("Could not set the recovery actions of Korvane Server: %s (0x57)\n"
                % self.wine.system_text(ERROR_INVALID_PARAMETER))

    def state(self):
        """The service's configuration and every Parameters value -s writes."""
        names = ("AppParameters", "JvmOptions", "Environment", "RuntimeLib", "LogPath", "StartTimeout", "StopTimeout")
        return (self.wine.scm("config", SERVICE).values,
                {name: self.wine.reg_value(PARAMETERS_KEY, name) for name in names})

    def install(self):
        self.assertEqual(self.wine.run_exit_code(OPTS.korvane, "-i", "run").rc, 0)

    def test_configure_an_installed_service(self):
        self.install()
        r = self.configure("StartType=auto", "Account=nt authority\\localservice", "StopTimeout=45",
                           "JvmOptions=-ea[~]-Xss1m", "Environment=KV_A=1",
                           "LogPath=%SystemDrive%\\" + LOG_ROOT + "\\a\\b", "--", "x", "y z")
        self.assertEqual((r.rc, r.stdout), (0, self.recovery_line() + "Korvane Server configured.\n"))
        config, values = self.state()
        self.assertEqual((config["start_type"], config["account"]), ("2", "NT AUTHORITY\\LocalService"))
        self.assertEqual(values, {
            "AppParameters": (REG_SZ, b"x\ty z\0"),
            "JvmOptions": (REG_MULTI_SZ, b"-ea\0-Xss1m\0\0"),
            "Environment": (REG_MULTI_SZ, b"KV_A=1\0\0"),
            "RuntimeLib": None,
            "LogPath": (REG_EXPAND_SZ, ("%SystemDrive%\\" + LOG_ROOT + "\\a\\b\0").encode()),
            "StartTimeout": None,
            "StopTimeout": (REG_DWORD, (45).to_bytes(4, "little"))})
        self.assertTrue(os.path.isdir(os.path.join(self.drive_c, LOG_ROOT, "a", "b")))

        # Nothing given: what -i sets beyond the service's creation, again,
        # and every setting left as it is.
        before = self.state()
        r = self.configure()
        self.assertEqual((r.rc, r.stdout), (0, self.recovery_line() + "Korvane Server configured.\n"))
        self.assertEqual(self.state(), before)

    def test_refused_settings_change_nothing(self):
        self.install()
        before = self.state()
        for settings, line in [
            (["StartType=auto", "StopTimeout=0"], "The StopTimeout setting is not a number of seconds from 1 to 86400."),
            (["Account=Administrator"], "The Account setting is not LocalSystem, NT AUTHORITY\\LocalService, "
                                        "NT AUTHORITY\\NetworkService or NT SERVICE\\Korvane."),
            (["JvmOptions=-ea[~][~]-Xss1m"], "The JvmOptions setting has an empty entry."),
            (["Colour=blue"], "Unknown setting: Colour=blue"),
        ]:
            with self.subTest(settings[-1]):
                r = self.configure(*settings, "--", "other")
                self.assertEqual((r.rc, r.stdout), (ERROR_INVALID_PARAMETER, line + "\n"))
                self.assertEqual(self.state(), before)

    def test_no_service(self):
        r = self.configure("StartType=auto")
        self.assertEqual((r.rc, r.stdout), (ERROR_SERVICE_DOES_NOT_EXIST, "OpenService failed - %s (0x424)\n"
                                            % self.wine.system_text(ERROR_SERVICE_DOES_NOT_EXIST)))

    def test_log_folder_refusals_change_nothing(self):
        # What the log folder's making would refuse is known before anything
        # is written: no value is stored and no folder is made.
        self.install()
        before = self.state()
        long_folder = "C:\\" + LOG_ROOT + "\\" + "d" * 240
        cases = [
            # No room for the capture's file names below it.
            ("a name too long", ["LogPath=" + long_folder], 206,
             "Could not make the log folder of Korvane Server: %s (0xce)" % self.wine.system_text(206)),
            ("a file of that name", ["LogPath=C:\\windows\\win.ini"], 267,
             "Could not make the log folder of Korvane Server: %s (0x10b)" % self.wine.system_text(267)),
            # Wine maps no NT SERVICE account to a security identifier, so
            # the folder cannot be given to the virtual account (on Windows
            # it can).
            ("an account Wine cannot map", ["Account=NT SERVICE\\Korvane", "LogPath=C:\\" + LOG_ROOT + "\\a"],
             ERROR_NONE_MAPPED, "Could not give the log folder C:\\%s\\a to the account of Korvane Server: %s (0x534)"
             % (LOG_ROOT, self.wine.system_text(ERROR_NONE_MAPPED))),
        ]
        for what, settings, code, line in cases:
            with self.subTest(what):
                r = self.configure("StartType=auto", "StopTimeout=9", *settings, "--", "other")
                self.assertEqual((r.rc, r.stdout), (code, line + "\n"))
                self.assertEqual(self.state(), before)
                self.assertFalse(os.path.exists(os.path.join(self.drive_c, LOG_ROOT)))


if __name__ == "__main__":
    unittest.main()
