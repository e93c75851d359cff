"""korvane.exe -i: the service registration, the event source and AppParameters,
read back from Wine's service manager and registry."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "jvmdouble"))
import doublelaunch as dl  # noqa: E402
import harness  # noqa: E402
from harness import EVENT_SOURCE_KEY, PARAMETERS_KEY, REG_DWORD, REG_SZ, SERVICE, SERVICE_KEY  # noqa: E402

OPTS = dl.options()

ERROR_SERVICE_EXISTS = 1073
ERROR_INVALID_LEVEL = 124
ERROR_INVALID_PARAMETER = 87

# Copy of the executable in a folder whose path has blanks.
BLANK_DIR = ("Program Files", "Kv Test")
BLANK_EXE = "C:\\Program Files\\Kv Test\\korvane.exe"


def sz(text):
    return REG_SZ, text.encode("latin-1") + b"\0"


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.wine = harness.Wine(OPTS.run_dir, OPTS.scmclient)
        cls.exe_path = harness.windows_path(OPTS.korvane)
        folder = os.path.join(cls.wine.paths.prefix, "drive_c", *BLANK_DIR)
        os.makedirs(folder, exist_ok=True)
        shutil.copy(OPTS.korvane, os.path.join(folder, "korvane.exe"))

    def setUp(self):
        self.wine.reset()

    def tearDown(self):
        self.wine.reset()

    def install(self, exe, *args, rc=0):
        r = self.wine.run_exit_code(exe, *args)
        self.assertEqual(r.rc, rc, r)
        self.assertEqual(r.events, [], "the install command writes no event-log entry")
        return r

    def registry(self):
        return {name: self.wine.reg_value(key, name) for key, name in [
            (EVENT_SOURCE_KEY, "EventMessageFile"),
            (EVENT_SOURCE_KEY, "TypesSupported"),
            (PARAMETERS_KEY, "AppParameters")]}

    def assertRegistered(self, windows_exe):
        config = self.wine.scm("config", SERVICE)
        self.assertEqual(config.rc, 0, config)
        self.assertEqual(config.values, {
            "type": "16", "start_type": "3", "error_control": "1",
            "binary_path": '"%s"' % windows_exe,
            "load_order_group": "", "tag": "0", "dependencies": "",
            "account": "LocalSystem", "display_name": "Korvane Server"})

    def test_install_stores_arguments_unpartitioned(self):
        r = self.install(OPTS.korvane, "-i", "-Xmx64m", "wrkdir=C:\\srv", "mode=fast")
        self.assertEqual(r.stdout, self.wine.install_output())
        self.assertRegistered(self.exe_path)
        self.assertEqual(self.registry(), {
            "EventMessageFile": sz(self.exe_path),
            "TypesSupported": (REG_DWORD, (7).to_bytes(4, "little")),
            "AppParameters": sz("-Xmx64m\twrkdir=C:\\srv\tmode=fast")})

        # Installed again, from another folder with other arguments: the
        # service manager refuses and nothing in the registry changes.
        before = self.registry()
        r = self.install(BLANK_EXE, "-i", "-Xmx1g", "other", rc=ERROR_SERVICE_EXISTS)
        self.assertEqual(r.stdout, "CreateService failed - %s (0x431)\n"
                         % self.wine.system_text(ERROR_SERVICE_EXISTS))
        self.assertEqual(self.registry(), before)
        self.assertRegistered(self.exe_path)

    def test_install_without_arguments_writes_no_parameters(self):
        r = self.install(OPTS.korvane, "-i")
        self.assertEqual(r.stdout, self.wine.install_output() + "Could not create AppParameters string.\n")
        self.assertRegistered(self.exe_path)
        self.assertEqual(self.registry(), {
            "EventMessageFile": sz(self.exe_path),
            "TypesSupported": (REG_DWORD, (7).to_bytes(4, "little")),
            "AppParameters": None})

    def test_install_from_path_with_blanks(self):
        # Upper-case option; the quoted path lets the manager start the
        # service, which runs while the double's main blocks.
        runtime = dl.Runtime(self.wine, OPTS.run_dir)
        runtime.set(harness.windows_path(OPTS.double))
        try:
            r = self.install(BLANK_EXE, "/I", "-Dkvdouble.scenario=main-blocks", "run")
            self.assertEqual(r.stdout, self.wine.install_output())
            self.assertRegistered(BLANK_EXE)
            self.assertEqual(self.registry()["EventMessageFile"], sz(BLANK_EXE))
            self.assertEqual(self.registry()["AppParameters"], sz("-Dkvdouble.scenario=main-blocks\trun"))
            self.assertEqual(self.wine.scm("start", SERVICE).rc, 0)
            r = self.wine.scm("wait", SERVICE, str(harness.RUNNING), "20000")
            self.assertEqual(r.rc, 0, r)
        finally:
            self.wine.reset()
            runtime.restore()

    def test_install_sets_preshutdown_and_tries_recovery(self):
        # Wine keeps the preshutdown timeout; it stores no failure actions
        # and no flag (the actions call succeeds, the flag call is refused,
        # the recovery line says so) and answers both queries with
        # ERROR_INVALID_LEVEL.
        r = self.install(OPTS.korvane, "-i", "run")
        self.assertEqual(r.stdout, self.wine.install_output())
        expected = {
            "failure_actions_error": str(ERROR_INVALID_LEVEL),
            "failure_actions_flag_error": str(ERROR_INVALID_LEVEL),
            "preshutdown_timeout": "60000"}
        config = self.wine.scm("config2", SERVICE)
        self.assertEqual((config.rc, config.values), (0, expected), config)
        for name in ("FailureActions", "FailureActionsOnNonCrashFailures"):
            self.assertIsNone(self.wine.reg_value(SERVICE_KEY, name), name)

        # The same calls made by the test client, each reported: the
        # failure actions are taken and dropped, the flag refused.
        change = self.wine.scm("change2", SERVICE)
        self.assertEqual((change.rc, change.values), (0, {
            "failure_actions": "ok",
            "failure_actions_flag_error": str(ERROR_INVALID_PARAMETER),
            "preshutdown_timeout": "ok"}), change)
        config = self.wine.scm("config2", SERVICE)
        self.assertEqual((config.rc, config.values), (0, expected), config)


if __name__ == "__main__":
    unittest.main()
