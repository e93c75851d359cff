/* VM launch against the real Java VM (and a fake runtime library where the
 * real one cannot show a case): options, arguments, working directory, the
 * launch's failure messages and the VM's end. Host built without an event
 * manager. */
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "harness.h"
#include "host.h"
#include "winsim.h"

using namespace kvtest;

namespace {

std::string CurrentDirectory()
{
    char path[PATH_MAX];
    return getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

std::string FakeRecordPath()
{
    return TempDir() + "/fake-runtime.txt";
}

/* Every scenario's fake runtime writes to this process's own file. */
class Launch : public testing::Test {
protected:
    void SetUp() override { setenv("KV_FAKE_RUNTIME_RECORD", FakeRecordPath().c_str(), 1); }
};

std::vector<std::string> Options(int count)
{
    std::vector<std::string> options;
    for (int i = 0; i < count; i++)
        options.push_back("-Dkv.opt" + std::to_string(100 + i) + "=" + std::to_string(i));
    return options;
}

}  // namespace

TEST_F(Launch, OptionsReachTheVmAsWritten)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder", {"-Dkv.dash=1", "/Dkv.slash=2", "-Xss4m", "-Dkv.spaced=a b"});
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> props = LinesStartingWith(java.Record(), "prop:");
    /* HotSpot ignores the slash form (ignoreUnrecognized); the fake runtime
     * below shows that it is handed over with its slash. */
    EXPECT_EQ(props, (std::vector<std::string>{"prop:kv.dash=1", "prop:kv.record=" + java.record,
                                               "prop:kv.spaced=a b"}));
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Launch, CreationArgumentsHandOptionsOverUnchanged)
{
    RegisterRuntime(FakeRuntimePath());
    HostRun run(HostRun::Service, {"-Dkv.dash=1", "app-arg", "/Dkv.slash=2", "wrkdir=/", "-Xfoo", "/Xbar=x y"});

    ASSERT_TRUE(WaitLauncherEnded());
    EXPECT_EQ(ReadLines(FakeRecordPath()), (std::vector<std::string>{
                                               "version=0x10002",
                                               "nOptions=4",
                                               "ignoreUnrecognized=1",
                                               "option=-Dkv.dash=1 extraInfo=null",
                                               "option=/Dkv.slash=2 extraInfo=null",
                                               "option=-Xfoo extraInfo=null",
                                               "option=/Xbar=x y extraInfo=null",
                                           }));
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"Cannot create Java VM.\n"});
    run.RequestStop();
    EXPECT_TRUE(run.WaitEnded());
}

TEST_F(Launch, TwentyOptionsAllReachTheVm)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder", Options(18));  /* with the class path and the record: 20 */
    ASSERT_EQ(java.arguments.size(), 20u);
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> props = LinesStartingWith(java.Record(), "prop:kv.opt");
    ASSERT_EQ(props.size(), 18u);
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(props[i], "prop:kv.opt" + std::to_string(100 + i) + "=" + std::to_string(i));
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Launch, ArgumentsReachMainInOrderByteForByte)
{
    const std::vector<std::string> arguments = {"first", "with two  blanks", "\xc3\xa9t\xc3\xa9", "-jar", "x=y",
                                                "last"};
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder");
    std::vector<std::string> vector = java.arguments;
    /* Interleaved with the options: the order among the arguments is what counts. */
    vector.insert(vector.begin() + 1, arguments.begin(), arguments.begin() + 3);
    vector.insert(vector.end(), arguments.begin() + 3, arguments.end());
    StdoutCapture output;
    HostRun run(HostRun::Console, vector);

    ASSERT_TRUE(WaitLauncherEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> expected = {"args=6"};
    for (size_t i = 0; i < arguments.size(); i++)
        expected.push_back("arg[" + std::to_string(i) + "]=" + Hex(arguments[i]));
    std::vector<std::string> record = java.Record();
    record.resize(std::min<size_t>(record.size(), expected.size()));
    EXPECT_EQ(record, expected);
    EXPECT_EQ(output.Text(), "");
}

TEST_F(Launch, NoArgumentsGiveMainAnEmptyArray)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(java.Record().front(), "args=0");
    EXPECT_TRUE(LinesStartingWith(java.Record(), "arg[").empty());
    EXPECT_TRUE(LoggedMessages().empty());
}

