/* The run's end: why it ends and with which codes, and the heartbeat that bounds a start and a stop. */
#include <process.h>
#include <stdio.h>
#include <windows.h>

#include "../log/log.h"
#include "../settings.h"
#include "service.h"

RunEndRecord RunEnd = {SRWLOCK_INIT, RunStarting, 0, 0, 0, 0, DefaultStartTimeoutS, DefaultStopTimeoutS};

void BeginRun(const HostSettings *settings)
{
    AcquireSRWLockExclusive(&RunEnd.lock);
    RunEnd.startTick = GetTickCount();
    RunEnd.startTimeoutS = settings->startTimeoutS;
    RunEnd.stopTimeoutS = settings->stopTimeoutS;
    ReleaseSRWLockExclusive(&RunEnd.lock);
}

/* Decides that the run ends now, unless another thread has decided it
 * already. Returns 1 with whether a stop had been requested, or 0. */
static int ClaimEnd(int *stopRequested)
{
    int claimed;

    AcquireSRWLockExclusive(&RunEnd.lock);
    claimed = RunEnd.phase != RunEnding;
    if (claimed)
        RunEnd.phase = RunEnding;
    *stopRequested = RunEnd.stopRequested;
    ReleaseSRWLockExclusive(&RunEnd.lock);
    return claimed;
}

void AwaitRunEnd(void)
{
    for (;;)
        Sleep(INFINITE);
}

/* Reports stopped and ends the process; the end has been claimed. A
 * requested stop reports 0 whatever ended it. */
[[noreturn]] static void FinishRun(int stopRequested, DWORD win32ExitCode, DWORD serviceExitCode, int exitCode)
{
    if (stopRequested) {
        win32ExitCode = 0;
        serviceExitCode = 0;
        exitCode = 0;
    }
    ReportStopped(win32ExitCode, serviceExitCode);
    ExitProcess((UINT)exitCode);
}

void EndRunWithFailure(DWORD win32ExitCode, DWORD serviceExitCode)
{
    int stopRequested;

    if (!ClaimEnd(&stopRequested))
        AwaitRunEnd();
    /* The process exit status of every failure to start is 1, as the java
     * launcher's; the service's codes say which failure it was. */
    FinishRun(stopRequested, win32ExitCode, serviceExitCode, 1);
}

void EndRunWithJavaExit(jint code)
{
    char message[LaunchMessageCapacity];
    int stopRequested;

    if (!ClaimEnd(&stopRequested))
        AwaitRunEnd();
    /* The end of a requested stop is the administrator's, not Java's own. */
    if (!stopRequested) {
        snprintf(message, sizeof message, "The Java application ended with exit code %d.", (int)code);
        WriteMessage(message);
    }
    FinishRun(stopRequested, code == 0 ? 0 : ERROR_SERVICE_SPECIFIC_ERROR, (DWORD)code, (int)code);
}

void EndRunWithAbort(void)
{
    int stopRequested;

    if (!ClaimEnd(&stopRequested))
        AwaitRunEnd();
    WriteMessage("The Java VM aborted.");
    FinishRun(stopRequested, ERROR_PROCESS_ABORTED, 0, ERROR_PROCESS_ABORTED);
}

void EndRunStopped(void)
{
    int stopRequested;

    if (!ClaimEnd(&stopRequested))
        AwaitRunEnd();
    FinishRun(1, 0, 0, 0);
}

int MarkRunning(void)
{
    int starting;

    AcquireSRWLockExclusive(&RunEnd.lock);
    starting = RunEnd.phase == RunStarting;
    if (starting)
        RunEnd.phase = RunRunning;
    ReleaseSRWLockExclusive(&RunEnd.lock);
    if (!starting)
        return 0;
    if (!ReportServiceState(SERVICE_RUNNING, 0, 0))
        EndRunWithFailure(GetLastError(), 0);
    return 1;
}

