/* The MSI package's custom actions (kvmsi.dll): whether the service runs when an upgrade or a repair begins, the end of its stop, and its start once they are done. */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include "install/install.h"
#include "settings.h"

/* What FindServiceState sets: "1" while the service runs, else nothing. */
static const char RunningProperty[] = "KV_SERVICE_RUNNING";
/* The data FindServiceState hands to the deferred WaitServiceStopped (the
 * property of that action's name, which the installer passes to it as
 * CustomActionData): the running process's identifier and its creation
 * time, "<pid> <creation time>", so that the wait is for that process and
 * for no later one that has its identifier. */
static const char WaitDataProperty[] = "KvWaitServiceStopped";
enum { WaitDataCapacity = 64 };

/* How long WaitServiceStopped waits for the old process beyond the
 * service's StopTimeout, the longest a stop of the host takes: the time
 * its process needs to end once it has reported stopped, on a loaded
 * machine. */
enum { ProcessEndMarginMs = 30000 };
/* Pause between two status queries of WaitServiceStopped. */
enum { StatePollMs = 100 };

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

/* The running service's process, "<pid> <creation time>" into data; an
 * empty text when there is no such process (it has ended already).
 * Returns 0, or the error of an open or a query that failed. */
static DWORD DescribeProcess(DWORD pid, char *data, size_t capacity)
{
    FILETIME created, exited, kernel, user;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    DWORD error = 0;

    data[0] = '\0';
    if (process == NULL)
        return (error = GetLastError()) == ERROR_INVALID_PARAMETER ? 0 : error;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user))
        snprintf(data, capacity, "%lu %llu", (unsigned long)pid,
                 ((unsigned long long)created.dwHighDateTime << 32) | created.dwLowDateTime);
    else
        error = GetLastError();
    CloseHandle(process);
    return error;
}

/* Immediate, before anything changes: sets RunningProperty when the
 * service is running or starting, since the install stops it (StopServices)
 * to replace its executable, and WaitDataProperty to its process. No
 * service is no running one. A state that cannot be read ends the install,
 * with the reason in the log. */
extern "C" UINT __stdcall FindServiceState(MSIHANDLE install)
{
    SC_HANDLE service;
    SERVICE_STATUS_PROCESS status;
    DWORD needed;
    char waitData[WaitDataCapacity] = "";
    DWORD error = OpenOwnService(SERVICE_QUERY_STATUS, &service);
    int running = 0;

    if (error == 0) {
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (LPBYTE)&status, sizeof status, &needed)) {
            running = status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
            if (running)
                error = DescribeProcess(status.dwProcessId, waitData, sizeof waitData);
        } else {
            error = GetLastError();
        }
        CloseServiceHandle(service);
    } else if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
        error = 0;
    }
    if (error != 0) {
        Log(install, "FindServiceState", "has a state that cannot be read", error);
        return ERROR_INSTALL_FAILURE;
    }
    if (MsiSetPropertyA(install, RunningProperty, running ? "1" : "") != ERROR_SUCCESS ||
        MsiSetPropertyA(install, WaitDataProperty, waitData) != ERROR_SUCCESS)
        return ERROR_INSTALL_FAILURE;
    return ERROR_SUCCESS;
}

/* The longest the service's stop takes, in milliseconds: its StopTimeout
 * as the host reads it (missing, 0 or above MaxRunTimeoutS: the default). */
static DWORD StopLimitMs(void)
{
    char parametersKey[RegistryPathCapacity];
    DWORD seconds = 0;

    if (FormatParametersKey(parametersKey, sizeof parametersKey) != 0 ||
        ReadDwordValue(&seconds, HKEY_LOCAL_MACHINE, parametersKey, "StopTimeout") != 0 || seconds == 0 ||
        seconds > MaxRunTimeoutS)
        seconds = DefaultStopTimeoutS;
    return seconds * 1000;
}

/* Waits until the process that `data` describes has ended, or until
 * `deadline` (GetTickCount64). Returns 0, ERROR_SERVICE_REQUEST_TIMEOUT,
 * or the error of a wait that failed. */
