/* The configure command: what the install command sets beyond the service's creation, for a service that exists. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "../args/args.h"
#include "../log/capture.h"
#include "../log/log.h"
#include "../settings.h"
#include "install.h"

/* How a setting's text is checked and stored. */
enum SettingKind {
    PathSetting,        /* REG_EXPAND_SZ when it holds a '%', else REG_SZ */
    TimeoutSetting,     /* REG_DWORD, 1 to MaxRunTimeoutS seconds */
    ListSetting,        /* REG_MULTI_SZ from ListSeparator-separated entries */
    EnvironmentSetting, /* a list whose entries are NAME=value */
    StartTypeSetting,   /* the service's start type, not a Parameters value */
    AccountSetting      /* the service's account, not a Parameters value */
};

/* The settings of the command line, by the name of their Parameters value. */
static const struct {
    const char *name;
    enum SettingKind kind;
} Settings[] = {
    {"RuntimeLib", PathSetting},      {"LogPath", PathSetting},        {"StartTimeout", TimeoutSetting},
    {"StopTimeout", TimeoutSetting},  {"JvmOptions", ListSetting},     {"Environment", EnvironmentSetting},
    {"StartType", StartTypeSetting},  {"Account", AccountSetting},
};
enum { SettingCount = sizeof Settings / sizeof Settings[0] };
/* Settings[LogPathIndex] is LogPath, which the log folder's check reads. */
enum { LogPathIndex = 1 };

/* The start types by name; delayed is auto with the delayed-start flag. */
static const struct {
    const char *name;
    DWORD startType;
    BOOL delayed;
} StartTypes[] = {
    {"demand", SERVICE_DEMAND_START, FALSE},
    {"auto", SERVICE_AUTO_START, FALSE},
    {"delayed", SERVICE_AUTO_START, TRUE},
    {"disabled", SERVICE_DISABLED, FALSE},
};
enum { StartTypeCount = sizeof StartTypes / sizeof StartTypes[0] };

/* The accounts the command sets: those that have no password. The fourth
 * is the service's virtual account, NT SERVICE\<ServiceName>. */
static const char *const Accounts[] = {"LocalSystem", "NT AUTHORITY\\LocalService", "NT AUTHORITY\\NetworkService"};
static const char VirtualAccountDomain[] = "NT SERVICE\\";

/* The command line, checked, and what it stores: data[i] (GlobalAlloc'ed,
 * freed by FreeRequest) is the value of Settings[i] as it is written, NULL
 * when that setting is not given or empty. */
typedef struct {
    BYTE *data[SettingCount];
    DWORD size[SettingCount];
    DWORD type[SettingCount];
    int startType;        /* index into StartTypes, or -1 */
    char account[AccountCapacity]; /* the account as the service manager is given it; "": not given */
    int argumentsStart;   /* argv index of the first stored argument; argc: none */
} Request;

static void FreeRequest(Request *request)
{
    for (int i = 0; i < SettingCount; i++)
        if (request->data[i] != NULL)
            GlobalFree(request->data[i]);
}

static BYTE *CopyValue(const char *text, DWORD size)
{
    BYTE *copy = (BYTE *)GlobalAlloc(GMEM_FIXED, size);

    if (copy != NULL)
        memcpy(copy, text, size);
    return copy;
}

static DWORD Refuse(const char *name, const char *why)
{
    PrintOutput("The %s setting %s\n", name, why);
    return ERROR_INVALID_PARAMETER;
}

/* Refuse with a limit in the reason: `format` has one %ld. */
static DWORD RefuseLimit(const char *name, const char *format, long limit)
{
    char why[128];

    snprintf(why, sizeof why, format, limit);
    return Refuse(name, why);
}

