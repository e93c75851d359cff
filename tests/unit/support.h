// What the unit tests share: a fixture that gives every test a fresh winsim
// and fresh host globals, and small helpers over winsim's records.
#ifndef KORVANE_UNIT_SUPPORT_H
#define KORVANE_UNIT_SUPPORT_H

#include <gtest/gtest.h>
#include <winsim.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "host.h"
#include "log/log.h"
#include "service/service.h"
#include "settings.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/* Exported by the sanitizer runtimes: the size a block was allocated with. */
extern "C" size_t __sanitizer_get_allocated_size(const volatile void *p);
#define KV_HAVE_ALLOCATED_SIZE 1
#endif

namespace kvtest {

const char ServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane";
const char ParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters";
const char EventSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Korvane";
const char NoRuntimeMessage[] =
    "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?";

/* The log folder of a service run without LogPath: "logs" beside the
 * executable, which here is the test program. */
inline std::string DefaultServiceLogFolder()
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string program(path, length > 0 ? static_cast<size_t>(length) : 0);
    return program.substr(0, program.rfind('/')) + "\\logs";
}

/* The VM options of a service run without LogPath: the given ones, the
 * error report's place in the log folder, then the host's hooks. */
inline std::vector<std::string> ServiceVmOptions(std::vector<std::string> options)
{
    options.push_back("-XX:ErrorFile=" + DefaultServiceLogFolder() + "\\hs_err_pid%p.log");
    options.push_back("exit");
    options.push_back("abort");
    options.push_back("vfprintf");
    return options;
}

/* Puts the host's process-wide records back to their state at process
 * start, as if this test had a process of its own. Call with no host
 * thread running. */
inline void ResetHostGlobals()
{
    ConsoleMode = 0;
    NextCheckPoint = 1;
    ServiceStatus = SERVICE_STATUS{};
    StatusHandle = nullptr;
    AcquireSRWLockExclusive(&HostState.lock);
    HostState.stopEvent = nullptr;
    HostState.vmOptions = ArgumentList{0, nullptr};
    HostState.appArguments = ArgumentList{0, nullptr};
    HostState.workingDirectory = nullptr;
    HostState.launcherReading = 0;
    HostState.releaseRequested = 0;
    HostState.vm = nullptr;
    HostState.env = nullptr;
    HostState.createJavaVm = nullptr;
    HostState.getDefaultInitArgs = nullptr;
    HostState.jvmOptionCount = 0;
    HostState.jvmOptions = nullptr;
    ReleaseSRWLockExclusive(&HostState.lock);
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.begun = 0;
    RunState.phase = RunStarting;
    RunState.stopRequested = 0;
    RunState.shutdownRequested = 0;
    RunState.pendingSince = 0;
    RunState.pendingLimitMs = DefaultStartTimeoutS * 1000u;
    RunState.startTimeoutS = DefaultStartTimeoutS;
    RunState.stopTimeoutS = DefaultStopTimeoutS;
    RunState.readyWhen = ReadyWhenMain;
    RunState.awaitingReady = 0;
    RunState.vmPhase = VmAbsent;
    RunState.eventManager = nullptr;
    RunState.shutdownForwarded = ShutdownNotForwarded;
    ReleaseSRWLockExclusive(&RunState.lock);
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        winsim_reset();
        ResetHostGlobals();
        liveAtStart_ = winsim_alloc_stats().live;
    }
    void TearDown() override
    {
        /* A launcher thread must not outlive its test. */
        EXPECT_TRUE(winsim_wait_threads(20000));
        EXPECT_EQ(winsim_registry_open_key_count(), 0) << "a registry key was left open";
        EXPECT_EQ(winsim_eventlog_open_source_count(), 0) << "an event source was left registered";
        EXPECT_EQ(winsim_handle_misuse_count(), 0) << Join(winsim_handle_misuses());
        EXPECT_EQ(winsim_alloc_stats().badFrees, 0) << Join(winsim_alloc_errors());
    }

    /* Blocks allocated since SetUp and not freed. */
    long LiveBlocks() const { return winsim_alloc_stats().live - liveAtStart_; }

    static std::string Join(const std::vector<std::string> &lines)
    {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    }

private:
    long liveAtStart_ = 0;
};

