/* The run: the one place that decides each of its transitions, with their reports, the heartbeat and the end. */
#include <process.h>
#include <stdio.h>
#include <windows.h>

#include "../host.h"
#include "../log/capture.h"
#include "../log/log.h"
#include "../settings.h"
#include "service.h"

RunRecord RunState = {SRWLOCK_INIT, CONDITION_VARIABLE_INIT, 0, RunStarting, 0, 0, 0, DefaultStartTimeoutS * 1000u,
                      DefaultStartTimeoutS, DefaultStopTimeoutS, ReadyWhenMain, 0, VmAbsent, NULL,
                      ShutdownNotForwarded, 0};

/* A transition's change is made; the caller holds the lock. */
static void ChangedLocked(void)
{
    WakeAllConditionVariable(&RunState.changed);
}

/* The heartbeat: while the run starts or stops, the pending state's
 * checkpoint rises every HeartbeatIntervalMs, and the phase's deadline ends
 * the run when it passes. A start that takes too long is a failure; a stop
 * that takes too long ends the process under Java, and is still the stop
 * that was asked for. It waits on RunState.changed, so a new phase or a
 * moved deadline takes effect at once and a limit is kept to the millisecond;
 * GetTickCount wraps after 49 days, which the unsigned differences take in
 * their stride. */
[[noreturn]] static void EndAtLimit(int phase, DWORD limitS, int stopRequested, int awaitingReady);

static void __cdecl Heartbeat(void *unused)
{
    DWORD since = 0;
    DWORD lastBeat = 0;
    DWORD now, elapsed, untilBeat, untilLimit;
    int seen = 0;
    int phase;

    (void)unused;
    if (!RunThreadBegun())
        return;
    AcquireSRWLockExclusive(&RunState.lock);
    for (;;) {
        phase = RunState.phase;
        if (phase >= RunEnding)
            break;
        if (phase == RunRunning) {
            SleepConditionVariableSRW(&RunState.changed, &RunState.lock, INFINITE, 0);
            continue;
        }
        /* The beats of a pending phase count from its own report, however
         * late this thread sees it. */
        if (!seen || since != RunState.pendingSince) {
            seen = 1;
            since = RunState.pendingSince;
            lastBeat = since;
        }
        now = GetTickCount();
        elapsed = now - RunState.pendingSince;
        if (elapsed >= RunState.pendingLimitMs) {
            int stopRequested = RunState.stopRequested;
            int awaitingReady = RunState.awaitingReady;
            DWORD limitS = RunState.pendingLimitMs / 1000u;
            RunState.phase = RunEnding;
            ChangedLocked();
            ReleaseSRWLockExclusive(&RunState.lock);
            EndAtLimit(phase, limitS, stopRequested, awaitingReady);
        }
        if (now - lastBeat >= HeartbeatIntervalMs) {
            lastBeat = now;
            RepeatServiceState();
            continue;
        }
        untilBeat = HeartbeatIntervalMs - (now - lastBeat);
        untilLimit = RunState.pendingLimitMs - elapsed;
        SleepConditionVariableSRW(&RunState.changed, &RunState.lock, untilBeat < untilLimit ? untilBeat : untilLimit,
                                  0);
    }
    ReleaseSRWLockExclusive(&RunState.lock);
}

void BeginRun(void)
{
    BOOL sent;
    DWORD error;

    AcquireSRWLockExclusive(&RunState.lock);
    RunState.begun = 1;
    RunState.pendingSince = GetTickCount();
    RunState.pendingLimitMs = RunState.startTimeoutS * 1000u;
    sent = ReportServiceState(SERVICE_START_PENDING, 0, 0, StartWaitHintMs);
    error = GetLastError();
    ReleaseSRWLockExclusive(&RunState.lock);
    if (!sent)
        EndRunWithFailure(error, 0);
    SetLastError(0);
    if (StartRunThread(Heartbeat, NULL) == (uintptr_t)-1)
        EndRunWithFailure(LastErrorOr(ERROR_NOT_ENOUGH_MEMORY), 0);
}

/* One thread of StartRunThread has begun, or will never begin; returns
 * whether the end is decided. */