static DWORD CheckPath(Request *request, int index, const char *text)
{
    DWORD size = (DWORD)strlen(text) + 1;

    if (size > LogPathCapacity)
        return RefuseLimit(Settings[index].name, "is longer than %ld characters.", LogPathCapacity - 1);
    request->type[index] = strchr(text, '%') != NULL ? REG_EXPAND_SZ : REG_SZ;
    request->size[index] = size;
    request->data[index] = CopyValue(text, size);
    return request->data[index] != NULL ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

static DWORD CheckTimeout(Request *request, int index, const char *text)
{
    DWORD seconds = 0;

    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || seconds > MaxRunTimeoutS)
            return RefuseLimit(Settings[index].name, "is not a number of seconds from 1 to %ld.", MaxRunTimeoutS);
        seconds = seconds * 10 + (DWORD)(*p - '0');
    }
    if (seconds == 0 || seconds > MaxRunTimeoutS)
        return RefuseLimit(Settings[index].name, "is not a number of seconds from 1 to %ld.", MaxRunTimeoutS);
    request->type[index] = REG_DWORD;
    request->size[index] = sizeof seconds;
    request->data[index] = CopyValue((const char *)&seconds, sizeof seconds);
    return request->data[index] != NULL ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

/* The entries of a list as REG_MULTI_SZ data, each separator a NUL and one
 * more NUL at the end. Returns the data (GlobalAlloc'ed) with *size, or NULL. */
static BYTE *JoinList(const char *text, DWORD *size)
{
    size_t length = strlen(text);
    size_t separatorLength = strlen(ListSeparator);
    BYTE *data = (BYTE *)GlobalAlloc(GMEM_FIXED, length + 2);
    size_t used = 0;

    if (data == NULL)
        return NULL;
    for (const char *p = text; *p != '\0';) {
        if (strncmp(p, ListSeparator, separatorLength) == 0) {
            data[used++] = '\0';
            p += separatorLength;
        } else {
            data[used++] = (BYTE)*p++;
        }
    }
    data[used++] = '\0';
    data[used++] = '\0';
    *size = (DWORD)used;
    return data;
}

/* The list is checked as the start reads it, so that what the command
 * stores is what a start takes. */