int BeginStop(int shutdown)
{
    int request;

    AcquireSRWLockExclusive(&RunEnd.lock);
    if (RunEnd.phase == RunEnding) {
        request = StopTooLate;
    } else if (RunEnd.stopRequested) {
        request = StopAgain;
    } else {
        request = StopFirst;
        RunEnd.stopRequested = 1;
        RunEnd.shutdownRequested = shutdown;
        RunEnd.stopTick = GetTickCount();
        RunEnd.phase = RunStopping;
    }
    ReleaseSRWLockExclusive(&RunEnd.lock);
    if (request == StopFirst)
        ReportServiceState(SERVICE_STOP_PENDING, 0, StopWaitHintMs);
    return request;
}

int StopWasRequested(void)
{
    int requested;

    AcquireSRWLockExclusive(&RunEnd.lock);
    requested = RunEnd.stopRequested;
    ReleaseSRWLockExclusive(&RunEnd.lock);
    return requested;
}

int StopIsShutdown(void)
{
    int shutdown;

    AcquireSRWLockExclusive(&RunEnd.lock);
    shutdown = RunEnd.shutdownRequested;
    ReleaseSRWLockExclusive(&RunEnd.lock);
    return shutdown;
}

/* 1 when limitS seconds have passed since `since`; GetTickCount wraps
 * after 49 days, which the unsigned difference takes in its stride. */
static int LimitPassed(DWORD since, DWORD limitS)
{
    return GetTickCount() - since >= limitS * 1000u;
}

/* One beat: claims the end when the phase's limit has passed (returns 1
 * with the phase and its limit), else raises the pending state's
 * checkpoint. Returns -1 once the run is ending. */
static int Beat(int *phase, DWORD *limitS, int *stopRequested)
{
    int passed = 0;

    AcquireSRWLockExclusive(&RunEnd.lock);
    *phase = RunEnd.phase;
    *stopRequested = RunEnd.stopRequested;
    if (*phase == RunStarting) {
        *limitS = RunEnd.startTimeoutS;
        passed = LimitPassed(RunEnd.startTick, RunEnd.startTimeoutS);
    } else if (*phase == RunStopping) {
        *limitS = RunEnd.stopTimeoutS;
        passed = LimitPassed(RunEnd.stopTick, RunEnd.stopTimeoutS);
    }
    if (passed)
        RunEnd.phase = RunEnding;
    ReleaseSRWLockExclusive(&RunEnd.lock);

    if (*phase == RunEnding)
        return -1;
    if (passed)
        return 1;
    if (*phase == RunStarting)
        RaiseCheckPoint(SERVICE_START_PENDING);
    else if (*phase == RunStopping)
        RaiseCheckPoint(SERVICE_STOP_PENDING);
    return 0;
}

/* The heartbeat: while the run starts or stops, the pending state's
 * checkpoint rises, and the phase's limit ends the run when it passes. A
 * start that takes too long is a failure; a stop that takes too long ends
 * the process under Java, and is still the stop that was asked for. */
static void __cdecl Heartbeat(void *unused)
{
    char message[LaunchMessageCapacity];
    int phase;
    DWORD limitS = 0;
    int stopRequested;
    int beat;

    (void)unused;
    for (;;) {
        Sleep(HeartbeatIntervalMs);
        beat = Beat(&phase, &limitS, &stopRequested);
        if (beat < 0)
            return;
        if (beat == 0)
            continue;
        if (phase == RunStarting) {
            snprintf(message, sizeof message, "The Java application did not start within %lu s.",
                     (unsigned long)limitS);
            WriteMessage(message);
            FinishRun(stopRequested, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 1);
        }
        snprintf(message, sizeof message, "The Java application did not stop within %lu s; it is ended.",
                 (unsigned long)limitS);
        WriteMessage(message);
        FinishRun(1, 0, 0, 0);
    }
}

int StartHeartbeat(void)
{
    return _beginthread(Heartbeat, 0, NULL) != (uintptr_t)-1;
}
