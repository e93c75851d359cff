/* Runtime discovery: the Java runtime's VM library, found through the registry. */
#include <stdio.h>
#include <windows.h>

#include "../install/install.h"
#include "../log/log.h"
#include "../settings.h"
#include "jvm.h"

/* Vendor key components, searched in this order; the empty entry ends the list. */
static const char *const JreVendorKeys[] = {"JavaSoft\\Java", "IBM\\Java2", ""};

/* The longest version key path: "Software\\" + vendor + " Runtime Environment\\"
 * (30 fixed characters), the longest vendor, a full version string, the NUL. */
enum { LongestVendorKey = 13, KeyPathCapacity = 30 + LongestVendorKey + VersionCapacity };

static const char MissingVendorMessage[] =
    "Cannot locate JavaSoft or IBM registry information. Is the JRE properly installed?";

static void LogMissingVersion(const char *version)
{
    char message[LaunchMessageCapacity];
    snprintf(message, sizeof message, "Cannot locate JRE %s registry information. Is the JRE properly installed?",
             version);
    WriteMessage(message);
}

int FindJavaRuntime(char *libraryPath)
{
    char version[VersionCapacity] = "";
    char microVersion[MicroVersionCapacity];
    char keyPath[KeyPathCapacity];
    const char *vendor = NULL;
    DWORD size;

    for (int i = 0; JreVendorKeys[i][0] != '\0'; i++) {
        snprintf(keyPath, sizeof keyPath, "Software\\%s Runtime Environment", JreVendorKeys[i]);
        size = sizeof version;
        if (ReadStringValue(version, &size, HKEY_LOCAL_MACHINE, keyPath, "CurrentVersion") == 0) {
            vendor = JreVendorKeys[i];
            break;
        }
        version[0] = '\0';
    }
    if (vendor == NULL || version[0] == '\0') {
        WriteMessage(MissingVendorMessage);
        return 1;
    }

    snprintf(keyPath, sizeof keyPath, "Software\\%s Runtime Environment\\%s", vendor, version);
    size = MAX_PATH;
    if (ReadStringValue(libraryPath, &size, HKEY_LOCAL_MACHINE, keyPath, "RuntimeLib") != 0) {
        LogMissingVersion(version);
        return 1;
    }
    size = sizeof microVersion;
    if (ReadStringValue(microVersion, &size, HKEY_LOCAL_MACHINE, keyPath, "MicroVersion") != 0) {
        LogMissingVersion(version);
        return 1;
    }
    return 0;
}
