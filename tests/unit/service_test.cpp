// Run cycle and service entry: start-up failures, the stored arguments, the stopped report.
#include "support.h"

#include <atomic>
#include <thread>

using namespace kvtest;

namespace {

typedef std::vector<std::string> Strings;

/* What the host holds for the launcher, read under its lock. */
struct HostArguments {
    Strings vmOptions;
    Strings appArguments;
    bool hasWorkingDirectory = false;
    std::string workingDirectory;
};

HostArguments ReadHostArguments()
{
    HostArguments arguments;
    AcquireSRWLockExclusive(&HostState.lock);
    arguments.vmOptions = ListStrings(HostState.vmOptions.count, HostState.vmOptions.items);
    arguments.appArguments = ListStrings(HostState.appArguments.count, HostState.appArguments.items);
    arguments.hasWorkingDirectory = HostState.workingDirectory != nullptr;
    if (arguments.hasWorkingDirectory)
        arguments.workingDirectory = HostState.workingDirectory;
    ReleaseSRWLockExclusive(&HostState.lock);
    return arguments;
}

class ServiceRun : public HostTest {
protected:
    /* Runs ServiceEntry under the dispatcher. Once the service reports
     * running, `whileRunning` runs on a controller thread, which then
     * sends the stop request. Returns false when running was never reported. */
    bool RunService(const std::function<void()> &whileRunning = [] {}, int argc = 0,
                    const char *const *argv = nullptr)
    {
        bool reachedRunning = false;
        std::atomic<bool> dispatcherReturned{false};
        std::thread controller([&] {
            /* Gives up once the dispatcher has ended without a running report. */
            while (!winsim_scm_wait_for_state(SERVICE_RUNNING, 20)) {
                if (dispatcherReturned)
                    return;
            }
            reachedRunning = true;
            whileRunning();
            EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
        });
        EXPECT_TRUE(RunDispatcher(ServiceEntry, argc, argv));
        dispatcherReturned = true;
        controller.join();
        EXPECT_TRUE(winsim_wait_threads(10000));
        return reachedRunning;
    }

    static std::vector<DWORD> States()
    {
        std::vector<DWORD> states;
        for (const SERVICE_STATUS &status : Reports())
            states.push_back(status.dwCurrentState);
        return states;
    }

    static void ExpectStoppedWithZero()
    {
        std::vector<SERVICE_STATUS> reports = Reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
        EXPECT_EQ(reports.back().dwWin32ExitCode, 0u);
        EXPECT_EQ(reports.back().dwCheckPoint, 0u);
    }
};

/* A stop request and a shutdown notice each end the run after a stop-pending
 * report, the stop running on a thread of its own, or in the handler when
 * that thread cannot be started. */
TEST_F(ServiceRun, StopAndShutdownControlsEndTheRun)
{
    struct Case {
        DWORD code;
        bool threadFails;
    };
    const Case cases[] = {{SERVICE_CONTROL_STOP, false},
                          {SERVICE_CONTROL_STOP, true},
                          {SERVICE_CONTROL_SHUTDOWN, false},
                          {SERVICE_CONTROL_SHUTDOWN, true}};
    testing::internal::CaptureStdout();
    for (const Case &c : cases) {
        SCOPED_TRACE("control " + std::to_string(c.code) + (c.threadFails ? ", no thread" : ""));
        winsim_reset();
        ResetHostGlobals();
        std::thread controller([&] {
            ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
            /* No runtime here: the launcher gives up at once. */
            ASSERT_TRUE(winsim_wait_threads(10000));
            if (c.threadFails)
                winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY, 0, -1);
            EXPECT_TRUE(winsim_scm_control_sync(c.code, 10000));
        });
        EXPECT_TRUE(RunDispatcher(ServiceEntry));
        controller.join();
        ASSERT_TRUE(winsim_wait_threads(10000));
        EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_RUNNING,
                                                SERVICE_STOP_PENDING, SERVICE_STOPPED}));
        ExpectStoppedWithZero();
        /* The launcher's only: this host has no event manager to tell, so
         * the handler runs the stop itself, thread or no thread. */
        EXPECT_EQ(winsim_call_count("_beginthread"), 1);
        EXPECT_EQ(LiveBlocks(), 0);
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(ServiceRun, FailedFirstReportGoesStraightToStopped)
{
    winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE);
    EXPECT_FALSE(RunService());
    EXPECT_EQ(States(), std::vector<DWORD>{SERVICE_STOPPED});
    ExpectStoppedWithZero();
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
    /* RunHost never ran: no event, no launcher, no parameters read. */
    EXPECT_EQ(winsim_call_count("CreateEventA"), 0);
    EXPECT_EQ(winsim_call_count("_beginthread"), 0);
    EXPECT_EQ(winsim_call_count("RegOpenKeyExA"), 0);
}

TEST_F(ServiceRun, FailedHandlerRegistrationReportsNothing)
{
    winsim_fail("RegisterServiceCtrlHandlerA", ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(RunService());
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 0);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

TEST_F(ServiceRun, FailedRunningReportStartsNoLauncherAndReleasesEverything)
{
    winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m\twrkdir=D:\\srv\trun\tmore");
    int handlesBefore = winsim_open_handle_count();
    winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE, 2, 1);
    EXPECT_FALSE(RunService());
    EXPECT_EQ(States(), (std::vector<DWORD>{SERVICE_START_PENDING, SERVICE_START_PENDING, SERVICE_STOPPED}));
    ExpectStoppedWithZero();
    EXPECT_EQ(winsim_call_count("_beginthread"), 0);
    EXPECT_EQ(winsim_call_count("CreateEventA"), 1);
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore) << "the stop event was not closed";
    EXPECT_EQ(LiveBlocks(), 0);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
    HostArguments left = ReadHostArguments();
    EXPECT_TRUE(left.vmOptions.empty());
    EXPECT_TRUE(left.appArguments.empty());
    EXPECT_FALSE(left.hasWorkingDirectory);
}

