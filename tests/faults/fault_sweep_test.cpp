// Fault sweep: every platform call the host makes in four scenarios (a service
// life, a console run, install, remove) is failed in turn, one call at a time,
// and each run must survive, give back what it acquired, say exactly what it
// says on that failure, in order and once, and end in the expected state.
#include <gtest/gtest.h>
#include <winsim.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "entry/entry.h"
#include "host.h"
#include "install/install.h"
#include "log/log.h"
#include "service/service.h"
#include "../unit/support.h"

namespace {

using kvtest::ResetHostGlobals;
using kvtest::Vector;
using kvtest::WaitUntil;

const char ServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane";
const char ParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters";
const char EventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane";
const char VendorKey[] = "Software\\JavaSoft\\Java Runtime Environment";
const char VersionKey[] = "Software\\JavaSoft\\Java Runtime Environment\\17";
const char ModulePath[] = "C:\\Program Files\\Korvane\\korvane.exe";
/* A library that loads but exports no JNI entry points. */
const char RuntimeLibrary[] = "libm.so.6";

/* Every fault is this error, so that the messages carry a known system text. */
const DWORD InjectedError = ERROR_ACCESS_DENIED;
const char InjectedText[] = "Access is denied. (0x5)";

enum class Scenario { Service, Console, Install, Remove };

/* Where a run ends up. */
enum class Final {
    Stopped,          /* service: stopped (exit code 0) after the stop request; console: RunHost
                         returned after StopHost */
    EndedAlone,       /* the same end, but before any stop request reached the host */
    NothingReported,  /* service: not one status report */
    NoStoppedReport,  /* service: ServiceEntry returned; the last report that got through is stop-pending */
    KeepsWaiting,     /* the stop request did not end the run; a second StopHost did */
    Registered,       /* install: the service is registered */
    NotRegistered,    /* install: neither the service nor its event source is registered */
    Removed,          /* remove: the service and its event-source key are gone */
    Kept,             /* remove: both are still there */
    KeyKept,          /* remove: the service is gone, its event-source key stays */
    Other
};

const char *Name(Final state)
{
    static const char *const names[] = {"Stopped",    "EndedAlone", "NothingReported", "NoStoppedReport",
                                        "KeepsWaiting", "Registered", "NotRegistered",  "Removed",
                                        "Kept",       "KeyKept",    "Other"};
    return names[static_cast<int>(state)];
}

std::ostream &operator<<(std::ostream &stream, Final state)
{
    return stream << Name(state);
}

/* The resource whose release was made to fail: it stays open, and nothing else may. */
enum class Left { Nothing, Key, Handle, Source };

/* What a run says: the event-log texts in order (service), or the whole of
 * standard output as one text (the other scenarios). */
using Said = std::vector<std::string>;

/* What one failed call leads to: exactly what the run says, and where it ends. */
struct Expect {
    Said said;
    Final state;
};

struct Row {
    Scenario scenario;
    const char *function;
    /* A call that fails in every run of the row, the unfailed one included,
     * to reach calls that only failure paths make. */
    const char *with;
    /* One entry for every call, or one for all of them. */
    std::vector<Expect> calls;
    Left left;
    /* Set when the host is known to get this row wrong: why, in one line. */
    const char *hostFault;
};

const char *ScenarioName(Scenario scenario)
{
    static const char *const names[] = {"Service", "Console", "Install", "Remove"};
    return names[static_cast<int>(scenario)];
}

void PrintTo(const Row &row, std::ostream *stream)
{
    *stream << ScenarioName(row.scenario) << " " << row.function;
    if (row.with != nullptr)
        *stream << " with " << row.with << " failing";
}

const std::string NoVendor = "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?";
const std::string NoVersion = "Cannot locate JRE 17 registry information. Is the JRE properly installed?";
const std::string NoDirectory = "Unable to change working directory.";
const std::string NoInterfaces = "Cannot find JNI interfaces in: libm.so.6\n";
const std::string LoadFailed = "Error loading: libm.so.6\n";

/* Event-log texts of the service scenario. */
const std::string LoggedNoVendor = "Korvane: " + NoVendor;
const std::string LoggedStatusFailed = "Korvane: SetServiceStatus";

/* Standard output of a console run: the first line, then each message as a line. */
const std::string Running = "Running Korvane Server.\n";
std::string ConsoleSays(const std::string &message)
{
    return Running + message + "\n";
}

const std::string Installed = "Korvane Server installed.\n";
const std::string Removed = "Korvane Server removed.\n";
const std::string MessageFileFailed = "The Message File value could\nnot be assigned.\n";
const std::string TypesFailed = "The Types Supported value could\nnot be assigned.\n";
const std::string SaveFailed = "Could not save AppParameters value.\n";
const std::string EventKeyFailed = "The EventLog subkey could not be created.\n" + MessageFileFailed + TypesFailed;

/* A failure line with the system text of the injected error, or (when
 * FormatMessageA fails as well) without any. */
std::string WithText(const char *line)
{
    return std::string(line) + " - " + InjectedText + "\n";
}
std::string WithoutText(const char *line)
{
    return std::string(line) + " - \n";
}
const char UnableToInstall[] = "Unable to install Korvane Server";
const char OpenManagerFailed[] = "OpenSCManager failed";
const char CreateFailed[] = "CreateService failed";
const char OpenServiceFailed[] = "OpenService failed";
const char DeleteFailed[] = "DeleteService failed";

const Scenario S = Scenario::Service, C = Scenario::Console, I = Scenario::Install, R = Scenario::Remove;
using F = Final;

const Row Rows[] = {
    /* The service life: dispatcher, ServiceEntry with stored arguments, no Java
     * runtime (the launcher logs why and ends), an interrogation, a stop. */
    {S, "RegisterServiceCtrlHandlerA", nullptr, {{{}, F::NothingReported}}, Left::Nothing, nullptr},
    /* Reports: start-pending twice, running, the interrogation's repeat, stop-pending, stopped. */
    {S, "SetServiceStatus", nullptr,
     {{{LoggedStatusFailed}, F::EndedAlone},
      {{LoggedStatusFailed}, F::EndedAlone},
      {{LoggedStatusFailed}, F::EndedAlone},
      {{LoggedNoVendor, LoggedStatusFailed}, F::Stopped},
      {{LoggedNoVendor, LoggedStatusFailed}, F::Stopped},
      {{LoggedNoVendor, LoggedStatusFailed}, F::NoStoppedReport}},
     Left::Nothing, nullptr},
    /* Opens: the parameters key, then the launcher's search. */
    {S, "RegOpenKeyExA", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Nothing, nullptr},
    {S, "RegQueryValueExA", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Nothing, nullptr},
    {S, "RegCloseKey", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Key, nullptr},
    {S, "GlobalAlloc", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Nothing, nullptr},
    {S, "CreateEventA", nullptr, {{{}, F::EndedAlone}}, Left::Nothing, nullptr},
    /* Threads: the launcher's only (without an event manager the handler runs the stop). */
    {S, "_beginthread", nullptr, {{{}, F::Stopped}}, Left::Nothing, nullptr},
    /* A failed wait ends the run at once, before anyone asks it to stop. */
    {S, "WaitForSingleObject", nullptr, {{{LoggedNoVendor}, F::EndedAlone}}, Left::Nothing, nullptr},
    {S, "SetEvent", nullptr, {{{LoggedNoVendor}, F::KeepsWaiting}}, Left::Nothing, nullptr},
    {S, "CloseHandle", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Handle, nullptr},
    /* The runtime search reads JAVA_HOME (unset here). */
    {S, "GetEnvironmentVariableA", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Nothing, nullptr},
    {S, "RegisterEventSourceA", nullptr, {{{}, F::Stopped}}, Left::Nothing, nullptr},
    {S, "ReportEventA", nullptr, {{{}, F::Stopped}}, Left::Nothing, nullptr},
    {S, "DeregisterEventSource", nullptr, {{{LoggedNoVendor}, F::Stopped}}, Left::Source, nullptr},

    /* The console run: a registered runtime whose library has no JNI entry
     * points, stopped with StopHost once the launcher has given up. */
    /* Opens: the service's Parameters key (it does not exist), the vendor
     * key, the version key for RuntimeLib, again for MicroVersion. */
    {C, "RegOpenKeyExA", nullptr,
     {{{ConsoleSays(NoInterfaces)}, F::Stopped},
      {{ConsoleSays(NoVendor)}, F::Stopped},
      {{ConsoleSays(NoVersion)}, F::Stopped},
      {{ConsoleSays(NoVersion)}, F::Stopped}},
     Left::Nothing, nullptr},
    {C, "RegQueryValueExA", nullptr,
     {{{ConsoleSays(NoVendor)}, F::Stopped}, {{ConsoleSays(NoVersion)}, F::Stopped}, {{ConsoleSays(NoVersion)}, F::Stopped}},
     Left::Nothing, nullptr},
    {C, "RegCloseKey", nullptr, {{{ConsoleSays(NoInterfaces)}, F::Stopped}}, Left::Key, nullptr},
    /* Blocks: the option array and its string, the argument array and its
     * string, the working directory's copy. */
    {C, "GlobalAlloc", nullptr,
     {{{ConsoleSays(NoInterfaces)}, F::Stopped},
      {{ConsoleSays(NoInterfaces)}, F::Stopped},
      {{ConsoleSays(NoInterfaces)}, F::Stopped},
      {{ConsoleSays(NoInterfaces)}, F::Stopped},
      {{ConsoleSays(NoDirectory)}, F::Stopped}},
     Left::Nothing, nullptr},
    {C, "CreateEventA", nullptr, {{{Running}, F::EndedAlone}}, Left::Nothing, nullptr},
    {C, "_beginthread", nullptr, {{{Running}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "_chdir", nullptr, {{{ConsoleSays(NoDirectory)}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "AllocConsole", nullptr, {{{ConsoleSays(NoInterfaces)}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "SetDllDirectoryA", nullptr, {{{ConsoleSays(LoadFailed)}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "LoadLibraryA", nullptr, {{{ConsoleSays(LoadFailed)}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "GetProcAddress", nullptr, {{{ConsoleSays(NoInterfaces)}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "WaitForSingleObject", nullptr, {{{ConsoleSays(NoInterfaces)}, F::EndedAlone}}, Left::Nothing, nullptr},
    {C, "SetEvent", nullptr, {{{ConsoleSays(NoInterfaces)}, F::KeepsWaiting}}, Left::Nothing, nullptr},
    {C, "CloseHandle", nullptr, {{{ConsoleSays(NoInterfaces)}, F::Stopped}}, Left::Handle, nullptr},
    /* Writes: the first line, the launcher's message. A failed one loses its text alone. */
    {C, "GetStdHandle", nullptr,
     {{{NoInterfaces + "\n"}, F::Stopped}, {{Running}, F::Stopped}}, Left::Nothing, nullptr},
    {C, "WriteFile", nullptr, {{{NoInterfaces + "\n"}, F::Stopped}, {{Running}, F::Stopped}}, Left::Nothing, nullptr},

    /* Install with -Xmx64m wrkdir=C:\srv mode=fast. */
    {I, "GetModuleFileNameA", nullptr, {{{WithText(UnableToInstall)}, F::NotRegistered}}, Left::Nothing, nullptr},
    {I, "OpenSCManagerA", nullptr, {{{WithText(OpenManagerFailed)}, F::NotRegistered}}, Left::Nothing, nullptr},
    {I, "CreateServiceA", nullptr, {{{WithText(CreateFailed)}, F::NotRegistered}}, Left::Nothing, nullptr},
    /* The failure actions, their flag, the preshutdown timeout: one line each
     * for the recovery and the preshutdown settings, nothing undone. */
    {I, "ChangeServiceConfig2A", nullptr,
     {{{Installed + "Could not set the recovery actions of Korvane Server: " + InjectedText + "\n"}, F::Registered},
      {{Installed + "Could not set the recovery actions of Korvane Server: " + InjectedText + "\n"}, F::Registered},
      {{Installed + "Could not set the preshutdown timeout of Korvane Server: " + InjectedText + "\n"}, F::Registered}},
     Left::Nothing, nullptr},
    {I, "CloseServiceHandle", nullptr, {{{Installed}, F::Registered}}, Left::Nothing, nullptr},
    /* Keys created: the event source, the parameters. */
    {I, "RegCreateKeyExA", nullptr,
     {{{Installed + EventKeyFailed}, F::Registered}, {{Installed + "Could not create Parameters subkey.\n"}, F::Registered}},
     Left::Nothing, nullptr},
    /* Opened to write EventMessageFile, TypesSupported, AppParameters. */
    {I, "RegOpenKeyExA", nullptr,
     {{{Installed + MessageFileFailed}, F::Registered},
      {{Installed + TypesFailed}, F::Registered},
      {{Installed + SaveFailed}, F::Registered}},
     Left::Nothing, nullptr},
    {I, "RegSetValueExA", nullptr,
     {{{Installed + MessageFileFailed}, F::Registered},
      {{Installed + TypesFailed}, F::Registered},
      {{Installed + SaveFailed}, F::Registered}},
     Left::Nothing, nullptr},
    {I, "RegCloseKey", nullptr, {{{Installed}, F::Registered}}, Left::Key, nullptr},
    {I, "GetStdHandle", nullptr, {{{""}, F::Registered}}, Left::Nothing, nullptr},
    {I, "WriteFile", nullptr, {{{""}, F::Registered}}, Left::Nothing, nullptr},
    /* No system text: the failure line ends with the dash. */
    {I, "FormatMessageA", "GetModuleFileNameA", {{{WithoutText(UnableToInstall)}, F::NotRegistered}}, Left::Nothing,
     nullptr},
    {I, "FormatMessageA", "OpenSCManagerA", {{{WithoutText(OpenManagerFailed)}, F::NotRegistered}}, Left::Nothing,
     nullptr},
    {I, "FormatMessageA", "CreateServiceA", {{{WithoutText(CreateFailed)}, F::NotRegistered}}, Left::Nothing, nullptr},

    /* Remove with the service installed and not running: the stop request is
     * refused, silently. */
    {R, "OpenSCManagerA", nullptr, {{{WithText(OpenManagerFailed)}, F::Kept}}, Left::Nothing, nullptr},
    {R, "OpenServiceA", nullptr, {{{WithText(OpenServiceFailed)}, F::Kept}}, Left::Nothing, nullptr},
    {R, "ControlService", nullptr, {{{Removed}, F::Removed}}, Left::Nothing, nullptr},
    {R, "DeleteService", nullptr, {{{WithText(DeleteFailed)}, F::Kept}}, Left::Nothing, nullptr},
    {R, "RegDeleteKeyA", nullptr, {{{Removed}, F::KeyKept}}, Left::Nothing, nullptr},
    {R, "CloseServiceHandle", nullptr, {{{Removed}, F::Removed}}, Left::Nothing, nullptr},
    {R, "GetStdHandle", nullptr, {{{""}, F::Removed}}, Left::Nothing, nullptr},
    {R, "WriteFile", nullptr, {{{""}, F::Removed}}, Left::Nothing, nullptr},
    {R, "FormatMessageA", "OpenSCManagerA", {{{WithoutText(OpenManagerFailed)}, F::Kept}}, Left::Nothing, nullptr},
    {R, "FormatMessageA", "OpenServiceA", {{{WithoutText(OpenServiceFailed)}, F::Kept}}, Left::Nothing, nullptr},
    {R, "FormatMessageA", "DeleteService", {{{WithoutText(DeleteFailed)}, F::Kept}}, Left::Nothing, nullptr},
};

/* What the unfailed run of a row says: the scenario's own texts, or the
 * failure line, with its system text, of the call that fails throughout. */
Said UnfailedSaid(const Row &row)
{
    if (row.with != nullptr) {
        struct {
            const char *function;
            const char *line;
        } const lines[] = {{"GetModuleFileNameA", UnableToInstall}, {"OpenSCManagerA", OpenManagerFailed},
                           {"CreateServiceA", CreateFailed},        {"OpenServiceA", OpenServiceFailed},
                           {"DeleteService", DeleteFailed}};
        for (const auto &entry : lines) {
            if (strcmp(entry.function, row.with) == 0)
                return {WithText(entry.line)};
        }
        ADD_FAILURE() << "no failure line for " << row.with;
        return {};
    }
    switch (row.scenario) {
    case Scenario::Service:
        return {LoggedNoVendor};
    case Scenario::Console:
        return {ConsoleSays(NoInterfaces)};
    case Scenario::Install:
        return {Installed};
    case Scenario::Remove:
        return {Removed};
    }
    return {};
}

/* What the unfailed run of each scenario ends in. */
Final UnfailedState(Scenario scenario)
{
    switch (scenario) {
    case Scenario::Install:
        return Final::Registered;
    case Scenario::Remove:
        return Final::Removed;
    default:
        return Final::Stopped;
    }
}

/* The launcher was started (or its start failed) and no longer reads the arguments. */
bool LauncherDone()
{
    if (winsim_call_count("_beginthread") == 0)
        return false;
    AcquireSRWLockExclusive(&HostState.lock);
    bool reading = HostState.launcherReading != 0;
    ReleaseSRWLockExclusive(&HostState.lock);
    return !reading;
}

/* What a run said and where it ended. */
struct Observed {
    Said said;
    Final state = Final::Other;
};

const DWORD ControlTimeoutMs = 10000;

/* No host thread runs, and a wait has not been ended: nothing is left that
 * could end it, so the run waits for ever. */
bool RunCannotEnd()
{
    return winsim_running_thread_count() == 0 && winsim_blocked_wait_count() > 0;
}

std::atomic<bool> serviceReturned{false};

void WINAPI TestServiceMain(DWORD argc, LPSTR *argv)
{
    ServiceEntry(argc, argv);
    serviceReturned = true;
}

class ScenarioRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* The runtime search reads it: the scenarios are the same on every machine. */
        unsetenv("JAVA_HOME");
        char pattern[] = "/tmp/kvfaults.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workDir_ = pattern;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        startDir_ = cwd;
    }
    void TearDown() override
    {
        /* The console launcher changes into the working directory. */
        EXPECT_EQ(chdir(startDir_.c_str()), 0);
        rmdir(workDir_.c_str());
    }

    /* Fresh platform, fresh host records, and what the scenario needs. */
    void Prepare(Scenario scenario)
    {
        winsim_reset();
        ResetHostGlobals();
        winsim_set_module_path(ModulePath);
        switch (scenario) {
        case Scenario::Service:
            winsim_registry_set_string(ParametersKey, "AppParameters",
                                       ("-Dx=1\twrkdir=" + workDir_ + "\targ").c_str());
            break;
        case Scenario::Console:
            winsim_registry_set_string(VendorKey, "CurrentVersion", "17");
            winsim_registry_set_string(VersionKey, "RuntimeLib", RuntimeLibrary);
            winsim_registry_set_string(VersionKey, "MicroVersion", "0");
            break;
        case Scenario::Install:
            break;
        case Scenario::Remove:
            winsim_registry_set_dword(ServiceKey, "Type", SERVICE_WIN32_OWN_PROCESS);
            winsim_registry_set_dword(ServiceKey, "Start", SERVICE_DEMAND_START);
            winsim_registry_set_string(ServiceKey, "ImagePath", "\"C:\\Program Files\\Korvane\\korvane.exe\"");
            winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m");
            winsim_registry_set_string(EventSourceKey, "EventMessageFile", ModulePath);
            winsim_registry_set_dword(EventSourceKey, "TypesSupported", EVENTLOG_INFORMATION_TYPE);
            break;
        }
    }

    Observed Run(Scenario scenario)
    {
        switch (scenario) {
        case Scenario::Service:
            return RunService();
        case Scenario::Console:
            return RunConsole();
        case Scenario::Install:
            return RunInstall();
        case Scenario::Remove:
            return RunRemove();
        }
        return Observed();
    }

    /* The dispatcher runs ServiceEntry; a controller interrogates and stops
     * the service once it runs and the launcher has ended. */
    Observed RunService()
    {
        Observed observed;
        bool stopDelivered = false;
        bool keptWaiting = false;
        std::vector<WinsimStatusReport> reports;
        serviceReturned = false;

        std::thread controller([&] {
            bool running = false;
            while (!(running = winsim_scm_wait_for_state(SERVICE_RUNNING, 5)) && !serviceReturned) {
            }
            if (running) {
                EXPECT_TRUE(WaitUntil(LauncherDone, 10000));
                EXPECT_TRUE(winsim_wait_threads(10000));
                /* The requests go to a run that waits for them, or that has ended by itself. */
                EXPECT_TRUE(WaitUntil([] { return serviceReturned || winsim_blocked_wait_count() > 0; }, 10000));
                winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, ControlTimeoutMs);
                stopDelivered = winsim_scm_control_sync(SERVICE_CONTROL_STOP, ControlTimeoutMs);
            }
            EXPECT_TRUE(WaitUntil([] { return serviceReturned || RunCannotEnd(); }, 10000));
            if (!serviceReturned) {
                keptWaiting = true;
                StopHost();
                EXPECT_TRUE(WaitUntil([] { return serviceReturned.load(); }, 10000));
            }
            reports = winsim_scm_status_reports();
            /* The dispatcher returns only once it has seen stopped: when
             * the host's own report failed, the test sends it. */
            if (!reports.empty() && reports.back().status.dwCurrentState != SERVICE_STOPPED) {
                SERVICE_STATUS stopped{};
                stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
                stopped.dwCurrentState = SERVICE_STOPPED;
                SetServiceStatus(StatusHandle, &stopped);
            }
        });

        char name[] = "Korvane";
        SERVICE_TABLE_ENTRYA table[2] = {{name, TestServiceMain}, {nullptr, nullptr}};
        winsim_scm_expect_start("Korvane");
        EXPECT_TRUE(StartServiceCtrlDispatcherA(table));
        controller.join();

        for (const WinsimEventLogEntry &entry : winsim_eventlog_entries())
            observed.said.push_back(entry.strings.empty() ? std::string() : entry.strings[0]);

        if (reports.empty()) {
            observed.state = Final::NothingReported;
        } else {
            const SERVICE_STATUS &last = reports.back().status;
            if (last.dwCurrentState == SERVICE_STOP_PENDING)
                observed.state = Final::NoStoppedReport;
            else if (last.dwCurrentState != SERVICE_STOPPED || last.dwWin32ExitCode != 0 || last.dwCheckPoint != 0)
                observed.state = Final::Other;
            else if (keptWaiting)
                observed.state = Final::KeepsWaiting;
            else
                observed.state = stopDelivered ? Final::Stopped : Final::EndedAlone;
        }
        return observed;
    }

    /* RunInConsole on a thread of its own; the test stops it with StopHost
     * once the launcher has ended. */
    Observed RunConsole()
    {
        Observed observed;
        std::atomic<bool> returned{false};
        bool stopped = false;
        bool keptWaiting = false;
        Vector argv({"korvane", "-c", "-Dx=1", "wrkdir=" + workDir_, "arg"});

        testing::internal::CaptureStdout();
        ConsoleMode = 1;
        std::thread runner([&] {
            RunInConsole(argv.count(), argv.data());
            returned = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return returned || LauncherDone(); }, 10000));
        EXPECT_TRUE(winsim_wait_threads(10000));
        /* StopHost comes to a run that waits for it, or that has ended by itself. */
        EXPECT_TRUE(WaitUntil([&] { return returned || winsim_blocked_wait_count() > 0; }, 10000));
        if (!returned) {
            stopped = true;
            StopHost();
            EXPECT_TRUE(WaitUntil([&] { return returned || RunCannotEnd(); }, 10000));
            if (!returned) {
                keptWaiting = true;
                StopHost();
            }
        }
        runner.join();
        observed.said = {testing::internal::GetCapturedStdout()};
        observed.state = keptWaiting ? Final::KeepsWaiting : stopped ? Final::Stopped : Final::EndedAlone;
        return observed;
    }

    Observed RunInstall()
    {
        Observed observed;
        Vector argv({"korvane", "-i", "-Xmx64m", "wrkdir=C:\\srv", "mode=fast"});
        testing::internal::CaptureStdout();
        InstallService(argv.count(), argv.data());
        observed.said = {testing::internal::GetCapturedStdout()};
        if (winsim_registry_get(ServiceKey, "Type", nullptr, nullptr))
            observed.state = Final::Registered;
        else if (!winsim_registry_key_exists(ServiceKey) && !winsim_registry_key_exists(EventSourceKey))
            observed.state = Final::NotRegistered;
        return observed;
    }

    Observed RunRemove()
    {
        Observed observed;
        testing::internal::CaptureStdout();
        RemoveService();
        observed.said = {testing::internal::GetCapturedStdout()};
        bool service = winsim_registry_get(ServiceKey, "Type", nullptr, nullptr);
        bool eventSource = winsim_registry_key_exists(EventSourceKey);
        if (!service && !eventSource)
            observed.state = Final::Removed;
        else if (service && eventSource)
            observed.state = Final::Kept;
        else if (eventSource)
            observed.state = Final::KeyKept;
        return observed;
    }

    /* One run of the scenario with its faults armed; checks that it gave
     * back all it took, but for the one resource whose release failed. */
    Observed RunChecked(const Row &row, int failedCall, int *calls)
    {
        Prepare(row.scenario);
        if (row.with != nullptr)
            winsim_fail(row.with, InjectedError, 0, -1);
        if (failedCall >= 0)
            winsim_fail(row.function, InjectedError, failedCall, 1);
        long liveBefore = winsim_alloc_stats().live;
        int handlesBefore = winsim_open_handle_count();
        int callsBefore = winsim_call_count(row.function);

        Observed observed = Run(row.scenario);

        EXPECT_TRUE(winsim_wait_threads(20000)) << "a launcher thread did not end";
        *calls = winsim_call_count(row.function) - callsBefore;
        Left left = failedCall >= 0 ? row.left : Left::Nothing;
        EXPECT_EQ(winsim_alloc_stats().live, liveBefore) << "blocks leaked";
        EXPECT_EQ(winsim_alloc_stats().badFrees, 0) << Join(winsim_alloc_errors());
        EXPECT_EQ(winsim_handle_misuse_count(), 0) << Join(winsim_handle_misuses());
        EXPECT_EQ(winsim_registry_open_key_count(), left == Left::Key ? 1 : 0) << "registry keys left open";
        EXPECT_EQ(winsim_open_handle_count(), handlesBefore + (left == Left::Handle ? 1 : 0))
            << "event or thread handles left open";
        EXPECT_EQ(winsim_eventlog_open_source_count(), left == Left::Source ? 1 : 0)
            << "event sources left registered";
        return observed;
    }

    static std::string Join(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    }

    std::string workDir_;
    std::string startDir_;
};

class FaultSweep : public ScenarioRun, public ::testing::WithParamInterface<Row> {};

TEST_P(FaultSweep, EachCallFailedInTurn)
{
    const Row &row = GetParam();
    if (row.hostFault != nullptr)
        GTEST_SKIP() << row.hostFault;
    int calls = 0;
    Observed unfailed;
    {
        SCOPED_TRACE("unfailed run");
        unfailed = RunChecked(row, -1, &calls);
        /* A call that fails throughout decides the end by itself. */
        EXPECT_EQ(unfailed.state, row.with != nullptr ? row.calls[0].state : UnfailedState(row.scenario));
        EXPECT_EQ(unfailed.said, UnfailedSaid(row));
    }
    ASSERT_GT(calls, 0) << row.function << " is not called in this scenario";
    ASSERT_TRUE(row.calls.size() == 1 || row.calls.size() == static_cast<size_t>(calls))
        << "the table expects " << row.calls.size() << " calls, the host made " << calls;

    for (int k = 0; k < calls; k++) {
        SCOPED_TRACE(std::string(row.function) + " call " + std::to_string(k) + " fails");
        const Expect &expect = row.calls.size() == 1 ? row.calls[0] : row.calls[static_cast<size_t>(k)];
        int faultedCalls = 0;
        Observed observed = RunChecked(row, k, &faultedCalls);

        EXPECT_EQ(observed.state, expect.state);
        /* Every text once, in order, and nothing else: a lost or repeated one fails. */
        EXPECT_EQ(observed.said, expect.said);
    }
}

std::string RowName(const testing::TestParamInfo<Row> &info)
{
    std::string name = std::string(ScenarioName(info.param.scenario)) + "_" + info.param.function;
    if (info.param.with != nullptr)
        name += std::string("_with_") + info.param.with;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Calls, FaultSweep, testing::ValuesIn(Rows), RowName);

/* Every winsim function that can be made to fail. GlobalFree, LocalFree and
 * Sleep cannot; StartServiceCtrlDispatcherA is the test's own call here. */
const char *const FailableCalls[] = {
    "AllocConsole",       "SetConsoleCtrlHandler", "RegisterEventSourceA", "ReportEventA",
    "DeregisterEventSource", "CreateEventA",       "SetEvent",             "ResetEvent",
    "WaitForSingleObject", "CloseHandle",          "_beginthread",         "_chdir",
    "GetModuleFileNameA", "LoadLibraryA",          "GetProcAddress",       "FreeLibrary",
    "SetDllDirectoryA",   "GetFullPathNameA",
    "GlobalAlloc",        "FormatMessageA",        "RegOpenKeyExA",        "RegCreateKeyExA",
    "RegQueryValueExA",   "RegSetValueExA",        "RegCloseKey",          "RegDeleteKeyA",
    "RegDeleteValueA",    "OpenSCManagerA",        "CreateServiceA",       "OpenServiceA",
    "DeleteService",      "ControlService",        "QueryServiceStatus",   "CloseServiceHandle",
    "ChangeServiceConfig2A", "QueryServiceConfig2A",
    "RegisterServiceCtrlHandlerA", "SetServiceStatus", "RegEnumKeyExA", "GetFileAttributesA",
    "GetEnvironmentVariableA", "ExpandEnvironmentStringsA", "GetStdHandle", "WriteFile"};

/* A call the host starts making in one of the scenarios gets a row of its own. */
TEST_F(ScenarioRun, EveryCallOfEveryScenarioHasARow)
{
    for (Scenario scenario : {Scenario::Service, Scenario::Console, Scenario::Install, Scenario::Remove}) {
        SCOPED_TRACE(ScenarioName(scenario));
        Prepare(scenario);
        Run(scenario);
        EXPECT_TRUE(winsim_wait_threads(20000));
        for (const char *function : FailableCalls) {
            if (winsim_call_count(function) == 0)
                continue;
            bool listed = std::any_of(std::begin(Rows), std::end(Rows), [&](const Row &row) {
                return row.scenario == scenario && strcmp(row.function, function) == 0;
            });
            EXPECT_TRUE(listed) << function << " is called " << winsim_call_count(function) << " times";
        }
    }
}

}  // namespace
