// Fault sweep: every platform call the host makes in four scenarios (a service
// life, a console run, install, remove) is failed in turn, one call at a time,
// and each run must survive, give back what it acquired, say exactly what it
// says on that failure, in order and once, and end in the expected state.
//
// A service or console run ends its process, so every run of the sweep has a
// process of its own: the test forks it, and the child hands its records back
// through a pipe, from the exit handler that winsim calls in ExitProcess (or
// from the test's side when the run ends otherwise).
#include <gtest/gtest.h>
#include <winsim.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "entry/entry.h"
#include "faultjvm.h"
#include "host.h"
#include "install/install.h"
#include "log/log.h"
#include "service/service.h"
#include "../unit/support.h"

#if defined(__SANITIZE_THREAD__)
/* Every run's process ends with _exit while host and winsim threads are
 * still there, by design: ThreadSanitizer would take a thread that finished
 * unjoined for a leak, and pause a second to catch races at exit. A race is
 * reported where it happens, on the standard error that the run hands
 * back, and the process's status says that there was one. */
extern "C" const char *__tsan_default_options()
{
    return "atexit_sleep_ms=0:report_thread_leaks=0";
}
#endif

namespace {

using kvtest::Vector;
using kvtest::WaitUntil;

const char ServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane";
const char ParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters";
const char EventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane";
const char VendorKey[] = "Software\\JavaSoft\\Java Runtime Environment";
const char VersionKey[] = "Software\\JavaSoft\\Java Runtime Environment\\17";
const char ModulePath[] = "C:\\Program Files\\Korvane\\korvane.exe";
/* The sweep's VM (faultjvm.cpp): the library the test links, so that its
 * faults and records are the ones the host's load finds. */
const char RuntimeLibrary[] = KV_FAULT_JVM_PATH;

/* Every fault is this error, so that the messages carry a known system text
 * and the ends a known code. */
const DWORD InjectedError = ERROR_ACCESS_DENIED;
const char InjectedText[] = "Access is denied. (0x5)";

/* The stop's limit when StopTimeout is not set. */
const DWORD StopLimitS = 30;

enum class Scenario { Service, Console, Install, Remove };

/* Where a run ends up. */
enum class Final {
    EndedAlone,      /* service, console: the run ended its process before it was asked to stop */
    Stopped,         /* ... ended it after the stop request, without the stop's limit */
    StopLimit,       /* ... after the stop request it waited on, and ended once the stop's limit had passed */
    NothingReported, /* service: ServiceEntry returned without one report; the dispatcher returned */
    Unhandled,       /* console: no handler took Ctrl+C: the console's default action ends the process */
    Registered,      /* install: the service is registered */
    NotRegistered,   /* install: neither the service nor its event source is registered */
    Removed,         /* remove: the service and its event-source key are gone */
    Kept,            /* remove: both are still there */
    KeyKept,         /* remove: the service is gone, its event-source key stays */
    Hung,            /* none of the above came: the run is stuck */
    Other
};

const char *Name(Final state)
{
    static const char *const names[] = {"EndedAlone", "Stopped",   "StopLimit", "NothingReported",
                                        "Unhandled",  "Registered", "NotRegistered", "Removed",
                                        "Kept",       "KeyKept",   "Hung",      "Other"};
    return names[static_cast<int>(state)];
}

std::ostream &operator<<(std::ostream &stream, Final state)
{
    return stream << Name(state);
}

/* The resource whose release was made to fail: it stays open, and nothing else may. */
enum class Left { Nothing, Key, Source };

/* What a run says: the event-log texts in order (service), or the whole of
 * standard output as one text (the other scenarios). */
using Said = std::vector<std::string>;

/* One status report as the service control manager got it. */
struct Report {
    DWORD state;
    DWORD win32ExitCode;
    DWORD serviceExitCode;
    DWORD checkPoint;
    DWORD waitHint;
    DWORD controls;
    bool operator==(const Report &other) const
    {
        return state == other.state && win32ExitCode == other.win32ExitCode &&
               serviceExitCode == other.serviceExitCode && checkPoint == other.checkPoint &&
               waitHint == other.waitHint && controls == other.controls;
    }
};

void PrintTo(const Report &report, std::ostream *stream)
{
    static const char *const states[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                         "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    *stream << "{" << (report.state < 8 ? states[report.state] : "?") << " exit " << report.win32ExitCode << "/"
            << report.serviceExitCode << " checkpoint " << report.checkPoint << " hint " << report.waitHint
            << " controls 0x" << std::hex << report.controls << std::dec << "}";
}

/* The reports of a service run: start-pending from ServiceEntry and from
 * RunHost (no control accepted), running, stop-pending, stopped. */
const DWORD Accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;
Report StartPending(DWORD checkPoint)
{
    return {SERVICE_START_PENDING, 0, 0, checkPoint, 3000, 0};
}
const Report Running = {SERVICE_RUNNING, 0, 0, 0, 0, Accepted};
Report StopPending(DWORD checkPoint)
{
    return {SERVICE_STOP_PENDING, 0, 0, checkPoint, 3000, Accepted};
}
Report StoppedWith(DWORD win32ExitCode, DWORD serviceExitCode = 0)
{
    return {SERVICE_STOPPED, win32ExitCode, serviceExitCode, 0, 0, Accepted};
}
using Reports = std::vector<Report>;

/* The process's exit code when the host did not end the process itself. */
const int NoExitProcess = -1;
/* What the install and remove commands exit with when they did their work;
 * otherwise the error of the first step that failed, here the injected one. */
const int CommandExitCode = 0;
const int CommandFailed = 5;  /* ERROR_ACCESS_DENIED, InjectedError */

/* What a run leaves in its work directory, sorted: "dir/" for a folder,
 * "file <size>" for a file, each relative to the work directory. */
using Files = std::vector<std::string>;

/* What one failed call leads to: exactly what the run says, where it ends,
 * the process's exit code, (service) every status report in order and the
 * log files it made. */
struct Expect {
    Said said;
    Final state;
    int exitCode;
    Reports reports;
    Files files = {};
};

struct Row {
    Scenario scenario;
    const char *function;
    /* A call that fails in every run of the row, the unfailed one included,
     * to reach calls that only failure paths make; `unfailed` is then what
     * that run gives. */
    const char *with;
    const Expect *unfailed;
    /* One entry for every call, or one for all of them. */
    std::vector<Expect> calls;
    Left left;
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

/* Calls of the sweep's VM rather than of winsim. */
bool IsJniCall(const char *function)
{
    return std::any_of(std::begin(FaultJvmCalls), std::end(FaultJvmCalls),
                       [&](const char *name) { return strcmp(name, function) == 0; });
}

/* --- texts ----------------------------------------------------------------- */

const std::string NoVendor = "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?";
const std::string NoVersion = "Cannot locate JRE 17 registry information. Is the JRE properly installed?";
const std::string NoDirectory = "Unable to change working directory.";
const std::string LoadFailed = std::string("Error loading: ") + RuntimeLibrary + "\n";
const std::string NoInterfaces = std::string("Cannot find JNI interfaces in: ") + RuntimeLibrary + "\n";
const std::string NoVm = "Cannot create Java VM.\n";
const std::string NoMainClass = "JNI error finding main class.";
const std::string NoMainMethod = "JNI error finding main(String[]) method.";
const std::string NoArray = "JNI error instantiating argument array.";
const std::string NoArgument = "JNI error instantiating argument.";
const std::string NoAssignment = "JNI error assigning argument.";
const std::string MainThrew = "Could not invoke main class";
const std::string EndedWith1 = "The Java application ended with exit code 1.";
const std::string StopTooLong = "The Java application did not stop within 30 s; it is ended.";
const std::string UsingRuntime =
    std::string("Using the Java runtime at ") + RuntimeLibrary + " (HKLM\\" + ParametersKey + ").";
/* A legacy key that one failed call made the legacy step turn down is read
 * again as a JRE key, and names itself. */
const std::string UsingLegacyKeyAgain =
    std::string("Using the Java runtime at ") + RuntimeLibrary + " (HKLM\\" + VersionKey + ").";

/* Event-log texts of the service scenario. */
std::string Logged(const std::string &text)
{
    return "Korvane: " + text;
}
const std::string LoggedUsing = Logged(UsingRuntime);
const std::string LoggedStatusFailed = Logged("SetServiceStatus");

/* The service's log folder (its LogPath setting), under the run's work
 * directory. winsim takes a backslash for a file-name character: the logs
 * are the files "service\Korvane-stdout.log" and "...-stderr.log" in the
 * folder "logs", and the open of the first finds "logs" missing and creates
 * every level of the folder. Expected texts name the work directory as
 * WorkDirMark; the run's own takes its place. */
const char WorkDirMark[] = "<work>";
const std::string LogFolder = std::string(WorkDirMark) + "/logs/service";
const std::string StdoutLog = LogFolder + "\\Korvane-stdout.log";
const std::string StderrLog = LogFolder + "\\Korvane-stderr.log";
const std::string LoggedNoCapture = Logged(std::string("Cannot capture the Java output: ") + InjectedText);
std::string LoggedUnwritable(const std::string &log, const char *reason = InjectedText)
{
    return Logged("Cannot write the log " + log + ": " + reason);
}

/* Standard output of a console run: the first line, then each message as a line. */
const std::string RunningLine = "Running Korvane Server.\n";
std::string ConsoleSays(const std::string &message = "")
{
    return RunningLine + (message.empty() ? "" : message + "\n");
}

const std::string JvmOptionsUnread = "The JvmOptions value cannot be read (error 5).";
const std::string EnvironmentUnread = "The Environment value cannot be read (error 5).";
const std::string LogPathUnread = "The LogPath value cannot be read (error 5).";
const std::string ReadyWhenUnread = "The ReadyWhen value cannot be read (error 5).";
const std::string Installed = "Korvane Server installed.\n";
const std::string Removed = "Korvane Server removed.\n";
const std::string MessageFileFailed = "The Message File value could\nnot be assigned.\n";
const std::string TypesFailed = "The Types Supported value could\nnot be assigned.\n";
const std::string SaveFailed = "Could not save AppParameters value.\n";
const std::string RecoveryFailed =
    std::string("Could not set the recovery actions of Korvane Server: ") + "Access is denied. (0x5)\n";
const std::string PreshutdownFailed =
    std::string("Could not set the preshutdown timeout of Korvane Server: ") + "Access is denied. (0x5)\n";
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

/* --- expectations ------------------------------------------------------------ */

const Scenario S = Scenario::Service, C = Scenario::Console, I = Scenario::Install, R = Scenario::Remove;
using F = Final;

/* The service's unfailed life: start-pending, running, the interrogation's
 * repeat, stop-pending, stopped with 0. */
const Reports ServiceLife = {StartPending(1), Running, Running, StopPending(2), StoppedWith(0)};

/* The service's logs once the capture is set up: the folder (every level
 * the host creates) and both logs, empty (the sweep's Java writes nothing). */
const Files NoLogs = {};
const Files StdoutLogFile = {"logs/", "logs/service/", "logs/service\\Korvane-stdout.log 0"};
const Files StderrLogFile = {"logs/", "logs/service/", "logs/service\\Korvane-stderr.log 0"};
const Files BothLogFiles = {"logs/", "logs/service/", "logs/service\\Korvane-stderr.log 0",
                            "logs/service\\Korvane-stdout.log 0"};

/* A service run that ends before the stop, after its start-pending reports,
 * with codes and exit code as the end gives them; before its settings are
 * read to the end, it has no logs. */
Expect ServiceEnds(Said said, DWORD win32ExitCode, DWORD serviceExitCode, int exitCode, Files files = BothLogFiles)
{
    return {std::move(said), F::EndedAlone, exitCode,
            {StartPending(1), StoppedWith(win32ExitCode, serviceExitCode)}, std::move(files)};
}
/* ... once it ran: main was called and failed, or a host step after running. */
Expect ServiceEndsRunning(Said said, DWORD win32ExitCode, DWORD serviceExitCode, int exitCode)
{
    return {std::move(said), F::EndedAlone, exitCode,
            {StartPending(1), Running, StoppedWith(win32ExitCode, serviceExitCode)}, BothLogFiles};
}
/* A service life that goes on to the stop, as the unfailed one does. */
Expect ServiceStops(Said said, Files files = BothLogFiles)
{
    return {std::move(said), F::Stopped, 0, ServiceLife, std::move(files)};
}
/* ... whose stop waits until the stop's limit ends it. */
Expect ServiceStopLimit(Said said)
{
    said.push_back(Logged(StopTooLong));
    return {std::move(said), F::StopLimit, 0, ServiceLife, BothLogFiles};
}

/* A console run that ends before the stop, with its exit code. */
Expect ConsoleEnds(const std::string &message, int exitCode)
{
    return {{ConsoleSays(message)}, F::EndedAlone, exitCode, {}};
}
Expect ConsoleStops(const std::string &said = ConsoleSays())
{
    return {{said}, F::Stopped, 0, {}};
}
Expect ConsoleStopLimit()
{
    return {{ConsoleSays(StopTooLong)}, F::StopLimit, 0, {}};
}

/* A command's run: its standard output, where it leaves the registry, and
 * its exit code. */
Expect Install(const std::string &said, Final state, int exitCode = CommandExitCode)
{
    return {{said}, state, exitCode, {}};
}
Expect Remove(const std::string &said, Final state, int exitCode = CommandExitCode)
{
    return {{said}, state, exitCode, {}};
}

/* Unfailed runs of rows that fail another call throughout. */
const Expect ServiceNoDirectory = ServiceEnds({LoggedUsing, Logged(NoDirectory)}, ERROR_PATH_NOT_FOUND, 0, 1);
const Expect ConsoleNoDirectory = ConsoleEnds(NoDirectory, 1);
const Expect InstallNoModule = Install(WithText(UnableToInstall), F::NotRegistered, CommandFailed);
const Expect InstallNoManager = Install(WithText(OpenManagerFailed), F::NotRegistered, CommandFailed);
const Expect InstallNoCreate = Install(WithText(CreateFailed), F::NotRegistered, CommandFailed);
const Expect RemoveNoManager = Remove(WithText(OpenManagerFailed), F::Kept, CommandFailed);
const Expect RemoveNoService = Remove(WithText(OpenServiceFailed), F::Kept, CommandFailed);
const Expect RemoveNoDelete = Remove(WithText(DeleteFailed), F::Kept, CommandFailed);

/* Every failure that ends the run reports stopped with the failed call's
 * error (InjectedError), and the process exits with 1. */
const DWORD E = InjectedError;

const Row Rows[] = {
    /* The service life: the dispatcher runs ServiceEntry with the stored
     * arguments; the launcher takes the service's own RuntimeLib (and says
     * so), main runs; the test interrogates, then stops the service, and Java
     * ends through System.exit and the exit hook. */
    {S, "RegisterServiceCtrlHandlerA", nullptr, nullptr, {{{}, F::NothingReported, NoExitProcess, {}}}, Left::Nothing},
    /* Reports: start-pending, running, the interrogation's repeat,
     * stop-pending, stopped. Each failure is logged; one before the stop
     * ends the run with its error, one after it does not change the end. */
    {S, "SetServiceStatus", nullptr, nullptr,
     {{{LoggedStatusFailed}, F::EndedAlone, 1, {StoppedWith(E)}},
      ServiceEnds({LoggedUsing, LoggedStatusFailed}, E, 0, 1),
      {{LoggedUsing, LoggedStatusFailed}, F::Stopped, 0, {StartPending(1), Running, StopPending(2), StoppedWith(0)}, BothLogFiles},
      {{LoggedUsing, LoggedStatusFailed}, F::Stopped, 0, {StartPending(1), Running, Running, StoppedWith(0)}, BothLogFiles},
      {{LoggedUsing, LoggedStatusFailed}, F::Stopped, 0, {StartPending(1), Running, Running, StopPending(2)}, BothLogFiles}},
     Left::Nothing},
    /* Opens and reads: AppParameters, StartTimeout, StopTimeout,
     * LogMaxBytes, LogKeepFiles (each missing value gives its default),
     * ReadyWhen, LogPath, JvmOptions and Environment (a setting that cannot be read
     * ends the run with the read's error), the service's RuntimeLib. */
    {S, "RegOpenKeyExA", nullptr, nullptr,
     {ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}),
      ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}), ServiceEnds({Logged(ReadyWhenUnread)}, E, 0, 1, NoLogs),
      ServiceEnds({Logged(LogPathUnread)}, E, 0, 1, NoLogs),
      ServiceEnds({Logged(JvmOptionsUnread)}, E, 0, 1, NoLogs),
      ServiceEnds({Logged(EnvironmentUnread)}, E, 0, 1, NoLogs), ServiceEnds({Logged(NoVendor)}, ERROR_FILE_NOT_FOUND, 0, 1)},
     Left::Nothing},
    {S, "RegQueryValueExA", nullptr, nullptr,
     {ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}),
      ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}), ServiceEnds({Logged(ReadyWhenUnread)}, E, 0, 1, NoLogs),
      ServiceEnds({Logged(LogPathUnread)}, E, 0, 1, NoLogs),
      ServiceEnds({Logged(JvmOptionsUnread)}, E, 0, 1, NoLogs),
      ServiceEnds({Logged(EnvironmentUnread)}, E, 0, 1, NoLogs), ServiceEnds({Logged(NoVendor)}, ERROR_FILE_NOT_FOUND, 0, 1)},
     Left::Nothing},
    {S, "RegCloseKey", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Key},
    /* Blocks: the stored list (its scratch copy, the array, three strings),
     * the buffers of the logs' copiers, the option list, the argument list,
     * the working directory's copy. A list that cannot be made is empty; a
     * copier without its buffer leaves the output uncaptured; a lost
     * directory cannot be changed to. */
    {S, "GlobalAlloc", nullptr, nullptr,
     {ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}),
      ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}),
      ServiceStops({LoggedNoCapture, LoggedUsing}, StdoutLogFile), ServiceStops({LoggedNoCapture, LoggedUsing}),
      ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}),
      ServiceStops({LoggedUsing}), ServiceNoDirectory},
     Left::Nothing},
    /* Events: the copiers' end, each copier's read, the stop event. An
     * event of the capture's leaves the output uncaptured. */
    {S, "CreateEventA", nullptr, nullptr,
     {ServiceStops({LoggedNoCapture, LoggedUsing}, NoLogs), ServiceStops({LoggedNoCapture, LoggedUsing}, StdoutLogFile),
      ServiceStops({LoggedNoCapture, LoggedUsing}), ServiceEnds({}, E, 0, 1)},
     Left::Nothing},
    /* Threads: the heartbeat's, at the run's first step, then the launcher's. */
    {S, "_beginthread", nullptr, nullptr, {ServiceEnds({}, E, 0, 1, NoLogs), ServiceEnds({}, E, 0, 1)}, Left::Nothing},
    /* RunHost's wait for the stop: the launcher has not begun. */
    {S, "WaitForSingleObject", nullptr, nullptr, {ServiceEnds({}, E, 0, 1)}, Left::Nothing},
    /* The stop event stays unset: the stop's limit ends the run. The
     * copiers' end event stays unset: the end does not wait for them. */
    {S, "SetEvent", nullptr, nullptr, {ServiceStopLimit({LoggedUsing}), ServiceStops({LoggedUsing})}, Left::Nothing},
    {S, "RegisterEventSourceA", nullptr, nullptr, {ServiceStops({})}, Left::Nothing},
    {S, "ReportEventA", nullptr, nullptr, {ServiceStops({})}, Left::Nothing},
    {S, "DeregisterEventSource", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Source},
    {S, "_chdir", nullptr, nullptr, {ServiceNoDirectory}, Left::Nothing},
    /* A service has no console, but one that cannot be made changes nothing. */
    {S, "AllocConsole", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},
    /* The library's full path, the DLL folder, the load: the load's error. */
    {S, "GetFullPathNameA", nullptr, nullptr, {ServiceEnds({LoggedUsing, Logged(LoadFailed)}, E, 0, 1)}, Left::Nothing},
    {S, "SetDllDirectoryA", nullptr, nullptr, {ServiceEnds({LoggedUsing, Logged(LoadFailed)}, E, 0, 1)}, Left::Nothing},
    {S, "LoadLibraryA", nullptr, nullptr, {ServiceEnds({LoggedUsing, Logged(LoadFailed)}, E, 0, 1)}, Left::Nothing},
    {S, "GetProcAddress", nullptr, nullptr,
     {ServiceEnds({LoggedUsing, Logged(NoInterfaces)}, ERROR_PROC_NOT_FOUND, 0, 1)}, Left::Nothing},
    /* A service gets no console events: the handler is not needed. It is
     * registered at the run's start and again once the VM exists. */
    {S, "SetConsoleCtrlHandler", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},
    /* The VM: a launch that fails once the VM is involved ends 1066 / 1. */
    {S, "JNI_CreateJavaVM", nullptr, nullptr,
     {ServiceEnds({LoggedUsing, Logged(NoVm)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1)}, Left::Nothing},
    /* Classes: the Java API's (one that cannot be found is not there),
     * the main class, String for main's arguments, System for the stop's
     * exit. Java refusing the stop leaves it to its limit. */
    {S, "FindClass", nullptr, nullptr,
     {ServiceStops({LoggedUsing}), ServiceEnds({LoggedUsing, Logged(NoMainClass)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1),
      ServiceEnds({LoggedUsing, Logged(NoArray)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1),
      ServiceStopLimit({LoggedUsing})},
     Left::Nothing},
    /* Methods: main, then System.exit. */
    {S, "GetStaticMethodID", nullptr, nullptr,
     {ServiceEnds({LoggedUsing, Logged(NoMainMethod)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1),
      ServiceStopLimit({LoggedUsing})},
     Left::Nothing},
    {S, "NewObjectArray", nullptr, nullptr,
     {ServiceEnds({LoggedUsing, Logged(NoArray)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1)}, Left::Nothing},
    {S, "NewStringUTF", nullptr, nullptr,
     {ServiceEnds({LoggedUsing, Logged(NoArgument)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1)}, Left::Nothing},
    {S, "SetObjectArrayElement", nullptr, nullptr,
     {ServiceEnds({LoggedUsing, Logged(NoAssignment)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1)}, Left::Nothing},
    /* main throws: the application has ended, as the java launcher ends
     * it; System.exit(0) throws: the stop's limit ends it. */
    {S, "CallStaticVoidMethod", nullptr, nullptr,
     {ServiceEndsRunning({LoggedUsing, Logged(MainThrew), Logged(EndedWith1)}, ERROR_SERVICE_SPECIFIC_ERROR, 1, 1),
      ServiceStopLimit({LoggedUsing})},
     Left::Nothing},
    {S, "AttachCurrentThreadAsDaemon", nullptr, nullptr, {ServiceStopLimit({LoggedUsing})}, Left::Nothing},
    /* Java's output: the folder's crash reports are looked for (there are
     * none), then a log file, a pipe (with the host's own handle to it) and
     * a copier for standard output, then the same for standard error,
     * before the launcher starts; a part that
     * cannot be made leaves the output uncaptured, and the service runs on. */
    {S, "FindFirstFileA", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},
    {S, "CreateNamedPipeA", nullptr, nullptr,
     {ServiceStops({LoggedNoCapture, LoggedUsing}, StdoutLogFile), ServiceStops({LoggedNoCapture, LoggedUsing})},
     Left::Nothing},
    {S, "DuplicateHandle", nullptr, nullptr,
     {ServiceStops({LoggedNoCapture, LoggedUsing}, StdoutLogFile), ServiceStops({LoggedNoCapture, LoggedUsing})},
     Left::Nothing},
    {S, "_beginthreadex", nullptr, nullptr,
     {ServiceStops({LoggedNoCapture, LoggedUsing}, StdoutLogFile), ServiceStops({LoggedNoCapture, LoggedUsing})},
     Left::Nothing},
    /* The launcher points the standard handles at the pipes once it has
     * found the runtime. */
    {S, "SetStdHandle", nullptr, nullptr, {ServiceStops({LoggedUsing, LoggedNoCapture})}, Left::Nothing},
    /* The logs are opened as they are set up: standard output's (the folder
     * is missing: it is created, and the file opened again) and its pipe's
     * client end, then standard error's two. A log that cannot be opened
     * says so once; a later chunk of output would open it again. */
    {S, "CreateFileA", nullptr, nullptr,
     {ServiceStops({LoggedUnwritable(StdoutLog), LoggedUsing}, StderrLogFile),
      ServiceStops({LoggedUnwritable(StdoutLog), LoggedUsing}, StderrLogFile),
      ServiceStops({LoggedNoCapture, LoggedUsing}, StdoutLogFile),
      ServiceStops({LoggedUnwritable(StderrLog), LoggedUsing}, StdoutLogFile),
      ServiceStops({LoggedNoCapture, LoggedUsing})},
     Left::Nothing},
    {S, "GetFileSizeEx", nullptr, nullptr,
     {ServiceStops({LoggedUnwritable(StdoutLog), LoggedUsing}), ServiceStops({LoggedUnwritable(StderrLog), LoggedUsing})},
     Left::Nothing},
    /* Every level of the folder: /tmp and the work directory (there
     * already), "logs", "logs/service". Without "logs" standard output's
     * log cannot be opened; standard error's open creates the folder
     * again. "logs/service" holds no file here (see LogFolder): without it
     * both logs open. */
    {S, "CreateDirectoryA", nullptr, nullptr,
     {ServiceStops({LoggedUsing}), ServiceStops({LoggedUsing}),
      ServiceStops({LoggedUnwritable(StdoutLog, "The system cannot find the path specified. (0x3)"), LoggedUsing},
                   StderrLogFile),
      ServiceStops({LoggedUsing}, {"logs/", "logs/service\\Korvane-stderr.log 0", "logs/service\\Korvane-stdout.log 0"})},
     Left::Nothing},
    /* The copiers: each waits in its overlapped read and on the end's event
     * (the sweep's Java writes nothing); at the end each cancels its read and
     * takes its result, and the end waits for both. A read or a wait that
     * fails once is tried again a little later; a cancel or a result that
     * fails at the end ends the copy; an end whose wait fails does not wait.
     * With nothing written, nothing is lost. */
    {S, "ReadFile", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},
    {S, "WaitForMultipleObjects", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},
    {S, "CancelIoEx", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},
    {S, "GetOverlappedResult", nullptr, nullptr, {ServiceStops({LoggedUsing})}, Left::Nothing},

    /* The console run: a runtime of the legacy keys, stopped with Ctrl+C
     * once main runs. Nothing is reported to a service control manager. */
    /* Opens: StartTimeout, StopTimeout, LogMaxBytes, LogKeepFiles,
     * ReadyWhen, LogPath, JvmOptions, Environment and RuntimeLib of the Parameters key
     * (there is none), the vendor key, the version key for RuntimeLib,
     * again for MicroVersion. A console run reads the LogPath setting too,
     * and ends when it cannot. */
    {C, "RegOpenKeyExA", nullptr, nullptr,
     {ConsoleStops(), ConsoleStops(), ConsoleStops(), ConsoleStops(), ConsoleEnds(ReadyWhenUnread, 1),
      ConsoleEnds(LogPathUnread, 1),
      ConsoleEnds(JvmOptionsUnread, 1), ConsoleEnds(EnvironmentUnread, 1), ConsoleStops(),
      ConsoleStops(ConsoleSays(UsingLegacyKeyAgain)), ConsoleStops(ConsoleSays(UsingLegacyKeyAgain)),
      ConsoleStops(ConsoleSays(UsingLegacyKeyAgain))},
     Left::Nothing},
    {C, "RegQueryValueExA", nullptr, nullptr,
     {ConsoleStops(ConsoleSays(UsingLegacyKeyAgain)), ConsoleStops(ConsoleSays(UsingLegacyKeyAgain)),
      ConsoleStops(ConsoleSays(UsingLegacyKeyAgain))},
     Left::Nothing},
    {C, "RegCloseKey", nullptr, nullptr, {ConsoleStops()}, Left::Key},
    /* Blocks: the option array and its string, the argument array and its
     * string, the working directory's copy. */
    {C, "GlobalAlloc", nullptr, nullptr,
     {ConsoleStops(), ConsoleStops(), ConsoleStops(), ConsoleStops(), ConsoleNoDirectory}, Left::Nothing},
    {C, "CreateEventA", nullptr, nullptr, {ConsoleEnds("", 1)}, Left::Nothing},
    /* The heartbeat's start, before the first line (the run begins with the
     * host's console handler before it says that it runs), and the
     * launcher's. */
    {C, "_beginthread", nullptr, nullptr, {{{""}, F::EndedAlone, 1, {}}, ConsoleEnds("", 1)}, Left::Nothing},
    {C, "WaitForSingleObject", nullptr, nullptr, {ConsoleEnds("", 1)}, Left::Nothing},
    {C, "SetEvent", nullptr, nullptr, {ConsoleStopLimit()}, Left::Nothing},
    /* The legacy library is checked for a file: when it seems not to be
     * there, nothing better is found, and it is used as it always was. */
    {C, "GetFileAttributesA", nullptr, nullptr, {ConsoleStops(ConsoleSays(UsingLegacyKeyAgain))}, Left::Nothing},
    {C, "_chdir", nullptr, nullptr, {ConsoleNoDirectory}, Left::Nothing},
    /* The console has a console already: this fails anyway. */
    {C, "AllocConsole", nullptr, nullptr, {ConsoleStops()}, Left::Nothing},
    {C, "GetFullPathNameA", nullptr, nullptr, {ConsoleEnds(LoadFailed, 1)}, Left::Nothing},
    {C, "SetDllDirectoryA", nullptr, nullptr, {ConsoleEnds(LoadFailed, 1)}, Left::Nothing},
    {C, "LoadLibraryA", nullptr, nullptr, {ConsoleEnds(LoadFailed, 1)}, Left::Nothing},
    {C, "GetProcAddress", nullptr, nullptr, {ConsoleEnds(NoInterfaces, 1)}, Left::Nothing},
    /* The handler is registered at the run's start and again once the VM
     * exists (this VM registers none of its own): either one takes Ctrl+C. */
    {C, "SetConsoleCtrlHandler", nullptr, nullptr, {ConsoleStops()}, Left::Nothing},
    /* The one text written, the first line, is lost alone. */
    {C, "GetStdHandle", nullptr, nullptr, {ConsoleStops("")}, Left::Nothing},
    {C, "WriteFile", nullptr, nullptr, {ConsoleStops("")}, Left::Nothing},
    {C, "JNI_CreateJavaVM", nullptr, nullptr, {ConsoleEnds(NoVm, 1)}, Left::Nothing},
    {C, "FindClass", nullptr, nullptr, {ConsoleStops(), ConsoleEnds(NoMainClass, 1), ConsoleEnds(NoArray, 1), ConsoleStopLimit()},
     Left::Nothing},
    {C, "GetStaticMethodID", nullptr, nullptr, {ConsoleEnds(NoMainMethod, 1), ConsoleStopLimit()}, Left::Nothing},
    {C, "NewObjectArray", nullptr, nullptr, {ConsoleEnds(NoArray, 1)}, Left::Nothing},
    {C, "NewStringUTF", nullptr, nullptr, {ConsoleEnds(NoArgument, 1)}, Left::Nothing},
    {C, "SetObjectArrayElement", nullptr, nullptr, {ConsoleEnds(NoAssignment, 1)}, Left::Nothing},
    {C, "CallStaticVoidMethod", nullptr, nullptr,
     {ConsoleEnds(MainThrew + "\n" + EndedWith1, 1), ConsoleStopLimit()}, Left::Nothing},
    {C, "AttachCurrentThreadAsDaemon", nullptr, nullptr, {ConsoleStopLimit()}, Left::Nothing},

    /* Install with -Xmx64m wrkdir=C:\srv mode=fast. */
    {I, "GetModuleFileNameA", nullptr, nullptr, {InstallNoModule}, Left::Nothing},
    {I, "OpenSCManagerA", nullptr, nullptr, {InstallNoManager}, Left::Nothing},
    {I, "CreateServiceA", nullptr, nullptr, {InstallNoCreate}, Left::Nothing},
    /* The failure actions, their flag, the preshutdown timeout: one line each
     * for the recovery and the preshutdown settings, nothing undone, and the
     * exit code unchanged. */
    {I, "ChangeServiceConfig2A", nullptr, nullptr,
     {Install(Installed + RecoveryFailed, F::Registered), Install(Installed + RecoveryFailed, F::Registered),
      Install(Installed + PreshutdownFailed, F::Registered)},
     Left::Nothing},
    {I, "CloseServiceHandle", nullptr, nullptr, {Install(Installed, F::Registered)}, Left::Nothing},
    /* Keys created: the event source, the parameters. */
    {I, "RegCreateKeyExA", nullptr, nullptr,
     {Install(Installed + EventKeyFailed, F::Registered, CommandFailed),
      Install(Installed + "Could not create Parameters subkey.\n", F::Registered, CommandFailed)},
     Left::Nothing},
    /* Opened to write EventMessageFile, TypesSupported, AppParameters. */
    {I, "RegOpenKeyExA", nullptr, nullptr,
     {Install(Installed + MessageFileFailed, F::Registered, CommandFailed),
      Install(Installed + TypesFailed, F::Registered, CommandFailed),
      Install(Installed + SaveFailed, F::Registered, CommandFailed)},
     Left::Nothing},
    {I, "RegSetValueExA", nullptr, nullptr,
     {Install(Installed + MessageFileFailed, F::Registered, CommandFailed),
      Install(Installed + TypesFailed, F::Registered, CommandFailed),
      Install(Installed + SaveFailed, F::Registered, CommandFailed)},
     Left::Nothing},
    {I, "RegCloseKey", nullptr, nullptr, {Install(Installed, F::Registered)}, Left::Key},
    {I, "GetStdHandle", nullptr, nullptr, {Install("", F::Registered)}, Left::Nothing},
    {I, "WriteFile", nullptr, nullptr, {Install("", F::Registered)}, Left::Nothing},
    /* No system text: the failure line ends with the dash. */
    {I, "FormatMessageA", "GetModuleFileNameA", &InstallNoModule,
     {Install(WithoutText(UnableToInstall), F::NotRegistered, CommandFailed)}, Left::Nothing},
    {I, "FormatMessageA", "OpenSCManagerA", &InstallNoManager,
     {Install(WithoutText(OpenManagerFailed), F::NotRegistered, CommandFailed)}, Left::Nothing},
    {I, "FormatMessageA", "CreateServiceA", &InstallNoCreate, {Install(WithoutText(CreateFailed), F::NotRegistered, CommandFailed)},
     Left::Nothing},

    /* Remove with the service installed and not running: the stop request is
     * refused, silently. */
    {R, "OpenSCManagerA", nullptr, nullptr, {RemoveNoManager}, Left::Nothing},
    {R, "OpenServiceA", nullptr, nullptr, {RemoveNoService}, Left::Nothing},
    /* Refused for another reason than "not running": deleted all the same,
     * and the refusal is the result. */
    {R, "ControlService", nullptr, nullptr, {Remove(Removed, F::Removed, CommandFailed)}, Left::Nothing},
    {R, "DeleteService", nullptr, nullptr, {RemoveNoDelete}, Left::Nothing},
    {R, "RegDeleteKeyA", nullptr, nullptr, {Remove(Removed, F::KeyKept, CommandFailed)}, Left::Nothing},
    {R, "CloseServiceHandle", nullptr, nullptr, {Remove(Removed, F::Removed)}, Left::Nothing},
    {R, "GetStdHandle", nullptr, nullptr, {Remove("", F::Removed)}, Left::Nothing},
    {R, "WriteFile", nullptr, nullptr, {Remove("", F::Removed)}, Left::Nothing},
    {R, "FormatMessageA", "OpenSCManagerA", &RemoveNoManager, {Remove(WithoutText(OpenManagerFailed), F::Kept, CommandFailed)},
     Left::Nothing},
    {R, "FormatMessageA", "OpenServiceA", &RemoveNoService, {Remove(WithoutText(OpenServiceFailed), F::Kept, CommandFailed)},
     Left::Nothing},
    {R, "FormatMessageA", "DeleteService", &RemoveNoDelete, {Remove(WithoutText(DeleteFailed), F::Kept, CommandFailed)},
     Left::Nothing},
};

/* What the unfailed run of a row gives. */
Expect UnfailedExpect(const Row &row)
{
    if (row.unfailed != nullptr)
        return *row.unfailed;
    switch (row.scenario) {
    case Scenario::Service:
        return ServiceStops({LoggedUsing});
    case Scenario::Console:
        return ConsoleStops();
    case Scenario::Install:
        return Install(Installed, F::Registered);
    case Scenario::Remove:
        return Remove(Removed, F::Removed);
    }
    return {};
}

/* --- one run in a process of its own ---------------------------------------- */

/* What a run said and did, as its process hands it back. */
struct Observed {
    Said said;
    Final state = Final::Other;
    int exitCode = NoExitProcess;
    Reports reports;
    std::string hungAt;         /* Hung: the state that did not come */
    int keysOpen = 0;           /* registry keys left open at the end */
    int sourcesOpen = 0;        /* event sources left registered */
    long liveBlocks = 0;        /* blocks allocated during the run and not freed (install, remove) */
    int handlesOpened = 0;      /* event and thread handles opened and not closed (install, remove) */
    std::vector<std::string> misuses;  /* handle misuses and bad frees */
    std::string errors;         /* what the run wrote to standard error (sanitizer reports) */
    std::map<std::string, int> calls;  /* calls of every failable function */
    Files files;                /* what the run left in its work directory */
};

/* Every winsim function that can be made to fail. GlobalFree, LocalFree,
 * Sleep, GetTickCount and ExitProcess cannot (nor can they on Windows);
 * StartServiceCtrlDispatcherA is the test's own call here. */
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
    "GetEnvironmentVariableA", "ExpandEnvironmentStringsA", "GetStdHandle", "WriteFile",
    "SetEnvironmentVariableA", "GetConsoleMode", "WriteConsoleW", "MultiByteToWideChar",
    "_beginthreadex",     "CreatePipe",            "SetStdHandle",         "ReadFile",
    "PeekNamedPipe",      "CancelSynchronousIo",   "CreateFileA",          "GetFileSizeEx",
    "CreateDirectoryA",   "MoveFileExA",           "DeleteFileA",          "CreateNamedPipeA",
    "WaitForMultipleObjects", "GetOverlappedResult", "CancelIoEx",         "SetFilePointerEx",
    "SetEndOfFile",       "FindFirstFileA",        "FindNextFileA",        "FindClose",
    "GetModuleHandleA",   "DuplicateHandle"};

/* The records travel as lines "key value", the value with its newlines
 * and backslashes escaped. */
std::string Escape(const std::string &text)
{
    std::string escaped;
    for (char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

std::string Unescape(const std::string &text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            plain += text[i + 1] == 'n' ? '\n' : text[i + 1];
            i++;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

/* How far the test has taken the run; the end's state follows from it. */
enum Stage { BeforeStop = 0, StopSent = 1, LimitPassed = 2 };

/* The child's side. Everything here runs in the forked process. */
struct Child {
    Scenario scenario;
    int pipe;
    FILE *output;  /* standard output of the run */
    FILE *errors;  /* its standard error */
    long liveBefore;
    int handlesBefore;
    std::atomic<int> stage{BeforeStop};
    std::atomic<bool> finishing{false};
};
Child *child = nullptr;

std::string ReadAll(FILE *file)
{
    fflush(file);
    std::string text;
    char buffer[4096];
    rewind(file);
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    return text;
}

/* Hands the run's records to the parent and ends the child. Called once:
 * a second caller (a thread that meets the end at the same time) waits for
 * the process to go. */
[[noreturn]] void Finish(Final state, int exitCode, const char *hungAt = "")
{
    if (child->finishing.exchange(true)) {
        for (;;)
            pause();
    }
    fflush(stdout);
    fflush(stderr);
    std::ostringstream out;
    out << "state " << static_cast<int>(state) << "\n";
    out << "exit " << exitCode << "\n";
    out << "hung " << Escape(hungAt) << "\n";
    if (child->scenario == Scenario::Service) {
        for (const WinsimEventLogEntry &entry : winsim_eventlog_entries())
            out << "said " << Escape(entry.strings.empty() ? std::string("<no string>") : entry.strings[0]) << "\n";
    } else {
        out << "said " << Escape(ReadAll(child->output)) << "\n";
    }
    for (const WinsimStatusReport &report : winsim_scm_status_reports()) {
        const SERVICE_STATUS &s = report.status;
        out << "report " << s.dwCurrentState << " " << s.dwWin32ExitCode << " " << s.dwServiceSpecificExitCode << " "
            << s.dwCheckPoint << " " << s.dwWaitHint << " " << s.dwControlsAccepted << "\n";
    }
    out << "keys " << winsim_registry_open_key_count() << "\n";
    out << "sources " << winsim_eventlog_open_source_count() << "\n";
    out << "blocks " << winsim_alloc_stats().live - child->liveBefore << "\n";
    out << "handles " << winsim_open_handle_count() - child->handlesBefore << "\n";
    for (const std::string &misuse : winsim_handle_misuses())
        out << "misuse " << Escape(misuse) << "\n";
    for (const std::string &error : winsim_alloc_errors())
        out << "misuse " << Escape(error) << "\n";
    for (const char *function : FailableCalls)
        out << "call " << function << " " << winsim_call_count(function) << "\n";
    for (const char *function : FaultJvmCalls)
        out << "call " << function << " " << FaultJvmCallCount(function) << "\n";
    out << "errors " << Escape(ReadAll(child->errors)) << "\n";
    std::string text = out.str();
    size_t done = 0;
    while (done < text.size()) {
        ssize_t wrote = write(child->pipe, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    _exit(0);
}

/* winsim's ExitProcess: the host has ended its process. */
void OnExitProcess(UINT code)
{
    static const Final ends[] = {Final::EndedAlone, Final::Stopped, Final::StopLimit};
    Finish(ends[child->stage.load()], static_cast<int>(code));
}

/* How long a state that must come may take before the run counts as stuck. */
const int StateTimeoutMs = 20000;

/* Waits until the run has ended its process or cond holds; a run that does
 * neither is stuck, and ends the child as Hung. Returns whether it ended. */
template <class Condition>
bool EndedOr(Condition cond, const char *state)
{
    if (!WaitUntil([&] { return winsim_process_ended() || cond(); }, StateTimeoutMs))
        Finish(Final::Hung, NoExitProcess, state);
    return winsim_process_ended();
}

/* Waits for the exit handler, which ends the child. */
[[noreturn]] void AwaitEnd()
{
    for (;;)
        pause();
}

/* Whether the run's end waits for threads it started to begin, which the
 * test holds. */
bool EndAwaitsThreadStarts()
{
    AcquireSRWLockExclusive(&RunState.lock);
    bool waiting = RunState.phase == RunEnded && RunState.threadsStarting > 0;
    ReleaseSRWLockExclusive(&RunState.lock);
    return waiting;
}

/* The test's side of a run, from its start to the stop's end: the run
 * first waits for a stop in RunHost (or has ended, or its end waits for its
 * threads to begin); then its threads start
 * and the launcher gets to main; then the stop (sendStop) comes. After it,
 * a run that still waits on the stop event, or whose stop thread waits for
 * the process's end, waits for the stop's limit: the test moves the clock
 * past it. */
template <class SendStop>
void DriveRun(SendStop sendStop)
{
    if (EndedOr([] { return winsim_blocked_wait_count() > 0 || EndAwaitsThreadStarts(); },
                "RunHost waiting for a stop"))
        AwaitEnd();
    winsim_hold_thread_starts(false);
    if (EndedOr([] { return FaultJvmMainWaits() != 0; }, "main called"))
        AwaitEnd();
    sendStop();
    if (EndedOr([] { return winsim_blocked_wait_count() > 0 || winsim_parked_thread_count() > 0; }, "the stop's end"))
        AwaitEnd();
    child->stage = LimitPassed;
    winsim_advance_ticks(StopLimitS * 1000);
    if (!winsim_wait_exit(StateTimeoutMs, nullptr))
        Finish(Final::Hung, NoExitProcess, "the end at the stop's limit");
    AwaitEnd();
}

void WINAPI TestServiceMain(DWORD argc, LPSTR *argv)
{
    ServiceEntry(argc, argv);
}

/* The dispatcher runs ServiceEntry; the test interrogates the service once
 * main runs, then stops it. */
[[noreturn]] void RunService()
{
    std::thread controller([] {
        DriveRun([] {
            winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, StateTimeoutMs);
            child->stage = StopSent;
            winsim_scm_control_sync(SERVICE_CONTROL_STOP, StateTimeoutMs);
        });
    });
    controller.detach();
    char name[] = "Korvane";
    SERVICE_TABLE_ENTRYA table[2] = {{name, TestServiceMain}, {nullptr, nullptr}};
    winsim_scm_expect_start("Korvane");
    StartServiceCtrlDispatcherA(table);
    /* The dispatcher returns once stopped is reported, and the thread that
     * reported it ends the process, as main leaves it to (this thread waits
     * outside winsim, not counted as a thread parked by the host); or, when
     * ServiceEntry could not register, with nothing reported. */
    if (!winsim_scm_status_reports().empty())
        AwaitEnd();
    Finish(Final::NothingReported, NoExitProcess);
}

/* RunInConsole on a thread of its own; the test stops it with Ctrl+C. */
[[noreturn]] void RunConsole(const std::string &workDir)
{
    static Vector *argv = new Vector({"korvane", "-c", "-Dx=1", "wrkdir=" + workDir, "arg"});
    ConsoleMode = 1;
    std::thread([] { RunInConsole(static_cast<int>(argv->count()), argv->data()); }).detach();
    DriveRun([] {
        child->stage = StopSent;
        if (!winsim_console_event_wait(CTRL_C_EVENT))
            Finish(Final::Unhandled, NoExitProcess);
    });
    AwaitEnd();
}

[[noreturn]] void RunInstall()
{
    Vector argv({"korvane", "-i", "-Xmx64m", "wrkdir=C:\\srv", "mode=fast"});
    DWORD exitCode = InstallService(static_cast<int>(argv.count()), argv.data());
    Final state = Final::Other;
    if (winsim_registry_get(ServiceKey, "Type", nullptr, nullptr))
        state = Final::Registered;
    else if (!winsim_registry_key_exists(ServiceKey) && !winsim_registry_key_exists(EventSourceKey))
        state = Final::NotRegistered;
    Finish(state, static_cast<int>(exitCode));
}

[[noreturn]] void RunRemove()
{
    DWORD exitCode = RemoveService();
    bool service = winsim_registry_get(ServiceKey, "Type", nullptr, nullptr);
    bool eventSource = winsim_registry_key_exists(EventSourceKey);
    Final state = Final::Other;
    if (!service && !eventSource)
        state = Final::Removed;
    else if (service && eventSource)
        state = Final::Kept;
    else if (eventSource)
        state = Final::KeyKept;
    Finish(state, static_cast<int>(exitCode));
}

/* What the scenario needs, in a process whose host has never run. */
void Prepare(Scenario scenario, const std::string &workDir)
{
    winsim_set_module_path(ModulePath);
    switch (scenario) {
    case Scenario::Service:
        winsim_registry_set_string(ParametersKey, "AppParameters", ("-Dx=1\twrkdir=" + workDir + "\targ").c_str());
        winsim_registry_set_string(ParametersKey, "RuntimeLib", RuntimeLibrary);
        winsim_registry_set_string(ParametersKey, "LogPath", (workDir + "/logs/service").c_str());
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
    /* The run's time stands still but where the test moves it, its threads
     * start once it waits in RunHost, and Ctrl+C without a handler is only
     * recorded: every run takes one course. */
    winsim_hold_ticks(true);
    winsim_hold_thread_starts(true);
    winsim_console_set_default_action(WinsimDefaultRecord);
}

void Fail(const char *function, int afterNCalls, int times)
{
    if (IsJniCall(function))
        FaultJvmFail(function, afterNCalls, times);
    else
        winsim_fail(function, InjectedError, afterNCalls, times);
}

[[noreturn]] void RunChild(int pipe, Scenario scenario, const char *with, const char *function, int failedCall,
                           const std::string &workDir)
{
    static Child record;
    child = &record;
    record.scenario = scenario;
    record.pipe = pipe;
    record.output = tmpfile();
    record.errors = tmpfile();
    if (record.output == nullptr || record.errors == nullptr)
        _exit(3);
    fflush(stdout);
    fflush(stderr);
    dup2(fileno(record.output), STDOUT_FILENO);
    dup2(fileno(record.errors), STDERR_FILENO);
    /* The runtime search reads it: the scenarios are the same on every machine. */
    unsetenv("JAVA_HOME");

    Prepare(scenario, workDir);
    if (with != nullptr)
        Fail(with, 0, -1);
    if (failedCall >= 0)
        Fail(function, failedCall, 1);
    winsim_set_exit_handler(OnExitProcess);
    record.liveBefore = winsim_alloc_stats().live;
    record.handlesBefore = winsim_open_handle_count();

    switch (scenario) {
    case Scenario::Service:
        RunService();
    case Scenario::Console:
        RunConsole(workDir);
    case Scenario::Install:
        RunInstall();
    case Scenario::Remove:
        RunRemove();
    }
    _exit(4);
}

/* How long a child may take in all: beyond every state timeout it has. */
const int ChildTimeoutMs = 4 * StateTimeoutMs;

Observed Parse(const std::string &text)
{
    Observed observed;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : Unescape(line.substr(space + 1));
        std::istringstream fields(value);
        if (key == "state") {
            int state;
            fields >> state;
            observed.state = static_cast<Final>(state);
        } else if (key == "exit") {
            fields >> observed.exitCode;
        } else if (key == "hung") {
            observed.hungAt = value;
        } else if (key == "said") {
            observed.said.push_back(value);
        } else if (key == "report") {
            Report report;
            fields >> report.state >> report.win32ExitCode >> report.serviceExitCode >> report.checkPoint >>
                report.waitHint >> report.controls;
            observed.reports.push_back(report);
        } else if (key == "keys") {
            fields >> observed.keysOpen;
        } else if (key == "sources") {
            fields >> observed.sourcesOpen;
        } else if (key == "blocks") {
            fields >> observed.liveBlocks;
        } else if (key == "handles") {
            fields >> observed.handlesOpened;
        } else if (key == "misuse") {
            observed.misuses.push_back(value);
        } else if (key == "call") {
            std::string name;
            int count;
            fields >> name >> count;
            observed.calls[name] = count;
        } else if (key == "errors") {
            observed.errors = value;
        }
    }
    return observed;
}

class ScenarioRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kvfaults.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        workDir_ = pattern;
    }
    void TearDown() override { RemoveWorkDir(); }

    /* Every folder and file under the work directory, sorted (see Files). */
    Files ListWorkDir() const
    {
        static Files *found;
        static size_t prefix;
        Files files;
        found = &files;
        prefix = workDir_.size() + 1;
        nftw(
            workDir_.c_str(),
            [](const char *path, const struct stat *info, int type, struct FTW *) {
                if (strlen(path) < prefix)
                    return 0;
                if (type == FTW_D)
                    found->push_back(std::string(path + prefix) + "/");
                else
                    found->push_back(std::string(path + prefix) + " " + std::to_string(info->st_size));
                return 0;
            },
            16, FTW_PHYS);
        std::sort(files.begin(), files.end());
        return files;
    }

    /* The work directory and what a run left in it (its logs). */
    void RemoveWorkDir() const
    {
        nftw(
            workDir_.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path); }, 16,
            FTW_DEPTH | FTW_PHYS);
    }

    /* One run of the scenario, in a child process, with its faults armed.
     * A child that crashes, or never hands its records back, fails the test. */
    Observed Run(Scenario scenario, const char *with = nullptr, const char *function = nullptr, int failedCall = -1)
    {
        /* Every run begins with an empty work directory: no logs of another. */
        RemoveWorkDir();
        if (mkdir(workDir_.c_str(), 0700) != 0) {
            ADD_FAILURE() << "mkdir " << workDir_ << ": " << strerror(errno);
            return Observed();
        }
        int fds[2];
        if (pipe(fds) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            return Observed();
        }
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            return Observed();
        }
        if (pid == 0) {
            close(fds[0]);
            RunChild(fds[1], scenario, with, function, failedCall, workDir_);
        }
        close(fds[1]);
        std::string text;
        bool timedOut = false;
        for (;;) {
            struct pollfd wait = {fds[0], POLLIN, 0};
            int ready = poll(&wait, 1, ChildTimeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0) {
                timedOut = true;
                break;
            }
            char buffer[4096];
            ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
        }
        close(fds[0]);
        if (timedOut)
            kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_FALSE(timedOut) << "the run's process handed nothing back in time";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the run's process ended with status 0x" << std::hex << status;
        Observed observed = Parse(text);
        observed.files = ListWorkDir();
        EXPECT_EQ(observed.hungAt, "") << "the run got stuck before " << observed.hungAt;
        EXPECT_EQ(observed.errors, "") << "the run wrote to standard error";
        return observed;
    }

    /* The run's checks that hold for every run: it gave back all it took,
     * but for the one resource whose release failed. Memory and handles of
     * a run that ends its process go with the process. */
    static void ExpectReleased(Scenario scenario, const Observed &observed, Left left)
    {
        EXPECT_EQ(observed.keysOpen, left == Left::Key ? 1 : 0) << "registry keys left open";
        EXPECT_EQ(observed.sourcesOpen, left == Left::Source ? 1 : 0) << "event sources left registered";
        EXPECT_EQ(observed.misuses, std::vector<std::string>());
        if (scenario == Scenario::Install || scenario == Scenario::Remove) {
            EXPECT_EQ(observed.liveBlocks, 0) << "blocks leaked";
            EXPECT_EQ(observed.handlesOpened, 0) << "handles left open";
        }
    }

    void ExpectRun(const Observed &observed, const Expect &expect) const
    {
        EXPECT_EQ(observed.state, expect.state);
        EXPECT_EQ(observed.exitCode, expect.exitCode) << "the process's exit code";
        /* Every text once, in order, and nothing else: a lost or repeated one fails. */
        EXPECT_EQ(observed.said, InWorkDir(expect.said));
        EXPECT_EQ(observed.reports, expect.reports);
        EXPECT_EQ(observed.files, expect.files) << "what the run left in its work directory";
    }

    /* The texts with this test's work directory in place of WorkDirMark. */
    Said InWorkDir(Said said) const
    {
        for (std::string &text : said) {
            for (size_t at = text.find(WorkDirMark); at != std::string::npos; at = text.find(WorkDirMark, at))
                text.replace(at, strlen(WorkDirMark), workDir_);
        }
        return said;
    }

    std::string workDir_;
};

class FaultSweep : public ScenarioRun, public ::testing::WithParamInterface<Row> {};

TEST_P(FaultSweep, EachCallFailedInTurn)
{
    const Row &row = GetParam();
    int calls = 0;
    {
        SCOPED_TRACE("unfailed run");
        Observed unfailed = Run(row.scenario, row.with);
        ExpectRun(unfailed, UnfailedExpect(row));
        ExpectReleased(row.scenario, unfailed, Left::Nothing);
        calls = unfailed.calls[row.function];
    }
    ASSERT_GT(calls, 0) << row.function << " is not called in this scenario";
    ASSERT_TRUE(row.calls.size() == 1 || row.calls.size() == static_cast<size_t>(calls))
        << "the table expects " << row.calls.size() << " calls, the host made " << calls;

    for (int k = 0; k < calls; k++) {
        SCOPED_TRACE(std::string(row.function) + " call " + std::to_string(k) + " fails");
        const Expect &expect = row.calls.size() == 1 ? row.calls[0] : row.calls[static_cast<size_t>(k)];
        Observed observed = Run(row.scenario, row.with, row.function, k);
        ExpectRun(observed, expect);
        ExpectReleased(row.scenario, observed, row.left);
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

/* A call the host starts making in one of the scenarios gets a row of its
 * own: a winsim call that can fail, or a JNI call of the sweep's VM. */
TEST_F(ScenarioRun, EveryCallOfEveryScenarioHasARow)
{
    for (Scenario scenario : {Scenario::Service, Scenario::Console, Scenario::Install, Scenario::Remove}) {
        SCOPED_TRACE(ScenarioName(scenario));
        Observed observed = Run(scenario);
        ExpectRun(observed, UnfailedExpect(Row{scenario, "", nullptr, nullptr, {}, Left::Nothing}));
        for (const auto &call : observed.calls) {
            if (call.second == 0)
                continue;
            bool listed = std::any_of(std::begin(Rows), std::end(Rows), [&](const Row &row) {
                return row.scenario == scenario && call.first == row.function;
            });
            EXPECT_TRUE(listed) << call.first << " is called " << call.second << " times";
        }
    }
}

}  // namespace
