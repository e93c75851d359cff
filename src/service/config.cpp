/* The host's settings in the service's Parameters key, read in one place. */
#include <stdio.h>
#include <windows.h>

#include "../args/args.h"
#include "../install/install.h"
#include "../log/log.h"
#include "../settings.h"
#include "service.h"

/* A limit in seconds; missing, of another type, 0 or above MaxRunTimeoutS:
 * the default. */
static DWORD ReadTimeout(const char *parametersKey, const char *name, DWORD defaultS)
{
    DWORD value = 0;

    if (parametersKey == NULL || ReadDwordValue(&value, HKEY_LOCAL_MACHINE, parametersKey, name) != 0)
        return defaultS;
    return value == 0 || value > MaxRunTimeoutS ? defaultS : value;
}

/* The entry arrays of the two lists: too large for a thread's stack, and the
 * VM option strings they point to live as long as the process. */
static char *JvmOptionEntries[MaxListEntries];
static char *EnvironmentEntries[MaxListEntries];

static void WriteListProblem(const char *name, int problem, DWORD entryNumber)
{
    char message[LaunchMessageCapacity];

    switch (problem) {
    case ListUnterminated:
        snprintf(message, sizeof message,
                 "The %s value is not a well-formed REG_MULTI_SZ: it does not end with two NUL characters.", name);
        break;
    case ListEmptyEntry:
        snprintf(message, sizeof message, "The %s value has an empty string at entry %lu.", name,
                 (unsigned long)entryNumber);
        break;
    case ListTooManyEntries:
        snprintf(message, sizeof message, "The %s value has more than %d entries.", name, (int)MaxListEntries);
        break;
    default:
        snprintf(message, sizeof message, "The %s value has an entry longer than %d characters: entry %lu.", name,
                 (int)ListEntryCapacity - 1, (unsigned long)entryNumber);
        break;
    }
    WriteError(message);
}

/* Queries the value into a new block of the size the platform gives. The
 * ANSI call may give the size of the value's wide form, up to twice the
 * text it then reads: a value is refused unread only beyond that. Returns
 * the query's status; on success *data is the block (NULL for a value of no
 * bytes or of another type, or one far too large: *size tells). */
static LONG QueryList(HKEY key, const char *name, DWORD *type, char **data, DWORD *size)
{
    LONG status = RegQueryValueExA(key, name, NULL, type, NULL, size);

    *data = NULL;
    if (status != ERROR_SUCCESS || *type != REG_MULTI_SZ || *size == 0 || *size > 2 * (DWORD)ListValueCapacity)
        return status;
    *data = (char *)GlobalAlloc(GMEM_FIXED, *size);
    if (*data == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    status = RegQueryValueExA(key, name, NULL, type, (LPBYTE)*data, size);
    if (status != ERROR_SUCCESS || *type != REG_MULTI_SZ) {
        GlobalFree(*data);
        *data = NULL;
    }
    return status;
}

/* Reads the REG_MULTI_SZ value name of the Parameters key into list, its
 * entries in the array given. A missing key or value is the empty list.
 * Returns 0, or after logging one message the Win32 error that ends the
 * run: the read's own, or ERROR_INVALID_DATA for a value of another type or
 * shape; list is then empty. On success the block stays list->block. */
static DWORD ReadList(const char *parametersKey, const char *name, char **entries, SettingList *list)
{
    char message[LaunchMessageCapacity];
    HKEY key = NULL;
    DWORD type = REG_NONE;
    DWORD size = 0;
    DWORD entryNumber = 0;
    char *data = NULL;
    LONG status;
    int problem;

    list->count = 0;
    list->entries = entries;
    list->block = NULL;
    if (parametersKey == NULL)
        return 0;
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, parametersKey, 0, KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        status = QueryList(key, name, &type, &data, &size);
        RegCloseKey(key);
    }
    if (status == ERROR_FILE_NOT_FOUND)
        return 0;
    if (status != ERROR_SUCCESS) {
        snprintf(message, sizeof message, "The %s value cannot be read (error %lu).", name, (unsigned long)status);
        WriteError(message);
        return (DWORD)status;
    }
    if (type != REG_MULTI_SZ) {
        snprintf(message, sizeof message, "The %s value is not of type REG_MULTI_SZ.", name);
        WriteError(message);
        return ERROR_INVALID_DATA;
    }
    if (size > ListValueCapacity) {
        if (data != NULL)
            GlobalFree(data);
        snprintf(message, sizeof message, "The %s value is larger than %lu bytes.", name,
                 (unsigned long)ListValueCapacity);
        WriteError(message);
        return ERROR_INVALID_DATA;
    }
    problem = SplitMultiString(data, size, entries, MaxListEntries, ListEntryCapacity, &list->count, &entryNumber);
    if (problem != ListOk || list->count == 0) {
        if (data != NULL)
            GlobalFree(data);
        if (problem == ListOk)
            return 0;
        WriteListProblem(name, problem, entryNumber);
        return ERROR_INVALID_DATA;
    }
    list->block = data;
    return 0;
}

