/* Registry and installation: registry value routines, install and remove commands. */
#ifndef KORVANE_INSTALL_H
#define KORVANE_INSTALL_H

#include <stddef.h>
#include <windows.h>

/* Registry value routines: each opens its key, does one thing, closes it.
 * All return 0 on success and 1 on failure, and report nothing. On failure
 * the writing ones (WriteStringValue, CreateRegistryKey, WriteDwordValue)
 * leave the platform's status as the thread's last error. */

/* Reads a REG_SZ or REG_EXPAND_SZ value (unexpanded) into destination.
 * *capacity holds the buffer size on entry and the platform's byte count on
 * return. On success the text always ends within the buffer: a value stored
 * without its terminator is terminated when there is room, else refused. */
int ReadStringValue(char *destination, DWORD *capacity, HKEY root, const char *subkey, const char *name);
/* The same read, also giving the value's type (REG_SZ or REG_EXPAND_SZ on
 * success). */
int ReadStringValueType(char *destination, DWORD *capacity, HKEY root, const char *subkey, const char *name,
                        DWORD *type);
/* The same read, saying why it failed: ERROR_SUCCESS; the platform's status
 * of the key's open or the value's query (ERROR_FILE_NOT_FOUND for either
 * missing); ERROR_INVALID_DATATYPE for a value of another type; or
 * ERROR_MORE_DATA for a text that does not fit with its terminator. */
LONG QueryStringValue(char *destination, DWORD *capacity, HKEY root, const char *subkey, const char *name,
                      DWORD *type);
int WriteStringValue(const char *data, DWORD size, HKEY root, const char *subkey, const char *name);
int CreateRegistryKey(HKEY root, const char *subkey);
int WriteDwordValue(DWORD value, HKEY root, const char *subkey, const char *name);
/* Reads a REG_DWORD value; any other type or size is a failure and leaves
 * *value as it was. */
int ReadDwordValue(DWORD *value, HKEY root, const char *subkey, const char *name);

/* The service's key paths below HKEY_LOCAL_MACHINE, formatted with
 * ServiceName. Return 0, or 1 when the path does not fit. */
int FormatParametersKey(char *path, size_t capacity);
int FormatEventSourceKey(char *path, size_t capacity);

/* The install (-i) and remove (-r) commands; they print to standard output.
 * Each returns 0 when it did all its work, else the Win32 error of the
 * first step that failed (see install.cpp and remove.cpp for the steps
 * that have no error of their own). */
DWORD InstallService(int argc, char **argv);
DWORD RemoveService(void);

#endif
