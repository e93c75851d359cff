// Stop requests racing each other, the run cycle and the launcher's start-up.
#include "support.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fakejvm.h"

using namespace kvtest;

namespace {

typedef std::vector<std::string> Strings;

std::string CurrentDirectory()
{
    char path[4096];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

/* What the launcher handed over, copied inside JNI_CreateJavaVM; reading
 * the strings there is what AddressSanitizer checks. */
struct LauncherView {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;     /* the launcher waits inside until released */
    bool inside = false;
    bool released = false;
    Strings options;
    std::string workingDirectory;
    int creates = 0;
};
LauncherView *View = nullptr;

void OnCreate(jint count, const JavaVMOption *options)
{
    std::unique_lock<std::mutex> lock(View->mutex);
    View->inside = true;
    View->changed.notify_all();
    View->changed.wait(lock, [] { return !View->hold || View->released; });
    View->creates++;
    View->options.clear();
    for (jint i = 0; i < count; i++)
        View->options.push_back(options[i].optionString);
    /* Still the launcher's to read: nobody may have freed it meanwhile. */
    View->workingDirectory = HostState.workingDirectory != nullptr ? HostState.workingDirectory : "<none>";
}

class StopRace : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        view_.reset(new LauncherView);
        View = view_.get();
        FakeJvmOnCreate = OnCreate;
    }
    void TearDown() override
    {
        HostTest::TearDown();
        FakeJvmOnCreate = nullptr;
    }