/* An Environment entry that is no NAME=value pair, said with the entry. */
static void WriteEntryProblem(const char *entry, const char *problem)
{
    char message[LaunchMessageCapacity];
    snprintf(message, sizeof message, "The Environment entry \"%.*s\" %s.", (int)QuotedEntryLength, entry, problem);
    WriteError(message);
}

/* The Environment entries must all be NAME=value pairs before any is set. */
static DWORD CheckEnvironment(const SettingList *environment)
{
    size_t nameLength;

    for (DWORD i = 0; i < environment->count; i++) {
        int problem = SplitEnvironmentEntry(environment->entries[i], &nameLength);
        if (problem == EntryNoEquals)
            WriteEntryProblem(environment->entries[i], "has no '='");
        else if (problem == EntryEmptyName)
            WriteEntryProblem(environment->entries[i], "has an empty name");
        if (problem != EntryOk)
            return ERROR_INVALID_DATA;
    }
    return 0;
}

/* A size in bytes; missing, of another type or 0: the default. */
static DWORD ReadLogMaxBytes(const char *parametersKey)
{
    DWORD value = 0;

    if (parametersKey == NULL || ReadDwordValue(&value, HKEY_LOCAL_MACHINE, parametersKey, "LogMaxBytes") != 0)
        return DefaultLogMaxBytes;
    return value == 0 ? (DWORD)DefaultLogMaxBytes : value;
}

/* A count of old files; missing, of another type or above MaxLogKeepFiles:
 * the default. 0 keeps none. */
static DWORD ReadLogKeepFiles(const char *parametersKey)
{
    DWORD value = 0;

    if (parametersKey == NULL || ReadDwordValue(&value, HKEY_LOCAL_MACHINE, parametersKey, "LogKeepFiles") != 0)
        return DefaultLogKeepFiles;
    return value > MaxLogKeepFiles ? (DWORD)DefaultLogKeepFiles : value;
}

/* LogPath, unexpanded; a missing key or value leaves logPathType REG_NONE.
 * One read into the setting's buffer: the ANSI size query may give the
 * size of the value's wide form, so only the read itself tells whether the
 * text fits. Returns 0, or after logging one message the error that ends
 * the run. */
static DWORD ReadLogPath(const char *parametersKey, HostSettings *settings)
{
    char message[LaunchMessageCapacity];
    DWORD size = sizeof settings->logPath;
    DWORD type = REG_NONE;
    LONG status;

    settings->logPathType = REG_NONE;
    if (parametersKey == NULL) {
        settings->logPath[0] = '\0';
        return 0;
    }
    status = QueryStringValue(settings->logPath, &size, HKEY_LOCAL_MACHINE, parametersKey, "LogPath", &type);
    if (status == ERROR_SUCCESS) {
        settings->logPathType = type;
        return 0;
    }
    settings->logPath[0] = '\0';
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
        return 0;
    case ERROR_INVALID_DATATYPE:
        WriteError("The LogPath value is not of type REG_SZ or REG_EXPAND_SZ.");
        return ERROR_INVALID_DATA;
    case ERROR_MORE_DATA:
        snprintf(message, sizeof message, "The LogPath value is longer than %d characters.", (int)LogPathCapacity - 1);
        WriteError(message);
        return ERROR_INVALID_DATA;
    default:
        snprintf(message, sizeof message, "The LogPath value cannot be read (error %lu).", (unsigned long)status);
        WriteError(message);
        return (DWORD)status;
    }
}

/* ReadyWhen: main (also when missing) or application, in any case. A value
 * of another type or another word stops the start. Returns 0, or after
 * logging one message that names the value the error that ends the run. */
static DWORD ReadReadyWhen(const char *parametersKey, int *readyWhen)
{
    char message[LaunchMessageCapacity];
    char value[ReadyWhenCapacity];
    DWORD size = sizeof value;
    DWORD type = REG_NONE;
    LONG status;

    *readyWhen = ReadyWhenMain;
    if (parametersKey == NULL)
        return 0;
    status = QueryStringValue(value, &size, HKEY_LOCAL_MACHINE, parametersKey, "ReadyWhen", &type);
    if (status == ERROR_FILE_NOT_FOUND)
        return 0;
    if (status == ERROR_SUCCESS && _stricmp(value, "main") == 0)
        return 0;
    if (status == ERROR_SUCCESS && _stricmp(value, "application") == 0) {
        *readyWhen = ReadyWhenApplication;
        return 0;
    }
    if (status == ERROR_SUCCESS)
        snprintf(message, sizeof message, "The ReadyWhen value \"%s\" is neither main nor application.", value);
    else if (status == ERROR_MORE_DATA)
        snprintf(message, sizeof message,
                 "The ReadyWhen value is neither main nor application: it is longer than %d characters.",
                 (int)ReadyWhenCapacity - 1);
    else if (status == ERROR_INVALID_DATATYPE)
        snprintf(message, sizeof message, "The ReadyWhen value is not of type REG_SZ.");
    else
        snprintf(message, sizeof message, "The ReadyWhen value cannot be read (error %lu).", (unsigned long)status);
    WriteError(message);
    return status == ERROR_SUCCESS || status == ERROR_MORE_DATA || status == ERROR_INVALID_DATATYPE
               ? (DWORD)ERROR_INVALID_DATA
               : (DWORD)status;
}

