// Status reporter: states, accepted controls, checkpoints and failed reports.
#include "support.h"

#include <thread>

using namespace kvtest;

namespace {

/* What the service main of a reporter test runs once its handler is
 * registered and the reporter has its handle. */
std::function<void()> ReporterBody;

void WINAPI ReporterMain(DWORD, LPSTR *)
{
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("Korvane", OnServiceControl);
    ASSERT_NE(handle, nullptr);
    BeginServiceStatus(handle);
    ReporterBody();
}

/* Once past start-pending the service takes stop requests and shutdown notices. */
const DWORD Accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

struct Expected {
    DWORD state;
    DWORD checkPoint;
    DWORD controls;
    DWORD waitHint;
};

void ExpectReports(const std::vector<Expected> &expected)
{
    std::vector<SERVICE_STATUS> reports = Reports();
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

TEST_F(StatusReporter, NormalServiceLife)
{
    std::thread controller([] {
        ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_STOP, 10000));
    });
    EXPECT_TRUE(RunDispatcher(ServiceEntry));
    controller.join();

    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_START_PENDING, 2, 0, 3000},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_RUNNING, 0, Accepted, 0},  /* the interrogation */
        {SERVICE_STOP_PENDING, 3, Accepted, 0},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    /* The handler reports from the dispatcher's thread, the rest from the service's. */
    std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
    ASSERT_EQ(reports.size(), 6u);
    DWORD serviceThread = winsim_scm_service_main_thread_id();
    for (size_t i : {0, 1, 2, 5})
        EXPECT_EQ(reports[i].threadId, serviceThread) << i;
    for (size_t i : {3, 4})
        EXPECT_NE(reports[i].threadId, serviceThread) << i;
    EXPECT_EQ(NextCheckPoint, 4u);

    /* No runtime here: the launcher logged why, and the service still ended with 0. */
    ASSERT_TRUE(winsim_wait_threads(10000));
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{std::string("Korvane: ") + NoRuntimeMessage});
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(StatusReporter, InterrogationWhilePendingTakesTheNextCheckpoint)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_RUNNING, 0, 0));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOP_PENDING, 0, 0));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_PAUSE, 10000));  /* any other code repeats too */
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_START_PENDING, 2, 0, 0},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_STOP_PENDING, 3, Accepted, 0},
        {SERVICE_STOP_PENDING, 4, Accepted, 0},
        {SERVICE_STOP_PENDING, 5, Accepted, 0},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
    EXPECT_EQ(NextCheckPoint, 6u);
}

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

TEST_F(StatusReporter, NothingIsReportedAfterStopped)
{
    /* A stop request whose handler runs while the run ends for another
     * reason reports stop-pending late: the service stays stopped. */
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        EXPECT_TRUE(ReportServiceState(SERVICE_RUNNING, 0, 0));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOP_PENDING, 0, 0));
        EXPECT_TRUE(RepeatServiceState());
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    ExpectReports({
        {SERVICE_START_PENDING, 1, 0, 3000},
        {SERVICE_RUNNING, 0, Accepted, 0},
        {SERVICE_STOPPED, 0, Accepted, 0},
    });
}

TEST_F(StatusReporter, ExitCodeAndWaitHintArePassedOn)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 5, 1234));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 1067, 0));
    };
    EXPECT_TRUE(RunDispatcher(ReporterMain));
    std::vector<SERVICE_STATUS> reports = Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].dwWin32ExitCode, 5u);
    EXPECT_EQ(reports[0].dwWaitHint, 1234u);
    EXPECT_EQ(reports[1].dwWin32ExitCode, 1067u);
}

TEST_F(StatusReporter, FailedReportLogsOnceAndKeepsTheCounterAdvanced)
{
    ReporterBody = [] {
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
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
        EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        /* Interrogations answered on the dispatcher thread while this thread reports. */
        std::thread interrogator([] {
            for (int i = 0; i < rounds; i++)
                EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_INTERROGATE));
        });
        for (int i = 1; i < rounds; i++)
            EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 3000));
        interrogator.join();
        /* Every queued interrogation is handled before the stopped report. */
        EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 10000));
        EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0));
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
        EXPECT_NE(ReportServiceState(state, 0, 3000), 0) << state;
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
