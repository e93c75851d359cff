// Status reporter: states, accepted controls, checkpoints and failed reports.
#include "support.h"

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
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(ReportServiceState(SERVICE_RUNNING, 0, 0));
        // Handled before the body goes on, so the repeat lands between the running and the stopped
        // report, at index 2.
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportStopped(0, 0));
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
    // Index 2 is left out because it is the answer to the interrogation. It is checked on its own
    // below, as it must come from a different thread.
    for (size_t i : {0, 1, 3})
        EXPECT_EQ(reports[i].threadId, serviceThread) << i;
    EXPECT_NE(reports[2].threadId, serviceThread);
    // Start-pending took checkpoint 1. Running, its repeat and stopped carry 0 and leave the
    // counter alone, so the next value is still 2.
    EXPECT_EQ(NextCheckPoint, 2u);
}

// A repeat of a pending state is a new report with a new checkpoint, while a repeat of running
// stays at 0. The counter is not reset by running: start-pending uses 1 and 2, and stop-pending
// carries on with 3, 4 and 5.
TEST_F(StatusReporter, InterrogationWhilePendingTakesTheNextCheckpoint)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_RUNNING, 0, 0));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOP_PENDING, 0, 2500));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        // Pause is not in the Accepted mask, yet once it reaches the handler it is answered like
        // an interrogation, here with checkpoint 5.
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_PAUSE, 10000));  /* any other code repeats too */
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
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

// With no state reported yet the handler has nothing to repeat. It must neither send a report nor
// use up a checkpoint, so the first real report still gets 1.
TEST_F(StatusReporter, InterrogationBeforeTheFirstReportRepeatsNothing)
{
    ReporterBody = [] {
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    EXPECT_TRUE(LoggedTexts().empty());
}

/* Stopped carries both codes and is final: a stop request handled while
 * the run ends for another reason, a heartbeat or a repeat that comes late
 * leave the service stopped, with the codes it ended with. */
TEST_F(StatusReporter, StoppedCarriesBothCodesAndNothingComesAfterIt)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(ReportServiceState(SERVICE_RUNNING, 0, 0));
        // ERROR_SERVICE_SPECIFIC_ERROR tells the service control manager to read the service's own
        // code, here 3, from the second field.
        EXPECT_TRUE(ReportStopped(ERROR_SERVICE_SPECIFIC_ERROR, 3));
        // From here on each call comes after stopped. They return TRUE although nothing is sent,
        // so a late caller doesn't take the silence for a failed report.
        EXPECT_TRUE(ReportServiceState(SERVICE_STOP_PENDING, 0, 3000));
        EXPECT_TRUE(RepeatServiceState());
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_STOPPED));
        EXPECT_TRUE(ReportStopped(0, 0));
        // Calls the handler directly, on the service's thread, so this late repeat doesn't depend
        // on a control being delivered after stopped.
        OnServiceControl(SERVICE_CONTROL_INTERROGATE);
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(reports[2].dwWin32ExitCode, (DWORD)ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(reports[2].dwServiceSpecificExitCode, 3u);
    EXPECT_EQ(reports[2].dwCheckPoint, 0u);
    EXPECT_EQ(reports[2].dwWaitHint, 0u);
    EXPECT_EQ(reports[2].dwControlsAccepted, Accepted);
    // The list of reports can't show a record that was changed but not sent. ReportStopped(0, 0)
    // above would have turned this 3 into 0.
    EXPECT_EQ(ServiceStatus.dwServiceSpecificExitCode, 3u) << "the record was changed after stopped";
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 3);
}

/* The heartbeat's repeat goes out only while the pending state it was meant
 * for is the current one, with that state's wait hint and the next
 * checkpoint; it never takes the service back from a later state. */
TEST_F(StatusReporter, RaiseCheckPointRepeatsOnlyTheCurrentPendingState)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_START_PENDING));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_STOP_PENDING));
        EXPECT_TRUE(ReportServiceState(SERVICE_RUNNING, 0, 0));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_START_PENDING));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_STOP_PENDING));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOP_PENDING, 0, 2000));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_START_PENDING));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_STOP_PENDING));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_STOP_PENDING));
        EXPECT_TRUE(ReportStopped(0, 0));
        EXPECT_TRUE(RaiseCheckPoint(SERVICE_STOP_PENDING));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_START_PENDING, 2, 0, 3000},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_STOP_PENDING, 3, Accepted, 2000},
        {SERVICE_STOP_PENDING, 4, Accepted, 2000},
        {SERVICE_STOP_PENDING, 5, Accepted, 2000},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    /* Nothing before the first report. */
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 7);
}

/* Running and stopped reports accept the three controls too; only
 * start-pending accepts none. */