/* The runtime library is registered by a path relative to the working
 * directory: it loads only when the directory has been changed first. */
TEST_F(Launch, WorkingDirectoryIsEnteredBeforeTheLibraryLoads)
{
    std::string work = TempDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::string jdkHome = JvmLibraryPath().substr(0, JvmLibraryPath().rfind("/lib/server/"));
    ASSERT_EQ(symlink(jdkHome.c_str(), (work + "/jdk").c_str()), 0);
    RegisterRuntime("jdk/lib/server/libjvm.so");
    std::string before = CurrentDirectory();
    ASSERT_NE(before, work);

    JavaRun java("recorder", {"wrkdir=" + work});
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(IndexOf(java.Record(), "cwd=" + work), 1);
    EXPECT_EQ(IndexOf(java.Record(), "canon=" + work), 2);
    EXPECT_EQ(CurrentDirectory(), work);
    EXPECT_TRUE(LinesStartingWith(java.Record(), "arg[").empty());
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Launch, WithoutWorkingDirectoryTheCurrentOneStays)
{
    RegisterRuntime(JvmLibraryPath());
    std::string before = CurrentDirectory();
    JavaRun java("recorder");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(IndexOf(java.Record(), "cwd=" + before), 1);
    EXPECT_EQ(CurrentDirectory(), before);
}

/* Launches that end with one message. In each the launcher gives up, the
 * run goes on waiting, and a stop still ends it. */
struct FailedLaunch {
    const char *name;
    HostRun::Mode mode;
    const char *variant;
    int extraOptions;           /* -Dkv.optNNN options on top of class path and record */
    std::vector<std::string> extra;
    std::string runtime;        /* RuntimeLib; "" for the real one */
    std::string message;        /* the whole output: the message exactly once */
    int loadCalls;              /* LoadLibraryA calls */
    int vmsLeft;                /* VMs existing once the launcher has ended */
};

std::ostream &operator<<(std::ostream &out, const FailedLaunch &c)
{
    return out << c.name;
}

class LaunchFailure : public testing::TestWithParam<FailedLaunch> {
protected:
    void SetUp() override { setenv("KV_FAKE_RUNTIME_RECORD", FakeRecordPath().c_str(), 1); }
};