static int CountThreadBegun(void)
{
    int ending;

    AcquireSRWLockExclusive(&RunState.lock);
    RunState.threadsStarting--;
    ending = RunState.phase >= RunEnding;
    ChangedLocked();
    ReleaseSRWLockExclusive(&RunState.lock);
    return ending;
}

uintptr_t StartRunThread(void (__cdecl *routine)(void *), void *argument)
{
    uintptr_t thread;

    AcquireSRWLockExclusive(&RunState.lock);
    RunState.threadsStarting++;
    ReleaseSRWLockExclusive(&RunState.lock);
    thread = _beginthread(routine, 0, argument);
    if (thread == (uintptr_t)-1)
        CountThreadBegun();
    return thread;
}

int RunThreadBegun(void)
{
    return !CountThreadBegun();
}

void SetRunLimits(DWORD startTimeoutS, DWORD stopTimeoutS)
{
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.startTimeoutS = startTimeoutS;
    RunState.stopTimeoutS = stopTimeoutS;
    if (RunState.phase == RunStarting)
        RunState.pendingLimitMs = startTimeoutS * 1000u;
    else if (RunState.phase == RunStopping)
        RunState.pendingLimitMs = stopTimeoutS * 1000u;
    ChangedLocked();
    ReleaseSRWLockExclusive(&RunState.lock);
}

void SetReadyWhen(int readyWhen)
{
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.readyWhen = readyWhen;
    ReleaseSRWLockExclusive(&RunState.lock);
}

int ReadyWhenIsApplication(void)
{
    int application;

    AcquireSRWLockExclusive(&RunState.lock);
    application = RunState.readyWhen == ReadyWhenApplication;
    ReleaseSRWLockExclusive(&RunState.lock);
    return application;
}

/* The start ends with the application's ready(): a service with ReadyWhen
 * application. A console run has no state to show, so its start ends at
 * main. The caller holds the lock. */
static int WaitsForReadyLocked(void)
{
    return RunState.readyWhen == ReadyWhenApplication && !IsConsoleMode();
}

/* Moves the starting run to running and reports it; the caller holds the
 * lock. Returns the report's success flag, the last error then the
 * report's. */
static BOOL EnterRunningLocked(void)
{
    RunState.phase = RunRunning;
    RunState.awaitingReady = 0;
    ChangedLocked();
    return ReportServiceState(SERVICE_RUNNING, 0, 0, 0);
}

int MarkRunning(void)
{
    int goesOn;
    BOOL sent = TRUE;
    DWORD error = 0;

    AcquireSRWLockExclusive(&RunState.lock);
    /* Running already: the application's ready() came before main. */
    goesOn = RunState.phase == RunStarting || RunState.phase == RunRunning;
    if (RunState.phase == RunStarting && WaitsForReadyLocked()) {
        RunState.awaitingReady = 1;
        ChangedLocked();
    } else if (RunState.phase == RunStarting) {
        sent = EnterRunningLocked();
        error = GetLastError();
    }
    ReleaseSRWLockExclusive(&RunState.lock);
    if (!sent)
        EndRunWithFailure(error, 0);
    return goesOn;
}

int MarkReady(void)
{
    int ready;
    BOOL sent = TRUE;
    DWORD error = 0;

    AcquireSRWLockExclusive(&RunState.lock);
    ready = RunState.phase == RunStarting && WaitsForReadyLocked();
    if (ready) {
        sent = EnterRunningLocked();
        error = GetLastError();
    }
    ReleaseSRWLockExclusive(&RunState.lock);
    if (!sent)
        EndRunWithFailure(error, 0);
    return ready;
}

