/* Event forwarding and console events against the real Java VM, with the
 * host built for the event manager class Korvane/TestEventManager. */
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "harness.h"
#include "host.h"
#include "jvm/jvm.h"
#include "settings.h"
#include "winsim.h"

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

int Count(const std::vector<std::string> &lines, const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines)
        n += line == text;
    return n;
}

void Pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* Polls the record until `line` appears `times` times; false on timeout. */
bool WaitForCount(const JavaRun &java, const std::string &line, int times)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    while (Count(java.Record(), line) < times) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        Pause(10);
    }
    return true;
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

std::vector<DWORD> ReportedStates()
{
    std::vector<DWORD> states;
    for (const WinsimStatusReport &report : winsim_scm_status_reports())
        states.push_back(report.status.dwCurrentState);
    return states;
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
 * until Stop reaches the event manager. */
struct ConsoleCase {
    const char *name;
    HostRun::Mode mode;
    std::vector<DWORD> types;   /* fired one after the other */
    bool handled;               /* what the handler chain answered, for each */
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
    JavaRun java("em-ok", {"-Dkv.block=true"});
    HostRun run(c.mode, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    for (DWORD type : c.types)
        EXPECT_EQ(winsim_console_event_wait(type), c.handled) << "event type " << type;

    if (c.runEnds) {
        ASSERT_TRUE(run.WaitEnded());
        EXPECT_EQ(EventCodes(java.Record()), c.forwarded);
        EXPECT_TRUE(java.WaitFor("block=released"));
    } else {
        EXPECT_TRUE(RunKeepsWaiting());
        EXPECT_FALSE(run.Ended());
        EXPECT_EQ(EventCodes(java.Record()), c.forwarded);
        run.RequestStop();
        ASSERT_TRUE(run.WaitEnded());
        std::vector<int> withStop = c.forwarded;
        withStop.push_back(HostEventStop);
        EXPECT_EQ(EventCodes(java.Record()), withStop);
    }
    EXPECT_EQ(Count(java.Record(), "getInstance"), 1);
    if (c.mode == HostRun::Service) {
        EXPECT_TRUE(LoggedMessages().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleEvent,
    testing::Values(
        ConsoleCase{"ConsoleCtrlC", HostRun::Console, {CTRL_C_EVENT}, true, {1}, true},
        ConsoleCase{"ConsoleCtrlBreak", HostRun::Console, {CTRL_BREAK_EVENT}, false, {}, false},
        ConsoleCase{"ConsoleClose", HostRun::Console, {CTRL_CLOSE_EVENT}, true, {3, 1}, true},
        ConsoleCase{"ConsoleLogoff", HostRun::Console, {CTRL_LOGOFF_EVENT}, true, {4, 1}, true},
        ConsoleCase{"ConsoleShutdown", HostRun::Console, {CTRL_SHUTDOWN_EVENT}, true, {2, 1}, true},
        ConsoleCase{"ConsoleOtherTypes", HostRun::Console, {3, 4, 7, 0xffffffff}, false, {}, false},
        ConsoleCase{"ServiceCtrlC", HostRun::Service, {CTRL_C_EVENT}, true, {}, false},
        ConsoleCase{"ServiceCtrlBreak", HostRun::Service, {CTRL_BREAK_EVENT}, false, {}, false},
        ConsoleCase{"ServiceClose", HostRun::Service, {CTRL_CLOSE_EVENT}, true, {3}, false},
        ConsoleCase{"ServiceLogoff", HostRun::Service, {CTRL_LOGOFF_EVENT}, true, {4}, false},
        ConsoleCase{"ServiceShutdown", HostRun::Service, {CTRL_SHUTDOWN_EVENT}, true, {2, 1}, true},
        ConsoleCase{"ServiceOtherTypes", HostRun::Service, {3, 4, 7, 0xffffffff}, false, {}, false}),
    [](const testing::TestParamInfo<ConsoleCase> &info) { return std::string(info.param.name); });

/* dispatchSCMEvent takes half a second here: Java has handled Stop before
 * the service reports stopped. */
TEST_F(Events, ServiceStopReachesJavaBeforeTheStoppedReport)
{
    JavaRun java("em-slow", {"-Dkv.block=true", "-Dkv.dispatchMs=500"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_STOPPED, WaitMs));
    std::vector<std::string> record = java.Record();
    EXPECT_NE(IndexOf(record, "begin=1"), -1);
    EXPECT_NE(IndexOf(record, "end=1"), -1) << "stopped was reported while Java still handled Stop";
    EXPECT_TRUE(run.WaitEnded());

    std::vector<DWORD> states;
    for (const WinsimStatusReport &report : winsim_scm_status_reports())
        states.push_back(report.status.dwCurrentState);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], (DWORD)SERVICE_STOP_PENDING);
    EXPECT_EQ(states.back(), (DWORD)SERVICE_STOPPED);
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

    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{c.message});
    EXPECT_EQ(java.Record().front(), c.getInstanceCalled ? "getInstance" : "args=0");
    EXPECT_EQ(winsim_console_event_wait(CTRL_CLOSE_EVENT), TRUE);
    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_TRUE(EventCodes(java.Record()).empty());
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{c.message});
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
    EXPECT_EQ(LoggedMessages(), (std::vector<std::string>{c.message, c.message, c.message}));
    EXPECT_EQ(EventCodes(java.Record()), c.recorded);
    EXPECT_TRUE(LinesStartingWith(java.Record(), "static-dispatch").empty());
    EXPECT_TRUE(LinesStartingWith(java.Record(), "long-dispatch").empty());
    EXPECT_EQ(winsim_scm_status_reports().back().status.dwCurrentState, (DWORD)SERVICE_STOPPED);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ForwardFailure,
    testing::Values(ForwardCase{"NoDispatchMethod", "em-nodispatch", "JNI error Cannot get dispatchSCMEvent method", {}},
                    ForwardCase{"DispatchThrows", "em-dispatchthrows", "Cannot get dispatchSCMEvent method", {3, 4, 1}}),
    [](const testing::TestParamInfo<ForwardCase> &info) { return std::string(info.param.name); });

