/* The remove command: stop the service if it runs, delete it and its event source. */
#include <windows.h>

#include "../log/log.h"
#include "../settings.h"
#include "install.h"

/* Asks the service to stop and waits, a dot a second, while it is stopping.
 * A refused request is silent. The status goes into a record of its own:
 * ServiceStatus belongs to the service's reporter. Returns 0 when the
 * service stopped or was not running; otherwise the error of the request
 * or of the status query that failed, or ERROR_SERVICE_MARKED_FOR_DELETE
 * when it left stop-pending without stopping: deleted, it goes only once
 * it stops. */
static DWORD StopRunningService(SC_HANDLE service)
{
    SERVICE_STATUS status = {0, 0, 0, 0, 0, 0, 0};
    DWORD error;
    BOOL queried;

    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        error = GetLastError();
        return error == ERROR_SERVICE_NOT_ACTIVE ? 0 : LastErrorOr(ERROR_GEN_FAILURE);
    }

    PrintOutput("Stopping %s.", DisplayName);
    Sleep(StopPollIntervalMs);
    while ((queried = QueryServiceStatus(service, &status)) && status.dwCurrentState == SERVICE_STOP_PENDING) {
        PrintOutput(".");
        Sleep(StopPollIntervalMs);
    }
    error = queried ? 0 : LastErrorOr(ERROR_GEN_FAILURE);

    if (status.dwCurrentState == SERVICE_STOPPED) {
        PrintOutput("\n%s stopped.\n", DisplayName);
        return 0;
    }
    PrintOutput("\n%s failed to stop.\n", DisplayName);
    return error != 0 ? error : ERROR_SERVICE_MARKED_FOR_DELETE;
}

DWORD OpenInstalledService(SC_HANDLE *manager, SC_HANDLE *service)
{
    DWORD error;

    *service = NULL;
    *manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (*manager == NULL) {
        error = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("OpenSCManager failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        return error;
    }
    *service = OpenServiceA(*manager, ServiceName, SERVICE_ALL_ACCESS);
    if (*service == NULL) {
        error = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("OpenService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        CloseServiceHandle(*manager);
        *manager = NULL;
        return error;
    }
    return 0;
}

/* Steps: the service manager, the service, its stop, its deletion, its
 * event source. The stop's failure does not keep the service from being
 * deleted; the result is the first failure's error all the same. An event
 * source that is not there counts as removed. */
DWORD RemoveService(void)
{
    char eventSourceKey[RegistryPathCapacity];
    SC_HANDLE manager;
    SC_HANDLE service;
    DWORD result;
    LONG status;

    if ((result = OpenInstalledService(&manager, &service)) != 0)
        return result;
    result = StopRunningService(service);
    if (DeleteService(service)) {
        PrintOutput("%s removed.\n", DisplayName);
        FormatEventSourceKey(eventSourceKey, sizeof eventSourceKey);
        status = RegDeleteKeyA(HKEY_LOCAL_MACHINE, eventSourceKey);
        if (result == 0 && status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            result = (DWORD)status;
    } else {
        /* Not deleted: a service that stays running is not marked either. */
        if (result == 0 || result == ERROR_SERVICE_MARKED_FOR_DELETE)
            result = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("DeleteService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}
