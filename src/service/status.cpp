/* Status reporter: the one place that tells the Service Control Manager our state. */
#include <windows.h>

#include "../log/log.h"
#include "service.h"

SERVICE_STATUS ServiceStatus;
SERVICE_STATUS_HANDLE StatusHandle;
DWORD NextCheckPoint = 1;

/* A stop request, and the system's shutdown notices: a process with a
 * loaded VM (and so user32) gets no console shutdown event on Windows, and
 * the preshutdown notice comes early enough for Java to finish. */
static const DWORD AcceptedControls = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

/* Sends the record as it is, once its fields are set; the caller holds RunState.lock. */
static BOOL SendRecord(void)
{
    BOOL sent;

    if (ServiceStatus.dwCurrentState == SERVICE_START_PENDING || ServiceStatus.dwCurrentState == SERVICE_STOP_PENDING)
        ServiceStatus.dwCheckPoint = NextCheckPoint++;
    else
        ServiceStatus.dwCheckPoint = 0;
    sent = SetServiceStatus(StatusHandle, &ServiceStatus);
    if (!sent) {
        /* The caller may end the run with the report's error. */
        DWORD error = GetLastError();
        WriteError("SetServiceStatus");
        SetLastError(error);
    }
    return sent;
}

void BeginServiceStatus(SERVICE_STATUS_HANDLE handle)
{
    /* The control handler can be asked to repeat the state as soon as it is
     * registered, so even these fields are set under the lock. */
    AcquireSRWLockExclusive(&RunState.lock);
    StatusHandle = handle;
    ServiceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    ReleaseSRWLockExclusive(&RunState.lock);
}

BOOL ReportServiceState(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHint)
{
    if (ConsoleMode)
        return TRUE;
    ServiceStatus.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : AcceptedControls;
    ServiceStatus.dwCurrentState = state;
    ServiceStatus.dwWin32ExitCode = win32ExitCode;
    ServiceStatus.dwServiceSpecificExitCode = serviceExitCode;
    ServiceStatus.dwWaitHint = waitHint;
    return SendRecord();
}

BOOL RepeatServiceState(void)
{
    /* A control that comes between the handler's registration and the
     * first report has no state to repeat: sending state 0 would only be
     * refused, log a failure and use up a checkpoint. */
    if (ConsoleMode || ServiceStatus.dwCurrentState == 0)
        return TRUE;
    return SendRecord();
}
