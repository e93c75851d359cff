/* VM launch against the real Java VM (and a fake runtime library where the
 * real one cannot show a case): options, arguments, working directory, the
 * launch's failures, every way the Java application ends and a stop through
 * the application's shutdown hooks. Host built without an event manager. */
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

const std::string EndedWithZero = "The Java application ended with exit code 0.";

/* A service whose application ran and ended by itself with exit code 0. */
void ExpectEndedWithZero(const HostRun &run)
{
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, RunningLine, StoppedLine(0, 0)}));
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{EndedWithZero});
}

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

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> props = LinesStartingWith(java.RecordAtExit(), "prop:");
    /* HotSpot ignores the slash form (ignoreUnrecognized); the fake runtime
     * below shows that it is handed over with its slash. */
    EXPECT_EQ(props, (std::vector<std::string>{"prop:kv.dash=1", "prop:kv.record=" + java.record,
                                               "prop:kv.spaced=a b"}));
    ExpectEndedWithZero(run);
}

TEST_F(Launch, CreationArgumentsHandOptionsOverUnchanged)
{
    RegisterRuntime(FakeRuntimePath());
    HostRun run(HostRun::Service, {"-Dkv.dash=1", "app-arg", "/Dkv.slash=2", "wrkdir=/", "-Xfoo", "/Xbar=x y"});

    ASSERT_TRUE(run.WaitEnded());
    /* The host's own options come after the user's: the error report's
     * place in the log folder ("logs" beside the program), the exit and
     * abort hooks, and the hook for the VM's messages. */
    char program[4096];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0);
    std::string folder = std::string(program, static_cast<size_t>(length));
    folder = folder.substr(0, folder.rfind('/')) + "\\logs";
    EXPECT_EQ(ReadLines(FakeRecordPath()), (std::vector<std::string>{
                                               "version=0x10002",
                                               "nOptions=8",
                                               "ignoreUnrecognized=1",
                                               "option=-Dkv.dash=1 extraInfo=null",
                                               "option=/Dkv.slash=2 extraInfo=null",
                                               "option=-Xfoo extraInfo=null",
                                               "option=/Xbar=x y extraInfo=null",
                                               "option=-XX:ErrorFile=" + folder + "\\hs_err_pid%p.log extraInfo=null",
                                               "option=exit extraInfo=set",
                                               "option=abort extraInfo=set",
                                               "option=vfprintf extraInfo=set",
                                           }));
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"Cannot create Java VM.\n"});
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, StoppedLine(1066, 1)}));
    EXPECT_EQ(run.ExitCode(), 1u);
}

TEST_F(Launch, TwentyOptionsAllReachTheVm)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder", Options(18));  /* with the class path and the record: 20 */
    ASSERT_EQ(java.arguments.size(), 20u);
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> props = LinesStartingWith(java.RecordAtExit(), "prop:kv.opt");
    ASSERT_EQ(props.size(), 18u);
    for (int i = 0; i < 18; i++)
        EXPECT_EQ(props[i], "prop:kv.opt" + std::to_string(100 + i) + "=" + std::to_string(i));
    ExpectEndedWithZero(run);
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
    OutputCapture output;
    HostRun run(HostRun::Console, vector);

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> expected = {"args=6"};
    for (size_t i = 0; i < arguments.size(); i++)
        expected.push_back("arg[" + std::to_string(i) + "]=" + Hex(arguments[i]));
    std::vector<std::string> record = java.RecordAtExit();
    record.resize(std::min<size_t>(record.size(), expected.size()));
    EXPECT_EQ(record, expected);
    EXPECT_EQ(output.Text(), EndedWithZero + "\n");
    EXPECT_EQ(run.ExitCode(), 0u);
}

TEST_F(Launch, NoArgumentsGiveMainAnEmptyArray)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    ASSERT_FALSE(java.RecordAtExit().empty());
    EXPECT_EQ(java.RecordAtExit().front(), "args=0");
    EXPECT_TRUE(LinesStartingWith(java.RecordAtExit(), "arg[").empty());
    ExpectEndedWithZero(run);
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

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(IndexOf(java.RecordAtExit(), "cwd=" + work), 1);
    EXPECT_EQ(IndexOf(java.RecordAtExit(), "canon=" + work), 2);
    EXPECT_EQ(CurrentDirectory(), work);
    EXPECT_TRUE(LinesStartingWith(java.RecordAtExit(), "arg[").empty());
    ExpectEndedWithZero(run);
}

