/* The remove command: stop the service if it runs, delete it and its event source. */
#include <stdio.h>
#include <windows.h>

#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "install.h"

/* Asks the service to stop and waits, a dot a second, while it is stopping.
 * A refused request (the service is not running) is silent. */
static void StopRunningService(SC_HANDLE service)
{
    if (!ControlService(service, SERVICE_CONTROL_STOP, &ServiceStatus))
        return;

    printf("Stopping %s.", DisplayName);
    fflush(stdout);
    Sleep(StopPollIntervalMs);
    while (QueryServiceStatus(service, &ServiceStatus) && ServiceStatus.dwCurrentState == SERVICE_STOP_PENDING) {
        printf(".");
        fflush(stdout);
        Sleep(StopPollIntervalMs);
    }

    if (ServiceStatus.dwCurrentState == SERVICE_STOPPED)
        printf("\n%s stopped.\n", DisplayName);
    else
        printf("\n%s failed to stop.\n", DisplayName);
}

void RemoveService(void)
{
    char eventSourceKey[RegistryPathCapacity];
    SC_HANDLE manager;
    SC_HANDLE service;

    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        printf("OpenSCManager failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        return;
    }

    service = OpenServiceA(manager, ServiceName, SERVICE_ALL_ACCESS);
    if (service == NULL) {
        printf("OpenService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
    } else {
        StopRunningService(service);
        if (DeleteService(service)) {
            printf("%s removed.\n", DisplayName);
            FormatEventSourceKey(eventSourceKey, sizeof eventSourceKey);
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, eventSourceKey);
        } else {
            printf("DeleteService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        }
        CloseServiceHandle(service);
    }

    CloseServiceHandle(manager);
}
