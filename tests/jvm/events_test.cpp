/* Event forwarding, console events and the stop against the real Java VM,
 * with the host built for the event manager class Korvane/TestEventManager. */
#include <dlfcn.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "harness.h"
#include "host.h"
#include "jvm/jvm.h"
#include "settings.h"
#include "winsim.h"

extern char **environ;

using namespace kvtest;

namespace {

/* The codes of the "event=<code> ..." lines, in order. */
std::vector<int> EventCodes(const std::vector<std::string> &record)
{
    std::vector<int> codes;
    for (const std::string &line : LinesStartingWith(record, "event="))
        codes.push_back(atoi(line.c_str() + 6));
    return codes;
}

/* The record with each event line cut to "event=<code>": the thread's name
 * in it is the VM's choice. */
std::vector<std::string> Outline(const std::vector<std::string> &record)
{
    std::vector<std::string> lines;
    for (const std::string &line : record)
        lines.push_back(line.compare(0, 6, "event=") == 0 ? line.substr(0, line.find(' ')) : line);
    return lines;
}

int Count(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

/* Registers the service with winsim's service control manager and opens
 * it, for the tests that control it through ControlService. */
SC_HANDLE OpenRegisteredService()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceA(manager, ServiceName, DisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       "korvane.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    CloseServiceHandle(manager);
    return service;
}

void CreateFile(const std::string &path)
{
    std::ofstream(path) << "open\n";
}

/* The reports of a service run that a stop ended: always 0. */
const std::vector<std::string> StoppedRun = {StartPendingLine, RunningLine, StopPendingLine, StoppedLine(0, 0)};
const std::vector<std::string> HookRan = {"hook=begin", "hook=end"};

std::vector<std::string> Lines(std::vector<std::string> first, const std::vector<std::string> &then)
{
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

/* What a run of the "ender" application blocked in main records once a stop
 * ended it: the event manager, main, the events, the hook. */
std::vector<std::string> StoppedRecord(const std::vector<int> &codes)
{
    std::vector<std::string> lines = {"getInstance", "main=block"};
    for (int code : codes)
        lines.push_back("event=" + std::to_string(code));
    return Lines(lines, HookRan);
}

class Events : public testing::Test {
protected:
    void SetUp() override
    {
        RegisterRuntime(JvmLibraryPath());
        winsim_console_set_default_action(WinsimDefaultRecord);
    }
};

}  // namespace

/* What each console event does, in each mode, to a run whose main blocks
 * for ever: an event that stops forwards its own code, then Stop, then the
 * application's shutdown hook runs and the run ends with 0. The handler of
 * a close, logoff or shutdown that stops never returns: Windows would end
 * the process as soon as it did. */
struct ConsoleCase {
    const char *name;
    HostRun::Mode mode;
    std::vector<DWORD> types;   /* fired one after the other */
    bool returns;               /* the handler returns (else it waits for the end) */
    bool handled;               /* what the handler chain answered, for each that returns */
    std::vector<int> forwarded; /* event codes that reached Java */
    bool runEnds;
};

std::ostream &operator<<(std::ostream &out, const ConsoleCase &c)
{
    return out << c.name;
}

class ConsoleEvent : public testing::TestWithParam<ConsoleCase> {
protected:
    void SetUp() override
    {
        RegisterRuntime(JvmLibraryPath());
        winsim_console_set_default_action(WinsimDefaultRecord);
    }
};

TEST_P(ConsoleEvent, ForwardsAndStopsAsItsModeSays)
{
    const ConsoleCase &c = GetParam();
    JavaRun java("ender-em", {"block"});
    HostRun run(c.mode, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    for (DWORD type : c.types) {
        if (c.returns)
            EXPECT_EQ(winsim_console_event_wait(type), c.handled) << "event type " << type;
        else
            winsim_console_event(type);
    }

    std::vector<int> stops = c.forwarded;
    if (!c.runEnds) {
        EXPECT_TRUE(RunGoesOn());
        EXPECT_EQ(EventCodes(java.Record()), c.forwarded);
        run.RequestStop();
        stops.push_back(HostEventStop);
    }
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(Outline(java.RecordAtExit()), StoppedRecord(stops));

    std::vector<WinsimConsoleRecord> finished = winsim_console_events();
    EXPECT_EQ(finished.size(), c.returns ? c.types.size() : 0u) << "chains that returned";
    for (const WinsimConsoleRecord &record : finished)
        EXPECT_EQ(record.handled, c.handled) << "event type " << record.type;
    if (c.mode == HostRun::Service) {
        EXPECT_TRUE(LoggedMessages().empty());
        EXPECT_EQ(ReportShape(), StoppedRun);
    } else {
        EXPECT_TRUE(winsim_scm_status_reports().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleEvent,
    testing::Values(
        ConsoleCase{"ConsoleCtrlC", HostRun::Console, {CTRL_C_EVENT}, true, true, {1}, true},
        ConsoleCase{"ConsoleCtrlBreak", HostRun::Console, {CTRL_BREAK_EVENT}, true, false, {}, false},
        ConsoleCase{"ConsoleClose", HostRun::Console, {CTRL_CLOSE_EVENT}, false, true, {3, 1}, true},
        ConsoleCase{"ConsoleLogoff", HostRun::Console, {CTRL_LOGOFF_EVENT}, false, true, {4, 1}, true},
        ConsoleCase{"ConsoleShutdown", HostRun::Console, {CTRL_SHUTDOWN_EVENT}, false, true, {2, 1}, true},
        ConsoleCase{"ConsoleOtherTypes", HostRun::Console, {3, 4, 7, 0xffffffff}, true, false, {}, false},
        ConsoleCase{"ServiceCtrlC", HostRun::Service, {CTRL_C_EVENT}, true, true, {}, false},
        ConsoleCase{"ServiceCtrlBreak", HostRun::Service, {CTRL_BREAK_EVENT}, true, false, {}, false},
        ConsoleCase{"ServiceClose", HostRun::Service, {CTRL_CLOSE_EVENT}, true, true, {3}, false},
        ConsoleCase{"ServiceLogoff", HostRun::Service, {CTRL_LOGOFF_EVENT}, true, true, {4}, false},
        ConsoleCase{"ServiceShutdown", HostRun::Service, {CTRL_SHUTDOWN_EVENT}, false, true, {2, 1}, true},
        ConsoleCase{"ServiceOtherTypes", HostRun::Service, {3, 4, 7, 0xffffffff}, true, false, {}, false}),
    [](const testing::TestParamInfo<ConsoleCase> &info) { return std::string(info.param.name); });

/* Every stop through the event manager: Java hears of it first (Shutdown
 * before Stop for the system's notices), then its shutdown hook runs and
 * writes its file, then the service reports stopped with 0 and the process
 * ends with 0, whatever Java does meanwhile: an event manager that calls
 * System.exit(5) inside Stop ends the run with 0 all the same. */
struct StopCase {
    const char *name;
    HostRun::Mode mode;
    DWORD control;              /* service control; Ctrl+C in console mode */
    const char *variant;
    std::vector<std::string> recordAtExit;
};

std::ostream &operator<<(std::ostream &out, const StopCase &c)
{
    return out << c.name;
}

class StopThroughJava : public testing::TestWithParam<StopCase> {
protected:
    void SetUp() override { RegisterRuntime(JvmLibraryPath()); }
};

TEST_P(StopThroughJava, ReachesTheEventManagerThenTheHooks)
{
    const StopCase &c = GetParam();
    const std::string hookFile = TempDir() + "/hook.txt";
    JavaRun java(c.variant, {"-Dkv.hookFile=" + hookFile, "block"});
    std::unique_ptr<OutputCapture> output;
    if (c.mode == HostRun::Console)
        output.reset(new OutputCapture);
    HostRun run(c.mode, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    if (c.mode == HostRun::Console)
        EXPECT_TRUE(winsim_console_event_wait(CTRL_C_EVENT));
    else
        ASSERT_TRUE(winsim_scm_control(c.control));
    ASSERT_TRUE(run.WaitEnded());

    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(Outline(java.RecordAtExit()), c.recordAtExit);
    EXPECT_EQ(ReadLines(hookFile), std::vector<std::string>{"hook ran"});
    if (c.mode == HostRun::Console) {
        EXPECT_EQ(output->Text(), "");
    } else {
        EXPECT_TRUE(LoggedMessages().empty());
        EXPECT_EQ(ReportShape(), StoppedRun);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopThroughJava,
    testing::Values(
        StopCase{"ServiceStop", HostRun::Service, SERVICE_CONTROL_STOP, "ender-em", StoppedRecord({1})},
        StopCase{"ServiceShutdown", HostRun::Service, SERVICE_CONTROL_SHUTDOWN, "ender-em", StoppedRecord({2, 1})},
        StopCase{"ServicePreshutdown", HostRun::Service, SERVICE_CONTROL_PRESHUTDOWN, "ender-em",
                 StoppedRecord({2, 1})},
        StopCase{"ConsoleCtrlC", HostRun::Console, 0, "ender-em", StoppedRecord({1})},
        StopCase{"ServiceStopCallsSystemExit5", HostRun::Service, SERVICE_CONTROL_STOP, "ender-exiter",
                 Lines({"getInstance", "main=block", "event=1", "exit-in-stop"}, HookRan)},
        StopCase{"ConsoleCtrlCCallsSystemExit5", HostRun::Console, 0, "ender-exiter",
                 Lines({"getInstance", "main=block", "event=1", "exit-in-stop"}, HookRan)}),
    [](const testing::TestParamInfo<StopCase> &info) { return std::string(info.param.name); });

/* A hook that never ends is cut by StopTimeout after Java has heard Stop. */
TEST_F(Events, StopTimeoutCutsAHookThatNeverEnds)
{
    SetHostSetting("StopTimeout", 2);
    JavaRun java("ender-em", {"-Dkv.hookHangs=true", "block"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(Outline(java.RecordAtExit()),
              (std::vector<std::string>{"getInstance", "main=block", "event=1", "hook=begin"}));
    EXPECT_EQ(LoggedMessages(),
              std::vector<std::string>{"The Java application did not stop within 2 s; it is ended."});
    EXPECT_EQ(ReportShape(), StoppedRun);
}

/* dispatchSCMEvent takes half a second here: Java has handled Stop before
 * the service reports stopped. */
TEST_F(Events, ServiceStopReachesJavaBeforeTheStoppedReport)
{
    JavaRun java("em-slow", {"-Dkv.block=true", "-Dkv.dispatchMs=500"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(run.WaitEnded());
    std::vector<std::string> record = java.RecordAtExit();
    EXPECT_NE(IndexOf(record, "begin=1"), -1);
    EXPECT_NE(IndexOf(record, "end=1"), -1) << "stopped was reported while Java still handled Stop";
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(ReportShape(), StoppedRun);
    EXPECT_TRUE(LoggedMessages().empty());
}

/* A failed lookup leaves the run without an event manager: main is called
 * all the same, and a stop forwards nothing and still ends the run. */
struct LookupCase {
    const char *name;
    const char *variant;
    std::string message;
    bool getInstanceCalled;
};

std::ostream &operator<<(std::ostream &out, const LookupCase &c)
{
    return out << c.name;
}

class LookupFailure : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupFailure, LogsOnceMainRunsAndStopsForwardNothing)
{
    const LookupCase &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    /* Nothing can release main: it keeps the VM up for the stop below. */
    JavaRun java(c.variant, {"-Dkv.block=true", "-Dkv.blockMs=60000"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    /* The run goes on without its event manager: a warning. */
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{"warning: " + c.message});
    EXPECT_EQ(java.Record().front(), c.getInstanceCalled ? "getInstance" : "args=0");
    EXPECT_EQ(winsim_console_event_wait(CTRL_CLOSE_EVENT), TRUE);
    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_TRUE(EventCodes(java.RecordAtExit()).empty());
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{"warning: " + c.message});
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(ReportShape(), StoppedRun);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, LookupFailure,
    testing::Values(LookupCase{"ClassMissing", "recorder", "JNI error finding SCMEventManager.", false},
                    LookupCase{"NoGetInstance", "em-nogetinstance", "Cannot find SCMEventManager.getInstance.", false},
                    LookupCase{"GetInstanceReturnsObject", "em-wrongtype", "Cannot find SCMEventManager.getInstance.",
                               false},
                    LookupCase{"GetInstanceThrows", "em-throws", "Cannot call SCMEventManager.getInstance.", true},
                    LookupCase{"GetInstanceReturnsNull", "em-null", "Cannot call SCMEventManager.getInstance.", true}),
    [](const testing::TestParamInfo<LookupCase> &info) { return std::string(info.param.name); });

/* A forward that fails is logged each time; the events' stops still work. */
struct ForwardCase {
    const char *name;
    const char *variant;
    std::string message;
    std::vector<int> recorded;  /* codes that Java recorded before failing */
};

std::ostream &operator<<(std::ostream &out, const ForwardCase &c)
{
    return out << c.name;
}

class ForwardFailure : public testing::TestWithParam<ForwardCase> {};

TEST_P(ForwardFailure, LogsEveryEventAndStopStillEndsTheRun)
{
    const ForwardCase &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    JavaRun java(c.variant, {"-Dkv.block=true", "-Dkv.blockMs=60000"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    EXPECT_EQ(winsim_console_event_wait(CTRL_CLOSE_EVENT), TRUE);
    EXPECT_EQ(winsim_console_event_wait(CTRL_LOGOFF_EVENT), TRUE);
    EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{c.message, c.message}));
    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>(3, "warning: " + c.message));
    std::vector<std::string> record = java.RecordAtExit();
    EXPECT_EQ(EventCodes(record), c.recorded);
    EXPECT_TRUE(LinesStartingWith(record, "static-dispatch").empty());
    EXPECT_TRUE(LinesStartingWith(record, "long-dispatch").empty());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(ReportShape(), StoppedRun);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ForwardFailure,
    testing::Values(ForwardCase{"NoDispatchMethod", "em-nodispatch", "JNI error Cannot get dispatchSCMEvent method", {}},
                    ForwardCase{"DispatchThrows", "em-dispatchthrows", "Cannot get dispatchSCMEvent method", {3, 4, 1}}),
    [](const testing::TestParamInfo<ForwardCase> &info) { return std::string(info.param.name); });

/* The exceptions of the event manager that the host clears leave their
 * stack traces in the service's standard error log; the event log keeps
 * its fixed message, and the stop ends the run with 0. */
struct ManagerTrace {
    const char *name;
    const char *variant;
    std::string message;
    std::string thrown;  /* the exception's line, after "Exception in thread "<name>" " */
};

std::ostream &operator<<(std::ostream &out, const ManagerTrace &c)
{
    return out << c.name;
}

class ManagerTraces : public testing::TestWithParam<ManagerTrace> {};

TEST_P(ManagerTraces, ReachTheStderrLog)
{
    const ManagerTrace &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    JavaRun java(c.variant, {"-Dkv.block=true", "-Dkv.blockMs=60000"});
    UINT code = 1;
    ASSERT_TRUE(RunServiceWithLogs(java.arguments, &code, [&](HostRun &run) {
        ASSERT_TRUE(java.WaitFor("block=waiting"));
        run.RequestStop();
    })) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{c.message});
    std::vector<std::string> log = StderrLog();
    std::vector<std::string> thrown;
    for (const std::string &line : LinesStartingWith(log, "Exception in thread \""))
        thrown.push_back(line.substr(line.find("\" ") + 2));
    EXPECT_EQ(thrown, std::vector<std::string>{c.thrown}) << testing::PrintToString(log);
    EXPECT_FALSE(LinesStartingWith(log, "\tat Korvane.TestEventManager.").empty()) << testing::PrintToString(log);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManagerTraces,
    testing::Values(ManagerTrace{"GetInstanceThrows", "em-throws", "Cannot call SCMEventManager.getInstance.",
                                 "java.lang.IllegalStateException: thrown by getInstance"},
                    ManagerTrace{"DispatchThrows", "em-dispatchthrows", "Cannot get dispatchSCMEvent method",
                                 "java.lang.RuntimeException: thrown by dispatchSCMEvent(1)"}),
    [](const testing::TestParamInfo<ManagerTrace> &info) { return std::string(info.param.name); });

/* Forwards run on attached threads of their own, never with the launcher's
 * environment, and leave it as it was. */
TEST_F(Events, ForwardsRunOnAttachedThreadsOfTheirOwn)
{
    const int closes = 20;
    JavaRun java("ender-em", {"block"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));
    JNIEnv *launcherEnv = HostState.env;
    JavaVM *vm = HostState.vm;
    ASSERT_NE(launcherEnv, nullptr);

    for (int i = 0; i < closes; i++)
        ASSERT_TRUE(winsim_console_event_wait(CTRL_CLOSE_EVENT));
    EXPECT_EQ(HostState.env, launcherEnv);
    EXPECT_EQ(HostState.vm, vm);
    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded());

    std::vector<std::string> lines = LinesStartingWith(java.RecordAtExit(), "event=");
    ASSERT_EQ(lines.size(), (size_t)closes + 1);
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(" thread=main "), std::string::npos) << line;
        EXPECT_NE(line.find(" daemon=false"), std::string::npos) << line;
    }
    EXPECT_TRUE(LoggedMessages().empty());
}

/* Close and Logoff from console threads and Stop from the service control
 * thread at once: all three are in Java at the same time. */
TEST_F(Events, ForwardsFromSeveralThreadsOverlap)
{
    JavaRun java("em-slow", {"-Dkv.block=true", "-Dkv.dispatchMs=1500"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    winsim_console_event(CTRL_CLOSE_EVENT);
    winsim_console_event(CTRL_LOGOFF_EVENT);
    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(run.WaitEnded());

    /* Stop has ended before the end; the other two may not have. */
    std::vector<std::string> record = java.RecordAtExit();
    int firstEnd = IndexOf(record, "end=1");
    ASSERT_GE(firstEnd, 0) << testing::PrintToString(record);
    for (const char *end : {"end=3", "end=4"})
        if (IndexOf(record, end) >= 0)
            firstEnd = std::min(firstEnd, IndexOf(record, end));
    for (const char *begin : {"begin=3", "begin=4", "begin=1"}) {
        EXPECT_NE(IndexOf(record, begin), -1) << begin;
        EXPECT_LT(IndexOf(record, begin), firstEnd) << begin;
    }
    EXPECT_EQ(run.ExitCode(), 0u);
}

/* main has returned and the application's last thread still runs, so the VM
 * lives on inside DestroyJavaVM: events still reach Java, and those that
 * stop end the application through System.exit and the run with 0. */
struct AfterMainCase {
    const char *name;
    HostRun::Mode mode;
    DWORD type;
    bool returns;               /* the handler returns; else it waits for the end */
    std::vector<int> forwarded; /* codes that reached Java from the event */
    bool runEnds;
};

std::ostream &operator<<(std::ostream &out, const AfterMainCase &c)
{
    return out << c.name;
}

class AfterMain : public testing::TestWithParam<AfterMainCase> {};

TEST_P(AfterMain, EventsReachJavaWhileItsLastThreadRuns)
{
    const AfterMainCase &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    winsim_console_set_default_action(WinsimDefaultRecord);
    JavaRun java("em-lingerer", {"-Dkv.lingerMs=60000"});
    HostRun run(c.mode, java.arguments);
    ASSERT_TRUE(java.WaitFor("main-returned"));

    if (c.returns)
        EXPECT_TRUE(winsim_console_event_wait(c.type));
    else
        winsim_console_event(c.type);
    std::vector<int> codes = c.forwarded;
    if (!c.runEnds) {
        EXPECT_TRUE(RunGoesOn());
        EXPECT_EQ(EventCodes(java.Record()), c.forwarded);
        run.RequestStop();
        codes.push_back(HostEventStop);
    }
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    std::vector<std::string> record = java.RecordAtExit();
    EXPECT_EQ(EventCodes(record), codes);
    EXPECT_EQ(IndexOf(record, "thread-ended"), -1) << "System.exit ended the application, not its thread";
    EXPECT_EQ(Count(record, "getInstance"), 1);
    if (c.mode == HostRun::Service) {
        EXPECT_TRUE(LoggedMessages().empty());
        EXPECT_EQ(ReportShape(), StoppedRun);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AfterMain,
    testing::Values(AfterMainCase{"ConsoleCtrlC", HostRun::Console, CTRL_C_EVENT, true, {1}, true},
                    AfterMainCase{"ServiceCloseThenStop", HostRun::Service, CTRL_CLOSE_EVENT, true, {3}, false},
                    AfterMainCase{"ServiceShutdown", HostRun::Service, CTRL_SHUTDOWN_EVENT, false, {2, 1}, true}),
    [](const testing::TestParamInfo<AfterMainCase> &info) { return std::string(info.param.name); });

namespace {

/* A watch on the VM's AttachCurrentThread, put into the VM's own function
 * table: how many attaches began while the VM still existed and have not
 * returned. One still inside once DestroyJavaVM has returned (the process's
 * end comes right after it) met the VM's final teardown, where HotSpot never
 * lets an attaching thread go. */
struct AttachWatch {
    JNIInvokeInterface_ table;
    jint(JNICALL *realAttach)(JavaVM *, void **, void *);
    jint(JNICALL *createdVms)(JavaVM **, jsize, jsize *);
    std::atomic<int> inside{0};
};
AttachWatch Watch;

jint JNICALL WatchedAttach(JavaVM *vm, void **env, void *args)
{
    JavaVM *vms[1];
    jsize count = 0;
    bool vmExisted = Watch.createdVms(vms, 1, &count) == JNI_OK && count == 1;
    if (vmExisted)
        Watch.inside++;
    jint result = Watch.realAttach(vm, env, args);
    if (vmExisted)
        Watch.inside--;
    return result;
}

void WatchAttaches(JavaVM *vm)
{
    void *library = dlopen(JvmLibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    Watch.createdVms =
        reinterpret_cast<jint(JNICALL *)(JavaVM **, jsize, jsize *)>(dlsym(library, "JNI_GetCreatedJavaVMs"));
    ASSERT_NE(Watch.createdVms, nullptr);
    Watch.table = *vm->functions;
    Watch.realAttach = Watch.table.AttachCurrentThread;
    Watch.table.AttachCurrentThread = WatchedAttach;
    vm->functions = &Watch.table;
}

const char BurstChild[] = "KV_BURST_CHILD";
enum { BurstHit = 0, BurstFailed = 1, BurstMissed = 2 };
const int BurstAttempts = 30;

}  // namespace

/* Close events in a burst around the VM's end. main returns at once and its
 * last thread ends soon after, so that forwards meet DestroyJavaVM and its
 * teardown, where HotSpot never lets an attaching thread go. The run ends
 * with the application's end all the same, with 0 and its message. A run
 * proves that it hit the window by a worker left inside its attach; the
 * scenario runs in fresh processes until one does, at most BurstAttempts
 * times, and each run must pass whether it hit it or not. */
TEST_F(Events, EventsDuringTheVmsTeardownEndWithTheVm)
{
    if (getenv(BurstChild) == nullptr) {
        std::string filter = std::string("--gtest_filter=") +
                             testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                             testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string self = "/proc/self/exe";
        std::vector<char *> argv = {&self[0], &filter[0], nullptr};
        setenv(BurstChild, "1", 1);
        int attempts = 0;
        int status = -1;
        do {
            pid_t child;
            ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);
            ASSERT_EQ(waitpid(child, &status, 0), child);
            attempts++;
            ASSERT_TRUE(WIFEXITED(status)) << "run " << attempts << " ended by signal " << WTERMSIG(status);
            ASSERT_NE(WEXITSTATUS(status), BurstFailed) << "run " << attempts << " failed";
        } while (WEXITSTATUS(status) == BurstMissed && attempts < BurstAttempts);
        EXPECT_EQ(WEXITSTATUS(status), BurstHit) << "no run of " << attempts << " met the VM's teardown";
        printf("the VM's teardown met in run %d\n", attempts);
        return;
    }

    JavaRun java("ender-em", {"-Dkv.lingerMs=20", "return"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("getInstance"));
    WatchAttaches(HostState.vm);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> gapUs(0, 500);
    int fired = 0;
    while (!winsim_process_ended() && fired < 20000) {
        winsim_console_event(CTRL_CLOSE_EVENT);
        fired++;
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(random)));
    }
    ASSERT_TRUE(run.WaitEnded()) << "the run never ended";
    int leftInAttach = Watch.inside.load();

    EXPECT_EQ(run.ExitCode(), 0u);
    std::vector<std::string> record = java.RecordAtExit();
    for (int code : EventCodes(record))
        EXPECT_EQ(code, HostEventClose);
    std::vector<std::string> application;
    for (const std::string &line : record)
        if (line.compare(0, 6, "event=") != 0)
            application.push_back(line);
    EXPECT_EQ(application, Lines({"getInstance", "main=return", "main-returned", "thread-ended"}, HookRan));
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"The Java application ended with exit code 0."});
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, RunningLine, StoppedLine(0, 0)}));
    printf("%d events, %d forwarded, %d left inside their attach\n", fired, (int)EventCodes(record).size(),
           leftInAttach);
    fflush(stdout);
    _exit(HasFailure() ? BurstFailed : leftInAttach > 0 ? BurstHit : BurstMissed);
}

/* main has returned and the application's last thread waits for Stop: the
 * stop's own forward lets the application end, and the run ends with 0.
 * HotSpot may then keep the forwarding thread inside its detach for ever;
 * a forward that waited for that detach would still be released here when
 * the VM is marked gone, so this test cannot tell it apart: only the
 * fake-VM unit test (Forward.EndsWhenJavaHasHandledTheEventNotAfterTheDetach)
 * catches that fault. Whether System.exit from the stop or the application's
 * own end gets there first is the VM's choice; both end with 0. */
class StopEndsTheApplication : public testing::TestWithParam<HostRun::Mode> {
protected:
    void SetUp() override { RegisterRuntime(JvmLibraryPath()); }
};

TEST_P(StopEndsTheApplication, AndTheRun)
{
    JavaRun java("em-lingerer", {"-Dkv.lingerUntilRelease=true", "-Dkv.lingerMs=60000"});
    HostRun run(GetParam(), java.arguments);
    ASSERT_TRUE(java.WaitFor("main-returned"));

    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded()) << "the stop never ended";
    EXPECT_EQ(run.ExitCode(), 0u);
    std::vector<std::string> record = Outline(java.RecordAtExit());
    record.resize(std::min<size_t>(record.size(), 3));
    EXPECT_EQ(record, (std::vector<std::string>{"getInstance", "main-returned", "event=1"}));
    EXPECT_TRUE(LoggedMessages().empty());
    if (GetParam() == HostRun::Service)
        EXPECT_EQ(ReportShape(), StoppedRun);
    else
        EXPECT_TRUE(winsim_scm_status_reports().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, StopEndsTheApplication, testing::Values(HostRun::Console, HostRun::Service),
                         [](const testing::TestParamInfo<HostRun::Mode> &info) {
                             return std::string(info.param == HostRun::Console ? "Console" : "Service");
                         });

/* The control handler only asks for the stop: ControlService returns, with
 * stop-pending, while Java is still inside dispatchSCMEvent on the
 * service's own thread. */
TEST_F(Events, StopControlReturnsWhileJavaHandlesStop)
{
    const std::string gate = TempDir() + "/gate";
    JavaRun java("em-gated", {"-Dkv.block=true", "-Dkv.gate=" + gate});
    SC_HANDLE service = OpenRegisteredService();
    ASSERT_NE(service, nullptr);
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    SERVICE_STATUS status{};
    SetLastError(0xdeadbeef);
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << "error " << GetLastError();
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOP_PENDING);
    ASSERT_TRUE(java.WaitFor("begin=1"));
    EXPECT_EQ(IndexOf(java.Record(), "end=1"), -1);
    EXPECT_FALSE(run.Ended());

    CreateFile(gate);
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_NE(IndexOf(java.RecordAtExit(), "end=1"), -1);
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(ReportShape(), StoppedRun);
    EXPECT_TRUE(LoggedMessages().empty());
}

/* When no thread can be started from the control on, the forwards run on
 * the stop's own thread: Java hears Stop (Shutdown first for a shutdown),
 * its hook runs, and the run ends after a stop-pending report. */
void ExpectControlWithoutThreadsReachesJava(DWORD code, const std::vector<int> &codes)
{
    JavaRun java("ender-em", {"block"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY, 0, -1);
    ASSERT_TRUE(winsim_scm_control(code));
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(Outline(java.RecordAtExit()), StoppedRecord(codes));
    EXPECT_EQ(ReportShape(), StoppedRun);
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Events, StopControlWithoutThreadsReachesJava)
{
    ExpectControlWithoutThreadsReachesJava(SERVICE_CONTROL_STOP, {HostEventStop});
}

TEST_F(Events, ShutdownControlWithoutThreadsReachesJava)
{
    ExpectControlWithoutThreadsReachesJava(SERVICE_CONTROL_SHUTDOWN, {HostEventShutdown, HostEventStop});
}

/* Both notices of one shutdown, the service control while Java still
 * handles the Shutdown of the console event: Java hears Shutdown once, and
 * each notice's Stop only after that Shutdown has ended. The hook waits for
 * both Stops, so that the record at the end holds them. */
TEST_F(Events, BothShutdownNoticesForwardOneShutdown)
{
    const std::string gate = TempDir() + "/gate";
    JavaRun java("ender-gated", {"-Dkv.gatedCodes=2", "-Dkv.gate=" + gate, "-Dkv.hookAwaits=end=1",
                                 "-Dkv.hookAwaitsCount=2", "block"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("main=block"));

    winsim_console_event(CTRL_SHUTDOWN_EVENT);
    ASSERT_TRUE(java.WaitFor("begin=2"));
    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_SHUTDOWN));
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_STOP_PENDING, WaitMs));
    CreateFile(gate);

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    std::vector<std::string> record = java.RecordAtExit();
    std::vector<std::string> calls;
    for (const std::string &line : record)
        if (line.compare(0, 6, "begin=") == 0 || line.compare(0, 4, "end=") == 0)
            calls.push_back(line);
    ASSERT_EQ(calls.size(), 6u) << testing::PrintToString(record);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
              (std::vector<std::string>{"begin=2", "end=2"}));
    std::vector<std::string> stops(calls.begin() + 2, calls.end());
    std::sort(stops.begin(), stops.end());
    EXPECT_EQ(stops, (std::vector<std::string>{"begin=1", "begin=1", "end=1", "end=1"}));
    /* The hook comes once the stop's own Stop has ended; the other notice's
     * Stop may still be in Java then, and the hook waits for it. */
    EXPECT_EQ(Count(record, "hook=begin"), 1);
    EXPECT_GT(IndexOf(record, "hook=begin"), IndexOf(record, "end=1"));
    EXPECT_EQ(record.back(), "hook=end");
    EXPECT_EQ(ReportShape(), StoppedRun);
    EXPECT_TRUE(LoggedMessages().empty());
}
