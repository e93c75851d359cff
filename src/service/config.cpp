/* The host's settings in the service's Parameters key, read in one place. */
#include <windows.h>

#include "../install/install.h"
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

void ReadHostSettings(HostSettings *settings)
{
    char parametersKey[RegistryPathCapacity];
    const char *key = FormatParametersKey(parametersKey, sizeof parametersKey) == 0 ? parametersKey : NULL;

    settings->startTimeoutS = ReadTimeout(key, "StartTimeout", DefaultStartTimeoutS);
    settings->stopTimeoutS = ReadTimeout(key, "StopTimeout", DefaultStopTimeoutS);
}
