/* Run cycle and stop: the host between having its arguments and being told to stop. */
#include <process.h>
#include <windows.h>

#include "../args/args.h"
#include "../host.h"
#include "../jvm/jvm.h"
#include "../log/capture.h"
#include "../log/log.h"
#include "../settings.h"
#include "service.h"

HostStateRecord HostState = {SRWLOCK_INIT, NULL, {0, NULL}, {0, NULL}, NULL, 0, 0, NULL, NULL, NULL, NULL, 0, NULL};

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

/* The stop, on RunHost's thread: Java hears of it (Shutdown first when the
 * system is shutting down), then the application ends as Java ends it
 * itself, its shutdown hooks run, and the VM's exit ends the process. */
[[noreturn]] static void CarryOutStop(void)
{
    if (StopIsShutdown())
        ForwardShutdown();
    ForwardEvent(HostEventStop);
    RequestArgumentRelease();
    EndJavaApplication();
}

/* The launcher's thread. */
static void __cdecl Launcher(void *unused)
{
    (void)unused;
    if (RunThreadBegun())
        LaunchVm(NULL);
}

void StartRun(void)
{
    BeginRun();
    /* Ctrl+C, closing the console, logoff and shutdown stop the run from
     * its first step. A handler registered later is called first, and the
     * VM registers its own while it is created: the launcher registers the
     * host's again once the VM exists. */
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void ContinueRun(DWORD count, char **vector)
{
    HostSettings settings;
    HANDLE stopEvent;
    DWORD error;

    error = ReadHostSettings(&settings);
    SetRunLimits(settings.startTimeoutS, settings.stopTimeoutS);
    SetReadyWhen(settings.readyWhen);
    /* The environment is set before any thread of the host reads it: the
     * runtime search takes JAVA_HOME from it, the VM JAVA_TOOL_OPTIONS. */
    if (error != 0 || (error = ApplyEnvironment(&settings)) != 0)
        EndRunWithFailure(error, 0);
    /* A service's output goes to its logs; the console keeps a console's.
     * The pipes are in place before the launcher loads the runtime. */
    if (!IsConsoleMode() &&
        (error = StartOutputCapture(settings.logPath, settings.logPathType, settings.logMaxBytes,
                                    settings.logKeepFiles)) != 0)
        EndRunWithFailure(error, 0);
    HostState.jvmOptionCount = settings.jvmOptions.count;
    HostState.jvmOptions = settings.jvmOptions.entries;

    /* Manual reset: a stop that comes before the wait below still ends it. */
    SetLastError(0);
    stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (stopEvent == NULL)
        EndRunWithFailure(LastErrorOr(ERROR_NOT_ENOUGH_MEMORY), 0);
    /* A stop that was asked for before the event existed still ends the wait. */
    AcquireSRWLockExclusive(&HostState.lock);
    HostState.stopEvent = stopEvent;
    if (StopWasRequested())
        SetEvent(stopEvent);
    ReleaseSRWLockExclusive(&HostState.lock);

    PartitionArguments(count, vector);

    /* The launcher is not waited for: the run ends with the process. */
    SetLastError(0);
    if (StartRunThread(Launcher, NULL) == (uintptr_t)-1)
        EndRunWithFailure(LastErrorOr(ERROR_NOT_ENOUGH_MEMORY), 0);

    SetLastError(0);
    if (WaitForSingleObject(stopEvent, INFINITE) != WAIT_OBJECT_0)
        EndRunWithFailure(LastErrorOr(ERROR_INVALID_HANDLE), 0);
    CarryOutStop();
}

void RunHost(DWORD count, char **vector)
{
    StartRun();
    ContinueRun(count, vector);
}

int RequestStop(int shutdown)
{
    int request = BeginStop(shutdown);

    if (request == StopFirst) {
        AcquireSRWLockExclusive(&HostState.lock);
        if (HostState.stopEvent != NULL)
            SetEvent(HostState.stopEvent);
        ReleaseSRWLockExclusive(&HostState.lock);
    }
    return request;
}

void StopHost(void)
{
    /* The first stop's Stop goes to Java from RunHost's thread; a later one
     * is told to Java here, as the first one was. */
    if (RequestStop(0) == StopAgain)
        ForwardEvent(HostEventStop);
}
