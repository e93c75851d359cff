// Status reports: the reporter's states, accepted controls, checkpoints and
// failed reports, and the run's transitions that send them.
#include "support.h"

#include <atomic>
#include <thread>

using namespace kvtest;

namespace {

/* What the service main of a reporter test runs once its handler is
 * registered and the reporter has its handle. */
std::function<void()> ReporterBody;

// ReporterBody has to be set before RunDispatcher starts this function, since calling an empty
// std::function throws. The body runs inline on the service main's own thread, so the service main
// returns as soon as the body does.
void WINAPI ReporterMain(DWORD, LPSTR *)
{
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("Korvane", OnServiceControl);
    // ASSERT_NE leaves just this function. Without a handle the body is skipped, and the test that
    // started the dispatcher goes on to fail on its list of reports.
    ASSERT_NE(handle, nullptr);
    BeginServiceStatus(handle);
    ReporterBody();
}

/* A report as the run's transitions send it: under the run's lock. */
BOOL Report(DWORD state, DWORD waitHint, DWORD win32ExitCode = 0, DWORD serviceExitCode = 0)
{
    AcquireSRWLockExclusive(&RunState.lock);
    BOOL sent = ReportServiceState(state, win32ExitCode, serviceExitCode, waitHint);
    ReleaseSRWLockExclusive(&RunState.lock);
    return sent;
}

/* Once past start-pending the service takes stop requests, shutdown and
 * preshutdown notices. */
const DWORD Accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

// One row of an expected report list, filled by position: state, checkpoint, controls, wait hint.
// This is not the member order of SERVICE_STATUS, where the controls come second and the
// checkpoint near the end, so rows can't be copied from one to the other.
struct Expected {
    DWORD state;
    DWORD checkPoint;
    DWORD controls;
    DWORD waitHint;
};

// Compares the whole sequence of reports in order, so a missing, extra or swapped report fails the
// test. Both exit codes must be zero in each report, which is why tests that end with other codes
// check Reports() themselves.
void ExpectReports(const std::vector<Expected> &expected)
{
    std::vector<SERVICE_STATUS> reports = Reports();
    // The sizes must match before the loop, which indexes reports by the length of the expected
    // list.
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(reports[i].dwServiceType, SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(reports[i].dwCurrentState, expected[i].state);
        EXPECT_EQ(reports[i].dwCheckPoint, expected[i].checkPoint);
        EXPECT_EQ(reports[i].dwControlsAccepted, expected[i].controls);
        EXPECT_EQ(reports[i].dwWaitHint, expected[i].waitHint);
        EXPECT_EQ(reports[i].dwWin32ExitCode, 0u);
        EXPECT_EQ(reports[i].dwServiceSpecificExitCode, 0u);
    }
}

class StatusReporter : public HostTest {};

/* The handler answers on the dispatcher's thread, the reports of the run
 * come from the service's. */
TEST_F(StatusReporter, HandlerRepeatsOnTheDispatcherThread)
{
    ReporterBody = [] {
        EXPECT_TRUE(Report(SERVICE_START_PENDING, 3000));
        EXPECT_TRUE(Report(SERVICE_RUNNING, 0));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
    ASSERT_EQ(reports.size(), 4u);
    DWORD serviceThread = winsim_scm_service_main_thread_id();
    for (size_t i : {0, 1, 3})
        EXPECT_EQ(reports[i].threadId, serviceThread) << i;
    EXPECT_NE(reports[2].threadId, serviceThread);
    EXPECT_EQ(NextCheckPoint, 2u);
}

TEST_F(StatusReporter, InterrogationWhilePendingTakesTheNextCheckpoint)
{
    ReporterBody = [] {
        EXPECT_TRUE(Report(SERVICE_START_PENDING, 3000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(Report(SERVICE_RUNNING, 0));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(Report(SERVICE_STOP_PENDING, 2500));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_PAUSE, 10000));  /* any other code repeats too */
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_START_PENDING, 2, 0, 3000},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_STOP_PENDING, 3, Accepted, 2500},
        {SERVICE_STOP_PENDING, 4, Accepted, 2500},
        {SERVICE_STOP_PENDING, 5, Accepted, 2500},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    EXPECT_EQ(NextCheckPoint, 6u);
}

TEST_F(StatusReporter, InterrogationBeforeTheFirstReportRepeatsNothing)
{
    ReporterBody = [] {
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(Report(SERVICE_START_PENDING, 3000));
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    EXPECT_TRUE(LoggedTexts().empty());
}

/* Running and stopped reports accept the three controls too; only
 * start-pending accepts none. */
TEST_F(StatusReporter, EveryStateButStartPendingAcceptsTheThreeControls)
{
    ReporterBody = [] {
        for (DWORD state : {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_START_PENDING,
                            SERVICE_STOPPED})
            EXPECT_TRUE(Report(state, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 5u);
    const DWORD controls[] = {0, 0x105, 0x105, 0, 0x105};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(reports[i].dwControlsAccepted, controls[i]) << i;
}

TEST_F(StatusReporter, ExitCodesAndWaitHintArePassedOn)
{
    ReporterBody = [] {
        EXPECT_TRUE(Report(SERVICE_START_PENDING, 1234, 5, 6));
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 3));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dwWin32ExitCode, 5u);
    EXPECT_EQ(reports[0].dwServiceSpecificExitCode, 6u);
    EXPECT_EQ(reports[0].dwWaitHint, 1234u);
    EXPECT_EQ(reports[1].dwWin32ExitCode, (DWORD)ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(reports[1].dwServiceSpecificExitCode, 3u);
    EXPECT_EQ(reports[1].dwCheckPoint, 0u);
}

TEST_F(StatusReporter, FailedReportLogsOnceAndKeepsTheCounterAdvanced)
{
    ReporterBody = [] {
        EXPECT_TRUE(Report(SERVICE_START_PENDING, 3000));
        winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE);
        EXPECT_FALSE(Report(SERVICE_START_PENDING, 3000));
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
        /* The record keeps what was tried. */
        EXPECT_EQ(ServiceStatus.dwCurrentState, SERVICE_START_PENDING);
        EXPECT_EQ(ServiceStatus.dwCheckPoint, 2u);
        EXPECT_TRUE(Report(SERVICE_STOP_PENDING, 0));
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_STOP_PENDING, 3, Accepted, 0},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    EXPECT_EQ(LoggedTexts().size(), 1u);
}

TEST_F(StatusReporter, ReportsFromTwoThreadsDoNotInterleave)
{
    const int rounds = 200;
    ReporterBody = [] {
        /* A state to repeat exists before the first interrogation. */
        EXPECT_TRUE(Report(SERVICE_START_PENDING, 3000));
        /* Interrogations answered on the dispatcher thread while this thread reports. */
        std::thread interrogator([] {
            for (int i = 0; i < rounds; i++)
                EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_INTERROGATE));
        });
        for (int i = 1; i < rounds; i++)
            EXPECT_TRUE(Report(SERVICE_START_PENDING, 3000));
        interrogator.join();
        /* Every queued interrogation is handled before the stopped report. */
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 2u * rounds + 2);
    /* One checkpoint sequence, each value taken once, sent in order. */
    for (size_t i = 0; i + 1 < reports.size(); i++) {
        EXPECT_EQ(reports[i].dwCurrentState, SERVICE_START_PENDING);
        EXPECT_EQ(reports[i].dwCheckPoint, i + 1) << "report " << i;
        EXPECT_EQ(reports[i].dwControlsAccepted, 0u);
    }
    EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

TEST_F(StatusReporter, ConsoleModeReportsNothing)
{
    ConsoleMode = 1;
    NextCheckPoint = 7;
    memset(&ServiceStatus, 0x5A, sizeof ServiceStatus);
    SERVICE_STATUS before = ServiceStatus;
    testing::internal::CaptureStdout();
    for (DWORD state : {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}) {
        winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE, 0, -1);
        EXPECT_NE(Report(state, 3000), 0) << state;
        EXPECT_NE(RepeatServiceState(), 0);
    }
    OnServiceControl(SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(memcmp(&before, &ServiceStatus, sizeof before), 0);
    EXPECT_EQ(NextCheckPoint, 7u);
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 0);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

}  // namespace

