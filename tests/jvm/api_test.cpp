/* The Java API (korvane.host.ServiceHost) with the real VM: the fixture
 * "api" calls it as its kv.api and kv.hook scripts say (see the fixture's
 * KVHostServer.java). ReadyWhen application with ready() and extendStart,
 * extendStop from a shutdown hook, log at each severity, its bound and its
 * flood limit, ReadyWhen main, ready() against a stop, a jar that is
 * missing or does not fit, and the same fixture under the java launcher.
 *
 * Where a limit matters, the test holds winsim's tick count and moves it
 * itself: the host then sees exactly the time the test gives it, however
 * slowly the VM starts on a loaded machine. */
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "harness.h"
#include "host.h"
#include "settings.h"
#include "winsim.h"

using namespace kvtest;

namespace {

const std::string EndedWithZero = "information: The Java application ended with exit code 0.";

/* The fixture's run with its scripts; the class path holds the API's jar
 * unless `withJar` is false. */
JavaRun ApiRun(const std::string &api, const std::string &hook = "", bool withJar = true)
{
    JavaRun java("api", {"-Dkv.go=" + TempDir() + "/go", "-Dkv.api=" + api, "-Dkv.hook=" + hook});
    if (withJar)
        java.arguments[0] += std::string(":") + KV_API_JAR;
    return java;
}

/* Lets the fixture's await=<n> step go on. */
void Go(int n)
{
    std::ofstream(TempDir() + "/go" + std::to_string(n)).put('\n');
}

template <typename Test>
bool WaitUntil(Test test, DWORD timeoutMs = WaitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!test()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/* Moves the held tick count on and waits for the heartbeat's report of it. */
bool AdvanceAndBeat(DWORD state, DWORD milliseconds)
{
    int before = ReportCount(state);
    winsim_advance_ticks(milliseconds);
    return WaitUntil([&] { return ReportCount(state) > before || winsim_process_ended(); }) && !winsim_process_ended();
}

/* The reports with this state and wait hint. */
int ReportsWithHint(DWORD state, DWORD hint)
{
    int count = 0;
    for (const WinsimStatusReport &report : winsim_scm_status_reports())
        count += report.status.dwCurrentState == state && report.status.dwWaitHint == hint;
    return count;
}

/* The real VM, ReadyWhen application, StartTimeout 2 s, and the tick
 * count held: the start's limit passes only when the test moves it. */
void WaitForReadyWithinTwoSeconds()
{
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", "application");
    SetHostSetting("StartTimeout", 2);
    winsim_hold_ticks(true);
}

std::string Line(const char *state, DWORD hint)
{
    return std::string(state) + " accepts=" + (std::string(state) == "start-pending" ? "0x0" : "0x105") +
           " exit=0/0 hint=" + std::to_string(hint);
}

}  // namespace

/* ReadyWhen application: the service stays start-pending past main, its
 * checkpoint rising, beyond StartTimeout once extendStart asked for more
 * (with the time asked for as its wait hint), until ready(); then running,
 * and a stop. */
TEST(Api, ReadyAfterExtendStartEndsTheStart)
{
    WaitForReadyWithinTwoSeconds();
    JavaRun java = ApiRun("extendStart=10000;await=1;ready;block");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(java.WaitFor("extendStart=10000=true")) << testing::PrintToString(LoggedEntries());
    /* Three seconds of the host's time: past StartTimeout, within the extension. */
    ASSERT_TRUE(AdvanceAndBeat(SERVICE_START_PENDING, 1500));
    ASSERT_TRUE(AdvanceAndBeat(SERVICE_START_PENDING, 1500));
    EXPECT_EQ(ReportCount(SERVICE_RUNNING), 0);
    Go(1);
    ASSERT_TRUE(java.WaitFor("ready=true"));
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, WaitMs));
    run.RequestStop();

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, Line("start-pending", 10000), RunningLine,
                                                       StopPendingLine, StoppedLine(0, 0)}));
    EXPECT_GE(ReportsWithHint(SERVICE_START_PENDING, 10000), 3) << "the extension's report and two heartbeats";
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{});
}

/* Without ready(), StartTimeout ends the start with 1053, in a message
 * that names the call. */
TEST(Api, WithoutReadyStartTimeoutEndsTheStart)
{
    WaitForReadyWithinTwoSeconds();
    JavaRun java = ApiRun("hosted;block");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(java.WaitFor("hosted=true"));
    winsim_advance_ticks(2000);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 1u);
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, StoppedLine(1053, 0)}));
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{
                                   "error: The Java application did not report ready (ServiceHost.ready()) within 2 s."});
}

/* ReadyWhen main, as before: running before main, and ready() and
 * extendStart have no effect then. */