/* The first strings of every event-log entry, in order. */
inline std::vector<std::string> LoggedTexts()
{
    std::vector<std::string> texts;
    for (const WinsimEventLogEntry &entry : winsim_eventlog_entries())
        texts.push_back(entry.strings.empty() ? std::string("<no string>") : entry.strings[0]);
    return texts;
}

/* Every event-log entry as "<type>: <first string>" (information, warning,
 * error), with " (event id 0x...)" after one whose identifier is not its
 * type's; and the expected forms of the host's own entries. */
inline std::vector<std::string> TypedEntries()
{
    std::vector<std::string> typed;
    for (const WinsimEventLogEntry &entry : winsim_eventlog_entries()) {
        std::string type = "unknown type";
        unsigned long id = 0;
        if (entry.type == EVENTLOG_INFORMATION_TYPE) {
            type = "information";
            id = MessageEventId;
        } else if (entry.type == EVENTLOG_WARNING_TYPE) {
            type = "warning";
            id = WarningEventId;
        } else if (entry.type == EVENTLOG_ERROR_TYPE) {
            type = "error";
            id = ErrorEventId;
        }
        std::string text = type + ": " + (entry.strings.empty() ? std::string("<no string>") : entry.strings[0]);
        if (entry.eventId != id)
            text += " (event id " + std::to_string(entry.eventId) + ")";
        typed.push_back(text);
    }
    return typed;
}
inline std::string I(const std::string &text) { return "information: Korvane: " + text; }
inline std::string W(const std::string &text) { return "warning: Korvane: " + text; }
inline std::string E(const std::string &text) { return "error: Korvane: " + text; }

