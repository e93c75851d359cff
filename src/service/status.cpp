/* Status reporter: the one place that tells the Service Control Manager our state. */
#include <windows.h>

#include "../log/log.h"
#include "service.h"

SERVICE_STATUS ServiceStatus;
SERVICE_STATUS_HANDLE StatusHandle;
DWORD NextCheckPoint = 1;

/* Held over filling the record and sending it, so that reports from the
 * service thread and the control handler never interleave. Guards
 * ServiceStatus, StatusHandle and NextCheckPoint while a service runs. */
static SRWLOCK ReportLock = SRWLOCK_INIT;

/* A stop request, and the system's shutdown notices: a process with a
 * loaded VM (and so user32) gets no console shutdown event on Windows, and
 * the preshutdown notice comes early enough for Java to finish. */
static const DWORD AcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

static BOOL SendReportLocked(DWORD state, DWORD exitCode, DWORD waitHint)
{
    BOOL sent;

    /* Stopped is final. A stop request handled while the run ends for
     * another reason (a system shutdown) must not put the service back to
     * stop-pending after it has reported stopped. */
    if (ServiceStatus.dwCurrentState == SERVICE_STOPPED)
        return TRUE;

    ServiceStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : AcceptedControls;
    ServiceStatus.dwCurrentState = state;
    ServiceStatus.dwWin32ExitCode = exitCode;
    ServiceStatus.dwWaitHint = waitHint;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        ServiceStatus.dwCheckPoint = 0;
    else
        ServiceStatus.dwCheckPoint = NextCheckPoint++;

    sent = SetServiceStatus(StatusHandle, &ServiceStatus);
    if (!sent) {
        /* The caller may end the run with the report's error. */
        DWORD error = GetLastError();
        WriteMessage("SetServiceStatus");
        SetLastError(error);
    }
    return sent;
}

void BeginServiceStatus(SERVICE_STATUS_HANDLE handle)
{
    /* The control handler can be asked to repeat the state as soon as it is
     * registered, so even these fields are set under the lock. */
    AcquireSRWLockExclusive(&ReportLock);
    StatusHandle = handle;
    ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    ServiceStatus.dwServiceSpecificExitCode = 0;
    ReleaseSRWLockExclusive(&ReportLock);
}

BOOL ReportServiceState(DWORD state, DWORD exitCode, DWORD waitHint)
{
    BOOL sent;

    if (ConsoleMode)
        return TRUE;
    AcquireSRWLockExclusive(&ReportLock);
    sent = SendReportLocked(state, exitCode, waitHint);
    ReleaseSRWLockExclusive(&ReportLock);
    return sent;
}

BOOL RepeatServiceState(void)
{
    BOOL sent;

    if (ConsoleMode)
        return TRUE;
    /* A control that comes between the handler's registration and the
     * first report has no state to repeat: sending state 0 would only be
     * refused, log a failure and use up a checkpoint. */
    AcquireSRWLockExclusive(&ReportLock);
    sent = ServiceStatus.dwCurrentState == 0
               ? TRUE
               : SendReportLocked(ServiceStatus.dwCurrentState, 0, ServiceStatus.dwWaitHint);
    ReleaseSRWLockExclusive(&ReportLock);
    return sent;
}

BOOL RaiseCheckPoint(DWORD pendingState)
{
    BOOL sent = TRUE;

    if (ConsoleMode)
        return TRUE;
    AcquireSRWLockExclusive(&ReportLock);
    if (ServiceStatus.dwCurrentState == pendingState)
        sent = SendReportLocked(pendingState, 0, ServiceStatus.dwWaitHint);
    ReleaseSRWLockExclusive(&ReportLock);
    return sent;
}

BOOL ReportRunning(void)
{
    BOOL sent = TRUE;

    if (ConsoleMode)
        return TRUE;
    AcquireSRWLockExclusive(&ReportLock);
    if (ServiceStatus.dwCurrentState == SERVICE_START_PENDING)
        sent = SendReportLocked(SERVICE_RUNNING, 0, 0);
    ReleaseSRWLockExclusive(&ReportLock);
    return sent;
}

BOOL ReportStopped(DWORD win32ExitCode, DWORD serviceExitCode)
{
    BOOL sent;

    if (ConsoleMode)
        return TRUE;
    AcquireSRWLockExclusive(&ReportLock);
    if (ServiceStatus.dwCurrentState != SERVICE_STOPPED)
        ServiceStatus.dwServiceSpecificExitCode = serviceExitCode;
    sent = SendReportLocked(SERVICE_STOPPED, win32ExitCode, 0);
    ReleaseSRWLockExclusive(&ReportLock);
    return sent;
}
