/* The MSI package's custom actions (kvmsi.dll): whether the service runs when an upgrade or a repair begins, and its start once they are done. */
#include <stdio.h>
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "settings.h"

/* What FindServiceState sets: "1" while the service runs, else nothing. */
static const char RunningProperty[] = "KV_SERVICE_RUNNING";

/* One line in the installer's log (msiexec /l*v):
 * "<action>: the service <ServiceName> <what> (error <error>)." */
static void Log(MSIHANDLE install, const char *action, const char *what, DWORD error)
{
    char text[256];
    MSIHANDLE record = MsiCreateRecord(1);

    if (record == 0)
        return;
    snprintf(text, sizeof text, "%s: the service %s %s (error %lu).", action, ServiceName, what, (unsigned long)error);
    MsiRecordSetStringA(record, 0, text);
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

/* Opens the service with `access` into *service. Returns 0, or the error
 * of the manager's or the service's open (*service NULL). */
static DWORD OpenOwnService(DWORD access, SC_HANDLE *service)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    DWORD error = 0;

    *service = NULL;
    if (manager == NULL)
        return GetLastError();
    *service = OpenServiceA(manager, ServiceName, access);
    if (*service == NULL)
        error = GetLastError();
    CloseServiceHandle(manager);
    return error;
}

/* Immediate, before anything changes: sets RunningProperty when the
 * service is running or starting, since the install stops it (StopServices)
 * to replace its executable. No service is no running one. A state that
 * cannot be read ends the install, with the reason in the log. */
extern "C" UINT __stdcall FindServiceState(MSIHANDLE install)
{
    SC_HANDLE service;
    SERVICE_STATUS status;
    DWORD error = OpenOwnService(SERVICE_QUERY_STATUS, &service);
    int running = 0;

    if (error == 0) {
        if (QueryServiceStatus(service, &status))
            running = status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
        else
            error = GetLastError();
        CloseServiceHandle(service);
    } else if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
        error = 0;
    }
    if (error != 0) {
        Log(install, "FindServiceState", "has a state that cannot be read", error);
        return ERROR_INSTALL_FAILURE;
    }
    return MsiSetPropertyA(install, RunningProperty, running ? "1" : "") == ERROR_SUCCESS ? ERROR_SUCCESS
                                                                                         : ERROR_INSTALL_FAILURE;
}

/* Deferred, as the system, once the files, the service's configuration
 * and the removal of the older product are done: starts the service that
 * ran before. A service that runs already is fine; a disabled one stays
 * stopped, as its administrator wants. Any other failure fails the install,
 * which then rolls back, as a failed start of the installer's own
 * StartServices does. */
extern "C" UINT __stdcall StartServiceAgain(MSIHANDLE install)
{
    SC_HANDLE service;
    DWORD error = OpenOwnService(SERVICE_START, &service);

    if (error == 0) {
        if (!StartServiceA(service, 0, NULL))
            error = GetLastError();
        CloseServiceHandle(service);
    }
    if (error == ERROR_SERVICE_ALREADY_RUNNING)
        return ERROR_SUCCESS;
    if (error == ERROR_SERVICE_DISABLED) {
        Log(install, "StartServiceAgain", "is disabled and stays stopped", error);
        return ERROR_SUCCESS;
    }
    if (error != 0) {
        Log(install, "StartServiceAgain", "does not start", error);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}
