/* Shared pieces of the real-VM scenarios, and the test program's main. */
#include "harness.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <gtest/gtest.h>

#include "host.h"
#include "log/log.h"
#include "service/service.h"
#include "settings.h"
#include "winsim.h"

namespace kvtest {

namespace {

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Tries the test before looking at the clock, so it runs at least once even with a timeout of 0,
// and once more after the last sleep. The wait may therefore overrun timeoutMs by a sleep and the
// time the test takes.
template <typename Test>
bool PollUntil(Test test, DWORD timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (test())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        SleepMs(10);
    }
}

std::string ParametersKey()
{
    return std::string("SYSTEM\\CurrentControlSet\\Services\\") + ServiceName + "\\Parameters";
}

}  // namespace

namespace {
// Set by TempDir on its first use, so that main does not create a directory just to remove it.
bool tempDirCreated = false;

/* What the exit handler saw. exitMutex guards the fields; exitSeen is
 * notified once the handler has filled them. */
std::mutex exitMutex;
// These objects are allocated once and never freed, so no static destructor can take them away
// while another thread still uses them.
std::condition_variable &exitSeen = *new std::condition_variable;
// Nothing here sets this back to false: the helpers can tell of one exit per test process.
bool exitHandled = false;
UINT exitCode = 0;
std::string &watchedRecord = *new std::string;
std::vector<std::string> &recordAtExit = *new std::vector<std::string>;

/* Runs on the thread that called ExitProcess (the VM's own thread for an
 * exit from Java), which winsim then keeps for ever. It only reads a file. */
void OnExitProcess(UINT code)
{
    // The record is copied at the moment of the exit, so lines that other threads write to the
    // file afterwards do not show up in recordAtExit.
    std::lock_guard<std::mutex> guard(exitMutex);
    exitCode = code;
    if (!watchedRecord.empty())
        recordAtExit = ReadLines(watchedRecord);
    exitHandled = true;
    exitSeen.notify_all();
}

// The end of the process can be visible before OnExitProcess has filled the fields, hence the
// second wait. Each wait gets the full timeout, so the call can last up to twice timeoutMs.
bool WaitExitHandled(DWORD timeoutMs)
{
    if (!winsim_wait_exit(timeoutMs, nullptr))
        return false;
    std::unique_lock<std::mutex> lock(exitMutex);
    return exitSeen.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return exitHandled; });
}

const char *StateName(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "start-pending";
    case SERVICE_STOP_PENDING:
        return "stop-pending";
    case SERVICE_RUNNING:
        return "running";
    default:
        return "other";
    }
}

bool IsPending(DWORD state)
{
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
}

// Pending states leave out the checkpoint, which differs from report to report. That lets
// ReportShape compare the lines for equality and check the numbers on its own.
std::string ReportLine(const SERVICE_STATUS &status)
{
    char text[160];
    if (IsPending(status.dwCurrentState))
        snprintf(text, sizeof text, "%s accepts=0x%lx exit=%lu/%lu hint=%lu", StateName(status.dwCurrentState),
                 (unsigned long)status.dwControlsAccepted, (unsigned long)status.dwWin32ExitCode,
                 (unsigned long)status.dwServiceSpecificExitCode, (unsigned long)status.dwWaitHint);
    else
        snprintf(text, sizeof text, "%s cp=%lu accepts=0x%lx exit=%lu/%lu hint=%lu", StateName(status.dwCurrentState),
                 (unsigned long)status.dwCheckPoint, (unsigned long)status.dwControlsAccepted,
                 (unsigned long)status.dwWin32ExitCode, (unsigned long)status.dwServiceSpecificExitCode,
                 (unsigned long)status.dwWaitHint);
    return text;
}
}  // namespace

