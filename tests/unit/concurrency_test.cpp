// Stop requests racing each other, the run cycle and the launcher's start-up.
#include "support.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "fakejvm.h"

using namespace kvtest;

namespace {

typedef std::vector<std::string> Strings;

/* What the launcher handed over, copied inside JNI_CreateJavaVM; reading
 * the strings there is what AddressSanitizer checks. */
struct LauncherView {
    std::mutex mutex;
    Strings options;
    std::string workingDirectory = "<none>";
};
LauncherView &View = *new LauncherView;

void OnCreate(jint count, const JavaVMOption *options)
{
    std::lock_guard<std::mutex> guard(View.mutex);
    for (jint i = 0; i < count; i++)
        View.options.push_back(options[i].optionString);
    if (HostState.workingDirectory != nullptr)
        View.workingDirectory = HostState.workingDirectory;
}

/* The launcher gets as far as JNI_CreateJavaVM and waits there until
 * LetTheCreationReturnToTheStop; the VM is then created. */
void HoldLauncherInCreate()
{
    AddFakeRuntime();
    FakeJvmOnCreate = OnCreate;
    FakeJvm().createWaits = true;
    FakeJvm().creates = true;
}

/* Once the stop waits for the creation held in JNI_CreateJavaVM (beside the
 * heartbeat, the only other thread that waits for the run's changes), the
 * creation returns. A run that ended under the creation instead never
 * creates its VM, which the check sees. */
void LetTheCreationReturnToTheStop(void (*whileHeld)() = [] {})
{
    ASSERT_TRUE(WaitUntil([] { return winsim_condition_wait_count(&RunState.changed) == 2; }))
        << "the stop does not wait for the creation";
    whileHeld();
    FakeJvmOpen(FakeGateCreate);
}

/* The VM whose creation the stop met was stopped as any other: Java's own
 * exit with 0, and the application's main class was never loaded. */
void ExpectTheCreatedVmStopped()
{
    EXPECT_EQ(FakeJvmSystemExitCalls(), 1) << "the VM was not stopped through Java's exit";
    EXPECT_EQ(FakeJvmMainClassLookups(), 0) << "the main class was loaded under the VM's shutdown";
}

/* Calls `stop` from `threads` threads released at the same moment; the
 * threads are left to the process's end. */
void StopFromThreads(int threads, void (*stop)())
{
    std::atomic<int> *ready = new std::atomic<int>{0};
    std::atomic<bool> *go = new std::atomic<bool>{false};
    for (int i = 0; i < threads; i++)
        Detached([=] {
            (*ready)++;
            while (!*go)
                std::this_thread::yield();
            stop();
        });
    while (*ready < threads)
        std::this_thread::yield();
    *go = true;
}

std::string CurrentDirectory()
{
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

class StopRace : public HostTest {};

/* Stops from many threads while the launcher still reads its arguments:
 * one of them begins the stop, the run ends with 0 once the creation has
 * returned, and nothing the launcher reads is freed under it. */
TEST_F(StopRace, ManyStopsEndTheRunOnce)
{
    const std::string wd = CurrentDirectory();
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectRunEnd(
            0,
            [&] {
                ConsoleMode = 1;
                HoldLauncherInCreate();
                testing::internal::CaptureStdout();
                Detached([&] {
                    Vector vector{"-Xmx64m", "-Dround=" + std::to_string(round), "wrkdir=" + wd, "run", "-Xrs",
                                  "arg"};
                    RunHost(vector.count(), vector.data());
                });
                ASSERT_TRUE(FakeJvmWaitReached(FakeGateCreate));
                StopFromThreads(8, StopHost);
                LetTheCreationReturnToTheStop([] {
                    EXPECT_EQ(winsim_alloc_stats().frees, 0) << "freed while the launcher may still read";
                });
            },
            [&] {
                ExpectTheCreatedVmStopped();
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
                EXPECT_EQ(winsim_call_count("SetEvent"), 1);
                EXPECT_EQ(winsim_alloc_stats().badFrees, 0) << HostTest::Join(winsim_alloc_errors());
                EXPECT_EQ(winsim_handle_misuse_count(), 0) << HostTest::Join(winsim_handle_misuses());
                std::lock_guard<std::mutex> guard(View.mutex);
                EXPECT_EQ(View.options, (Strings{"-Xmx64m", "-Dround=" + std::to_string(round), "-Xrs", "exit",
                                                 "abort"}));
                EXPECT_EQ(View.workingDirectory, wd);
            });
    }
}

/* A stop asked for before RunHost has its stop event still ends the run:
 * the event is set as soon as it exists, and no VM is created. */
TEST_F(StopRace, StopBeforeTheStopEventExists)
{
    ExpectRunEnd(
        0,
        [] {
            ConsoleMode = 1;
            HoldLauncherInCreate();
            StopHost();
            StopHost();
            EXPECT_EQ(winsim_call_count("SetEvent"), 0);
            testing::internal::CaptureStdout();
            Detached([] {
                Vector vector{"-Xmx64m", "run"};
                RunHost(vector.count(), vector.data());
            });
        },
        [] {
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
            EXPECT_EQ(winsim_call_count("SetEvent"), 1);
            EXPECT_EQ(winsim_handle_misuse_count(), 0);
            EXPECT_FALSE(FakeJvmWaitReached(FakeGateCreate, 0)) << "JNI_CreateJavaVM was called after the stop";
        });
}

/* A creation that the stop waited for and that then fails is said, and the
 * run ends as the stop asked, with 0. */
TEST_F(StopRace, AStopThatWaitedForAFailedCreationEndsWithZero)
{
    ExpectRunEnd(
        0,
        [] {
            ConsoleMode = 1;
            HoldLauncherInCreate();
            FakeJvm().creates = false;
            testing::internal::CaptureStdout();
            Detached([] {
                Vector vector{"-Xmx64m", "run"};
                RunHost(vector.count(), vector.data());
            });
            ASSERT_TRUE(FakeJvmWaitReached(FakeGateCreate));
            StopHost();
            LetTheCreationReturnToTheStop();
        },
        [] {
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot create Java VM.\n\n");
            EXPECT_EQ(FakeJvmSystemExitCalls(), 0);
        });
}

/* A stop while the service starts (the controls are not accepted yet, but
 * a handler that gets one anyway stops) and its VM is created: stop-pending,
 * and stopped with 0 once the creation has returned and Java has exited. */
TEST_F(StopRace, ServiceStopDuringTheStart)
{
    const std::string wd = CurrentDirectory();
    const std::string stored = "-Xmx64m\twrkdir=" + wd + "\trun";
    ExpectRunEnd(
        0,
        [&] {
            /* The clock stands: no beat comes between the reports. */
            winsim_hold_ticks(true);
            HoldLauncherInCreate();
            winsim_registry_set_string(ParametersKey, "AppParameters", stored.c_str());
            StartService();
            ASSERT_TRUE(FakeJvmWaitReached(FakeGateCreate));
            EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
            LetTheCreationReturnToTheStop();
        },
        [&] {
            ExpectTheCreatedVmStopped();
            std::vector<SERVICE_STATUS> reports = Reports();
            ASSERT_EQ(reports.size(), 3u);
            EXPECT_EQ(reports[1].dwCurrentState, SERVICE_STOP_PENDING);
            EXPECT_EQ(reports[1].dwCheckPoint, 2u);
            EXPECT_EQ(reports[1].dwWaitHint, 3000u);
            EXPECT_EQ(reports[2].dwCurrentState, SERVICE_STOPPED);
            EXPECT_EQ(reports[2].dwWin32ExitCode, 0u);
            EXPECT_EQ(reports[2].dwServiceSpecificExitCode, 0u);
            EXPECT_TRUE(LoggedTexts().empty());
            std::lock_guard<std::mutex> guard(View.mutex);
            EXPECT_EQ(View.options, ServiceVmOptions({"-Xmx64m"}));
            EXPECT_EQ(View.workingDirectory, wd);
        });
}

/* A stop that comes as the application ends by itself: either may decide
 * the end, and it is 0 both ways; the application's end is logged only
 * when no stop was requested before it, and nothing follows stopped. */
TEST_F(StopRace, ServiceStopRacingTheApplicationsEnd)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ExpectRunEnd(
            0,
            [] {
                AddFakeRuntime();
                FakeJvm().creates = true;
                StartService();
                ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
                winsim_scm_control(SERVICE_CONTROL_STOP);
            },
            [] {
                std::vector<SERVICE_STATUS> reports = Reports();
                ASSERT_GE(reports.size(), 3u);
                EXPECT_EQ(reports[1].dwCurrentState, SERVICE_RUNNING);
                bool stopPending = reports.size() == 4;
                if (stopPending) {
                    EXPECT_EQ(reports[2].dwCurrentState, SERVICE_STOP_PENDING);
                }
                ASSERT_LE(reports.size(), 4u);
                EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
                EXPECT_EQ(reports.back().dwWin32ExitCode, 0u);
                EXPECT_EQ(reports.back().dwServiceSpecificExitCode, 0u);
                Strings logged = LoggedTexts();
                if (stopPending) {
                    EXPECT_TRUE(logged.empty()) << "the end of a requested stop was logged as Java's own";
                } else if (!logged.empty()) {
                    EXPECT_EQ(logged, Strings{"Korvane: The Java application ended with exit code 0."});
                }
                EXPECT_EQ(winsim_alloc_stats().badFrees, 0) << HostTest::Join(winsim_alloc_errors());
                EXPECT_EQ(winsim_handle_misuse_count(), 0) << HostTest::Join(winsim_handle_misuses());
            });
    }
}

}  // namespace