int ExtendRunLimit(int phase, DWORD milliseconds)
{
    const DWORD capMs = MaxRunTimeoutS * 1000u;
    DWORD elapsed, wanted;
    int granted = 0;

    AcquireSRWLockExclusive(&RunState.lock);
    elapsed = GetTickCount() - RunState.pendingSince;
    /* A limit that has passed is the heartbeat's to end the run by. */
    if (RunState.phase == phase && milliseconds > 0 && elapsed < RunState.pendingLimitMs) {
        wanted = milliseconds < capMs - elapsed ? elapsed + milliseconds : capMs;
        if (wanted > RunState.pendingLimitMs) {
            RunState.pendingLimitMs = wanted;
            ChangedLocked();
        }
        granted = RunState.pendingLimitMs - elapsed >= milliseconds;
        /* The time asked for, or what the cap leaves. A refused report is
         * logged; the heartbeat's next one follows. */
        ReportServiceState(phase == RunStarting ? SERVICE_START_PENDING : SERVICE_STOP_PENDING, 0, 0,
                           granted ? milliseconds : RunState.pendingLimitMs - elapsed);
    }
    ReleaseSRWLockExclusive(&RunState.lock);
    return granted;
}

int BeginStop(int shutdown)
{
    int request;

    AcquireSRWLockExclusive(&RunState.lock);
    if (RunState.phase >= RunEnding) {
        request = StopTooLate;
    } else if (RunState.stopRequested) {
        request = StopAgain;
    } else {
        request = StopFirst;
        RunState.stopRequested = 1;
        RunState.shutdownRequested = shutdown;
        RunState.phase = RunStopping;
        RunState.pendingSince = GetTickCount();
        RunState.pendingLimitMs = RunState.stopTimeoutS * 1000u;
        ChangedLocked();
        ReportServiceState(SERVICE_STOP_PENDING, 0, 0, StopWaitHintMs);
    }
    ReleaseSRWLockExclusive(&RunState.lock);
    return request;
}

int StopWasRequested(void)
{
    int requested;

    AcquireSRWLockExclusive(&RunState.lock);
    requested = RunState.stopRequested;
    ReleaseSRWLockExclusive(&RunState.lock);
    return requested;
}

int StopIsShutdown(void)
{
    int shutdown;

    AcquireSRWLockExclusive(&RunState.lock);
    shutdown = RunState.shutdownRequested;
    ReleaseSRWLockExclusive(&RunState.lock);
    return shutdown;
}

void RepeatRunState(void)
{
    AcquireSRWLockExclusive(&RunState.lock);
    if (RunState.phase != RunEnded)
        RepeatServiceState();
    ReleaseSRWLockExclusive(&RunState.lock);
}

int BeginVmCreation(void)
{
    int create;

    AcquireSRWLockExclusive(&RunState.lock);
    create = !RunState.stopRequested && RunState.phase == RunStarting;
    if (create) {
        RunState.vmPhase = VmCreating;
        ChangedLocked();
    }
    ReleaseSRWLockExclusive(&RunState.lock);
    return create;
}

void MarkVmCreated(void)
{
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.vmPhase = VmRunning;
    ChangedLocked();
    ReleaseSRWLockExclusive(&RunState.lock);
}

void MarkVmGone(void)
{
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.vmPhase = VmGone;
    RunState.eventManager = NULL;
    ChangedLocked();
    ReleaseSRWLockExclusive(&RunState.lock);
}

JavaVM *AwaitCreatedVm(void)
{
    JavaVM *vm;

    AcquireSRWLockExclusive(&RunState.lock);
    while (RunState.vmPhase == VmCreating && RunState.phase < RunEnding)
        SleepConditionVariableSRW(&RunState.changed, &RunState.lock, INFINITE, 0);
    vm = RunState.vmPhase == VmRunning ? HostState.vm : NULL;
    ReleaseSRWLockExclusive(&RunState.lock);
    return vm;
}

/* What the end found when it was decided. */
typedef struct EndClaim {
    int stopRequested;
    int vmPhase;
} EndClaim;

/* Decides that the run ends now; when another thread has decided it
 * already, waits here for the process to end. */
static EndClaim ClaimEndOrAwait(void)
{
    EndClaim claim;
    int claimed;

    AcquireSRWLockExclusive(&RunState.lock);
    claimed = RunState.phase < RunEnding;
    if (claimed) {
        RunState.phase = RunEnding;
        ChangedLocked();
    }
    claim.stopRequested = RunState.stopRequested;
    claim.vmPhase = RunState.vmPhase;
    ReleaseSRWLockExclusive(&RunState.lock);
    if (!claimed)
        AwaitRunEnd();
    return claim;
}