static DWORD AwaitProcessEnd(const char *data, ULONGLONG deadline)
{
    char *end;
    unsigned long pid = strtoul(data, &end, 10);
    unsigned long long expected = strtoull(end, NULL, 10);
    FILETIME created, exited, kernel, user;
    HANDLE process;
    ULONGLONG now;
    DWORD error = 0;

    if (data[0] == '\0')
        return 0;
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    if (process == NULL) /* ERROR_INVALID_PARAMETER: ended, and its identifier free */
        return (error = GetLastError()) == ERROR_INVALID_PARAMETER ? 0 : error;
    /* Another creation time: a later process that has the identifier. */
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        error = GetLastError();
    } else if ((((unsigned long long)created.dwHighDateTime << 32) | created.dwLowDateTime) == expected) {
        now = GetTickCount64();
        switch (WaitForSingleObject(process, now < deadline ? (DWORD)(deadline - now) : 0)) {
        case WAIT_OBJECT_0:
            break;
        case WAIT_TIMEOUT:
            error = ERROR_SERVICE_REQUEST_TIMEOUT;
            break;
        default:
            error = GetLastError();
        }
    }
    CloseHandle(process);
    return error;
}

/* Waits until the service manager has the service stopped, or until
 * `deadline`. Returns 0, ERROR_SERVICE_REQUEST_TIMEOUT, or the error of a
 * query that failed. */
static DWORD AwaitStoppedState(ULONGLONG deadline)
{
    SC_HANDLE service;
    SERVICE_STATUS status;
    DWORD error = OpenOwnService(SERVICE_QUERY_STATUS, &service);

    while (error == 0) {
        if (!QueryServiceStatus(service, &status))
            error = GetLastError();
        else if (status.dwCurrentState == SERVICE_STOPPED)
            break;
        else if (GetTickCount64() >= deadline)
            error = ERROR_SERVICE_REQUEST_TIMEOUT;
        else
            Sleep(StatePollMs);
    }
    if (service != NULL)
        CloseServiceHandle(service);
    return error;
}

/* Deferred, as the system, right after StopServices: waits until the
 * service that ran has stopped and its process has ended, before the
 * files are replaced and the service is started again. The installer's
 * stop does not wait for either: Windows Installer waits for the stopped
 * state alone, which the process reports before it ends; Wine's does not
 * wait at all. A start of a service that is still stopping is refused as
 * one of a service that runs (ERROR_SERVICE_ALREADY_RUNNING), and that
 * service then stops; files replaced while the old process lives are files
 * in use, and a new process would meet the old one's open files (its logs).
 * The wait is bounded by the service's StopTimeout and a margin
 * (ProcessEndMarginMs); a service that has not stopped by then fails the
 * install, as a service that the installer cannot stop does. */
extern "C" UINT __stdcall WaitServiceStopped(MSIHANDLE install)
{
    char data[WaitDataCapacity];
    DWORD size = sizeof data;
    ULONGLONG deadline = GetTickCount64() + StopLimitMs() + ProcessEndMarginMs;
    DWORD error;

    if (MsiGetPropertyA(install, "CustomActionData", data, &size) != ERROR_SUCCESS)
        data[0] = '\0';
    error = AwaitProcessEnd(data, deadline);
    if (error == 0)
        error = AwaitStoppedState(deadline);
    if (error != 0) {
        Log(install, "WaitServiceStopped", "does not stop", error);
        return ERROR_INSTALL_FAILURE;
    }
    Log(install, "WaitServiceStopped", "has stopped and its process has ended", 0);
    return ERROR_SUCCESS;
}

/* Deferred, as the system, once the files, the service's configuration
 * and the removal of the older product are done: starts the service that
 * ran before. A service that runs or starts already (started by another
 * since WaitServiceStopped) is fine; a disabled one stays stopped, as its
 * administrator wants. Any other failure fails the install, which then
 * rolls back, as a failed start of the installer's own StartServices does:
 * also ERROR_SERVICE_ALREADY_RUNNING for a service that is not running or
 * starting, the refusal of a start while an old process is still stopping. */
extern "C" UINT __stdcall StartServiceAgain(MSIHANDLE install)
{
    SC_HANDLE service;
    SERVICE_STATUS status;
    DWORD error = OpenOwnService(SERVICE_START | SERVICE_QUERY_STATUS, &service);

    if (error == 0) {
        if (!StartServiceA(service, 0, NULL)) {
            error = GetLastError();
            if (error == ERROR_SERVICE_ALREADY_RUNNING && QueryServiceStatus(service, &status) &&
                (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING))
                error = 0;
        }
        CloseServiceHandle(service);
    }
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
