/* Run cycle and stop: the host between having its arguments and being told to stop. */
#include <process.h>
#include <windows.h>

#include "../args/args.h"
#include "../host.h"
#include "../jvm/jvm.h"
#include "../settings.h"
#include "service.h"

HostStateRecord HostState = {SRWLOCK_INIT, SRWLOCK_INIT, CONDITION_VARIABLE_INIT, NULL, {0, NULL}, {0, NULL},
                             NULL, 0, 0, NULL, VmAbsent, 0, NULL, NULL, NULL, NULL};

/* Stands for a working directory that was given but could not be copied:
 * changing to it fails, so the launch reports the directory instead of
 * running quietly in the wrong one. Never freed. */
static char LostWorkingDirectory[] = "";

/* The working directory points into the caller's vector, which in service
 * mode is freed as soon as RunHost returns, possibly while the launcher is
 * still starting: the host keeps its own copy. */
static char *CopyWorkingDirectory(const char *text)
{
    char *copy;

    if (text == NULL)
        return NULL;
    copy = CopyToGlobal(text);
    return copy != NULL ? copy : LostWorkingDirectory;
}

/* Frees both lists and the working directory; caller holds HostState.lock. */
static void ReleaseArgumentsLocked(void)
{
    ReleaseArgumentList(&HostState.vmOptions);
    ReleaseArgumentList(&HostState.appArguments);
    if (HostState.workingDirectory != NULL && HostState.workingDirectory != LostWorkingDirectory)
        GlobalFree(HostState.workingDirectory);
    HostState.workingDirectory = NULL;
}

/* Releases the lists now, or as soon as the launcher has read them. */
static void RequestArgumentReleaseLocked(void)
{
    HostState.releaseRequested = 1;
    if (!HostState.launcherReading)
        ReleaseArgumentsLocked();
}

static void RequestArgumentRelease(void)
{
    AcquireSRWLockExclusive(&HostState.lock);
    RequestArgumentReleaseLocked();
    ReleaseSRWLockExclusive(&HostState.lock);
}

void FinishReadingArguments(void)
{
    AcquireSRWLockExclusive(&HostState.lock);
    HostState.launcherReading = 0;
    if (HostState.releaseRequested)
        ReleaseArgumentsLocked();
    ReleaseSRWLockExclusive(&HostState.lock);
}

/* Fills the three argument fields from the vector. From here until the
 * launcher calls FinishReadingArguments, a stop leaves them in place. */
static void PartitionArguments(DWORD count, char **vector)
{
    ArgumentList vmOptions = {0, NULL};
    ArgumentList appArguments = {0, NULL};
    char *workingDirectory;

    vmOptions.items = CollectVmOptions(&vmOptions.count, count, vector);
    appArguments.items = CollectAppArguments(&appArguments.count, count, vector);
    workingDirectory = CopyWorkingDirectory(FindWorkingDirectory(count, vector));

    AcquireSRWLockExclusive(&HostState.lock);
    HostState.vmOptions = vmOptions;
    HostState.appArguments = appArguments;
    HostState.workingDirectory = workingDirectory;
    HostState.launcherReading = 1;
    ReleaseSRWLockExclusive(&HostState.lock);
}

static void CloseStopEvent(void)
{
    AcquireSRWLockExclusive(&HostState.lock);
    if (HostState.stopEvent != NULL) {
        CloseHandle(HostState.stopEvent);
        HostState.stopEvent = NULL;
    }
    ReleaseSRWLockExclusive(&HostState.lock);
}

void RunHost(DWORD count, char **vector)
{
    HANDLE stopEvent;

    if (!ReportServiceState(SERVICE_START_PENDING, 0, StartWaitHintMs))
        return;

    /* Manual reset: a stop that comes before the wait below still ends it. */
    stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (stopEvent == NULL)
        return;
    AcquireSRWLockExclusive(&HostState.lock);
    HostState.stopEvent = stopEvent;
    ReleaseSRWLockExclusive(&HostState.lock);

    PartitionArguments(count, vector);

    if (!ReportServiceState(SERVICE_RUNNING, 0, 0)) {
        /* No launcher will read the lists: give them back now. */
        AcquireSRWLockExclusive(&HostState.lock);
        HostState.launcherReading = 0;
        ReleaseArgumentsLocked();
        ReleaseSRWLockExclusive(&HostState.lock);
        CloseStopEvent();
        return;
    }

    /* The launcher is not waited for. Only if it never started does the
     * host hand the lists back on its behalf. */
    if (_beginthread(LaunchVm, 0, NULL) == (uintptr_t)-1)
        FinishReadingArguments();

    /* A wait that fails ends the run as a stop would, but with no StopHost
     * to come the lists are handed back here (or by the launcher, once it
     * has read them). */
    if (WaitForSingleObject(stopEvent, INFINITE) != WAIT_OBJECT_0)
        RequestArgumentRelease();
    CloseStopEvent();
}

void StopHost(void)
{
    /* Java hears of the stop first, while everything is still in place. */
    ForwardEvent(HostEventStop);

    AcquireSRWLockExclusive(&HostState.lock);
    RequestArgumentReleaseLocked();
    if (HostState.stopEvent != NULL)
        SetEvent(HostState.stopEvent);
    ReleaseSRWLockExclusive(&HostState.lock);
}