TEST(Api, ReadyWhenMainReportsRunningBeforeMain)
{
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", "Main");
    JavaRun java = ApiRun("hosted;ready;extendStart=5000;extendStop=5000");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(java.RecordAtExit(), (std::vector<std::string>{"hosted=true", "ready=false", "extendStart=5000=false",
                                                            "extendStop=5000=false", "main=done"}));
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, RunningLine, StoppedLine(0, 0)}));
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{EndedWithZero});
}

/* A shutdown hook that takes longer than StopTimeout after extendStop is
 * not cut: the stop-pending reports carry the time asked for, and the
 * stop ends with 0 once the hook is done. */
TEST(Api, ExtendStopFromAShutdownHookIsNotCut)
{
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("StopTimeout", 1);
    winsim_hold_ticks(true);
    JavaRun java = ApiRun("hosted;block", "extendStop=8000;await=2;log=0");
    HostRun run(HostRun::Service, java.arguments);

    /* The hook is registered before the first step. */
    ASSERT_TRUE(java.WaitFor("hosted=true"));
    run.RequestStop();
    ASSERT_TRUE(java.WaitFor("extendStop=8000=true")) << testing::PrintToString(LoggedEntries());
    ASSERT_TRUE(AdvanceAndBeat(SERVICE_STOP_PENDING, 1500));
    ASSERT_TRUE(AdvanceAndBeat(SERVICE_STOP_PENDING, 1500));
    Go(2);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(java.RecordAtExit(),
              (std::vector<std::string>{"hosted=true", "extendStop=8000=true", "await=2=done", "log=0=done",
                                        "hook=done"}));
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, RunningLine, StopPendingLine,
                                                       Line("stop-pending", 8000), StoppedLine(0, 0)}));
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{"information: message at 0"});
}

/* One entry per call, of the severity's type (below INFORMATION
 * information, above ERROR an error); null is "null"; a text is cut at
 * 2047 bytes with "..." after whole characters; a character beyond U+FFFF
 * is kept, U+0000 and a lone surrogate are U+FFFD, and % is text. */
TEST(Api, LogWritesOneEntryOfEachSeverity)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java = ApiRun("log=0;log=1;log=2;log=-1;log=3;logNull;logLong=2047;logLong=2048;logChars");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    std::string whole = "a" + std::string(2046, 'b');
    std::string cut = "a" + std::string(2043, 'b') + "...";
    ASSERT_EQ(cut.size(), static_cast<size_t>(JavaLogTextCapacity - 1));
    EXPECT_EQ(LoggedEntries(), (std::vector<std::string>{
                                   "information: message at 0",
                                   "warning: message at 1",
                                   "error: message at 2",
                                   "information: message at -1",
                                   "error: message at 3",
                                   "information: null",
                                   "warning: " + whole,
                                   "warning: " + cut,
                                   "error: caf\xc3\xa9 \xf0\x9f\x98\x80 nul\xef\xbf\xbd lone\xef\xbf\xbd %1 %s %n",
                                   EndedWithZero,
                               }));
}

/* In a console run each call is a line on the console, and ready() and
 * extendStart have no effect, also with ReadyWhen application. */
TEST(Api, LogInAConsoleRunIsALine)
{
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", "application");
    JavaRun java = ApiRun("hosted;log=2;log=1;ready;extendStart=5000");
    OutputCapture output;
    HostRun run(HostRun::Console, java.arguments);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(output.Text(), "message at 2\nmessage at 1\nThe Java application ended with exit code 0.\n");
    EXPECT_EQ(java.RecordAtExit(), (std::vector<std::string>{"hosted=true", "log=2=done", "log=1=done", "ready=false",
                                                            "extendStart=5000=false", "main=done"}));
}

/* A flood writes JavaLogBurst entries, a warning that the rest is dropped,
 * and, once the bucket has one again, the count of the dropped calls
 * before the next entry. */
TEST(Api, AFloodOfLogCallsIsBounded)
{
    RegisterRuntime(JvmLibraryPath());
    winsim_hold_ticks(true);
    JavaRun java = ApiRun("flood=25;await=3;flood=2");
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(java.WaitFor("flood=25=done"));
    winsim_advance_ticks(JavaLogRefillMs);
    Go(3);

    ASSERT_TRUE(run.WaitEnded());
    std::vector<std::string> expected;
    for (int i = 1; i <= JavaLogBurst; i++)
        expected.push_back("information: flood " + std::to_string(i));
    const std::string dropping = "warning: The Java application logs more than 20 messages at once, or more than one "
                                 "every 3 s: further messages are dropped.";
    expected.push_back(dropping);
    expected.push_back("warning: 5 messages of the Java application were dropped.");
    expected.push_back("information: flood 1");
    expected.push_back(dropping);
    expected.push_back(EndedWithZero);
    EXPECT_EQ(LoggedEntries(), expected);
}