static DWORD CheckList(Request *request, int index, const char *text)
{
    const char *name = Settings[index].name;
    char **entries = (char **)GlobalAlloc(GMEM_FIXED, MaxListEntries * sizeof(char *));
    DWORD count = 0;
    DWORD entryNumber = 0;
    size_t nameLength;
    DWORD error = 0;
    int problem;

    request->type[index] = REG_MULTI_SZ;
    request->data[index] = JoinList(text, &request->size[index]);
    if (entries == NULL || request->data[index] == NULL) {
        if (entries != NULL)
            GlobalFree(entries);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    problem = SplitMultiString((char *)request->data[index], request->size[index], entries, MaxListEntries,
                               ListEntryCapacity, &count, &entryNumber);
    if (problem == ListEmptyEntry)
        error = Refuse(name, "has an empty entry.");
    else if (problem == ListTooManyEntries)
        error = RefuseLimit(name, "has more than %ld entries.", MaxListEntries);
    else if (problem != ListOk)
        error = RefuseLimit(name, "has an entry longer than %ld characters.", ListEntryCapacity - 1);
    for (DWORD i = 0; error == 0 && Settings[index].kind == EnvironmentSetting && i < count; i++) {
        problem = SplitEnvironmentEntry(entries[i], &nameLength);
        if (problem != EntryOk) {
            PrintOutput("The Environment entry \"%.*s\" %s\n", (int)QuotedEntryLength, entries[i],
                        problem == EntryNoEquals ? "has no '='." : "has an empty name.");
            error = ERROR_INVALID_PARAMETER;
        }
    }
    GlobalFree(entries);
    return error;
}

static DWORD CheckStartType(Request *request, const char *text)
{
    for (int i = 0; i < StartTypeCount; i++)
        if (_stricmp(text, StartTypes[i].name) == 0) {
            request->startType = i;
            return 0;
        }
    return Refuse("StartType", "is not demand, auto, delayed or disabled.");
}

/* The account in its own spelling, whatever case the setting has. */
static DWORD CheckAccount(Request *request, const char *text)
{
    size_t domainLength = sizeof VirtualAccountDomain - 1;

    for (size_t i = 0; i < sizeof Accounts / sizeof Accounts[0]; i++)
        if (_stricmp(text, Accounts[i]) == 0) {
            snprintf(request->account, sizeof request->account, "%s", Accounts[i]);
            return 0;
        }
    if (_strnicmp(text, VirtualAccountDomain, domainLength) == 0 && _stricmp(text + domainLength, ServiceName) == 0) {
        snprintf(request->account, sizeof request->account, "%s%s", VirtualAccountDomain, ServiceName);
        return 0;
    }
    PrintOutput("The Account setting is not LocalSystem, NT AUTHORITY\\LocalService, NT AUTHORITY\\NetworkService "
                "or %s%s.\n", VirtualAccountDomain, ServiceName);
    return ERROR_INVALID_PARAMETER;
}

static DWORD CheckSetting(Request *request, int index, const char *text)
{
    if (text[0] == '\0')
        return 0; /* an empty value leaves the setting as it is */
    switch (Settings[index].kind) {
    case PathSetting:
        return CheckPath(request, index, text);
    case TimeoutSetting:
        return CheckTimeout(request, index, text);
    case StartTypeSetting:
        return CheckStartType(request, text);
    case AccountSetting:
        return CheckAccount(request, text);
    default:
        return CheckList(request, index, text);
    }
}

/* Reads "<setting>=<value>"... up to "--"; what follows are the arguments
 * to store. Returns 0, or the error of the first argument at fault (after
 * printing why). */
static DWORD ParseRequest(int argc, char **argv, Request *request)
{
    memset(request, 0, sizeof *request);
    request->startType = -1;
    request->argumentsStart = argc;
    for (int i = 2; i < argc; i++) {
        const char *equals = strchr(argv[i], '=');
        int index = -1;
        DWORD error;

        if (strcmp(argv[i], "--") == 0) {
            request->argumentsStart = i + 1;
            return 0;
        }
        for (int j = 0; equals != NULL && j < SettingCount; j++)
            if (strlen(Settings[j].name) == (size_t)(equals - argv[i]) &&
                _strnicmp(argv[i], Settings[j].name, (size_t)(equals - argv[i])) == 0)
                index = j;
        if (index < 0) {
            PrintOutput("Unknown setting: %s\n", argv[i]);
            return ERROR_INVALID_PARAMETER;
        }
        if (request->data[index] != NULL || (Settings[index].kind == StartTypeSetting && request->startType >= 0) ||
            (Settings[index].kind == AccountSetting && request->account[0] != '\0')) {
            PrintOutput("The %s setting is given twice.\n", Settings[index].name);
            return ERROR_INVALID_PARAMETER;
        }
        if ((error = CheckSetting(request, index, equals + 1)) != 0)
            return error;
    }
    return 0;
}

/* Whether the service has the delayed-start flag; a platform without the
 * flag (the query's level unknown) has it for no service. */
static BOOL HasDelayedStart(SC_HANDLE service)
{
    SERVICE_DELAYED_AUTO_START_INFO info;
    DWORD needed = 0;

    info.fDelayedAutostart = FALSE;
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, (LPBYTE)&info, sizeof info, &needed))
        return FALSE;
    return info.fDelayedAutostart;
}

/* The start type, when one is given. Delayed sets the delayed-start flag;
 * auto clears it where it is set. A platform that refuses the flag (Wine,
 * or Windows before Vista) is said so once, as the recovery settings are,
 * and the result does not change: the service starts with the system,
 * only without the delay (or with it, when the flag cannot be cleared). */
static DWORD SetStartType(SC_HANDLE service, int startType)
{
    SERVICE_DELAYED_AUTO_START_INFO info;
    DWORD error;

    if (startType < 0)
        return 0;
    if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, StartTypes[startType].startType, SERVICE_NO_CHANGE, NULL,
                              NULL, NULL, NULL, NULL, NULL, NULL)) {
        error = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("Could not set the start type of %s: %s\n", DisplayName,
                    FormatLastError(LastErrorText, sizeof LastErrorText));
        return error;
    }
    if (StartTypes[startType].startType != SERVICE_AUTO_START ||
        (!StartTypes[startType].delayed && !HasDelayedStart(service)))
        return 0;
    info.fDelayedAutostart = StartTypes[startType].delayed;
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info))
        PrintOutput("Could not set the delayed start of %s: %s\n", DisplayName,
                    FormatLastError(LastErrorText, sizeof LastErrorText));
    return 0;
}

