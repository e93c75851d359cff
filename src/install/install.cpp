/* The install command: service registration, event source and stored arguments. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../args/args.h"
#include "../log/log.h"
#include "../settings.h"
#include "install.h"

/* Registers the executable as the event-log source of the service, so the
 * event viewer finds the message table. Failures are printed and passed over. */
static void RegisterEventSource(const char *modulePath)
{
    char eventSourceKey[RegistryPathCapacity];

    FormatEventSourceKey(eventSourceKey, sizeof eventSourceKey);
    if (CreateRegistryKey(HKEY_LOCAL_MACHINE, eventSourceKey) != 0)
        PrintOutput("The EventLog subkey could not be created.\n");
    if (WriteStringValue(modulePath, (DWORD)strlen(modulePath) + 1, HKEY_LOCAL_MACHINE, eventSourceKey,
                         "EventMessageFile") != 0)
        PrintOutput("The Message File value could\nnot be assigned.\n");
    if (WriteDwordValue(EVENTLOG_INFORMATION_TYPE, HKEY_LOCAL_MACHINE, eventSourceKey, "TypesSupported") != 0)
        PrintOutput("The Types Supported value could\nnot be assigned.\n");
}

/* Stores the arguments after the install option as AppParameters. */
static void StoreParameters(const char *parametersKey, int argc, char **argv)
{
    char parameters[ParameterCapacity];

    if (CreateRegistryKey(HKEY_LOCAL_MACHINE, parametersKey) != 0) {
        PrintOutput("Could not create Parameters subkey.\n");
        return;
    }
    if (JoinParameters(parameters, sizeof parameters, 2, (DWORD)argc, argv) == NULL) {
        PrintOutput("Could not create AppParameters string.\n");
        return;
    }
    if (WriteStringValue(parameters, (DWORD)strlen(parameters) + 1, HKEY_LOCAL_MACHINE, parametersKey,
                         "AppParameters") != 0)
        PrintOutput("Could not save AppParameters value.\n");
}

void InstallService(int argc, char **argv)
{
    char parametersKey[RegistryPathCapacity];
    char modulePath[ModulePathCapacity];
    char quotedPath[ModulePathCapacity + 2];
    DWORD length;
    SC_HANDLE manager;
    SC_HANDLE service;

    FormatParametersKey(parametersKey, sizeof parametersKey);

    /* A path that fills the buffer may have been cut: registering a cut
     * path would install a service that cannot start. */
    length = GetModuleFileNameA(NULL, modulePath, sizeof modulePath);
    if (length >= sizeof modulePath) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        length = 0;
    }
    if (length == 0) {
        PrintOutput("Unable to install %s - %s\n", DisplayName, FormatLastError(LastErrorText, sizeof LastErrorText));
        return;
    }
    snprintf(quotedPath, sizeof quotedPath, "\"%s\"", modulePath);

    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        PrintOutput("OpenSCManager failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        return;
    }

    /* No account: the service runs as LocalSystem. */
    service = CreateServiceA(manager, ServiceName, DisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quotedPath, NULL, NULL, "", NULL, NULL);
    if (service == NULL) {
        PrintOutput("CreateService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
    } else {
        PrintOutput("%s installed.\n", DisplayName);
        CloseServiceHandle(service);
        RegisterEventSource(modulePath);
        StoreParameters(parametersKey, argc, argv);
    }

    CloseServiceHandle(manager);
}