TEST_F(ServiceRun, FailedStopEventEndsRunHostAtOnce)
{
    ConsoleMode = 1;
    Vector vector{"-Xmx64m", "wrkdir=C:\\srv", "run"};
    winsim_fail("CreateEventA", ERROR_NOT_ENOUGH_MEMORY);
    testing::internal::CaptureStdout();
    RunHost(vector.count(), vector.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(winsim_call_count("_beginthread"), 0);
    EXPECT_EQ(winsim_call_count("GlobalAlloc"), 0) << "the arguments were partitioned";
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

TEST_F(ServiceRun, UnusableAppParametersMeanNoArguments)
{
    struct Case {
        const char *name;
        std::function<void()> store;
    } cases[] = {
        {"missing value", [] { winsim_registry_set_string(ParametersKey, "Other", "-Xmx64m"); }},
        {"missing key", [] {}},
        {"empty value", [] { winsim_registry_set_string(ParametersKey, "AppParameters", ""); }},
        {"only tabs", [] { winsim_registry_set_string(ParametersKey, "AppParameters", "\t\t"); }},
        {"8193 bytes", [] {
             winsim_registry_set_string(ParametersKey, "AppParameters", std::string(8192, 'a').c_str());
         }},
        {"REG_DWORD", [] { winsim_registry_set_dword(ParametersKey, "AppParameters", 7); }},
        {"query fails", [] {
             winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m\trun");
             winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        ResetHostGlobals();
        c.store();
        HostArguments seen;
        EXPECT_TRUE(RunService([&] { seen = ReadHostArguments(); }));
        EXPECT_TRUE(seen.vmOptions.empty());
        EXPECT_TRUE(seen.appArguments.empty());
        EXPECT_FALSE(seen.hasWorkingDirectory);
        ExpectStoppedWithZero();
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{std::string("Korvane: ") + NoRuntimeMessage});
        EXPECT_EQ(LiveBlocks(), 0);
    }
}

TEST_F(ServiceRun, StoredArgumentsReachTheHost)
{
    const std::string longest = "-Xmx1m\t" + std::string(8191 - 7, 'b');
    const char expand[] = "-Dhome=%HOME%\trun";
    struct Case {
        const char *name;
        std::function<void()> store;
        Strings vmOptions;
        Strings appArguments;
        const char *workingDirectory;
    } cases[] = {
        {"three fields", [] { winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m\twrkdir=D:\\srv\trun"); },
         {"-Xmx64m"}, {"run"}, "D:\\srv"},
        {"8191 characters", [&] { winsim_registry_set_string(ParametersKey, "AppParameters", longest.c_str()); },
         {"-Xmx1m"}, {std::string(8191 - 7, 'b')}, nullptr},
        {"REG_EXPAND_SZ unexpanded", [&] {
             winsim_registry_set(ParametersKey, "AppParameters", REG_EXPAND_SZ, expand, sizeof expand);
         }, {"-Dhome=%HOME%"}, {"run"}, nullptr},
        {"stored without terminator", [] {
             winsim_registry_set(ParametersKey, "AppParameters", REG_SZ, "-Xrs\tgo", 7);
         }, {"-Xrs"}, {"go"}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        ResetHostGlobals();
        c.store();
        HostArguments seen;
        EXPECT_TRUE(RunService([&] { seen = ReadHostArguments(); }));
        EXPECT_EQ(seen.vmOptions, c.vmOptions);
        EXPECT_EQ(seen.appArguments, c.appArguments);
        EXPECT_EQ(seen.hasWorkingDirectory, c.workingDirectory != nullptr);
        if (c.workingDirectory != nullptr) {
            EXPECT_EQ(seen.workingDirectory, c.workingDirectory);
        }
        ExpectStoppedWithZero();
        EXPECT_EQ(LiveBlocks(), 0);
    }
}

TEST_F(ServiceRun, StartParametersAreIgnored)
{
    const char *const startParameters[] = {"-Xmx1g", "wrkdir=C:\\other", "start"};
    winsim_registry_set_string(ParametersKey, "AppParameters", "stored");
    HostArguments seen;
    EXPECT_TRUE(RunService([&] { seen = ReadHostArguments(); }, 3, startParameters));
    EXPECT_TRUE(seen.vmOptions.empty());
    EXPECT_EQ(seen.appArguments, Strings{"stored"});
    EXPECT_FALSE(seen.hasWorkingDirectory);
}

TEST_F(ServiceRun, ConsoleRunWithNothingAfterTheOption)
{
    ConsoleMode = 1;
    Vector empty{};
    testing::internal::CaptureStdout();
    std::thread host([&] { RunHost(0, empty.data()); });
    /* The launcher runs and gives up; the host keeps waiting for a stop. */
    ASSERT_TRUE(WaitForLauncherEnd());
    EXPECT_EQ(winsim_call_count("_beginthread"), 1);
    EXPECT_TRUE(StopEventExists());
    StopHost();
    host.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(NoRuntimeMessage) + "\n");
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 0);
    EXPECT_EQ(winsim_call_count("SetEvent"), 1);
    EXPECT_EQ(LiveBlocks(), 0);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

}  // namespace