/* The account, when one is given; the accounts it takes have no password. */
static DWORD SetAccount(SC_HANDLE service, const char *account)
{
    DWORD error;

    if (account[0] == '\0')
        return 0;
    if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, NULL, NULL, NULL, NULL,
                              account, "", NULL)) {
        error = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("Could not set the account of %s: %s\n", DisplayName,
                    FormatLastError(LastErrorText, sizeof LastErrorText));
        return error;
    }
    return 0;
}

/* Writes the given settings and the arguments into the Parameters key.
 * Each failure is printed and the next value still written; returns 0 or
 * the first failure's error. */
static DWORD StoreSettings(const Request *request, int argc, char **argv)
{
    char parametersKey[RegistryPathCapacity];
    char parameters[ParameterCapacity];
    DWORD result = 0;

    FormatParametersKey(parametersKey, sizeof parametersKey);
    if (CreateRegistryKey(HKEY_LOCAL_MACHINE, parametersKey) != 0) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("Could not create Parameters subkey.\n");
        return result;
    }
    for (int i = 0; i < SettingCount; i++) {
        if (request->data[i] == NULL)
            continue;
        if (WriteTypedValue(request->type[i], request->data[i], request->size[i], HKEY_LOCAL_MACHINE, parametersKey,
                            Settings[i].name) != 0) {
            KeepFirst(&result, LastErrorOr(ERROR_GEN_FAILURE));
            PrintOutput("Could not save %s value.\n", Settings[i].name);
        }
    }
    if (request->argumentsStart >= argc)
        return result;
    if (JoinParameters(parameters, sizeof parameters, (DWORD)request->argumentsStart, (DWORD)argc, argv) == NULL) {
        PrintOutput("Could not create AppParameters string.\n");
        KeepFirst(&result, ERROR_INSUFFICIENT_BUFFER);
    } else if (WriteStringValue(parameters, (DWORD)strlen(parameters) + 1, HKEY_LOCAL_MACHINE, parametersKey,
                                "AppParameters") != 0) {
        KeepFirst(&result, LastErrorOr(ERROR_GEN_FAILURE));
        PrintOutput("Could not save AppParameters value.\n");
    }
    return result;
}