namespace {

/* The run's transitions, each of which sends its report while it holds the
 * run's lock: the reports follow the transitions in order, none is sent by
 * a transition that does not happen, and the heartbeat repeats only a
 * pending state. The clock moves only as the test moves it. */
class RunTransitions : public HostTest {};

void Interrogate()
{
    EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
}

/* Waits until the reports number n: a heartbeat's comes from its thread. */
void AwaitReports(size_t n)
{
    EXPECT_TRUE(WaitUntil([n] { return Reports().size() >= n; })) << Reports().size();
}

TEST_F(RunTransitions, ReportInTheirOrderAndOnlyWhenTheyHappen)
{
    ExpectRunEnd(
        0,
        [] {
            winsim_hold_ticks(true);
            ReporterBody = [] {
                BeginRun();
                Interrogate();
                winsim_advance_ticks(HeartbeatIntervalMs);
                AwaitReports(3);
                EXPECT_EQ(MarkRunning(), 1);
                Interrogate();
                winsim_advance_ticks(10 * HeartbeatIntervalMs);
                EXPECT_EQ(BeginStop(0), StopFirst);
                EXPECT_EQ(BeginStop(1), StopAgain);
                EXPECT_EQ(MarkRunning(), 0);
                EXPECT_EQ(BeginVmCreation(), 0) << "no VM after a stop";
                EXPECT_EQ(StopIsShutdown(), 0);
                winsim_advance_ticks(HeartbeatIntervalMs);
                AwaitReports(7);
                EndRunStopped();
            };
            Detached([] { RunDispatcher(ReporterMain); });
        },
        [] {
            ExpectReports({
                {SERVICE_START_PENDING, 1, 0, 3000},
                {SERVICE_START_PENDING, 2, 0, 3000},  /* the interrogation's */
                {SERVICE_START_PENDING, 3, 0, 3000},  /* the heartbeat's */
                {SERVICE_RUNNING, 0, Accepted, 0},
                {SERVICE_RUNNING, 0, Accepted, 0},    /* the interrogation's; no heartbeat */
                {SERVICE_STOP_PENDING, 4, Accepted, 3000},
                {SERVICE_STOP_PENDING, 5, Accepted, 3000},  /* the heartbeat's */
                {SERVICE_STOPPED, 0, Accepted, 0},
            });
        });
}

/* The end waits for the run's threads to begin: Wine kills a 32-bit process
 * that ends while one of its threads is still starting. Here the
 * heartbeat's start is held through a stop's end: stopped is reported, and
 * the process ends only once the heartbeat has been let go. */
TEST_F(RunTransitions, TheProcessEndsOnlyOnceItsThreadsHaveBegun)
{
    ExpectRunEnd(
        0,
        [] {
            winsim_hold_thread_starts(true);
            ReporterBody = [] {
                BeginRun();
                EXPECT_EQ(BeginStop(0), StopFirst);
                EndRunStopped();
            };
            Detached([] { RunDispatcher(ReporterMain); });
            /* Nothing else waits on the run's changes while the heartbeat
             * is held: a wait there is the end's. */
            EXPECT_TRUE(WaitUntil([] {
                return winsim_process_ended() || winsim_condition_wait_count(&RunState.changed) > 0;
            }));
            EXPECT_FALSE(winsim_process_ended()) << "the process ended while the heartbeat was starting";
            AwaitReports(3);
            winsim_hold_thread_starts(false);
        },
        [] {
            ExpectReports({
                {SERVICE_START_PENDING, 1, 0, 3000},
                {SERVICE_STOP_PENDING, 2, Accepted, 3000},
                {SERVICE_STOPPED, 0, Accepted, 0},
            });
        });
}

/* A stop during the start reports stop-pending at once; what ends the run
 * then (here Java's own exit with 3) ends it as the requested stop, with 0
 * and without a word of Java's end. */
TEST_F(RunTransitions, AStopDuringTheStartEndsAsAStop)
{
    ExpectRunEnd(
        0,
        [] {
            winsim_hold_ticks(true);
            ReporterBody = [] {
                BeginRun();
                EXPECT_EQ(BeginStop(1), StopFirst);
                EXPECT_EQ(StopIsShutdown(), 1);
                EXPECT_EQ(MarkRunning(), 0);
                EndRunWithJavaExit(3);
            };
            Detached([] { RunDispatcher(ReporterMain); });
        },
        [] {
            ExpectReports({
                {SERVICE_START_PENDING, 1, 0, 3000},
                {SERVICE_STOP_PENDING, 2, Accepted, 3000},
                {SERVICE_STOPPED, 0, Accepted, 0},
            });
            EXPECT_TRUE(LoggedTexts().empty());
        });
}

/* The Java API's calls with ReadyWhen application: extendStart moves the
 * start's limit past StartTimeout (the time granted as the wait hint, at
 * most a day from the start's beginning), main leaves the start pending,
 * ready() reports running once, extendStop moves the stop's limit; each
 * call outside its phase does nothing and reports nothing. */
TEST_F(RunTransitions, TheApplicationsCallsMoveTheLimitsAndEndTheStart)
{
    ExpectRunEnd(
        0,
        [] {
            winsim_hold_ticks(true);
            ReporterBody = [] {
                SetReadyWhen(ReadyWhenApplication);
                BeginRun();
                SetRunLimits(2, 1);
                EXPECT_EQ(ExtendRunLimit(RunStopping, 1000), 0);
                EXPECT_EQ(ExtendRunLimit(RunStarting, 0), 0);
                EXPECT_EQ(ExtendRunLimit(RunStarting, 5000), 1);
                /* Past StartTimeout, within the extension: a heartbeat. */
                winsim_advance_ticks(4000);
                AwaitReports(3);
                EXPECT_EQ(ExtendRunLimit(RunStarting, 1000), 1) << "the limit leaves that much already";
                EXPECT_EQ(ExtendRunLimit(RunStarting, 0x7FFFFFFF), 0) << "capped at a day";
                EXPECT_EQ(MarkRunning(), 1);
                EXPECT_EQ(MarkReady(), 1);
                EXPECT_EQ(MarkReady(), 0);
                EXPECT_EQ(ExtendRunLimit(RunStarting, 1000), 0);
                EXPECT_EQ(BeginStop(0), StopFirst);
                EXPECT_EQ(MarkReady(), 0);
                EXPECT_EQ(ExtendRunLimit(RunStopping, 2500), 1);
                EndRunStopped();
            };
            Detached([] { RunDispatcher(ReporterMain); });
        },
        [] {
            ExpectReports({
                {SERVICE_START_PENDING, 1, 0, 3000},
                {SERVICE_START_PENDING, 2, 0, 5000},      /* extendStart(5000) */
                {SERVICE_START_PENDING, 3, 0, 5000},      /* the heartbeat's, 4 s on */
                {SERVICE_START_PENDING, 4, 0, 1000},      /* extendStart(1000): 1 s was left */
                {SERVICE_START_PENDING, 5, 0, 86396000},  /* the rest of the day */
                {SERVICE_RUNNING, 0, Accepted, 0},
                {SERVICE_STOP_PENDING, 6, Accepted, 3000},
                {SERVICE_STOP_PENDING, 7, Accepted, 2500},
                {SERVICE_STOPPED, 0, Accepted, 0},
            });
            EXPECT_TRUE(LoggedTexts().empty());
        });
}

/* ready() before main (from the main class's static initializer): the
 * service runs from then on, and main is still called, with no second
 * running report. ReadyWhen main and a console run never wait for it. */
TEST_F(RunTransitions, ReadyBeforeMainAndWhereNobodyWaitsForIt)
{
    ExpectRunEnd(
        0,
        [] {
            winsim_hold_ticks(true);
            ReporterBody = [] {
                SetReadyWhen(ReadyWhenApplication);
                BeginRun();
                EXPECT_EQ(MarkReady(), 1);
                EXPECT_EQ(MarkRunning(), 1);
                EXPECT_EQ(MarkReady(), 0);
                EndRunStopped();
            };
            Detached([] { RunDispatcher(ReporterMain); });
        },
        [] {
            ExpectReports({
                {SERVICE_START_PENDING, 1, 0, 3000},
                {SERVICE_RUNNING, 0, Accepted, 0},
                {SERVICE_STOPPED, 0, Accepted, 0},
            });
        });
    for (int console = 0; console < 2; console++) {
        SCOPED_TRACE(console ? "console run, ReadyWhen application" : "ReadyWhen main");
        ExpectRunEnd(
            0,
            [console] {
                winsim_hold_ticks(true);
                ConsoleMode = console;
                ReporterBody = [console] {
                    SetReadyWhen(console ? ReadyWhenApplication : ReadyWhenMain);
                    BeginRun();
                    EXPECT_EQ(MarkReady(), 0);
                    EXPECT_EQ(MarkRunning(), 1);
                    EXPECT_EQ(MarkReady(), 0);
                    EndRunStopped();
                };
                Detached([] { RunDispatcher(ReporterMain); });
            },
            [console] {
                if (console)
                    ExpectReports({});
                else
                    ExpectReports({
                        {SERVICE_START_PENDING, 1, 0, 3000},
                        {SERVICE_RUNNING, 0, Accepted, 0},
                        {SERVICE_STOPPED, 0, Accepted, 0},
                    });
            });
    }
}

/* ready() and a stop request at the same moment, many times over: the one
 * that takes the run's lock first decides, and the reports say what the
 * calls returned. */
TEST_F(RunTransitions, ReadyAgainstAStop)
{
    const int rounds = 300;
    ReporterBody = [] {
        SetReadyWhen(ReadyWhenApplication);
        for (int i = 0; i < rounds; i++) {
            AcquireSRWLockExclusive(&RunState.lock);
            RunState.phase = RunStarting;
            RunState.stopRequested = 0;
            RunState.awaitingReady = 1;
            ReleaseSRWLockExclusive(&RunState.lock);
            size_t before = Reports().size();
            std::atomic<int> arrived{0};
            int ready = -1;
            int stop = -1;
            auto together = [&arrived] {
                arrived++;
                while (arrived.load() < 2) {
                }
            };
            std::thread readier([&] {
                together();
                ready = MarkReady();
            });
            std::thread stopper([&] {
                together();
                stop = BeginStop(0);
            });
            readier.join();
            stopper.join();
            std::vector<DWORD> states;
            std::vector<SERVICE_STATUS> reports = Reports();
            for (size_t r = before; r < reports.size(); r++)
                states.push_back(reports[r].dwCurrentState);
            EXPECT_EQ(stop, StopFirst) << "round " << i;
            if (ready == 1)
                EXPECT_EQ(states, (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOP_PENDING})) << "round " << i;
            else
                EXPECT_EQ(states, std::vector<DWORD>{SERVICE_STOP_PENDING}) << "round " << i;
        }
        EXPECT_TRUE(Report(SERVICE_STOPPED, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

}  // namespace
