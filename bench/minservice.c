/* minservice: the least a Win32 service does, as the floor of the service
 * start and stop benchmark. It registers its control handler, reports
 * start-pending and running, and on a stop request reports stop-pending and
 * stopped. */
#include <windows.h>

static SERVICE_STATUS_HANDLE StatusHandle;
static SERVICE_STATUS Status;
static HANDLE StopEvent;

static void Report(DWORD state, DWORD checkPoint)
{
    Status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    Status.dwCurrentState = state;
    Status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    Status.dwWin32ExitCode = 0;
    Status.dwServiceSpecificExitCode = 0;
    Status.dwCheckPoint = checkPoint;
    Status.dwWaitHint = state == SERVICE_START_PENDING ? 3000 : 0;
    SetServiceStatus(StatusHandle, &Status);
}

static void WINAPI OnControl(DWORD code)
{
    if (code == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING, 1);
        SetEvent(StopEvent);
        return;
    }
    SetServiceStatus(StatusHandle, &Status);
}

static void WINAPI ServiceMain(DWORD argc, LPSTR *argv)
{
    (void)argc;
    (void)argv;
    StatusHandle = RegisterServiceCtrlHandlerA("KvMinService", OnControl);
    if (StatusHandle == NULL)
        return;
    Report(SERVICE_START_PENDING, 1);
    StopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    Report(SERVICE_RUNNING, 0);
    WaitForSingleObject(StopEvent, INFINITE);
    Report(SERVICE_STOPPED, 0);
}

int main(void)
{
    char name[] = "KvMinService";
    SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {NULL, NULL}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