/* Forwards run on attached threads of their own, never with the launcher's
 * environment, and leave it as it was. */
TEST_F(Events, ForwardsRunOnAttachedThreadsOfTheirOwn)
{
    const int closes = 20;
    JavaRun java("em-ok", {"-Dkv.block=true"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));
    JNIEnv *launcherEnv = HostState.env;
    JavaVM *vm = HostState.vm;
    ASSERT_NE(launcherEnv, nullptr);

    for (int i = 0; i < closes; i++)
        ASSERT_TRUE(winsim_console_event_wait(CTRL_CLOSE_EVENT));
    EXPECT_EQ(HostState.env, launcherEnv);
    EXPECT_EQ(HostState.vm, vm);
    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded());

    std::vector<std::string> lines = LinesStartingWith(java.Record(), "event=");
    ASSERT_EQ(lines.size(), (size_t)closes + 1);
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(" thread=main "), std::string::npos) << line;
        EXPECT_NE(line.find(" daemon=false"), std::string::npos) << line;
    }
    EXPECT_EQ(HostState.env, launcherEnv);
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
    ASSERT_TRUE(winsim_console_wait_idle(WaitMs));

    std::vector<std::string> record = java.Record();
    int firstEnd = std::min({IndexOf(record, "end=3"), IndexOf(record, "end=4"), IndexOf(record, "end=1")});
    ASSERT_GE(firstEnd, 0) << testing::PrintToString(record);
    for (const char *begin : {"begin=3", "begin=4", "begin=1"}) {
        EXPECT_NE(IndexOf(record, begin), -1) << begin;
        EXPECT_LT(IndexOf(record, begin), firstEnd) << begin;
    }
}

