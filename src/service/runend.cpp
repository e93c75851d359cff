/* The run's end: why it ends and with which codes, and the heartbeat that bounds a start and a stop. */
#include <process.h>
#include <stdio.h>
#include <windows.h>

#include "../log/capture.h"
#include "../log/log.h"
#include "../settings.h"
#include "service.h"

RunEndRecord RunEnd = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, RunStarting, 0, 0, 0, 0, DefaultStartTimeoutS, DefaultStopTimeoutS};

void BeginRun(const HostSettings *settings)
{
    AcquireSRWLockExclusive(&RunEnd.lock);
    RunEnd.startTick = GetTickCount();
    RunEnd.startTimeoutS = settings->startTimeoutS;
    RunEnd.stopTimeoutS = settings->stopTimeoutS;
    ReleaseSRWLockExclusive(&RunEnd.lock);
}

/* Decides that the run ends now and returns whether a stop had been
 * requested; when another thread has decided it already, waits here for the
 * process to end. */
static int ClaimEndOrAwait(void)
{
    int claimed;
    int stopRequested;

    AcquireSRWLockExclusive(&RunEnd.lock);
    claimed = RunEnd.phase != RunEnding;
    if (claimed) {
        RunEnd.phase = RunEnding;
        WakeAllConditionVariable(&RunEnd.changed);
    }
    stopRequested = RunEnd.stopRequested;
    ReleaseSRWLockExclusive(&RunEnd.lock);
    if (!claimed)
        AwaitRunEnd();
    return stopRequested;
}

void AwaitRunEnd(void)
{
    for (;;)
        Sleep(INFINITE);
}

/* Reports stopped and ends the process; the end has been claimed. A
 * requested stop reports 0 whatever ended it. What Java wrote last reaches
 * its log first. */
[[noreturn]] static void FinishRun(int stopRequested, DWORD win32ExitCode, DWORD serviceExitCode, int exitCode)
{
    if (stopRequested) {
        win32ExitCode = 0;
        serviceExitCode = 0;
        exitCode = 0;
    }
    DrainOutputCapture();
    ReportStopped(win32ExitCode, serviceExitCode);
    ExitProcess((UINT)exitCode);
}

void EndRunWithFailure(DWORD win32ExitCode, DWORD serviceExitCode)
{
    int stopRequested = ClaimEndOrAwait();

    /* The process exit status of every failure to start is 1, as the java
     * launcher's; the service's codes say which failure it was. */
    FinishRun(stopRequested, win32ExitCode, serviceExitCode, 1);
}

void EndRunWithJavaExit(jint code)
{
    char message[LaunchMessageCapacity];
    int stopRequested = ClaimEndOrAwait();

    /* The end of a requested stop is the administrator's, not Java's own. */
    if (!stopRequested) {
        snprintf(message, sizeof message, "The Java application ended with exit code %d.", (int)code);
        WriteMessage(message);
    }
    FinishRun(stopRequested, code == 0 ? 0 : ERROR_SERVICE_SPECIFIC_ERROR, (DWORD)code, (int)code);
}

void EndRunWithAbort(void)
{
    int stopRequested = ClaimEndOrAwait();

    WriteMessage("The Java VM aborted.");
    FinishRun(stopRequested, ERROR_PROCESS_ABORTED, 0, ERROR_PROCESS_ABORTED);
}

void EndRunStopped(void)
{
    ClaimEndOrAwait();
    FinishRun(1, 0, 0, 0);
}

int MarkRunning(void)
{
    int starting;

    AcquireSRWLockExclusive(&RunEnd.lock);
    starting = RunEnd.phase == RunStarting;
    if (starting) {
        RunEnd.phase = RunRunning;
        WakeAllConditionVariable(&RunEnd.changed);
    }
    ReleaseSRWLockExclusive(&RunEnd.lock);
    if (!starting)
        return 0;
    if (!ReportRunning())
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
        WakeAllConditionVariable(&RunEnd.changed);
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

/* The start's or the stop's limit has passed: the end has been claimed. */
[[noreturn]] static void EndAtLimit(int phase, DWORD limitS, int stopRequested)
{
    char message[LaunchMessageCapacity];

    if (phase == RunStarting) {
        snprintf(message, sizeof message, "The Java application did not start within %lu s.", (unsigned long)limitS);
        WriteMessage(message);
        FinishRun(stopRequested, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 1);
    }
    snprintf(message, sizeof message, "The Java application did not stop within %lu s; it is ended.",
             (unsigned long)limitS);
    WriteMessage(message);
    FinishRun(1, 0, 0, 0);
}

/* The heartbeat: while the run starts or stops, the pending state's
 * checkpoint rises every HeartbeatIntervalMs, and the phase's limit ends the
 * run when it passes. A start that takes too long is a failure; a stop that
 * takes too long ends the process under Java, and is still the stop that was
 * asked for. It waits on RunEnd.changed, so a new phase takes effect at once
 * and a limit is kept to the millisecond; GetTickCount wraps after 49 days,
 * which the unsigned differences take in their stride. */
static void __cdecl Heartbeat(void *unused)
{
    DWORD lastBeat = GetTickCount();
    DWORD now, since, limitMs, elapsed, untilBeat;
    int phase;

    (void)unused;
    AcquireSRWLockExclusive(&RunEnd.lock);
    for (;;) {
        phase = RunEnd.phase;
        if (phase == RunEnding)
            break;
        if (phase == RunRunning) {
            SleepConditionVariableSRW(&RunEnd.changed, &RunEnd.lock, INFINITE, 0);
            continue;
        }
        since = phase == RunStarting ? RunEnd.startTick : RunEnd.stopTick;
        limitMs = (phase == RunStarting ? RunEnd.startTimeoutS : RunEnd.stopTimeoutS) * 1000u;
        now = GetTickCount();
        elapsed = now - since;
        if (elapsed >= limitMs) {
            int stopRequested = RunEnd.stopRequested;
            DWORD limitS = limitMs / 1000u;
            RunEnd.phase = RunEnding;
            WakeAllConditionVariable(&RunEnd.changed);
            ReleaseSRWLockExclusive(&RunEnd.lock);
            EndAtLimit(phase, limitS, stopRequested);
        }
        if (now - lastBeat >= HeartbeatIntervalMs) {
            lastBeat = now;
            ReleaseSRWLockExclusive(&RunEnd.lock);
            RaiseCheckPoint(phase == RunStarting ? SERVICE_START_PENDING : SERVICE_STOP_PENDING);
            AcquireSRWLockExclusive(&RunEnd.lock);
            continue;
        }
        untilBeat = HeartbeatIntervalMs - (now - lastBeat);
        SleepConditionVariableSRW(&RunEnd.changed, &RunEnd.lock,
                                  untilBeat < limitMs - elapsed ? untilBeat : limitMs - elapsed, 0);
    }
    ReleaseSRWLockExclusive(&RunEnd.lock);
}

int StartHeartbeat(void)
{
    return _beginthread(Heartbeat, 0, NULL) != (uintptr_t)-1;
}
