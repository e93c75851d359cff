/* scmclient: drives the service control manager for the Wine tests.
 *
 *   scmclient start <name> [args...]      StartServiceA
 *   scmclient stop <name>                 ControlService(SERVICE_CONTROL_STOP)
 *   scmclient interrogate <name>          ControlService(SERVICE_CONTROL_INTERROGATE)
 *   scmclient query <name>                QueryServiceStatus, one key=value per field
 *   scmclient config <name>               QueryServiceConfigA, key=value lines
 *   scmclient config2 <name>              QueryServiceConfig2A of the failure actions, their flag and
 *                                         the preshutdown info: one <level>=<value> line each, or
 *                                         <level>_error=<code> for a level the query refuses
 *   scmclient wait <name> <state> <ms>    poll until dwCurrentState == state
 *   scmclient change2 <name>              ChangeServiceConfig2A of the host's failure actions, flag and
 *                                         preshutdown timeout: <level>=ok or <level>_error=<code> each
 *   scmclient delete <name>               DeleteService
 *   scmclient account <name> <account> <password>  ChangeServiceConfigA of the account alone
 *   scmclient kill <name>                 TerminateProcess of the service's process
 *   scmclient regvalue <subkey> <name>    type, byte count and bytes of an HKLM value
 *   scmclient message <code>              the system's FormatMessageA text of an error code
 *   scmclient message <id> <module> <text> FormatMessageA of the module's message <id> (its file
 *                                         loaded as a data file), <text> its insertion string %1
 *   scmclient hold <ms>                   connect to the manager, print "ready", sleep
 *   scmclient exitcode <program> [args...] run program with this console and standard handles, wait,
 *                                         then print exit_code=<GetExitCodeProcess> (all 32 bits:
 *                                         Wine gives Linux only the low 8)
 *
 * Exit status 0 on success; otherwise "error=<GetLastError code>" and 1. */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Interval between two status queries of "wait". */
enum { WaitPollMs = 50 };

static int Fail(const char *what)
{
    DWORD code = GetLastError();
    printf("error=%lu\n", (unsigned long)code);
    fprintf(stderr, "scmclient: %s failed (%lu)\n", what, (unsigned long)code);
    return 1;
}

static void PrintStatus(const SERVICE_STATUS *status)
{
    printf("type=%lu\n", (unsigned long)status->dwServiceType);
    printf("state=%lu\n", (unsigned long)status->dwCurrentState);
    printf("controls=%lu\n", (unsigned long)status->dwControlsAccepted);
    printf("win32_exit=%lu\n", (unsigned long)status->dwWin32ExitCode);
    printf("service_exit=%lu\n", (unsigned long)status->dwServiceSpecificExitCode);
    printf("checkpoint=%lu\n", (unsigned long)status->dwCheckPoint);
    printf("wait_hint=%lu\n", (unsigned long)status->dwWaitHint);
}

/* Opens the named service with `access`; returns 0 and closes the manager
 * itself when either open fails (the last error is left as it was). */
static SC_HANDLE OpenNamedService(const char *name, DWORD access)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service;
    DWORD code;
    if (!manager)
        return NULL;
    service = OpenServiceA(manager, name, access);
    code = GetLastError();
    CloseServiceHandle(manager);
    SetLastError(code);
    return service;
}

/* Prints a double-NUL-terminated list as items separated by ';'. */
static void PrintMultiString(const char *key, const char *list)
{
    printf("%s=", key);
    if (list) {
        const char *item = list;
        int first = 1;
        while (*item) {
            printf(first ? "%s" : ";%s", item);
            first = 0;
            item += strlen(item) + 1;
        }
    }
    printf("\n");
}