TEST_P(LaunchFailure, LogsOneMessageAndTheRunGoesOn)
{
    const FailedLaunch &c = GetParam();
    RegisterRuntime(c.runtime.empty() ? JvmLibraryPath() : c.runtime);
    JavaRun java(c.variant, Options(c.extraOptions));
    java.arguments.insert(java.arguments.end(), c.extra.begin(), c.extra.end());
    std::string before = CurrentDirectory();
    std::unique_ptr<StdoutCapture> output;
    if (c.mode == HostRun::Console)
        output.reset(new StdoutCapture);
    HostRun run(c.mode, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded());
    if (c.mode == HostRun::Console)
        EXPECT_EQ(output->Text(), c.message + "\n");
    else
        EXPECT_EQ(LoggedMessages(), std::vector<std::string>{c.message});
    EXPECT_EQ(winsim_call_count("LoadLibraryA"), c.loadCalls);
    EXPECT_EQ(CreatedVmCount(), c.vmsLeft);
    EXPECT_EQ(winsim_console_handler_count(), 0) << "no handler before main is called";
    EXPECT_TRUE(java.Record().empty()) << "nothing of the application ran";
    EXPECT_FALSE(access(FakeRecordPath().c_str(), F_OK) == 0) << "JNI_CreateJavaVM was not called";
    EXPECT_EQ(CurrentDirectory(), before);

    EXPECT_TRUE(RunKeepsWaiting()) << "the launcher never stops the run";
    EXPECT_FALSE(run.Ended());
    if (c.mode == HostRun::Service) {
        std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().status.dwCurrentState, (DWORD)SERVICE_RUNNING);
    }
    run.RequestStop();
    EXPECT_TRUE(run.WaitEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LaunchFailure,
    testing::Values(
        FailedLaunch{"LibraryMissing", HostRun::Service, "recorder", 0, {}, "/nonexistent/libjvm.so",
                     "Error loading: /nonexistent/libjvm.so\n", 1, 0},
        FailedLaunch{"LibraryMissingComesBeforeTheOptionCount", HostRun::Console, "recorder", 19, {},
                     "/nonexistent/libjvm.so", "Error loading: /nonexistent/libjvm.so\n", 1, 0},
        FailedLaunch{"NoDefaultArgsExport", HostRun::Service, "recorder", 0, {}, KV_FAKE_RUNTIME_NODEFAULT,
                     std::string("Cannot find JNI interfaces in: ") + KV_FAKE_RUNTIME_NODEFAULT + "\n", 1, 0},
        FailedLaunch{"TwentyOneOptions", HostRun::Service, "recorder", 19, {}, KV_FAKE_RUNTIME,
                     "Max. number of Java args (20) exceeded.", 1, 0},
        FailedLaunch{"TwentyOneOptionsConsole", HostRun::Console, "recorder", 19, {}, KV_FAKE_RUNTIME,
                     "Max. number of Java args (20) exceeded.", 1, 0},
        FailedLaunch{"VmRefusesAnOption", HostRun::Service, "recorder", 0, {"-Xmxfoo"}, "",
                     "Cannot create Java VM.\n", 1, 0},
        FailedLaunch{"WorkingDirectoryMissing", HostRun::Service, "recorder", 0, {"wrkdir=/nonexistent/dir"}, "",
                     "Unable to change working directory.", 0, 0},
        FailedLaunch{"WorkingDirectoryMissingConsole", HostRun::Console, "recorder", 0,
                     {"wrkdir=/nonexistent/dir"}, "", "Unable to change working directory.", 0, 0},
        FailedLaunch{"MainClassMissing", HostRun::Service, "nomain", 0, {}, "", "JNI error finding main class.", 1, 1},
        FailedLaunch{"MainMethodMissing", HostRun::Console, "badmain", 0, {}, "",
                     "JNI error finding main(String[]) method.", 1, 1}),
    [](const testing::TestParamInfo<FailedLaunch> &info) { return std::string(info.param.name); });

TEST_F(Launch, ThrowingMainIsReportedAndTheVmStillDestroyed)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("thrower");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded());
    EXPECT_EQ(java.Record(), std::vector<std::string>{"main-called"});
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"Could not invoke main class"});
    EXPECT_EQ(CreatedVmCount(), 0);
    run.RequestStop();
    EXPECT_TRUE(run.WaitEnded());
}

TEST_F(Launch, DestroyWaitsForTheApplicationsThreads)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("lingerer", {"-Dkv.lingerMs=1500"});
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(java.WaitFor("main-returned"));
    EXPECT_EQ(winsim_running_thread_count(), 1) << "the launcher is still in DestroyJavaVM";
    ASSERT_TRUE(WaitLauncherEnded());
    EXPECT_EQ(java.Record(), (std::vector<std::string>{"main-returned", "thread-ended"}));
    EXPECT_EQ(CreatedVmCount(), 0);
    EXPECT_TRUE(LoggedMessages().empty());
}

/* main returning ends neither the run nor the service: only a stop does. */
TEST_F(Launch, RunOutlivesTheLauncher)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(WaitLauncherEnded());
    EXPECT_EQ(CreatedVmCount(), 0);
    EXPECT_EQ(winsim_console_handler_count(), 1);
    /* The launcher has returned: had it signalled the stop, it would show now. */
    AcquireSRWLockExclusive(&HostState.lock);
    ASSERT_NE(HostState.stopEvent, nullptr);
    EXPECT_EQ(WaitForSingleObject(HostState.stopEvent, 0), (DWORD)WAIT_TIMEOUT);
    ReleaseSRWLockExclusive(&HostState.lock);
    EXPECT_EQ(winsim_scm_status_reports().back().status.dwCurrentState, (DWORD)SERVICE_RUNNING);

    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(winsim_scm_status_reports().back().status.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_TRUE(LoggedMessages().empty());
}