TEST_F(Launch, WithoutWorkingDirectoryTheCurrentOneStays)
{
    RegisterRuntime(JvmLibraryPath());
    std::string before = CurrentDirectory();
    JavaRun java("recorder");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(IndexOf(java.RecordAtExit(), "cwd=" + before), 1);
    EXPECT_EQ(CurrentDirectory(), before);
    ExpectEndedWithZero(run);
}

/* Launches that end with one message, and the run with them: stopped with
 * the codes that say which failure it was (never running), and the process
 * with exit code 1. */
struct FailedLaunch {
    const char *name;
    HostRun::Mode mode;
    const char *variant;
    int extraOptions;           /* -Dkv.optNNN options on top of class path and record */
    std::vector<std::string> extra;
    std::string runtime;        /* RuntimeLib; "" for the real one */
    std::string message;        /* the whole output: the message exactly once */
    int loadCalls;              /* LoadLibraryA calls */
    bool vmCreated;             /* the failure came once the VM existed */
    DWORD win32ExitCode;        /* of the stopped report, in service mode */
    DWORD serviceExitCode;
};

std::ostream &operator<<(std::ostream &out, const FailedLaunch &c)
{
    return out << c.name;
}

class LaunchFailure : public testing::TestWithParam<FailedLaunch> {
protected:
    void SetUp() override { setenv("KV_FAKE_RUNTIME_RECORD", FakeRecordPath().c_str(), 1); }
};