TEST_F(StatusReporter, EveryStateButStartPendingAcceptsTheThreeControls)
{
    ReporterBody = [] {
        // Start-pending comes a second time after stop-pending to show that the controls are
        // worked out from each state and not kept from the one before. Stopped has to be last,
        // because nothing is sent after it.
        for (DWORD state : {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_START_PENDING,
                            SERVICE_STOPPED})
            EXPECT_TRUE(ReportServiceState(state, 0, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 5u);
    // 0x105 is stop (0x1), shutdown (0x4) and preshutdown (0x100). Written as a number, it also
    // pins the value that Accepted is built from.
    const DWORD controls[] = {0, 0x105, 0x105, 0, 0x105};
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(reports[i].dwControlsAccepted, controls[i]) << i;
}

TEST_F(StatusReporter, ExitCodeAndWaitHintArePassedOn)
{
    ReporterBody = [] {
        // An exit code given with a pending state is passed on as well, not just one given with
        // stopped.
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 5, 1234));
        EXPECT_TRUE(ReportStopped(1067, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dwWin32ExitCode, 5u);
    EXPECT_EQ(reports[0].dwWaitHint, 1234u);
    EXPECT_EQ(reports[1].dwWin32ExitCode, 1067u);
}

// A checkpoint is used up when a report is tried, not when it succeeds. The failed report takes 2,
// so the next pending one goes out with 3 and no value is used twice.
TEST_F(StatusReporter, FailedReportLogsOnceAndKeepsTheCounterAdvanced)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        // The failure applies to the next call alone; the stop-pending and stopped reports further
        // down succeed again.
        winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE);
        EXPECT_FALSE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
        /* The record keeps what was tried. */
        EXPECT_EQ(ServiceStatus.dwCurrentState, SERVICE_START_PENDING);
        EXPECT_EQ(ServiceStatus.dwCheckPoint, 2u);
        EXPECT_TRUE(ReportServiceState(SERVICE_STOP_PENDING, 0, 0));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    // The failed attempt is not in this list, which leaves the gap between checkpoints 1 and 3.
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_STOP_PENDING, 3, Accepted, 0},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    EXPECT_EQ(LoggedTexts().size(), 1u);
}

TEST_F(StatusReporter, ReportsFromTwoThreadsDoNotInterleave)
{
    // A const int with a constant initializer can be read inside the lambdas without a capture.
    // Making it a run-time value would mean capturing it in both.
    const int rounds = 200;
    ReporterBody = [] {
        /* A state to repeat exists before the first interrogation. */
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        /* Interrogations answered on the dispatcher thread while this thread reports. */
        std::thread interrogator([] {
            // Sent without waiting for the handler, so that its repeats overlap with the reports
            // made by the loop below.
            for (int i = 0; i < rounds; i++)
                EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_INTERROGATE));
        });
        // Starts at 1 because the report before the thread was started is the first of the 200.
        for (int i = 1; i < rounds; i++)
            EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        // The join must come before the synchronous interrogation. That one can only flush what is
        // already queued, and an interrogation handled after stopped would send nothing and leave
        // the count short.
        interrogator.join();
        /* Every queued interrogation is handled before the stopped report. */
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    // 200 reports from the service thread, 200 repeats from the interrogator, one from the
    // synchronous interrogation and the stopped report: 402, of which the first 401 are
    // start-pending.
    ASSERT_EQ(reports.size(), 2u * rounds + 2);
    /* One checkpoint sequence, each value taken once, sent in order. */
    for (size_t i = 0; i + 1 < reports.size(); i++) {
        EXPECT_EQ(reports[i].dwCurrentState, SERVICE_START_PENDING);
        // Holds only if taking a checkpoint and sending it are one step for both threads.
        // Otherwise one thread could take 8 and the other send 9 first, and the values would
        // arrive out of order.
        EXPECT_EQ(reports[i].dwCheckPoint, i + 1) << "report " << i;
        EXPECT_EQ(reports[i].dwControlsAccepted, 0u);
    }
    EXPECT_EQ(reports.back().dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

// Calls the reporter directly, without a dispatcher or a handle. In console mode each call must
// succeed while leaving the record, the counter, the event log and standard output untouched.
TEST_F(StatusReporter, ConsoleModeReportsNothing)
{
    ConsoleMode = 1;
    // The counter and the record get values that a normal run would not leave there, so a write to
    // either shows up in the comparisons at the end.
    NextCheckPoint = 7;
    memset(&ServiceStatus, 0x5A, sizeof ServiceStatus);
    SERVICE_STATUS before = ServiceStatus;
    testing::internal::CaptureStdout();
    for (DWORD state : {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}) {
        // With SetServiceStatus set to fail, a nonzero result below can't have come from a call
        // that got through.
        winsim_fail("SetServiceStatus", ERROR_INVALID_HANDLE, 0, -1);
        EXPECT_NE(ReportServiceState(state, 0, 3000), 0) << state;
        EXPECT_NE(RepeatServiceState(), 0);
    }
    OnServiceControl(SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // SERVICE_STATUS is seven DWORDs with no padding, so comparing bytes compares exactly the
    // fields.
    EXPECT_EQ(memcmp(&before, &ServiceStatus, sizeof before), 0);
    EXPECT_EQ(NextCheckPoint, 7u);
    EXPECT_EQ(winsim_call_count("SetServiceStatus"), 0);
    EXPECT_TRUE(winsim_eventlog_entries().empty());
}

}  // namespace
