/* Registry value routines (one key opened, one operation, the key closed again). */
#include <stdio.h>
#include <windows.h>

#include "../settings.h"
#include "install.h"

// Builds the service's registry paths and moves single values in and out of the registry. String
// reads share one path: ReadStringValue and ReadStringValueType reduce the status of
// QueryStringValue to 0 or 1. Writers pass their status through Failed, which leaves it as the
// thread's last error for StepError to pick up. A caller must therefore take StepError before any
// other call that can change the last error.
int FormatParametersKey(char *path, size_t capacity)
{
    int length = snprintf(path, capacity, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters", ServiceName);
    // snprintf returns the length the whole text needs without its terminator, so a length equal
    // to capacity already means a cut path.
    return length < 0 || (size_t)length >= capacity;
}

int FormatEventSourceKey(char *path, size_t capacity)
{
    int length = snprintf(path, capacity, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s",
                          ServiceName);
    return length < 0 || (size_t)length >= capacity;
}

/* Makes the text read into destination end within its capacity: a value
 * stored without its terminator gets one when there is room. Returns 0, or
 * 1 when there is no room for it. */
static int TerminateText(char *destination, DWORD capacity, DWORD size)
{
    // The size test also keeps an empty value from reading destination[-1]; such a value becomes
    // "" below if capacity allows.
    if (size > 0 && destination[size - 1] == '\0')
        return 0;
    // With capacity 4, an unterminated "abc" (size 3) gets its terminator at index 3, while "abcd"
    // (size 4) is refused.
    if (size >= capacity)
        return 1;
    destination[size] = '\0';
    return 0;
}

LONG QueryStringValue(char *destination, DWORD *capacity, HKEY root, const char *subkey, const char *name,
                      DWORD *type)
{
    HKEY key = NULL;
    // The query overwrites *capacity with the value's byte count, and TerminateText needs both
    // numbers.
    DWORD bufferSize = *capacity;
    LONG status;

    *type = REG_NONE;
    status = RegOpenKeyExA(root, subkey, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegQueryValueExA(key, name, NULL, type, (LPBYTE)destination, capacity);
    RegCloseKey(key);

    // Tested before the general status, so an oversized value of another type reports its type,
    // not ERROR_MORE_DATA.
    if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && *type != REG_SZ && *type != REG_EXPAND_SZ)
        return ERROR_INVALID_DATATYPE;
    if (status != ERROR_SUCCESS)
        return status;
    return TerminateText(destination, bufferSize, *capacity) == 0 ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

int ReadStringValueType(char *destination, DWORD *capacity, HKEY root, const char *subkey, const char *name,
                        DWORD *type)
{
    return QueryStringValue(destination, capacity, root, subkey, name, type) != ERROR_SUCCESS;
}

int ReadStringValue(char *destination, DWORD *capacity, HKEY root, const char *subkey, const char *name)
{
    DWORD type;
    return ReadStringValueType(destination, capacity, root, subkey, name, &type);
}

/* The write routines' result: 0 for success, else 1 with the platform's
 * status as the last error (the registry calls return it, they do not set it). */
static int Failed(LONG status)
{
    if (status == ERROR_SUCCESS)
        return 0;
    SetLastError((DWORD)status);
    return 1;
}

int WriteTypedValue(DWORD type, const void *data, DWORD size, HKEY root, const char *subkey, const char *name)
{
    HKEY key = NULL;
    LONG status = RegOpenKeyExA(root, subkey, 0, KEY_WRITE, &key);

    if (status != ERROR_SUCCESS)
        return Failed(status);
    status = RegSetValueExA(key, name, 0, type, (const BYTE *)data, size);
    RegCloseKey(key);
    return Failed(status);
}

int WriteStringValue(const char *data, DWORD size, HKEY root, const char *subkey, const char *name)
{
    return WriteTypedValue(REG_SZ, data, size, root, subkey, name);
}

int CreateRegistryKey(HKEY root, const char *subkey)
{
    HKEY key = NULL;
    DWORD disposition;
    char keyClass[] = "LocalSystem";
    // An existing key is opened and counts as success, so repeating the call is harmless.
    LONG status = RegCreateKeyExA(root, subkey, 0, keyClass, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &key,
                                  &disposition);

    if (status != ERROR_SUCCESS)
        return Failed(status);
    RegCloseKey(key);
    return 0;
}

int WriteDwordValue(DWORD value, HKEY root, const char *subkey, const char *name)
{
    return WriteTypedValue(REG_DWORD, &value, sizeof value, root, subkey, name);
}

int ReadDwordValue(DWORD *value, HKEY root, const char *subkey, const char *name)
{
    HKEY key;
    DWORD type = REG_NONE;
    DWORD data = 0;
    DWORD size = sizeof data;
    LONG status;

    if (RegOpenKeyExA(root, subkey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 1;
    status = RegQueryValueExA(key, name, NULL, &type, (LPBYTE)&data, &size);
    RegCloseKey(key);
    // The size test rejects a REG_DWORD stored with, say, 2 bytes; data is local, so *value stays
    // untouched.
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return 1;
    *value = data;
    return 0;
}
