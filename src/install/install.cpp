/* The install command: service registration, event source and stored arguments. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../args/args.h"
#include "../log/log.h"
#include "../settings.h"
#include "install.h"

/* Keeps the first failure in *result: later steps still run. */
static void KeepFirst(DWORD *result, DWORD error)
{
    if (*result == 0)
        *result = error;
}

/* Registers the executable as the event-log source of the service, so the
 * event viewer finds the message table. Each failure is printed and the
 * next value is still written. Returns 0, or the first failure's error. */
static DWORD RegisterEventSource(const char *modulePath)
{
    char eventSourceKey[RegistryPathCapacity];
    DWORD result = 0;

    FormatEventSourceKey(eventSourceKey, sizeof eventSourceKey);
    if (CreateRegistryKey(HKEY_LOCAL_MACHINE, eventSourceKey) != 0) {
        KeepFirst(&result, LastErrorOr(ERROR_GEN_FAILURE));
        PrintOutput("The EventLog subkey could not be created.\n");
    }
    if (WriteStringValue(modulePath, (DWORD)strlen(modulePath) + 1, HKEY_LOCAL_MACHINE, eventSourceKey,
                         "EventMessageFile") != 0) {
        KeepFirst(&result, LastErrorOr(ERROR_GEN_FAILURE));
        PrintOutput("The Message File value could\nnot be assigned.\n");
    }
    if (WriteDwordValue(EventTypesSupported, HKEY_LOCAL_MACHINE, eventSourceKey, "TypesSupported") != 0) {
        KeepFirst(&result, LastErrorOr(ERROR_GEN_FAILURE));
        PrintOutput("The Types Supported value could\nnot be assigned.\n");
    }
    return result;
}

/* Stores the arguments after the install option as AppParameters. Returns
 * 0, also when there are no arguments (nothing to store; the line is
 * printed all the same), or the error: ERROR_INSUFFICIENT_BUFFER for
 * arguments that do not fit ParameterCapacity. */
static DWORD StoreParameters(const char *parametersKey, int argc, char **argv)
{
    char parameters[ParameterCapacity];
    DWORD error;

    if (CreateRegistryKey(HKEY_LOCAL_MACHINE, parametersKey) != 0) {
        error = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("Could not create Parameters subkey.\n");
        return error;
    }
    if (JoinParameters(parameters, sizeof parameters, 2, (DWORD)argc, argv) == NULL) {
        PrintOutput("Could not create AppParameters string.\n");
        return argc > 2 ? ERROR_INSUFFICIENT_BUFFER : 0;
    }
    if (WriteStringValue(parameters, (DWORD)strlen(parameters) + 1, HKEY_LOCAL_MACHINE, parametersKey,
                         "AppParameters") != 0) {
        error = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("Could not save AppParameters value.\n");
        return error;
    }
    return 0;
}

/* Has the service manager restart the service after a failure, with the
 * delays of settings.h, and count a stopped report with a non-zero exit
 * code as a failure too. Both settings are tried; when either fails, one
 * line says so, with the error of the first that failed. The command's
 * result does not change: the service runs without them. */
static void SetRecoveryActions(SC_HANDLE service)
{
    SC_ACTION actions[3];
    SERVICE_FAILURE_ACTIONSA failureActions;
    SERVICE_FAILURE_ACTIONS_FLAG flag;
    DWORD error = 0;

    actions[0].Type = SC_ACTION_RESTART;
    actions[0].Delay = FirstRestartDelayMs;
    actions[1].Type = SC_ACTION_RESTART;
    actions[1].Delay = SecondRestartDelayMs;
    actions[2].Type = SC_ACTION_RESTART;
    actions[2].Delay = LaterRestartDelayMs;
    /* No reboot message and no command: the service is new and has none. */
    failureActions.dwResetPeriod = FailureResetPeriodSeconds;
    failureActions.lpRebootMsg = NULL;
    failureActions.lpCommand = NULL;
    failureActions.cActions = sizeof actions / sizeof actions[0];
    failureActions.lpsaActions = actions;
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failureActions))
        error = LastErrorOr(ERROR_GEN_FAILURE);

    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
        KeepFirst(&error, LastErrorOr(ERROR_GEN_FAILURE));

    if (error != 0) {
        SetLastError(error);
        PrintOutput("Could not set the recovery actions of %s: %s\n", DisplayName,
                    FormatLastError(LastErrorText, sizeof LastErrorText));
    }
}

/* Gives the service PreshutdownTimeoutMs in the preshutdown phase of a
 * system shutdown. A failure is printed; the command's result does not
 * change. */
static void SetPreshutdownTimeout(SC_HANDLE service)
{
    SERVICE_PRESHUTDOWN_INFO info;

    info.dwPreshutdownTimeout = PreshutdownTimeoutMs;
    if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
        PrintOutput("Could not set the preshutdown timeout of %s: %s\n", DisplayName,
                    FormatLastError(LastErrorText, sizeof LastErrorText));
}

/* Steps: the executable's path, the service manager, the service itself
 * (then its recovery and preshutdown settings, which do not count), the
 * event source, the stored arguments. A failure of the first three ends
 * the command; the event source and the arguments are each still tried
 * once the service exists. */
DWORD InstallService(int argc, char **argv)
{
    char parametersKey[RegistryPathCapacity];
    char modulePath[ModulePathCapacity];
    char quotedPath[ModulePathCapacity + 2];
    DWORD length;
    DWORD result = 0;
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
        result = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("Unable to install %s - %s\n", DisplayName, FormatLastError(LastErrorText, sizeof LastErrorText));
        return result;
    }
    snprintf(quotedPath, sizeof quotedPath, "\"%s\"", modulePath);

    manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("OpenSCManager failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
        return result;
    }

    /* No account: the service runs as LocalSystem. */
    service = CreateServiceA(manager, ServiceName, DisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quotedPath, NULL, NULL, "", NULL, NULL);
    if (service == NULL) {
        result = LastErrorOr(ERROR_GEN_FAILURE);
        PrintOutput("CreateService failed - %s\n", FormatLastError(LastErrorText, sizeof LastErrorText));
    } else {
        PrintOutput("%s installed.\n", DisplayName);
        SetRecoveryActions(service);
        SetPreshutdownTimeout(service);
        CloseServiceHandle(service);
        result = RegisterEventSource(modulePath);
        KeepFirst(&result, StoreParameters(parametersKey, argc, argv));
    }

    CloseServiceHandle(manager);
    return result;
}