// These texts must match what ReportLine prints to the character, so a change to its format has to
// be made here and in StoppedLine too.
const std::string StartPendingLine = "start-pending accepts=0x0 exit=0/0 hint=3000";
const std::string RunningLine = "running cp=0 accepts=0x105 exit=0/0 hint=0";
const std::string StopPendingLine = "stop-pending accepts=0x105 exit=0/0 hint=3000";

std::string StoppedLine(DWORD win32ExitCode, DWORD serviceExitCode)
{
    return "stopped cp=0 accepts=0x105 exit=" + std::to_string(win32ExitCode) + "/" +
           std::to_string(serviceExitCode) + " hint=0";
}

// Folds a run of equal pending reports into one line and checks that checkpoints rise by one.
// Start-pending 1 and 2, running, stop-pending 3 gives three lines: a report that is not pending
// does not reset the count.
std::vector<std::string> ReportShape()
{
    std::vector<std::string> lines;
    DWORD due = 1;
    DWORD previousState = 0;
    for (const WinsimStatusReport &report : winsim_scm_status_reports()) {
        const SERVICE_STATUS &status = report.status;
        std::string line = ReportLine(status);
        if (IsPending(status.dwCurrentState)) {
            if (status.dwCheckPoint != due)
                lines.push_back("checkpoint " + std::to_string(status.dwCheckPoint) + " where " +
                                std::to_string(due) + " was due");
            // Counting goes on from the number seen, so one gap gives one complaint. Checkpoints
            // 1, 3, 4 give "checkpoint 3 where 2 was due" and nothing for 4. The complaint also
            // breaks the fold, so the pending line appears again after it.
            due = status.dwCheckPoint + 1;
            if (status.dwCurrentState == previousState && !lines.empty() && lines.back() == line)
                continue;
        }
        previousState = status.dwCurrentState;
        lines.push_back(line);
    }
    return lines;
}

// Counts the raw reports, including the repeats that ReportShape folds.
int ReportCount(DWORD state)
{
    int count = 0;
    for (const WinsimStatusReport &report : winsim_scm_status_reports())
        count += report.status.dwCurrentState == state;
    return count;
}

void SetHostSetting(const char *name, DWORD value)
{
    winsim_registry_set_dword(ParametersKey().c_str(), name, value);
}

void SetHostSetting(const char *name, const char *text)
{
    winsim_registry_set_string(ParametersKey().c_str(), name, text);
}

// The directory is made on the first call and shared by the whole process, so the fixed file names
// used in it mean the same file each time.
std::string TempDir()
{
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kvjvm-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()) == nullptr)
            abort();
        tempDirCreated = true;
        return std::string(text.data());
    }();
    return dir;
}

std::string FixtureDir(const char *variant)
{
    return std::string(KV_JAVA_FIXTURES_DIR) + "/" + variant;
}

std::string JvmLibraryPath() { return KV_JVM_LIBRARY; }
std::string FakeRuntimePath() { return KV_FAKE_RUNTIME; }
std::string FakeRuntimeWithoutDefaultArgsPath() { return KV_FAKE_RUNTIME_NODEFAULT; }

void RegisterRuntime(const std::string &libraryPath)
{
    // CurrentVersion names the subkey that holds RuntimeLib, so its value and the last part of
    // versionKey must stay the same.
    const char vendorKey[] = "Software\\JavaSoft\\Java Runtime Environment";
    const char versionKey[] = "Software\\JavaSoft\\Java Runtime Environment\\17";
    winsim_registry_set_string(vendorKey, "CurrentVersion", "17");
    winsim_registry_set_string(versionKey, "RuntimeLib", libraryPath.c_str());
    winsim_registry_set_string(versionKey, "MicroVersion", "0");
}

// A file that cannot be opened gives no lines. A last line without its newline is returned as
// well, so a reader may see one that is still being written.
std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Reads the whole file again on each try, so a line that was there before the call counts too.
bool WaitForLine(const std::string &path, const std::function<bool(const std::string &)> &test, DWORD timeoutMs)
{
    return PollUntil(
        [&] {
            for (const std::string &line : ReadLines(path))
                if (test(line))
                    return true;
            return false;
        },
        timeoutMs);
}