static int Config(SC_HANDLE service)
{
    DWORD needed = 0;
    QUERY_SERVICE_CONFIGA *config;
    QueryServiceConfigA(service, NULL, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return Fail("QueryServiceConfigA");
    config = (QUERY_SERVICE_CONFIGA *)malloc(needed);
    if (!config || !QueryServiceConfigA(service, config, needed, &needed)) {
        free(config);
        return Fail("QueryServiceConfigA");
    }
    printf("type=%lu\n", (unsigned long)config->dwServiceType);
    printf("start_type=%lu\n", (unsigned long)config->dwStartType);
    printf("error_control=%lu\n", (unsigned long)config->dwErrorControl);
    printf("binary_path=%s\n", config->lpBinaryPathName ? config->lpBinaryPathName : "");
    printf("load_order_group=%s\n", config->lpLoadOrderGroup ? config->lpLoadOrderGroup : "");
    printf("tag=%lu\n", (unsigned long)config->dwTagId);
    PrintMultiString("dependencies", config->lpDependencies);
    printf("account=%s\n", config->lpServiceStartName ? config->lpServiceStartName : "");
    printf("display_name=%s\n", config->lpDisplayName ? config->lpDisplayName : "");
    free(config);
    return 0;
}

/* A failed query ends the wait at once: it is reported with how far the
 * wait had come, so that the failure can be told apart from a slow service. */
static int Wait(SC_HANDLE service, DWORD state, DWORD timeout)
{
    SERVICE_STATUS status;
    DWORD start = GetTickCount();
    unsigned long queries = 0;
    memset(&status, 0, sizeof status);
    for (;;) {
        queries++;
        if (!QueryServiceStatus(service, &status)) {
            DWORD code = GetLastError();
            fprintf(stderr, "scmclient: query %lu of the wait, %lu ms in, failed; last state seen %lu\n", queries,
                    (unsigned long)(GetTickCount() - start), (unsigned long)status.dwCurrentState);
            SetLastError(code);
            return Fail("QueryServiceStatus");
        }
        if (status.dwCurrentState == state) {
            PrintStatus(&status);
            return 0;
        }
        if (GetTickCount() - start >= timeout) {
            PrintStatus(&status);
            SetLastError(ERROR_TIMEOUT);
            return Fail("wait");
        }
        Sleep(WaitPollMs);
    }
}

/* Ends the process of a service that does not stop when asked, so that the
 * next test finds the prefix clean. */
static int Kill(SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status;
    DWORD needed;
    HANDLE process;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE *)&status, sizeof status, &needed))
        return Fail("QueryServiceStatusEx");
    printf("pid=%lu\n", (unsigned long)status.dwProcessId);
    if (!status.dwProcessId)
        return 0;
    process = OpenProcess(PROCESS_TERMINATE, FALSE, status.dwProcessId);
    if (!process)
        return Fail("OpenProcess");
    if (!TerminateProcess(process, 1)) {
        CloseHandle(process);
        return Fail("TerminateProcess");
    }
    CloseHandle(process);
    return 0;
}

static int RegValue(const char *subkey, const char *name)
{
    HKEY key;
    DWORD type = 0, size = 0, i;
    BYTE *data;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        SetLastError((DWORD)rc);
        return Fail("RegOpenKeyExA");
    }
    rc = RegQueryValueExA(key, name, NULL, &type, NULL, &size);
    if (rc != ERROR_SUCCESS) {
        RegCloseKey(key);
        SetLastError((DWORD)rc);
        return Fail("RegQueryValueExA");
    }
    data = (BYTE *)malloc(size ? size : 1);
    rc = data ? RegQueryValueExA(key, name, NULL, &type, data, &size) : ERROR_OUTOFMEMORY;
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        free(data);
        SetLastError((DWORD)rc);
        return Fail("RegQueryValueExA");
    }
    printf("type=%lu\nsize=%lu\nhex=", (unsigned long)type, (unsigned long)size);
    for (i = 0; i < size; i++)
        printf("%02x", data[i]);
    printf("\n");
    free(data);
    return 0;
}

/* Prints the system text of an error code exactly as FormatMessageA gives it. */
static int Message(DWORD code, const char *module, const char *insert)
{
    char *text = NULL;
    DWORD_PTR inserts[1] = {(DWORD_PTR)insert};
    HMODULE file = NULL;
    DWORD n;

    if (module != NULL && (file = LoadLibraryExA(module, NULL, LOAD_LIBRARY_AS_DATAFILE)) == NULL)
        return Fail("LoadLibraryExA");
    if (file != NULL)
        n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                           file, code, 0, (char *)&text, 0, (va_list *)inserts);
    else
        n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           NULL, code, 0, (char *)&text, 0, NULL);
    if (!n)
        return Fail("FormatMessageA");
    fwrite(text, 1, n, stdout);
    LocalFree(text);
    if (file != NULL)
        FreeLibrary(file);
    return 0;
}

/* Keeps one user process alive in the prefix so that the session, and the
 * service manager started inside it with this process's environment and
 * standard error, outlive the individual test commands. Connecting first
 * makes sure the manager runs before "ready" is printed. */
/* How long the holder waits for the service manager of a new session. */
enum { ManagerStartMs = 120000 };

