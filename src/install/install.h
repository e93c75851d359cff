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

/* Opens the service manager and this build's service, for the commands on
 * an installed service. Returns 0 with both handles, or the error of the
 * open that failed, printed as the commands print it (both handles NULL). */
DWORD OpenInstalledService(SC_HANDLE *manager, SC_HANDLE *service);

/* Keeps the first failure in *result: later steps still run. */
void KeepFirst(DWORD *result, DWORD error);

/* What the install command sets beyond the service's creation, shared with
 * the configure command: the recovery actions (restarts after failures,
 * with the failure-actions flag) and the preshutdown timeout. A refusal is
 * printed once for each, and does not count as a failure. */
void SetRecoveryActions(SC_HANDLE service);
void SetPreshutdownTimeout(SC_HANDLE service);

/* Writes a value of the given type; 0, or 1 with the platform's status as
 * the last error. */
int WriteTypedValue(DWORD type, const void *data, DWORD size, HKEY root, const char *subkey, const char *name);

/* The log folder of a LogPath setting (type REG_NONE: missing, so the
 * default beside the executable), as the output capture names it, made
 * with every missing level, into folder: "" when the setting turns the
 * logs off. Returns 0, or the error: FormatLogFolder's, the folder's own
 * when it cannot be made, ERROR_DIRECTORY when a file has its name; what
 * it made is removed again then. *made is the number of levels it made,
 * the last ones of the path, for RemoveMadeFolders. */
DWORD MakeLogFolder(const char *logPath, DWORD logPathType, char *folder, size_t capacity, int *made);
/* Removes the last `levels` levels of folder, deepest first; each only
 * when it is empty. */
void RemoveMadeFolders(const char *folder, int levels);

/* The log folder's access for the service's account. A folder that the
 * command made (`made`) gets a DACL of its own, inherited by what it holds
 * and nothing inherited from above: SYSTEM and the Administrators full
 * control, the account LogFolderAccountAccess. A folder that was there
 * keeps its DACL and its protection, and gains the account's entry (for
 * it, its subfolders and files) unless it has one already. LocalSystem (or
 * its names "NT AUTHORITY\SYSTEM" and ".\LocalSystem") leaves the folder as
 * it is. Returns 0, or the error of the account's lookup or of the change. */
DWORD GiveLogFolder(const char *folder, int made, const char *account);
/* Whether GiveLogFolder can give a folder to the account: 0 for
 * LocalSystem or an account the system knows, else the lookup's error. */
DWORD CheckFolderAccount(const char *account);

/* The install (-i) and remove (-r) commands; they print to standard output.
 * Each returns 0 when it did all its work, else the Win32 error of the
 * first step that failed (see install.cpp and remove.cpp for the steps
 * that have no error of their own). */
DWORD InstallService(int argc, char **argv);
DWORD RemoveService(void);
/* The configure command (-s), for a service that exists: see configure.cpp. */
DWORD ConfigureService(int argc, char **argv);

#endif
