// The stop controls against a host with an event manager: the handler
// returns at once, Java hears Shutdown before Stop for the system's shutdown,
// and Stop reaches Java even when no thread can be started.
#include "support.h"

#include <sys/syscall.h>

#include <thread>

#include "fakejvm.h"

using namespace kvtest;

namespace {

// Drives the service through stop, shutdown and preshutdown, with and without worker threads, and
// compares what the service control manager and Java each saw. Every case brings the service to
// running with the fake main held at its gate, sends its controls while the fake VM holds the Stop
// dispatch, and opens that gate last. The second callback then checks the status reports, the
// order and threads of the dispatches, and how the VM was ended.
const DWORD Accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

class StopControl : public HostTest {};

TEST_F(StopControl, HandlerReturnsAtOnceAndTheStopReachesJava)
{
    struct Case {
        const char *name;
        std::vector<DWORD> controls;
        bool noThreads;             /* every _beginthread after the start fails */
        std::vector<jint> forwarded;
    } cases[] = {
        {"stop", {SERVICE_CONTROL_STOP}, false, {HostEventStop}},
        {"shutdown", {SERVICE_CONTROL_SHUTDOWN}, false, {HostEventShutdown, HostEventStop}},
        {"preshutdown", {SERVICE_CONTROL_PRESHUTDOWN}, false, {HostEventShutdown, HostEventStop}},
        {"preshutdown, then shutdown", {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_SHUTDOWN}, false,
         {HostEventShutdown, HostEventStop}},
        {"stop, then shutdown", {SERVICE_CONTROL_STOP, SERVICE_CONTROL_SHUTDOWN}, false, {HostEventStop}},
        {"stop without threads", {SERVICE_CONTROL_STOP}, true, {HostEventStop}},
        {"shutdown without threads", {SERVICE_CONTROL_SHUTDOWN}, true, {HostEventShutdown, HostEventStop}},
        {"preshutdown without threads", {SERVICE_CONTROL_PRESHUTDOWN}, true, {HostEventShutdown, HostEventStop}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRunEnd(
            0,
            [&] {
                AddFakeRuntime();
                FakeJvm().creates = true;
                // Nothing here opens the main gate, so the run has to end through System.exit and
                // the VM's exit hook, not by main returning.
                FakeJvm().main = FakeMainWaits;
                FakeJvm().stopDispatchWaits = true;
                StartService();
                ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
                // Main must be inside the VM before _beginthread is made to fail, or the failure
                // could hit the start instead of the stop.
                ASSERT_TRUE(FakeJvmWaitReached(FakeGateMain));
                if (c.noThreads)
                    winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY, 0, -1);
                /* Each handler returns while Java still handles Stop: the
                 * stop gate opens only after the last one. */
                for (DWORD control : c.controls)
                    ASSERT_TRUE(winsim_scm_control_sync(control, 10000)) << control;
                ASSERT_TRUE(FakeJvmWaitReached(FakeGateStop));
                // The Stop dispatch is still held at its gate here, so a System.exit call counted
                // now would have overtaken it.
                EXPECT_EQ(FakeJvmSystemExitCalls(), 0) << "Java was ended before Stop had been handled";
                FakeJvmOpen(FakeGateStop);
            },
            [&] {
                std::vector<SERVICE_STATUS> reports = Reports();
                // Four reports in every case: the second control of a two-control case must not
                // add one.
                ASSERT_EQ(reports.size(), 4u);
                const DWORD states[] = {SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING,
                                        SERVICE_STOPPED};
                const DWORD checkPoints[] = {1, 0, 2, 0};
                for (size_t i = 0; i < 4; i++) {
                    EXPECT_EQ(reports[i].dwCurrentState, states[i]) << i;
                    EXPECT_EQ(reports[i].dwCheckPoint, checkPoints[i]) << i;
                    // Only the start-pending report accepts no controls; reports 1 to 3, the
                    // stopped one included, carry the full mask.
                    EXPECT_EQ(reports[i].dwControlsAccepted, i < 1 ? 0u : Accepted) << i;
                }
                EXPECT_EQ(reports[2].dwWaitHint, 3000u);
                EXPECT_EQ(reports[3].dwWin32ExitCode, 0u);
                EXPECT_EQ(reports[3].dwServiceSpecificExitCode, 0u);
                // Holds for the cases without threads too: a failed thread start must leave no log
                // entry.
                EXPECT_TRUE(LoggedTexts().empty());

                std::vector<FakeJvmDispatch> dispatches = FakeJvmDispatches();
                std::vector<jint> codes;
                for (const FakeJvmDispatch &dispatch : dispatches)
                    codes.push_back(dispatch.code);
                // Order and count both matter: preshutdown followed by shutdown has to give one
                // Shutdown and one Stop, not two of either.
                EXPECT_EQ(codes, c.forwarded);
                const long serviceThread = static_cast<long>(winsim_scm_service_main_thread_id());
                for (const FakeJvmDispatch &dispatch : dispatches) {
                    /* Without threads, the stop's own thread carries each forward. */
                    if (c.noThreads) {
                        EXPECT_EQ(dispatch.threadId, serviceThread) << dispatch.code;
                    } else {
                        EXPECT_NE(dispatch.threadId, serviceThread) << dispatch.code;
                    }
                }
                // One call even where two controls arrived.
                EXPECT_EQ(FakeJvmSystemExitCalls(), 1);
                EXPECT_EQ(FakeJvmDaemonAttaches(), 1);
            });
    }
}

}  // namespace