/* The account the service runs as, from the service manager, into account. */
static DWORD QueryAccount(SC_HANDLE service, char *account, size_t capacity)
{
    QUERY_SERVICE_CONFIGA *config;
    DWORD needed = 0;
    DWORD error = 0;

    if (QueryServiceConfigA(service, NULL, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return LastErrorOr(ERROR_GEN_FAILURE);
    config = (QUERY_SERVICE_CONFIGA *)GlobalAlloc(GMEM_FIXED, needed);
    if (config == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (!QueryServiceConfigA(service, config, needed, &needed))
        error = LastErrorOr(ERROR_GEN_FAILURE);
    else if (snprintf(account, capacity, "%s",
                      config->lpServiceStartName != NULL ? config->lpServiceStartName : "LocalSystem") >=
             (int)capacity)
        error = ERROR_INSUFFICIENT_BUFFER;
    GlobalFree(config);
    return error;
}

/* The LogPath that the command leaves stored: the request's, else the
 * stored one (type REG_NONE when there is none). Returns 0, or the read's
 * status, printed. */
static DWORD ResolveLogPath(const Request *request, char *logPath, DWORD capacity, DWORD *type)
{
    char parametersKey[RegistryPathCapacity];
    DWORD size = capacity;
    LONG status;

    if (request != NULL && request->data[LogPathIndex] != NULL) {
        snprintf(logPath, capacity, "%s", (const char *)request->data[LogPathIndex]);
        *type = request->type[LogPathIndex];
        return 0;
    }
    FormatParametersKey(parametersKey, sizeof parametersKey);
    status = QueryStringValue(logPath, &size, HKEY_LOCAL_MACHINE, parametersKey, "LogPath", type);
    if (status == ERROR_FILE_NOT_FOUND) {
        *type = REG_NONE;
        return 0;
    }
    if (status != ERROR_SUCCESS)
        PrintOutput("The LogPath value cannot be read (error %lu).\n", (unsigned long)status);
    return (DWORD)status;
}

static DWORD ReportFolderError(DWORD error)
{
    SetLastError(error);
    PrintOutput("Could not make the log folder of %s: %s\n", DisplayName,
                FormatLastError(LastErrorText, sizeof LastErrorText));
    return error;
}

static DWORD ReportAccessError(const char *folder, DWORD error)
{
    SetLastError(error);
    PrintOutput("Could not give the log folder %s to the account of %s: %s\n", folder, DisplayName,
                FormatLastError(LastErrorText, sizeof LastErrorText));
    return error;
}

/* What can be known of the log folder before anything changes: its name
 * (with room for the capture's file names), that no file has it, and that
 * the account it is given to (the request's, else the service's) is one the
 * system knows. Returns 0, or the error, printed. */
static DWORD CheckLogFolder(const Request *request, SC_HANDLE service)
{
    char logPath[LogPathCapacity];
    char folder[LogPathCapacity];
    char account[AccountCapacity];
    DWORD attributes;
    DWORD type;
    DWORD error = ResolveLogPath(request, logPath, sizeof logPath, &type);

    if (error != 0)
        return error;
    if ((error = FormatLogFolder(logPath, type, folder, sizeof folder)) != 0)
        return ReportFolderError(error);
    if (folder[0] == '\0')
        return 0;
    attributes = GetFileAttributesA(folder);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return ReportFolderError(ERROR_DIRECTORY);
    if (request->account[0] != '\0')
        snprintf(account, sizeof account, "%s", request->account);
    else if ((error = QueryAccount(service, account, sizeof account)) != 0)
        return ReportAccessError(folder, error);
    if ((error = CheckFolderAccount(account)) != 0)
        return ReportAccessError(folder, error);
    return 0;
}

/* Makes the log folder of the stored LogPath, and gives it to the service's
 * account when that is not LocalSystem: a folder made here (the levels made
 * are the last ones of its path, so the folder is one of them) gets a DACL
 * of its own, one that was there gains the account's entry. The levels made here
 * are removed again when it cannot be given to the account, so that an
 * install that fails for it leaves nothing behind. Returns 0 or the error,
 * printed. */
static DWORD PrepareLogFolder(SC_HANDLE service)
{
    char logPath[LogPathCapacity];
    char folder[LogPathCapacity];
    char account[AccountCapacity];
    DWORD type;
    DWORD error = ResolveLogPath(NULL, logPath, sizeof logPath, &type);
    int made = 0;

    if (error != 0)
        return error;
    if ((error = MakeLogFolder(logPath, type, folder, sizeof folder, &made)) != 0)
        return ReportFolderError(error);
    if (folder[0] == '\0')
        return 0;
    if ((error = QueryAccount(service, account, sizeof account)) == 0)
        error = GiveLogFolder(folder, made > 0, account);
    if (error != 0) {
        ReportAccessError(folder, error);
        RemoveMadeFolders(folder, made);
    }
    return error;
}

/* Steps: the settings checked, the service manager, the service, the log
 * folder checked (a fault of these ends the command before anything
 * changes), its start type and account,
 * recovery and preshutdown settings (which do not count), the Parameters
 * values, the log folder. A failure of the first three ends the command;
 * the start type, the account and the values are each still tried, the
 * folder only when all before it worked. */
DWORD ConfigureService(int argc, char **argv)
{
    Request request;
    SC_HANDLE manager;
    SC_HANDLE service;
    DWORD result = ParseRequest(argc, argv, &request);

    if (result != 0) {
        FreeRequest(&request);
        return result;
    }
    if ((result = OpenInstalledService(&manager, &service)) != 0) {
        FreeRequest(&request);
        return result;
    }
    if ((result = CheckLogFolder(&request, service)) != 0) {
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        FreeRequest(&request);
        return result;
    }
    result = SetStartType(service, request.startType);
    KeepFirst(&result, SetAccount(service, request.account));
    SetRecoveryActions(service);
    SetPreshutdownTimeout(service);
    KeepFirst(&result, StoreSettings(&request, argc, argv));
    /* Only a command that did the rest makes the folder: a failed
     * install's rollback does not remove it. */
    if (result == 0)
        result = PrepareLogFolder(service);
    if (result == 0)
        PrintOutput("%s configured.\n", DisplayName);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    FreeRequest(&request);
    return result;
}