    bool WaitInside()
    {
        std::unique_lock<std::mutex> lock(View->mutex);
        return View->changed.wait_for(lock, std::chrono::seconds(10), [] { return View->inside; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> guard(View->mutex);
        View->released = true;
        View->changed.notify_all();
    }

    /* Calls StopHost from `threads` threads released at the same moment. */
    static void StopFromThreads(int threads)
    {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> stoppers;
        for (int i = 0; i < threads; i++)
            stoppers.emplace_back([&] {
                ready++;
                while (!go)
                    std::this_thread::yield();
                StopHost();
            });
        while (ready < threads)
            std::this_thread::yield();
        go = true;
        for (std::thread &stopper : stoppers)
            stopper.join();
    }

    std::unique_ptr<LauncherView> view_;
};

TEST_F(StopRace, ManyStopsReleaseEverythingOnce)
{
    const std::string wd = CurrentDirectory();
    testing::internal::CaptureStdout();
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        winsim_reset();
        ResetHostGlobals();
        ConsoleMode = 1;
        /* Every other round the launcher gets as far as the VM options. */
        if (round % 2 == 0)
            AddFakeRuntime();
        Vector vector{"-Xmx64m", "-Dround=" + std::to_string(round), "wrkdir=" + wd, "run", "-Xrs", "arg"};
        std::thread host([&] { RunHost(vector.count(), vector.data()); });
        ASSERT_TRUE(WaitUntil(StopEventExists));
        StopFromThreads(8);
        host.join();
        ASSERT_TRUE(winsim_wait_threads(10000));
        WinsimAllocStats stats = winsim_alloc_stats();
        ASSERT_EQ(stats.badFrees, 0) << Join(winsim_alloc_errors());
        ASSERT_EQ(LiveBlocks(), 0);
        /* 2 arrays and 5 strings, and the working-directory copy. */
        ASSERT_EQ(stats.allocs, 8);
        ASSERT_EQ(stats.frees, 8);
        ASSERT_EQ(winsim_handle_misuse_count(), 0) << Join(winsim_handle_misuses());
        ASSERT_FALSE(StopEventExists());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(View->creates, 100);
}

TEST_F(StopRace, StopBeforeRunAndAfterItReturned)
{
    ConsoleMode = 1;
    StopHost();
    StopHost();
    EXPECT_EQ(winsim_call_count("SetEvent"), 0);
    EXPECT_EQ(winsim_call_count("GlobalFree"), 0);

    /* The host still runs, and the stop that counts is the one after the event exists. */
    Vector vector{"-Xmx64m", "run"};
    testing::internal::CaptureStdout();
    std::thread host([&] { RunHost(vector.count(), vector.data()); });
    ASSERT_TRUE(WaitForLauncherEnd());
    StopHost();
    host.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(winsim_call_count("SetEvent"), 1);
    EXPECT_EQ(LiveBlocks(), 0);

    int frees = winsim_call_count("GlobalFree");
    StopFromThreads(4);
    StopHost();
    EXPECT_EQ(winsim_call_count("SetEvent"), 1) << "a closed stop event was signalled";
    EXPECT_EQ(winsim_call_count("GlobalFree"), frees);
    EXPECT_EQ(winsim_handle_misuse_count(), 0);
}

TEST_F(StopRace, StopWhileTheLauncherReadsItsArguments)
{
    ConsoleMode = 1;
    AddFakeRuntime();
    View->hold = true;
    const std::string wd = CurrentDirectory();
    std::unique_ptr<Vector> vector(
        new Vector{"-Xmx64m", "-Dkorvane.test=1", "wrkdir=" + wd, "run", "/Xrs", "x"});
    testing::internal::CaptureStdout();
    std::thread host([&] { RunHost(vector->count(), vector->data()); });
    ASSERT_TRUE(WaitInside());

    StopFromThreads(8);
    host.join();  /* RunHost returned while the launcher is still reading */
    EXPECT_FALSE(StopEventExists());
    EXPECT_GT(LiveBlocks(), 0) << "the lists were freed under the launcher";
    EXPECT_EQ(winsim_alloc_stats().frees, 0);
    vector.reset();  /* as a caller may once RunHost has returned */

    Release();
    ASSERT_TRUE(winsim_wait_threads(10000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot create Java VM.\n\n");
    EXPECT_EQ(View->options, (Strings{"-Xmx64m", "-Dkorvane.test=1", "/Xrs"}));
    EXPECT_EQ(View->workingDirectory, wd);
    /* Handed back by the launcher, once. */
    EXPECT_EQ(LiveBlocks(), 0);
    EXPECT_EQ(winsim_alloc_stats().badFrees, 0);
    AcquireSRWLockExclusive(&HostState.lock);
    EXPECT_EQ(HostState.vmOptions.items, nullptr);
    EXPECT_EQ(HostState.appArguments.items, nullptr);
    EXPECT_EQ(HostState.workingDirectory, nullptr);
    ReleaseSRWLockExclusive(&HostState.lock);
}

TEST_F(StopRace, ServiceStopRightAfterRunningKeepsTheWorkingDirectory)
{
    AddFakeRuntime();
    View->hold = true;
    const std::string wd = CurrentDirectory();
    const std::string stored = "-Xmx64m\twrkdir=" + wd + "\trun";
    winsim_registry_set_string(ParametersKey, "AppParameters", stored.c_str());

    std::thread controller([&] {
        ASSERT_TRUE(WaitInside());
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
        /* ServiceEntry has freed its list before it reports stopped. */
        EXPECT_TRUE(winsim_scm_wait_for_state(SERVICE_STOPPED, 10000));
        Release();
    });
    EXPECT_TRUE(RunDispatcher(ServiceEntry));
    controller.join();
    ASSERT_TRUE(winsim_wait_threads(10000));

    EXPECT_EQ(View->options, Strings{"-Xmx64m"});
    EXPECT_EQ(View->workingDirectory, wd);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: Cannot create Java VM.\n"});
    EXPECT_EQ(LiveBlocks(), 0);
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(reports.back().dwWin32ExitCode, 0u);
}

TEST_F(StopRace, ServiceStopsRacingTheLauncher)
{
    const std::string wd = CurrentDirectory();
    const std::string stored = "-Xmx64m\twrkdir=" + wd + "\trun\t-Dx=y";
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        winsim_reset();
        ResetHostGlobals();
        AddFakeRuntime();
        winsim_registry_set_string(ParametersKey, "AppParameters", stored.c_str());
        std::thread controller([] {
            ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
            EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
        });
        ASSERT_TRUE(RunDispatcher(ServiceEntry));
        controller.join();
        ASSERT_TRUE(winsim_wait_threads(10000));
        ASSERT_EQ(winsim_alloc_stats().badFrees, 0) << Join(winsim_alloc_errors());
        ASSERT_EQ(LiveBlocks(), 0);
        ASSERT_EQ(winsim_handle_misuse_count(), 0) << Join(winsim_handle_misuses());
    }
}

}  // namespace