/* A writable argument vector built from string literals. */
class Vector {
public:
    Vector(std::initializer_list<std::string> items) : strings_(items) { Build(); }
    explicit Vector(std::vector<std::string> items) : strings_(std::move(items)) { Build(); }
    DWORD count() const { return static_cast<DWORD>(strings_.size()); }
    char **data() { return pointers_.data(); }
    char *operator[](size_t i) { return pointers_[i]; }

private:
    void Build()
    {
        for (std::string &text : strings_)
            pointers_.push_back(&text[0]);
        pointers_.push_back(nullptr);
    }
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

inline std::vector<std::string> ListStrings(DWORD count, char **items)
{
    std::vector<std::string> strings;
    for (DWORD i = 0; i < count; i++)
        strings.push_back(items[i]);
    return strings;
}

/* Frees a list the way its owner does. */
inline void FreeList(DWORD count, char **items)
{
    ArgumentList list = {count, items};
    ReleaseArgumentList(&list);
}

/* Checks that the array and every string are blocks of exactly the size
 * their content needs (only where the sanitizer allocator can tell). */
inline void ExpectExactBlocks(DWORD count, char **items)
{
#ifdef KV_HAVE_ALLOCATED_SIZE
    EXPECT_EQ(__sanitizer_get_allocated_size(items), count * sizeof(char *));
    for (DWORD i = 0; i < count; i++)
        EXPECT_EQ(__sanitizer_get_allocated_size(items[i]), strlen(items[i]) + 1) << "string " << i;
#else
    (void)count;
    (void)items;
#endif
}

/* Runs StartServiceCtrlDispatcherA on this thread with the one entry
 * {"Korvane", main}, as in a process the SCM started for the service. */
inline BOOL RunDispatcher(LPSERVICE_MAIN_FUNCTIONA main, int argc = 0, const char *const *argv = nullptr)
{
    char name[] = "Korvane";
    SERVICE_TABLE_ENTRYA table[2] = {{name, main}, {nullptr, nullptr}};
    winsim_scm_expect_start("Korvane", argc, argv);
    return StartServiceCtrlDispatcherA(table);
}

/* Polls cond until it holds; false after timeoutMs. For conditions that no
 * event or winsim wait helper signals. */
template <class Condition>
bool WaitUntil(Condition cond, int timeoutMs = 10000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/* Whether RunHost has created its stop event. */
inline bool StopEventExists()
{
    AcquireSRWLockExclusive(&HostState.lock);
    bool exists = HostState.stopEvent != nullptr;
    ReleaseSRWLockExclusive(&HostState.lock);
    return exists;
}

/* Waits until the launcher thread has been started and has returned. */
inline bool WaitForLauncherEnd(int timeoutMs = 10000)
{
    if (!WaitUntil([] { return winsim_call_count("_beginthread") >= 1; }, timeoutMs))
        return false;
    /* _beginthread counts the call before it counts the thread; the lists are
     * handed back only by the launcher itself. */
    if (!WaitUntil([] {
            AcquireSRWLockExclusive(&HostState.lock);
            bool reading = HostState.launcherReading != 0;
            ReleaseSRWLockExclusive(&HostState.lock);
            return !reading;
        }, timeoutMs))
        return false;
    return winsim_wait_threads(static_cast<DWORD>(timeoutMs));
}

inline std::vector<SERVICE_STATUS> Reports()
{
    std::vector<SERVICE_STATUS> statuses;
    for (const WinsimStatusReport &report : winsim_scm_status_reports())
        statuses.push_back(report.status);
    return statuses;
}

#ifdef KV_FAKE_JVM_PATH
/* Registers the fake runtime library (fakejvm.cpp) as the legacy JavaSoft
 * runtime, so that the launcher loads it and hands it its VM options. */
inline void AddFakeRuntime()
{
    winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment", "CurrentVersion", "1.8");
    winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment\\1.8", "RuntimeLib", KV_FAKE_JVM_PATH);
    winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment\\1.8", "MicroVersion", "0");
}
#endif

/* Runs of the host that end their process.
 *
 * Nothing of a process runs once ExitProcess has been called, and winsim
 * keeps it so: every host thread freezes at its next call, and winsim_reset
 * cannot bring the host back. So a test lets such a run end in a child
 * process of its own: a death test in the "threadsafe" style, which starts
 * the test binary afresh and runs only this test in it, so that the test's
 * own process (and every later test of a binary run by hand) keeps a live
 * host. In the child, `run` sets the run going (RunHost and the dispatcher
 * never return: give them threads of their own, detached) and may drive it;
 * the child then waits for ExitProcess, checks its code, and `check` reads
 * winsim's records on the child's main thread. No host thread is joined and
 * no host routine or global is used after the end. The child ends itself
 * with the run's exit code, or with ChildCheckFailed when a check failed,
 * and the test sees that code. */
const int ChildCheckFailed = 250;

inline void LetTheEndingThreadFreeze(UINT) {}

[[noreturn]] inline void RunToTheEndInChild(UINT exitCode, const std::function<void()> &run,
                                            const std::function<void()> &check,
                                            const std::function<void()> &cleanup)
{
    winsim_set_exit_handler(LetTheEndingThreadFreeze);
    run();
    UINT code = 0;
    bool ended = winsim_wait_exit(30000, &code);
    EXPECT_TRUE(ended) << "the run did not end its process";
    if (ended) {
        EXPECT_EQ(code, exitCode) << "the process exit code";
        check();
    }
    /* The child reports no test events: its failures go to its standard
     * error, which the test shows when the child's code is not the one
     * expected. */
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); i++) {
        const ::testing::TestPartResult &part = result->GetTestPartResult(i);
        if (part.failed())
            fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?", part.line_number(),
                    part.message());
    }
    fflush(stdout);
    fflush(stderr);
    cleanup();
    _exit(::testing::Test::HasFailure() ? ChildCheckFailed : static_cast<int>(exitCode & 0xFF));
}

/* `cleanup` runs last in the child, whatever the checks found: the child
 * ran the test's SetUp afresh, and never runs its TearDown. */
inline void ExpectRunEnd(UINT exitCode, const std::function<void()> &run, const std::function<void()> &check,
                         const std::function<void()> &cleanup = [] {})
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunToTheEndInChild(exitCode, run, check, cleanup),
                ::testing::ExitedWithCode(static_cast<int>(exitCode & 0xFF)), "");
}

/* Starts `body` on a thread that is never joined: a host thread of a run
 * that ends its process. */
inline void Detached(const std::function<void()> &body)
{
    std::thread(body).detach();
}

/* The service's life under the dispatcher, on a thread of its own. */
inline void StartService()
{
    Detached([] { RunDispatcher(ServiceEntry); });
}

}  // namespace kvtest

#endif