void AwaitRunEnd(void)
{
    for (;;)
        Sleep(INFINITE);
}

void AwaitEndOfRun(void)
{
    int begun;

    AcquireSRWLockExclusive(&RunState.lock);
    begun = RunState.begun;
    ReleaseSRWLockExclusive(&RunState.lock);
    if (begun)
        AwaitRunEnd();
}

/* Reports stopped and ends the process; the end has been claimed. A
 * requested stop reports 0 whatever ended it. What Java wrote last reaches
 * its log first. Only this thread ends the process: the dispatcher, which
 * returns once stopped is reported, hands main over to AwaitEndOfRun. The
 * process ends once every thread of StartRunThread has begun. That wait
 * lasts a moment: a new thread only has its DLLs' thread attach to run
 * before its routine, under the loader's lock, and a DllMain that held that
 * lock for ever would hold up ExitProcess itself all the same. */
[[noreturn]] static void FinishRun(int stopRequested, DWORD win32ExitCode, DWORD serviceExitCode, int exitCode)
{
    if (stopRequested) {
        win32ExitCode = 0;
        serviceExitCode = 0;
        exitCode = 0;
    }
    DrainOutputCapture();
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.phase = RunEnded;
    ChangedLocked();
    ReportServiceState(SERVICE_STOPPED, win32ExitCode, serviceExitCode, 0);
    while (RunState.threadsStarting > 0)
        SleepConditionVariableSRW(&RunState.changed, &RunState.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&RunState.lock);
    ExitProcess((UINT)exitCode);
}

void EndRunWithFailure(DWORD win32ExitCode, DWORD serviceExitCode)
{
    EndClaim claim = ClaimEndOrAwait();

    /* The process exit status of every failure to start is 1, as the java
     * launcher's; the service's codes say which failure it was. */
    FinishRun(claim.stopRequested, win32ExitCode, serviceExitCode, 1);
}

void EndRunWithJavaExit(jint code)
{
    char message[LaunchMessageCapacity];
    EndClaim claim = ClaimEndOrAwait();

    /* The end of a requested stop is the administrator's, not Java's own. */
    if (!claim.stopRequested) {
        snprintf(message, sizeof message, "The Java application ended with exit code %d.", (int)code);
        WriteMessageOfType(code == 0 ? MessageInformation : MessageError, message);
    }
    FinishRun(claim.stopRequested, code == 0 ? 0 : ERROR_SERVICE_SPECIFIC_ERROR, (DWORD)code, (int)code);
}

void EndRunWithAbort(void)
{
    EndClaim claim = ClaimEndOrAwait();

    /* The VM has printed its reason through the vfprintf hook, or to the
     * console, before it aborted; no crash report is written. */
    if (claim.vmPhase == VmCreating) {
        WriteError("Cannot create Java VM.\n");
        FinishRun(claim.stopRequested, ERROR_SERVICE_SPECIFIC_ERROR, JavaFailureExitCode, 1);
    }
    WriteError("The Java VM aborted.");
    FinishRun(claim.stopRequested, ERROR_PROCESS_ABORTED, 0, ERROR_PROCESS_ABORTED);
}

void EndRunStopped(void)
{
    ClaimEndOrAwait();
    FinishRun(1, 0, 0, 0);
}

/* The start's or the stop's limit has passed: the end has been claimed.
 * A start whose main runs waits for the application's ready(), which says
 * so. A stop cut short is still the stop that was asked for. */
[[noreturn]] static void EndAtLimit(int phase, DWORD limitS, int stopRequested, int awaitingReady)
{
    char message[LaunchMessageCapacity];

    if (phase == RunStarting) {
        snprintf(message, sizeof message,
                 awaitingReady ? "The Java application did not report ready (ServiceHost.ready()) within %lu s."
                               : "The Java application did not start within %lu s.",
                 (unsigned long)limitS);
        WriteError(message);
        FinishRun(stopRequested, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 1);
    }
    snprintf(message, sizeof message, "The Java application did not stop within %lu s; it is ended.",
             (unsigned long)limitS);
    WriteWarning(message);
    FinishRun(1, 0, 0, 0);
}