/* Once main has returned and the VM is gone, events forward nothing, and
 * those that stop still end the run. */
struct AfterVmCase {
    const char *name;
    HostRun::Mode mode;
    DWORD type;
    bool runEnds;
};

std::ostream &operator<<(std::ostream &out, const AfterVmCase &c)
{
    return out << c.name;
}

class AfterVm : public testing::TestWithParam<AfterVmCase> {};

TEST_P(AfterVm, EventsForwardNothingAndStopsStillWork)
{
    const AfterVmCase &c = GetParam();
    RegisterRuntime(JvmLibraryPath());
    winsim_console_set_default_action(WinsimDefaultRecord);
    JavaRun java("em-ok");
    HostRun run(c.mode, java.arguments);
    ASSERT_TRUE(WaitLauncherEnded());
    ASSERT_EQ(CreatedVmCount(), 0);
    ASSERT_EQ(Count(java.Record(), "getInstance"), 1) << "the event manager had been found";

    EXPECT_TRUE(winsim_console_event_wait(c.type));
    if (!c.runEnds) {
        EXPECT_TRUE(RunKeepsWaiting());
        EXPECT_FALSE(run.Ended());
        run.RequestStop();
    }
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_TRUE(EventCodes(java.Record()).empty());
    if (c.mode == HostRun::Service) {
        EXPECT_TRUE(LoggedMessages().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AfterVm,
    testing::Values(AfterVmCase{"ConsoleCtrlC", HostRun::Console, CTRL_C_EVENT, true},
                    AfterVmCase{"ServiceCloseThenStop", HostRun::Service, CTRL_CLOSE_EVENT, false},
                    AfterVmCase{"ServiceShutdown", HostRun::Service, CTRL_SHUTDOWN_EVENT, true}),
    [](const testing::TestParamInfo<AfterVmCase> &info) { return std::string(info.param.name); });

/* Close events in a burst around the VM's end, then a stop. main returns at
 * once and its thread ends a few milliseconds later, so some forwards meet
 * the VM's teardown, where HotSpot never lets an attaching thread go. Such a
 * forward ends when the VM has gone, and the stop still ends the run. */
TEST_F(Events, EventsDuringTheVmsTeardownEndWithTheVm)
{
    const int maxEvents = 2000;
    const int eventsAfterTheEnd = 20;
    JavaRun java("em-lingerer", {"-Dkv.lingerMs=5"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("getInstance"));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> gapMs(0, 5);
    int afterTheEnd = 0;
    for (int i = 0; i < maxEvents && afterTheEnd < eventsAfterTheEnd; i++) {
        winsim_console_event(CTRL_CLOSE_EVENT);
        Pause(gapMs(random));
        if (CreatedVmCount() == 0)
            afterTheEnd++;
    }
    ASSERT_EQ(afterTheEnd, eventsAfterTheEnd) << "the VM never ended";

    run.RequestStop();
    ASSERT_TRUE(run.WaitEnded()) << "the stop never ended";
    ASSERT_TRUE(winsim_console_wait_idle(WaitMs)) << "a forward never ended";
    for (int code : EventCodes(java.Record()))
        EXPECT_EQ(code, HostEventClose);
    EXPECT_NE(IndexOf(java.Record(), "thread-ended"), -1);
    EXPECT_TRUE(LoggedMessages().empty());
    EXPECT_EQ(ReportedStates().back(), (DWORD)SERVICE_STOPPED);
}

/* main has returned and the application's last thread waits for Stop: the
 * stop's own forward lets the VM end, and HotSpot may then keep the
 * forwarding thread inside its detach for ever. The stop reaches its end
 * all the same. */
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
    EXPECT_EQ(EventCodes(java.Record()), std::vector<int>{HostEventStop});
    EXPECT_TRUE(java.WaitFor("thread-ended"));
    EXPECT_TRUE(LoggedMessages().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, StopEndsTheApplication, testing::Values(HostRun::Console, HostRun::Service),
                         [](const testing::TestParamInfo<HostRun::Mode> &info) {
                             return std::string(info.param == HostRun::Console ? "Console" : "Service");
                         });

/* The control handler hands the stop to a thread of its own: ControlService
 * returns, with stop-pending, while Java is still inside dispatchSCMEvent. */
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
    EXPECT_NE(IndexOf(java.Record(), "end=1"), -1);
    std::vector<DWORD> states = ReportedStates();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], (DWORD)SERVICE_STOP_PENDING);
    EXPECT_EQ(states.back(), (DWORD)SERVICE_STOPPED);
    EXPECT_TRUE(LoggedMessages().empty());
}