TEST_P(LaunchFailure, LogsOneMessageAndEndsTheRun)
{
    const FailedLaunch &c = GetParam();
    RegisterRuntime(c.runtime.empty() ? JvmLibraryPath() : c.runtime);
    JavaRun java(c.variant, Options(c.extraOptions));
    java.arguments.insert(java.arguments.end(), c.extra.begin(), c.extra.end());
    std::string before = CurrentDirectory();
    std::unique_ptr<OutputCapture> output;
    if (c.mode == HostRun::Console)
        output.reset(new OutputCapture);
    HostRun run(c.mode, java.arguments);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 1u);
    if (c.mode == HostRun::Console) {
        EXPECT_EQ(output->Text(), c.message + "\n");
        EXPECT_TRUE(winsim_scm_status_reports().empty());
    } else {
        EXPECT_EQ(LoggedMessages(), std::vector<std::string>{c.message});
        EXPECT_EQ(ReportShape(),
                  (std::vector<std::string>{StartPendingLine, StoppedLine(c.win32ExitCode, c.serviceExitCode)}));
    }
    EXPECT_EQ(winsim_call_count("LoadLibraryA"), c.loadCalls);
    /* The host's handler from the run's start, and again ahead of the VM's. */
    EXPECT_EQ(winsim_console_handler_count(), c.vmCreated ? 2 : 1);
    EXPECT_TRUE(java.RecordAtExit().empty()) << "nothing of the application ran";
    EXPECT_FALSE(access(FakeRecordPath().c_str(), F_OK) == 0) << "JNI_CreateJavaVM was not called";
    EXPECT_EQ(CurrentDirectory(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LaunchFailure,
    testing::Values(
        FailedLaunch{"LibraryMissing", HostRun::Service, "recorder", 0, {}, "/nonexistent/libjvm.so",
                     "Error loading: /nonexistent/libjvm.so\n", 1, false, ERROR_MOD_NOT_FOUND, 0},
        FailedLaunch{"LibraryMissingComesBeforeTheOptionCount", HostRun::Console, "recorder", 19, {},
                     "/nonexistent/libjvm.so", "Error loading: /nonexistent/libjvm.so\n", 1, false, 0, 0},
        FailedLaunch{"NoDefaultArgsExport", HostRun::Service, "recorder", 0, {}, KV_FAKE_RUNTIME_NODEFAULT,
                     std::string("Cannot find JNI interfaces in: ") + KV_FAKE_RUNTIME_NODEFAULT + "\n", 1, false, ERROR_PROC_NOT_FOUND, 0},
        FailedLaunch{"TwentyOneOptions", HostRun::Service, "recorder", 19, {}, KV_FAKE_RUNTIME,
                     "Max. number of Java args (20) exceeded.", 1, false, ERROR_INVALID_PARAMETER, 0},
        FailedLaunch{"TwentyOneOptionsConsole", HostRun::Console, "recorder", 19, {}, KV_FAKE_RUNTIME,
                     "Max. number of Java args (20) exceeded.", 1, false, 0, 0},
        FailedLaunch{"VmRefusesAnOption", HostRun::Service, "recorder", 0, {"-Xmxfoo"}, "",
                     "Cannot create Java VM.\n", 1, false, ERROR_SERVICE_SPECIFIC_ERROR, 1},
        FailedLaunch{"WorkingDirectoryMissing", HostRun::Service, "recorder", 0, {"wrkdir=/nonexistent/dir"}, "",
                     "Unable to change working directory.", 0, false, ERROR_PATH_NOT_FOUND, 0},
        FailedLaunch{"WorkingDirectoryMissingConsole", HostRun::Console, "recorder", 0,
                     {"wrkdir=/nonexistent/dir"}, "", "Unable to change working directory.", 0, false, 0, 0},
        FailedLaunch{"MainClassMissing", HostRun::Service, "nomain", 0, {}, "", "JNI error finding main class.", 1, true, ERROR_SERVICE_SPECIFIC_ERROR, 1},
        FailedLaunch{"MainClassMissingConsole", HostRun::Console, "nomain", 0, {}, "",
                     "JNI error finding main class.", 1, true, 0, 0},
        FailedLaunch{"MainMethodMissing", HostRun::Console, "badmain", 0, {}, "",
                     "JNI error finding main(String[]) method.", 1, true, 0, 0}),
    [](const testing::TestParamInfo<FailedLaunch> &info) { return std::string(info.param.name); });

/* Every way the Java application ends by itself, judged by the real VM: the
 * run ends with it, with the codes and the message that say how, and only
 * once the VM has done with it: the shutdown hooks have run (not after a
 * halt), and an application thread that outlives main has ended. */
struct JavaEnd {
    std::string name;
    HostRun::Mode mode;
    std::vector<std::string> mainArguments;
    DWORD win32ExitCode;
    DWORD serviceExitCode;
    UINT exitCode;
    std::vector<std::string> messages;
    std::vector<std::string> recordAtExit;
};

std::ostream &operator<<(std::ostream &out, const JavaEnd &c)
{
    return out << c.name;
}

class JavaEnds : public Launch, public testing::WithParamInterface<JavaEnd> {};

TEST_P(JavaEnds, EndTheRunWithTheirCodes)
{
    const JavaEnd &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("ender", c.mainArguments);
    std::unique_ptr<OutputCapture> output;
    if (c.mode == HostRun::Console)
        output.reset(new OutputCapture);
    HostRun run(c.mode, java.arguments);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), c.exitCode);
    EXPECT_EQ(java.RecordAtExit(), c.recordAtExit);
    EXPECT_EQ(winsim_console_handler_count(), 2) << "at the run's start and again ahead of the VM's";
    if (c.mode == HostRun::Console) {
        std::string text;
        for (const std::string &message : c.messages)
            text += message + "\n";
        EXPECT_EQ(output->Text(), text);
        EXPECT_TRUE(winsim_scm_status_reports().empty());
    } else {
        EXPECT_EQ(LoggedMessages(), c.messages);
        EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, RunningLine,
                                                           StoppedLine(c.win32ExitCode, c.serviceExitCode)}));
    }
}

const std::vector<std::string> HookRan = {"hook=begin", "hook=end"};

