/* The remove command: stop the service if it runs, delete it and its event source. */
#include <windows.h>

#include "../log/log.h"
#include "../settings.h"
#include "install.h"

/* Asks the service to stop and waits, a dot a second, while it is stopping.
 * A refused request (the service is not running) is silent. The status goes
 * into a record of its own: ServiceStatus belongs to the service's reporter. */
static void StopRunningService(SC_HANDLE service)
{
    SERVICE_STATUS status = {0, 0, 0, 0, 0, 0, 0};

    if (!ControlService(service, SERVICE_CONTROL_STOP, &status))
        return;

    PrintOutput("Stopping %s.", DisplayName);
    Sleep(StopPollIntervalMs);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOP_PENDING) {
        PrintOutput(".");
        Sleep(StopPollIntervalMs);
    }

    if (status.dwCurrentState == SERVICE_STOPPED)
        PrintOutput("\n%s stopped.\n", DisplayName);
    else
        PrintOutput("\n%s failed to stop.\n", DisplayName);
}

void RemoveService(void)
{
    char eventSourceKey[RegistryPathCapacity];
    SC_HANDLE manager;
    SC_HANDLE service;

    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        PrintOutput("OpenSCManager failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        return;
    }

    service = OpenServiceA(manager, ServiceName, SERVICE_ALL_ACCESS);
    if (service == NULL) {
        PrintOutput("OpenService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
    } else {
        StopRunningService(service);
        if (DeleteService(service)) {
            PrintOutput("%s removed.\n", DisplayName);
            FormatEventSourceKey(eventSourceKey, sizeof eventSourceKey);
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, eventSourceKey);
        } else {
            PrintOutput("DeleteService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        }
        CloseServiceHandle(service);
    }

    CloseServiceHandle(manager);
}