/* ready() once a stop has begun: it has no effect, and no running report
 * follows the stop-pending one. (The two at the same moment are raced in
 * the unit tests, many times over.) The shutdown hook keeps the VM until
 * ready() has returned. */
TEST(Api, ReadyDuringAStopHasNoEffect)
{
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", "application");
    JavaRun java = ApiRun("hosted;await=4;ready;block", "await=5");
    HostRun run(HostRun::Service, java.arguments);

    /* main runs, its hook registered, and the start goes on. */
    ASSERT_TRUE(java.WaitFor("hosted=true"));
    winsim_scm_control(SERVICE_CONTROL_STOP);
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_STOP_PENDING, WaitMs));
    Go(4);
    ASSERT_TRUE(java.WaitFor("ready=false"));
    Go(5);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(java.RecordAtExit(), (std::vector<std::string>{"hosted=true", "await=4=done", "ready=false",
                                                            "await=5=done", "hook=done"}));
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, StopPendingLine, StoppedLine(0, 0)}));
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{});
}

/* ReadyWhen application with the API's class not on the class path: the
 * start ends at once, in a message that names the class and what to do. */
TEST(Api, ApplicationWithoutTheJarEndsTheStart)
{
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", "application");
    JavaRun java = ApiRun("ready", "", false);
    HostRun run(HostRun::Service, java.arguments);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 1u);
    EXPECT_EQ(java.RecordAtExit(), std::vector<std::string>{});
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, StoppedLine(1066, 1)}));
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{
                                   "error: ReadyWhen is application, but the class korvane.host.ServiceHost is not on "
                                   "the class path: put korvane-host.jar on -Djava.class.path, or set ReadyWhen to "
                                   "main."});
}

/* A class of the API's name whose natives do not fit: with ReadyWhen main
 * a warning, and the application runs; with application the start ends. */
struct UnfitCase {
    const char *readyWhen;
    std::vector<std::string> reports;
    std::vector<std::string> logged;
    UINT exitCode;
};

class UnfitApi : public testing::TestWithParam<UnfitCase> {};

const std::string Unfit =
    "The class korvane.host.ServiceHost on the class path does not fit this host: use the korvane-host.jar of this "
    "host's release.";

TEST_P(UnfitApi, IsSaidAndEndsOnlyAStartThatWaitsForIt)
{
    const UnfitCase &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", c.readyWhen);
    JavaRun java("api-unfit");
    UINT exitCode = 0;

    ASSERT_TRUE(RunServiceWithLogs(java.arguments, &exitCode));
    EXPECT_EQ(exitCode, c.exitCode);
    EXPECT_EQ(ReportShape(), c.reports);
    EXPECT_EQ(LoggedEntries(), c.logged);
    std::vector<std::string> errors = StderrLog();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0].rfind("Exception in thread \"main\" java.lang.NoSuchMethodError", 0), 0u) << errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfitApi,
    testing::Values(UnfitCase{"main",
                              {StartPendingLine, RunningLine, StoppedLine(0, 0)},
                              {"warning: " + Unfit, EndedWithZero},
                              0},
                    UnfitCase{"application", {StartPendingLine, StoppedLine(1066, 1)}, {"error: " + Unfit}, 1}),
    [](const testing::TestParamInfo<UnfitCase> &info) { return std::string(info.param.readyWhen); });

/* The same fixture under the java launcher, without the host: every call
 * returns false, log does nothing, the hook runs, nothing is printed and
 * the exit status is 0. */
TEST(Api, UnderJavaEveryCallDoesNothing)
{
    std::string jvm = JvmLibraryPath();
    std::string java = jvm.substr(0, jvm.rfind("/lib/server/")) + "/bin/java";
    std::string record = TempDir() + "/java-record.txt";
    std::string errors = TempDir() + "/java-stderr.txt";
    std::string command = "'" + java + "' -cp '" + FixtureDir("api") + ":" + KV_API_JAR + "' -Dkv.record='" +
                          record +
                          "' '-Dkv.api=hosted;ready;extendStart=1000;extendStop=1000;log=2;logNull;flood=30' "
                          "'-Dkv.hook=extendStop=1000;log=1' Korvane.KVHostServer >/dev/null 2>'" +
                          errors + "' </dev/null";

    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadLines(record), (std::vector<std::string>{
                                     "hosted=false", "ready=false", "extendStart=1000=false", "extendStop=1000=false",
                                     "log=2=done", "logNull=done", "flood=30=done", "main=done",
                                     "extendStop=1000=false", "log=1=done", "hook=done"}));
    EXPECT_EQ(ReadLines(errors), std::vector<std::string>{});
}
