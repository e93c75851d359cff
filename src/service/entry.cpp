/* Service entry and control handler: the service's life under the Service Control Manager. */
#include <stdio.h>
#include <windows.h>

#include "../args/args.h"
#include "../host.h"
#include "../install/install.h"
#include "../jvm/jvm.h"
#include "../settings.h"
#include "service.h"

/* Reads AppParameters into a list; the empty list when there is no usable
 * value. The caller releases the list. */
static ArgumentList ReadStoredArguments(void)
{
    ArgumentList list = {0, NULL};
    char parametersKey[RegistryPathCapacity];
    char parameters[ParameterCapacity];
    DWORD size = sizeof parameters;

    if (FormatParametersKey(parametersKey, sizeof parametersKey) != 0)
        return list;
    if (ReadStringValue(parameters, &size, HKEY_LOCAL_MACHINE, parametersKey, "AppParameters") != 0)
        return list;
    list.items = SplitParameters(&list.count, parameters);
    return list;
}

void WINAPI ServiceEntry(DWORD argc, LPSTR *argv)
{
    ArgumentList arguments;
    SERVICE_STATUS_HANDLE handle;

    /* The start parameters are not used: the arguments are the stored ones. */
    (void)argc;
    (void)argv;

    handle = RegisterServiceCtrlHandlerA(ServiceName, OnServiceControl);
    if (handle == NULL)
        return;
    BeginServiceStatus(handle);

    /* The run begins before the stored arguments are read: every step of
     * the start has the heartbeat and StartTimeout over it. */
    StartRun();
    /* The list lives until the process ends: the launcher works on the
     * host's own copies of what it reads. */
    arguments = ReadStoredArguments();
    ContinueRun(arguments.count, arguments.items);
}

/* The handler only asks for the stop and returns at once: the stop runs on
 * the service's own thread, which waits for it from the start, so that no
 * thread has to be started for it and none can fail to be. */
void WINAPI OnServiceControl(DWORD code)
{
    switch (code) {
    case SERVICE_CONTROL_STOP:
        RequestStop(0);
        break;
    case SERVICE_CONTROL_SHUTDOWN:
    case SERVICE_CONTROL_PRESHUTDOWN:
        RequestStop(1);
        break;
    default:
        RepeatRunState();
        break;
    }
}