static int Hold(DWORD ms)
{
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
    if (!manager && GetLastError() == RPC_S_SERVER_UNAVAILABLE) {
        /* The holder is the session's first process: its service manager
         * may not listen yet on a loaded machine. Wine's sets this event
         * once it does (a manual-reset event: one set before stays set). */
        HANDLE started = CreateEventA(NULL, TRUE, FALSE, "__wine_SvcctlStarted");
        if (started && WaitForSingleObject(started, ManagerStartMs) == WAIT_OBJECT_0)
            manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
        else if (!started)
            return Fail("CreateEventA");
        else
            SetLastError(RPC_S_SERVER_UNAVAILABLE);
        CloseHandle(started);
    }
    if (!manager)
        return Fail("OpenSCManagerA");
    CloseServiceHandle(manager);
    printf("ready\n");
    Sleep(ms);
    return 0;
}

/* Queries one level of QueryServiceConfig2A into a buffer of the size the
 * first call asks for; the buffer (to free), or NULL with the last error. */
static BYTE *QueryConfig2(SC_HANDLE service, DWORD level)
{
    DWORD needed = 0;
    BYTE *buffer;
    if (QueryServiceConfig2A(service, level, NULL, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return NULL;
    buffer = (BYTE *)malloc(needed ? needed : 1);
    if (!buffer) {
        SetLastError(ERROR_OUTOFMEMORY);
        return NULL;
    }
    if (!QueryServiceConfig2A(service, level, buffer, needed, &needed)) {
        DWORD code = GetLastError();
        free(buffer);
        SetLastError(code);
        return NULL;
    }
    return buffer;
}

/* failure_actions=<reset s>/<reboot message or ->/<command or ->/<type>:<delay ms>,...
 * failure_actions_flag=<0|1>
 * preshutdown_timeout=<ms> */
static int Config2(SC_HANDLE service)
{
    BYTE *buffer;
    DWORD i;

    buffer = QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS);
    if (buffer) {
        const SERVICE_FAILURE_ACTIONSA *actions = (const SERVICE_FAILURE_ACTIONSA *)buffer;
        printf("failure_actions=%lu/%s/%s/", (unsigned long)actions->dwResetPeriod,
               actions->lpRebootMsg ? actions->lpRebootMsg : "-", actions->lpCommand ? actions->lpCommand : "-");
        for (i = 0; i < actions->cActions; i++)
            printf(i ? ",%d:%lu" : "%d:%lu", (int)actions->lpsaActions[i].Type,
                   (unsigned long)actions->lpsaActions[i].Delay);
        printf("\n");
        free(buffer);
    } else {
        printf("failure_actions_error=%lu\n", (unsigned long)GetLastError());
    }

    buffer = QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    if (buffer) {
        printf("failure_actions_flag=%d\n", (int)((const SERVICE_FAILURE_ACTIONS_FLAG *)buffer)->fFailureActionsOnNonCrashFailures);
        free(buffer);
    } else {
        printf("failure_actions_flag_error=%lu\n", (unsigned long)GetLastError());
    }

    buffer = QueryConfig2(service, SERVICE_CONFIG_PRESHUTDOWN_INFO);
    if (buffer) {
        printf("preshutdown_timeout=%lu\n", (unsigned long)((const SERVICE_PRESHUTDOWN_INFO *)buffer)->dwPreshutdownTimeout);
        free(buffer);
    } else {
        printf("preshutdown_timeout_error=%lu\n", (unsigned long)GetLastError());
    }
    return 0;
}

static void PrintChange(const char *level, BOOL changed)
{
    if (changed)
        printf("%s=ok\n", level);
    else
        printf("%s_error=%lu\n", level, (unsigned long)GetLastError());
}

/* The same three settings the host's install makes, each reported. */
static int Change2(SC_HANDLE service)
{
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSA failureActions = {86400, NULL, NULL, 3, actions};
    SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
    SERVICE_PRESHUTDOWN_INFO preshutdown = {60000};

    SetLastError(0xdeadbeef);
    PrintChange("failure_actions", ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions));
    SetLastError(0xdeadbeef);
    PrintChange("failure_actions_flag", ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
    SetLastError(0xdeadbeef);
    PrintChange("preshutdown_timeout", ChangeServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    return 0;
}

/* Appends text to line as one argument the C runtime splits back the same:
 * quoted, backslashes doubled before a quote, quotes escaped. Returns 0, or
 * 1 when it does not fit. */
static int AppendArgument(char *line, size_t capacity, const char *text)
{
    size_t used = strlen(line);
    size_t slashes = 0;
    const char *p;
#define PUT(c) do { if (used + 1 >= capacity) return 1; line[used++] = (c); } while (0)
    if (used > 0)
        PUT(' ');
    PUT('"');
    for (p = text; *p; p++) {
        if (*p == '\\') {
            slashes++;
        } else {
            if (*p == '"') {
                for (; slashes > 0; slashes--)
                    PUT('\\');
                PUT('\\');
            }
            slashes = 0;
        }
        PUT(*p);
    }
    for (; slashes > 0; slashes--)
        PUT('\\');
    PUT('"');
#undef PUT
    line[used] = '\0';
    return 0;
}

static int ExitCode(int argc, char **argv)
{
    char line[32768] = "";
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    DWORD code = 0;
    int i;

    for (i = 0; i < argc; i++)
        if (AppendArgument(line, sizeof line, argv[i]) != 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return Fail("command line");
        }
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessA(NULL, line, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
        return Fail("CreateProcessA");
    WaitForSingleObject(process.hProcess, INFINITE);
    if (!GetExitCodeProcess(process.hProcess, &code)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return Fail("GetExitCodeProcess");
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    printf("exit_code=%lu\n", (unsigned long)code);
    return 0;
}

static int Usage(void)
{
    fprintf(stderr, "usage: scmclient start|stop|interrogate|query|config|config2|change2|delete|kill <name>\n"
                    "       scmclient start <name> [args...]\n"
                    "       scmclient wait <name> <state> <timeout ms>\n"
                    "       scmclient account <name> <account> <password>\n"
                    "       scmclient regvalue <subkey> <name>\n"
                    "       scmclient message <code> [<module> <text>]\n"
                    "       scmclient hold <ms>\n"
                    "       scmclient exitcode <program> [args...]\n");
    return 2;
}

int main(int argc, char **argv)
{
    const char *command;
    SC_HANDLE service;
    SERVICE_STATUS status;
    int rc = 0;

    /* Binary, unbuffered: the tests see the exact bytes, also of "hold"'s
     * "ready" while it sleeps. */
    _setmode(_fileno(stdout), _O_BINARY);
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 3)
        return Usage();
    command = argv[1];
    if (strcmp(command, "exitcode") == 0)
        return ExitCode(argc - 2, argv + 2);
    if (strcmp(command, "hold") == 0)
        return Hold((DWORD)strtoul(argv[2], NULL, 10));
    if (strcmp(command, "message") == 0 && (argc == 3 || argc == 5))
        return Message((DWORD)strtoul(argv[2], NULL, 0), argc == 5 ? argv[3] : NULL, argc == 5 ? argv[4] : NULL);
    if (strcmp(command, "regvalue") == 0)
        return argc == 4 ? RegValue(argv[2], argv[3]) : Usage();
    if (strcmp(command, "wait") == 0 && argc != 5)
        return Usage();

    service = OpenNamedService(argv[2], SERVICE_ALL_ACCESS);
    if (!service)
        return Fail("OpenService");

    memset(&status, 0, sizeof status);
    if (strcmp(command, "start") == 0) {
        if (!StartServiceA(service, (DWORD)(argc - 3), argc > 3 ? (const char **)argv + 3 : NULL))
            rc = Fail("StartServiceA");
    } else if (strcmp(command, "stop") == 0 || strcmp(command, "interrogate") == 0) {
        DWORD control = command[0] == 's' ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_INTERROGATE;
        if (ControlService(service, control, &status))
            PrintStatus(&status);
        else
            rc = Fail("ControlService");
    } else if (strcmp(command, "query") == 0) {
        if (QueryServiceStatus(service, &status))
            PrintStatus(&status);
        else
            rc = Fail("QueryServiceStatus");
    } else if (strcmp(command, "config") == 0) {
        rc = Config(service);
    } else if (strcmp(command, "config2") == 0) {
        rc = Config2(service);
    } else if (strcmp(command, "change2") == 0) {
        rc = Change2(service);
    } else if (strcmp(command, "wait") == 0) {
        rc = Wait(service, (DWORD)strtoul(argv[3], NULL, 10), (DWORD)strtoul(argv[4], NULL, 10));
    } else if (strcmp(command, "kill") == 0) {
        rc = Kill(service);
    } else if (strcmp(command, "account") == 0 && argc == 5) {
        if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL, NULL, NULL,
                                  NULL, argv[3], argv[4], NULL))
            rc = Fail("ChangeServiceConfigA");
    } else if (strcmp(command, "delete") == 0) {
        if (!DeleteService(service))
            rc = Fail("DeleteService");
    } else {
        rc = Usage();
    }
    CloseServiceHandle(service);
    return rc;
}