bool WaitForLine(const std::string &path, const std::string &line, DWORD timeoutMs)
{
    return WaitForLine(path, [&](const std::string &candidate) { return candidate == line; }, timeoutMs);
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string> &lines, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line);
    return found;
}

int IndexOf(const std::vector<std::string> &lines, const std::string &text)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i] == text)
            return static_cast<int>(i);
    return -1;
}

std::vector<std::string> LoggedMessages()
{
    const std::string prefix = std::string(ServiceName) + ": ";
    std::vector<std::string> messages;
    // Entries with another source or without the prefix are kept and marked, so that a comparison
    // with the expected messages shows them instead of losing them.
    for (const WinsimEventLogEntry &entry : winsim_eventlog_entries()) {
        std::string text = entry.strings.empty() ? std::string() : entry.strings[0];
        if (entry.source == ServiceName && text.compare(0, prefix.size(), prefix) == 0)
            text = text.substr(prefix.size());
        else
            text = "(unexpected entry from " + entry.source + ") " + text;
        messages.push_back(text);
    }
    return messages;
}

std::vector<std::string> LoggedEntries()
{
    std::vector<std::string> logged = LoggedMessages();
    std::vector<WinsimEventLogEntry> entries = winsim_eventlog_entries();
    for (size_t i = 0; i < entries.size() && i < logged.size(); i++) {
        const char *type = "unknown type";
        unsigned long id = 0;
        switch (entries[i].type) {
        case EVENTLOG_INFORMATION_TYPE:
            type = "information";
            id = MessageEventId;
            break;
        case EVENTLOG_WARNING_TYPE:
            type = "warning";
            id = WarningEventId;
            break;
        case EVENTLOG_ERROR_TYPE:
            type = "error";
            id = ErrorEventId;
            break;
        }
        char suffix[48] = "";
        if (entries[i].eventId != id)
            snprintf(suffix, sizeof suffix, " (event id 0x%lx)", static_cast<unsigned long>(entries[i].eventId));
        logged[i] = std::string(type) + ": " + logged[i] + suffix;
    }
    return logged;
}

bool RunGoesOn()
{
    if (winsim_process_ended())
        return false;
    AcquireSRWLockExclusive(&RunState.lock);
    bool running = RunState.phase == RunRunning && !RunState.stopRequested;
    ReleaseSRWLockExclusive(&RunState.lock);
    return running && !winsim_process_ended();
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes. The bytes
    // 0x0a 0xff give "0aff".
    for (unsigned char c : bytes) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 0xf]);
    }
    return text;
}

OutputCapture::OutputCapture(int fd) : fd_(fd), path_(TempDir() + "/fd" + std::to_string(fd) + ".txt")
{
    fflush(nullptr);
    saved_ = dup(fd_);
    int file = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, fd_);
    close(file);
}

OutputCapture::~OutputCapture()
{
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
}