/* The system's shutdown notice to the service: Shutdown, then Stop, and the
 * run ends after a stop-pending report. */
TEST_F(Events, ServiceShutdownControlForwardsShutdownThenStop)
{
    JavaRun java("em-ok", {"-Dkv.block=true"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_SHUTDOWN));
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(EventCodes(java.Record()), (std::vector<int>{HostEventShutdown, HostEventStop}));
    std::vector<DWORD> states = ReportedStates();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], (DWORD)SERVICE_STOP_PENDING);
    EXPECT_EQ(states.back(), (DWORD)SERVICE_STOPPED);
    EXPECT_TRUE(LoggedMessages().empty());
}

/* When no thread can be started from the control on, neither the stop's own
 * nor a forward's, the handler runs the stop itself: Java hears nothing, and
 * the run still ends after a stop-pending report. */
void ExpectControlWithoutThreadsEndsTheRun(DWORD code)
{
    JavaRun java("em-ok", {"-Dkv.block=true"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY, 0, -1);
    ASSERT_TRUE(winsim_scm_control(code));
    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(EventCodes(java.Record()), std::vector<int>{});
    std::vector<DWORD> states = ReportedStates();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], (DWORD)SERVICE_STOP_PENDING);
    EXPECT_EQ(states.back(), (DWORD)SERVICE_STOPPED);
    EXPECT_TRUE(LoggedMessages().empty());
}

TEST_F(Events, StopControlWithoutThreadsStillEndsTheRun)
{
    ExpectControlWithoutThreadsEndsTheRun(SERVICE_CONTROL_STOP);
}

TEST_F(Events, ShutdownControlWithoutThreadsStillEndsTheRun)
{
    ExpectControlWithoutThreadsEndsTheRun(SERVICE_CONTROL_SHUTDOWN);
}

/* Both notices of one shutdown, the service control while Java still
 * handles the Shutdown of the console event: Java hears Shutdown once, and
 * each notice's Stop after it. main is not released by Stop here, so the VM
 * lives for both Stops. */
TEST_F(Events, BothShutdownNoticesForwardOneShutdown)
{
    const std::string gate = TempDir() + "/gate";
    JavaRun java("em-gated", {"-Dkv.block=true", "-Dkv.blockMs=60000", "-Dkv.stopReleases=false",
                              "-Dkv.gatedCodes=2", "-Dkv.gate=" + gate});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(java.WaitFor("block=waiting"));

    winsim_console_event(CTRL_SHUTDOWN_EVENT);
    ASSERT_TRUE(java.WaitFor("begin=2"));
    ASSERT_TRUE(winsim_scm_control(SERVICE_CONTROL_SHUTDOWN));
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_STOP_PENDING, WaitMs));
    CreateFile(gate);

    ASSERT_TRUE(run.WaitEnded());
    ASSERT_TRUE(winsim_console_wait_idle(WaitMs));
    ASSERT_TRUE(WaitForCount(java, "end=1", 2));
    std::vector<std::string> begins = LinesStartingWith(java.Record(), "begin=");
    EXPECT_EQ(begins, (std::vector<std::string>{"begin=2", "begin=1", "begin=1"}));
    EXPECT_TRUE(LoggedMessages().empty());
}