std::vector<std::string> Lines(std::vector<std::string> first, const std::vector<std::string> &then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::vector<JavaEnd> JavaEndCases()
{
    const std::string exit3 = "The Java application ended with exit code 3.";
    const std::string exit4 = "The Java application ended with exit code 4.";
    const std::string exit1 = "The Java application ended with exit code 1.";
    std::vector<JavaEnd> cases;
    for (HostRun::Mode mode : {HostRun::Service, HostRun::Console}) {
        bool service = mode == HostRun::Service;
        std::vector<JavaEnd> rows = {
            {"SystemExit3", mode, {"exit", "3"}, 1066, 3, 3, {exit3}, Lines({"main=exit 3"}, HookRan)},
            {"SystemExit0", mode, {"exit", "0"}, 0, 0, 0, {EndedWithZero}, Lines({"main=exit 0"}, HookRan)},
            {"RuntimeHalt4", mode, {"halt", "4"}, 1066, 4, 4, {exit4}, {"main=halt 4"}},
            {"MainThrows", mode, {"throw"}, 1066, 1, 1, {"Could not invoke main class", exit1},
             Lines({"main=throw"}, HookRan)},
            {"ApplicationEndsAfterMain", mode, {"return"}, 0, 0, 0, {EndedWithZero},
             Lines({"main=return", "main-returned", "thread-ended"}, HookRan)},
        };
        for (JavaEnd &row : rows) {
            if (!service)
                row.name += "Console";
            cases.push_back(row);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, JavaEnds, testing::ValuesIn(JavaEndCases()),
                         [](const testing::TestParamInfo<JavaEnd> &info) { return info.param.name; });

/* A stop while main blocks ends the application as Java ends itself: the
 * shutdown hook runs (and writes its file), and the run ends with 0 and no
 * "ended" message. A hook that never ends is cut by StopTimeout, which
 * says so, and the stop still ends with 0. */
struct HookStop {
    const char *name;
    HostRun::Mode mode;
    bool hookHangs;
};

std::ostream &operator<<(std::ostream &out, const HookStop &c)
{
    return out << c.name;
}

class StopRunsTheHooks : public Launch, public testing::WithParamInterface<HookStop> {};

TEST_P(StopRunsTheHooks, AndEndsWithZero)
{
    const HookStop &c = GetParam();
    const std::string hookFile = TempDir() + "/hook.txt";
    const std::string cut = "The Java application did not stop within 1 s; it is ended.";
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("StopTimeout", 1);
    std::vector<std::string> extra = {"-Dkv.hookFile=" + hookFile, "block"};
    if (c.hookHangs)
        extra.insert(extra.begin(), "-Dkv.hookHangs=true");
    JavaRun java("ender", extra);
    std::unique_ptr<OutputCapture> output;
    if (c.mode == HostRun::Console)
        output.reset(new OutputCapture);
    HostRun run(c.mode, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    if (c.mode == HostRun::Console)
        EXPECT_TRUE(winsim_console_event_wait(CTRL_C_EVENT));
    else
        ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(run.WaitEnded());

    EXPECT_EQ(run.ExitCode(), 0u);
    std::vector<std::string> messages;
    if (c.hookHangs) {
        EXPECT_EQ(java.RecordAtExit(), (std::vector<std::string>{"main=block", "hook=begin"}));
        EXPECT_TRUE(ReadLines(hookFile).empty());
        messages.push_back(cut);
    } else {
        EXPECT_EQ(java.RecordAtExit(), Lines({"main=block"}, HookRan));
        EXPECT_EQ(ReadLines(hookFile), std::vector<std::string>{"hook ran"});
    }
    if (c.mode == HostRun::Console) {
        EXPECT_EQ(output->Text(), c.hookHangs ? cut + "\n" : "");
        EXPECT_TRUE(winsim_scm_status_reports().empty());
    } else {
        EXPECT_EQ(LoggedMessages(), messages);
        EXPECT_EQ(ReportShape(),
                  (std::vector<std::string>{StartPendingLine, RunningLine, StopPendingLine, StoppedLine(0, 0)}));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopRunsTheHooks,
                         testing::Values(HookStop{"ServiceStop", HostRun::Service, false},
                                         HookStop{"ConsoleCtrlC", HostRun::Console, false},
                                         HookStop{"ServiceStopHookNeverEnds", HostRun::Service, true},
                                         HookStop{"ConsoleCtrlCHookNeverEnds", HostRun::Console, true}),
                         [](const testing::TestParamInfo<HookStop> &info) { return std::string(info.param.name); });

/* A stop whose hook takes two seconds: the heartbeat raises the stop-pending
 * checkpoint meanwhile (ReportShape checks that every checkpoint is the one
 * after the last), with the stop's wait hint, until stopped. */
TEST_F(Launch, CheckpointsRiseWhileASlowStopRuns)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("ender", {"-Dkv.hookMs=2000", "block"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(java.RecordAtExit(), Lines({"main=block"}, HookRan));
    EXPECT_EQ(ReportShape(),
              (std::vector<std::string>{StartPendingLine, RunningLine, StopPendingLine, StoppedLine(0, 0)}));
    /* The stop's own report and at least one raise for each of the hook's
     * first three half seconds. */
    EXPECT_GE(ReportCount(SERVICE_STOP_PENDING), 4) << testing::PrintToString(ReportShape());
    EXPECT_TRUE(LoggedMessages().empty());
}

/* A stop whose hook wakes main out of its wait and waits for main's thread
 * to end, as a server's hook does: main leaves by the InterruptedException,
 * and its thread ends before DestroyJavaVM, as under java. The stop ends as
 * asked, and says nothing in the event log; the exception's trace is in the
 * stderr log. */
TEST_F(Launch, StopWhoseHookEndsMainByAnExceptionIsNoFailure)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("ender", {"-Dkv.hookInterruptsMain=true", "block"});
    UINT code = 1;
    ASSERT_TRUE(RunServiceWithLogs(java.arguments, &code, [&](HostRun &) {
        ASSERT_TRUE(java.WaitFor("main=block"));
        ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    }));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(java.RecordAtExit(), (std::vector<std::string>{"main=block", "hook=begin", "hook=main-ended", "hook=end"}));
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{});
    EXPECT_EQ(ReportShape(),
              (std::vector<std::string>{StartPendingLine, RunningLine, StopPendingLine, StoppedLine(0, 0)}));
    std::vector<std::string> log = StderrLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Exception in thread \"main\" java.lang.InterruptedException: sleep interrupted");
}

/* Characters beyond the Basic Multilingual Plane (four UTF-8 bytes) among
 * others: main gets each argument as the same text, the UTF-8 that Java
 * makes of the String being the bytes given. */
TEST_F(Launch, ArgumentsBeyondTheBasicPlaneReachMainIntact)
{
    const std::vector<std::string> arguments = {
        "\xf0\x9f\x98\x80",                                     /* U+1F600 alone */
        "a\xf0\x9f\x98\x80" "b\xf0\xa0\x80\x8b" "c",            /* U+1F600 and U+2000B amid ASCII */
        "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f\xd1\x83\xd1\x82\xd1\x8c \xe8\xb7\xaf\xe5\xbe\x84", /* 2 and 3 bytes */
        "\xf4\x8f\xbf\xbf\xf0\x90\x80\x80",                     /* U+10FFFF, U+10000: the ends */
    };
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder");
    std::vector<std::string> vector = java.arguments;
    vector.insert(vector.end(), arguments.begin(), arguments.end());
    HostRun run(HostRun::Service, vector);

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> expected = {"args=" + std::to_string(arguments.size())};
    for (size_t i = 0; i < arguments.size(); i++)
        expected.push_back("arg[" + std::to_string(i) + "]=" + Hex(arguments[i]));
    std::vector<std::string> record = java.RecordAtExit();
    record.resize(std::min<size_t>(record.size(), expected.size()));
    EXPECT_EQ(record, expected);
    ExpectEndedWithZero(run);
}

/* Bytes that are no UTF-8 (text from an ANSI code page, where Windows does
 * not give UTF-8): each reaches main as the Latin-1 character of its value,
 * and the characters after it are kept. Passed to NewStringUTF as they are,
 * HotSpot reads such bytes so too but drops what follows: "x\xe8\xb7" gave
 * "x\u00e8", "\x80\x80\x80\x80tail" gave four U+0080 and no "tail". */
TEST_F(Launch, BytesThatAreNoUtf8ReachMainAsLatin1)
{
    struct Case {
        std::string argument;
        std::string utf8;  /* what main's String is, in UTF-8 */
    } cases[] = {
        {"Gr\xf6\xdf" "e", "Gr\xc3\xb6\xc3\x9f" "e"},
        {"x\xe8\xb7", "x\xc3\xa8\xc2\xb7"},
        {"p\xf0\x9f\x98q", "p\xc3\xb0\xc2\x9f\xc2\x98q"},
        {"\x80\x80\x80\x80tail", "\xc2\x80\xc2\x80\xc2\x80\xc2\x80tail"},
        {"\xed\xa0\x80z", "\xc3\xad\xc2\xa0\xc2\x80z"},
        {"\xc0\x80", "\xc3\x80\xc2\x80"},
    };
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder");
    std::vector<std::string> vector = java.arguments;
    std::vector<std::string> expected = {"args=" + std::to_string(std::size(cases))};
    for (size_t i = 0; i < std::size(cases); i++) {
        vector.push_back(cases[i].argument);
        expected.push_back("arg[" + std::to_string(i) + "]=" + Hex(cases[i].utf8));
    }
    HostRun run(HostRun::Service, vector);

    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    std::vector<std::string> record = java.RecordAtExit();
    record.resize(std::min<size_t>(record.size(), expected.size()));
    EXPECT_EQ(record, expected);
    ExpectEndedWithZero(run);
}

/* The reason a Java application failed reaches the service's logs, judged
 * by the real VM: the stack trace of an exception the host clears (the main
 * class's static initializer runs in FindClass) in the standard error log,
 * and the VM's own reason when it refuses to start (HotSpot prints it on its
 * standard output, as java shows, and aborts inside JNI_CreateJavaVM: a
 * failed creation, not a crash) in the standard output log. The event log
 * keeps its fixed messages. */
struct FailureReason {
    const char *name;
    const char *variant;
    std::vector<std::string> extra;
    std::vector<std::string> reports;
    std::vector<std::string> messages;
    std::vector<std::string> logStarts;  /* the log's first lines begin so */
    std::string logHolds;                /* and one of its later lines, or "" */
    bool onStdout = false;               /* the reason is in the stdout log, not the stderr log */
};

std::ostream &operator<<(std::ostream &out, const FailureReason &c)
{
    return out << c.name;
}

class FailureReasons : public Launch, public testing::WithParamInterface<FailureReason> {};

TEST_P(FailureReasons, ReachTheLogs)
{
    const FailureReason &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    JavaRun java(c.variant, c.extra);
    UINT code = 0;
    ASSERT_TRUE(RunServiceWithLogs(java.arguments, &code)) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(ReportShape(), c.reports);
    EXPECT_EQ(LoggedMessages(), c.messages);
    std::vector<std::string> log = c.onStdout ? StdoutLog() : StderrLog();
    ASSERT_GE(log.size(), c.logStarts.size()) << testing::PrintToString(log);
    for (size_t i = 0; i < c.logStarts.size(); i++)
        EXPECT_EQ(log[i].compare(0, c.logStarts[i].size(), c.logStarts[i]), 0) << testing::PrintToString(log);
    if (!c.logHolds.empty()) {
        EXPECT_NE(IndexOf(log, c.logHolds), -1) << testing::PrintToString(log);
    }
}

const std::vector<std::string> FailedStart = {StartPendingLine, StoppedLine(1066, 1)};

INSTANTIATE_TEST_SUITE_P(
    Table, FailureReasons,
    testing::Values(
        FailureReason{"MainThrows", "ender", {"throw"}, {StartPendingLine, RunningLine, StoppedLine(1066, 1)},
                      {"Could not invoke main class", "The Java application ended with exit code 1."},
                      {"Exception in thread \"main\" java.lang.IllegalStateException: thrown out of main",
                       "\tat Korvane.KVHostServer.main(KVHostServer.java:"},
                      ""},
        FailureReason{"StaticInitializerThrows", "slowinit", {"-Dkv.initThrows=true"}, FailedStart,
                      {"JNI error finding main class."},
                      {"Exception in thread \"main\" java.lang.ExceptionInInitializerError"},
                      "Caused by: java.lang.IllegalStateException: thrown by the static initializer"},
        FailureReason{"HeapTooSmall", "recorder", {"-Xmx1k"}, FailedStart, {"Cannot create Java VM.\n"},
                      {"Error occurred during initialization of VM", "Too small maximum heap"}, "", true},
        FailureReason{"InitialHeapAboveMaximum", "recorder", {"-Xms2g", "-Xmx1g"}, FailedStart,
                      {"Cannot create Java VM.\n"},
                      {"Error occurred during initialization of VM",
                       "Initial heap size set to a larger value than the maximum heap size"},
                      "", true}),
    [](const testing::TestParamInfo<FailureReason> &info) { return std::string(info.param.name); });

/* In a console run the VM's reason is on the console, before the host's
 * message, and the run ends with 1 as every failure to start does. */
TEST_F(Launch, ConsoleRunShowsWhyTheVmRefusedToStart)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("recorder", {"-Xmx1k"});
    std::string out, err;
    bool ended;
    {
        OutputCapture output;
        OutputCapture errors(2);
        HostRun run(HostRun::Console, java.arguments);
        ended = run.WaitEnded();
        out = output.Text();
        err = errors.Text();
    }
    ASSERT_TRUE(ended);
    UINT code = 0;
    EXPECT_TRUE(winsim_wait_exit(0, &code));
    EXPECT_EQ(code, 1u);
    /* HotSpot prints its reason on its own standard output, the console. */
    EXPECT_EQ(out, "Error occurred during initialization of VM\nToo small maximum heap\nCannot create Java VM.\n\n");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(java.RecordAtExit().empty());
}
