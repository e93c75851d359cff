/* Service entry and control handler: the service's life under the Service Control Manager. */
#include <process.h>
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

    if (ReportServiceState(SERVICE_START_PENDING, 0, StartWaitHintMs)) {
        arguments = ReadStoredArguments();
        RunHost(arguments.count, arguments.items);
        /* The launcher works on the host's own copies, so the list can go
         * even while the launcher is still starting. */
        ReleaseArgumentList(&arguments);
    }

    ReportServiceState(SERVICE_STOPPED, 0, 0);
}

/* The stop of a service, on a thread of its own: the control handler has
 * to return at once, and a stop lasts as long as Java takes over it. */
static void __cdecl StopOnItsOwnThread(void *unused)
{
    (void)unused;
    StopHost();
}

/* A system shutdown: Java hears of it (once, however many notices come),
 * then the run stops. */
static void __cdecl ShutdownOnItsOwnThread(void *unused)
{
    (void)unused;
    ForwardShutdown();
    StopHost();
}

/* Stop and shutdown report stop-pending here, so that the report comes
 * before the stopped report of the service thread, and hand the rest to a
 * thread of their own, since telling Java may take as long as Java likes.
 * A thread that cannot be started does not lose the stop: it then runs
 * here. */
void WINAPI OnServiceControl(DWORD code)
{
    void(__cdecl * stop)(void *);

    if (code == SERVICE_CONTROL_STOP)
        stop = StopOnItsOwnThread;
    else if (code == SERVICE_CONTROL_SHUTDOWN)
        stop = ShutdownOnItsOwnThread;
    else {
        RepeatServiceState();
        return;
    }
    ReportServiceState(SERVICE_STOP_PENDING, 0, 0);
    /* A host built without an event manager tells Java nothing: its stop
     * takes no time, and a thread would only slow it down. */
    if (EventManagerClassName[0] == '\0' || _beginthread(stop, 0, NULL) == (uintptr_t)-1)
        stop(NULL);
}