DWORD ReadHostSettings(HostSettings *settings)
{
    char parametersKey[RegistryPathCapacity];
    const char *key = FormatParametersKey(parametersKey, sizeof parametersKey) == 0 ? parametersKey : NULL;
    DWORD error;

    settings->startTimeoutS = ReadTimeout(key, "StartTimeout", DefaultStartTimeoutS);
    settings->stopTimeoutS = ReadTimeout(key, "StopTimeout", DefaultStopTimeoutS);
    settings->logMaxBytes = ReadLogMaxBytes(key);
    settings->logKeepFiles = ReadLogKeepFiles(key);
    settings->environment.count = 0;
    settings->environment.entries = EnvironmentEntries;
    settings->environment.block = NULL;
    settings->jvmOptions.count = 0;
    settings->jvmOptions.entries = JvmOptionEntries;
    settings->jvmOptions.block = NULL;
    if ((error = ReadReadyWhen(key, &settings->readyWhen)) != 0 || (error = ReadLogPath(key, settings)) != 0)
        return error;
    if ((error = ReadList(key, "JvmOptions", JvmOptionEntries, &settings->jvmOptions)) != 0)
        return error;
    if ((error = ReadList(key, "Environment", EnvironmentEntries, &settings->environment)) == 0 &&
        (error = CheckEnvironment(&settings->environment)) == 0)
        return 0;
    /* Nothing of a refused setting is kept. */
    ReleaseSettingList(&settings->environment);
    ReleaseSettingList(&settings->jvmOptions);
    return error;
}

void ReleaseSettingList(SettingList *list)
{
    if (list->block != NULL)
        GlobalFree(list->block);
    list->block = NULL;
    list->count = 0;
}

/* The value is expanded into a block of its own: it can be far larger than
 * the entry. */
static char ExpandedValue[EnvironmentValueCapacity];

/* Sets one checked entry; its '=' is replaced by the name's terminator.
 * An empty value removes the variable. */
static DWORD SetEnvironmentEntry(char *entry)
{
    char message[LaunchMessageCapacity];
    size_t nameLength = 0;
    const char *value;
    DWORD needed;
    DWORD error;

    SplitEnvironmentEntry(entry, &nameLength);
    entry[nameLength] = '\0';
    value = entry + nameLength + 1;
    SetLastError(0);
    /* One byte stays spare: the ANSI call may want one beyond what it counts. */
    needed = value[0] == '\0' ? 1 : ExpandEnvironmentStringsA(value, ExpandedValue, sizeof ExpandedValue - 1);
    if (needed == 0) {
        error = GetLastError();
        snprintf(message, sizeof message, "The Environment entry \"%.*s=%.*s\" cannot be expanded.",
                 (int)QuotedEntryLength, entry, (int)QuotedEntryLength, value);
        WriteError(message);
        return error != 0 ? error : (DWORD)ERROR_NOT_ENOUGH_MEMORY;
    }
    if (needed > sizeof ExpandedValue - 1) {
        snprintf(message, sizeof message,
                 "The Environment entry \"%.*s=%.*s\" is longer than %d characters once expanded.",
                 (int)QuotedEntryLength, entry, (int)QuotedEntryLength, value, (int)EnvironmentValueCapacity - 2);
        WriteError(message);
        return ERROR_INVALID_DATA;
    }
    SetLastError(0);
    if (!SetEnvironmentVariableA(entry, value[0] == '\0' ? NULL : ExpandedValue)) {
        error = GetLastError();
        snprintf(message, sizeof message, "The Environment entry \"%.*s=%.*s\" cannot be set.",
                 (int)QuotedEntryLength, entry, (int)QuotedEntryLength, value);
        WriteError(message);
        return error != 0 ? error : (DWORD)ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

DWORD ApplyEnvironment(HostSettings *settings)
{
    DWORD error = 0;

    for (DWORD i = 0; i < settings->environment.count && error == 0; i++)
        error = SetEnvironmentEntry(settings->environment.entries[i]);
    ReleaseSettingList(&settings->environment);
    return error;
}
