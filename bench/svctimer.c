/* svctimer: times service start and stop under the service control manager,
 * for the service benchmark.
 *
 *   svctimer create <name> <executable>     CreateServiceA, own process, demand start
 *   svctimer delete <name>                  DeleteService
 *   svctimer pairs <A> <B> <pairs> <settle ms>
 *
 * "pairs" starts and stops A, then B, and so on, <pairs> times, and prints one
 * line per run:  run=<i> service=<name> start_us=<n> stop_us=<n>
 * start_us is the time from calling StartServiceA until QueryServiceStatusEx
 * first sees SERVICE_RUNNING; stop_us from calling ControlService(STOP) until
 * it first sees SERVICE_STOPPED. Between the two the service is left running
 * for <settle ms>; after the stop, the next start waits until the service's
 * process has ended, outside the timed spans. The status is polled every
 * millisecond. Exit status 0, or 1 after "error=<code>". */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { PollMs = 1, StateTimeoutMs = 30000, ExitTimeoutMs = 30000 };

static LARGE_INTEGER Frequency;

static int Fail(const char *what)
{
    DWORD code = GetLastError();
    printf("error=%lu\n", (unsigned long)code);
    fprintf(stderr, "svctimer: %s failed (%lu)\n", what, (unsigned long)code);
    return 1;
}

static LONGLONG Micros(LARGE_INTEGER from, LARGE_INTEGER to)
{
    return (to.QuadPart - from.QuadPart) * 1000000 / Frequency.QuadPart;
}

static BOOL Query(SC_HANDLE service, SERVICE_STATUS_PROCESS *status)
{
    DWORD needed;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE *)status, sizeof *status, &needed);
}

/* Polls until the state is `state`; FALSE on a query failure or time-out. */
static BOOL WaitState(SC_HANDLE service, DWORD state, SERVICE_STATUS_PROCESS *status)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (!Query(service, status))
            return FALSE;
        if (status->dwCurrentState == state)
            return TRUE;
        if (GetTickCount() - start >= StateTimeoutMs) {
            SetLastError(ERROR_TIMEOUT);
            return FALSE;
        }
        Sleep(PollMs);
    }
}

static int StartStop(SC_HANDLE service, DWORD settleMs, LONGLONG *startUs, LONGLONG *stopUs)
{
    SERVICE_STATUS_PROCESS status;
    SERVICE_STATUS control;
    LARGE_INTEGER t0, t1, t2, t3;
    HANDLE process;

    QueryPerformanceCounter(&t0);
    if (!StartServiceA(service, 0, NULL))
        return Fail("StartServiceA");
    if (!WaitState(service, SERVICE_RUNNING, &status))
        return Fail("waiting for SERVICE_RUNNING");
    QueryPerformanceCounter(&t1);

    Sleep(settleMs);
    process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);

    QueryPerformanceCounter(&t2);
    if (!ControlService(service, SERVICE_CONTROL_STOP, &control))
        return Fail("ControlService");
    if (!WaitState(service, SERVICE_STOPPED, &status))
        return Fail("waiting for SERVICE_STOPPED");
    QueryPerformanceCounter(&t3);

    if (process != NULL) {
        WaitForSingleObject(process, ExitTimeoutMs);
        CloseHandle(process);
    }
    /* Let the manager take note of the ended process before the next start. */
    Sleep(50);

    *startUs = Micros(t0, t1);
    *stopUs = Micros(t2, t3);
    return 0;
}

static SC_HANDLE OpenNamed(SC_HANDLE manager, const char *name)
{
    return OpenServiceA(manager, name, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
}

int main(int argc, char **argv)
{
    SC_HANDLE manager, services[2];
    int rc = 0;

    setvbuf(stdout, NULL, _IONBF, 0);
    QueryPerformanceFrequency(&Frequency);
    if (argc < 3) {
        fprintf(stderr, "usage: svctimer create <name> <exe> | delete <name> | pairs <A> <B> <n> <settle ms>\n");
        return 2;
    }
    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL)
        return Fail("OpenSCManagerA");

    if (strcmp(argv[1], "create") == 0 && argc == 4) {
        char path[MAX_PATH + 3];
        snprintf(path, sizeof path, "\"%s\"", argv[3]);
        services[0] = CreateServiceA(manager, argv[2], argv[2], SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, NULL, NULL, NULL, NULL,
                                     NULL);
        if (services[0] == NULL)
            rc = Fail("CreateServiceA");
        else
            CloseServiceHandle(services[0]);
    } else if (strcmp(argv[1], "delete") == 0 && argc == 3) {
        services[0] = OpenNamed(manager, argv[2]);
        if (services[0] == NULL || !DeleteService(services[0]))
            rc = Fail("DeleteService");
        if (services[0] != NULL)
            CloseServiceHandle(services[0]);
    } else if (strcmp(argv[1], "pairs") == 0 && argc == 6) {
        int pairs = atoi(argv[4]);
        DWORD settle = (DWORD)strtoul(argv[5], NULL, 10);
        services[0] = OpenNamed(manager, argv[2]);
        services[1] = OpenNamed(manager, argv[3]);
        if (services[0] == NULL || services[1] == NULL) {
            rc = Fail("OpenServiceA");
        } else {
            for (int i = 0; i < pairs && rc == 0; i++) {
                for (int s = 0; s < 2 && rc == 0; s++) {
                    LONGLONG startUs, stopUs;
                    rc = StartStop(services[s], settle, &startUs, &stopUs);
                    if (rc == 0)
                        printf("run=%d service=%s start_us=%lld stop_us=%lld\n", i, argv[2 + s], startUs, stopUs);
                }
            }
        }
        if (services[0] != NULL)
            CloseServiceHandle(services[0]);
        if (services[1] != NULL)
            CloseServiceHandle(services[1]);
    } else {
        fprintf(stderr, "svctimer: bad arguments\n");
        rc = 2;
    }
    CloseServiceHandle(manager);
    return rc;
}