std::string OutputCapture::Text() const
{
    fflush(nullptr);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

JavaRun::JavaRun(const char *variant, std::vector<std::string> extra) : record(TempDir() + "/record.txt")
{
    arguments.push_back("-Djava.class.path=" + FixtureDir(variant));
    arguments.push_back("-Dkv.record=" + record);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // OnExitProcess reads watchedRecord on another thread. The object must exist before the
    // process ends for its record to be copied.
    std::lock_guard<std::mutex> guard(exitMutex);
    watchedRecord = record;
}

std::vector<std::string> JavaRun::RecordAtExit() const
{
    std::lock_guard<std::mutex> guard(exitMutex);
    return exitHandled ? recordAtExit : std::vector<std::string>();
}

// vector_ points into the strings of storage_, so storage_ must not change once it is filled. The
// closing null is not part of the count given to RunHost.
HostRun::HostRun(Mode mode, const std::vector<std::string> &arguments) : mode_(mode), storage_(arguments)
{
    for (std::string &text : storage_)
        vector_.push_back(&text[0]);
    vector_.push_back(nullptr);

    if (mode_ == Console) {
        ConsoleMode = 1;
        thread_ = std::thread([this] { RunHost(static_cast<DWORD>(storage_.size()), vector_.data()); });
        return;
    }

    // In service mode the arguments travel through the registry, joined by tabs: "a" and "b"
    // become "a\tb". This and ConsoleMode are set before the thread starts, so it finds them in
    // place.
    std::string parameters;
    for (size_t i = 0; i < storage_.size(); i++)
        parameters += (i == 0 ? "" : "\t") + storage_[i];
    winsim_registry_set_string(ParametersKey().c_str(), "AppParameters", parameters.c_str());
    ConsoleMode = 0;
    winsim_scm_expect_start(ServiceName);
    thread_ = std::thread([this] {
        // The table takes a writable string, hence the copy; sizeof includes the terminating null.
        // The pair of nulls marks the end of the table.
        char name[sizeof ServiceName];
        memcpy(name, ServiceName, sizeof name);
        SERVICE_TABLE_ENTRYA table[2] = {{name, ServiceEntry}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherA(table);
    });
}

HostRun::~HostRun()
{
    /* The thread never returns: it ends with the process. */
    thread_.detach();
}

// Returns true only once the exit handler is done, so RecordAtExit is filled by then. Ended can be
// true earlier.
bool HostRun::WaitEnded(DWORD timeoutMs)
{
    return WaitExitHandled(timeoutMs);
}

bool HostRun::Ended() const
{
    return winsim_process_ended();
}

// Does not wait. The odd value returned before the end keeps a run that still goes on from looking
// like exit code 0.
UINT HostRun::ExitCode() const
{
    UINT code = 0;
    if (!winsim_wait_exit(0, &code))
        return 0xdeadbeef;
    return code;
}

void HostRun::RequestStop()
{
    if (mode_ == Console)
        StopHost();
    else
        winsim_scm_control(SERVICE_CONTROL_STOP);
}

std::string LogFolder()
{
    return TempDir() + "/logs";
}

std::vector<std::string> StderrLog()
{
    return ReadLines(LogFolder() + "\\Korvane-stderr.log");
}

std::vector<std::string> StdoutLog()
{
    return ReadLines(LogFolder() + "\\Korvane-stdout.log");
}

bool RunServiceWithLogs(const std::vector<std::string> &arguments, UINT *exitCode,
                        const std::function<void(HostRun &)> &drive)
{
    winsim_registry_set_string(ParametersKey().c_str(), "LogPath", LogFolder().c_str());
    fflush(nullptr);
    int savedOut = dup(1);
    int savedErr = dup(2);
    winsim_std_descriptors_follow(true);
    winsim_hold_ticks(true);
    bool ended;
    {
        HostRun run(HostRun::Service, arguments);
        if (drive)
            drive(run);
        ended = run.WaitEnded();
        *exitCode = ended ? run.ExitCode() : 0;
    }
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    return ended;
}

}  // namespace kvtest

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    /* An end that no test expects must not end the process with a code
     * that CTest takes for a pass. */
    winsim_set_exit_handler(kvtest::OnExitProcess);
    int status = RUN_ALL_TESTS();
    // _exit below does not flush stdio, so buffered test output would be lost without this.
    fflush(nullptr);
    if (kvtest::tempDirCreated) {
        // With an error code remove_all reports failure without throwing, so a failed cleanup does
        // not change the test result.
        std::error_code ignored;
        std::filesystem::remove_all(kvtest::TempDir(), ignored);
    }
    // Skips exit handlers and static destructors, which would otherwise run while detached host
    // threads may still be alive.
    _exit(status);
}
