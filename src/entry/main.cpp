/* Entry point: chooses from the first argument what this run of the executable is. */
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "entry/entry.h"
#include "install/install.h"
#include "log/log.h"
#include "service/service.h"
#include "settings.h"

static const char DispatcherFailure[] = "StartServiceControlDispatcher failed!";

/* Runs the command named by the option and ends the process. Install,
 * remove and configure end with their result (0, or the Win32 error of the step that
 * failed first), so that an installer script can tell; the console run and
 * an unrecognized option end with status 0. */
static void RunOption(int argc, char **argv)
{
    const char *option = argv[1];
    DWORD status = 0;

    if (_stricmp(option, "-i") == 0 || _stricmp(option, "/i") == 0) {
        status = InstallService(argc, argv);
    } else if (_stricmp(option, "-r") == 0 || _stricmp(option, "/r") == 0) {
        status = RemoveService();
    } else if (_stricmp(option, "-s") == 0 || _stricmp(option, "/s") == 0) {
        status = ConfigureService(argc, argv);
    } else if (_stricmp(option, "-c") == 0 || _stricmp(option, "/c") == 0) {
        ConsoleMode = 1;
        RunInConsole(argc, argv);
    } else {
        PrintOutput("\nUnrecognized option: %s\n", option);
    }
    exit((int)status);
}

int main(int argc, char **argv)
{
    char serviceName[sizeof ServiceName];
    SERVICE_TABLE_ENTRYA dispatchTable[2];

    /* The dispatcher wants a writable name. */
    memcpy(serviceName, ServiceName, sizeof serviceName);
    dispatchTable[0].lpServiceName = serviceName;
    dispatchTable[0].lpServiceProc = ServiceEntry;
    dispatchTable[1].lpServiceName = NULL;
    dispatchTable[1].lpServiceProc = NULL;

    if (argc > 1)
        RunOption(argc, argv);

    PrintOutput("\nNo arguments in command line...");
    PrintOutput("\nCalling StartServiceCtrlDispatcher...please wait.\n");
    if (!StartServiceCtrlDispatcherA(dispatchTable)) {
        PrintOutput("\n%s\n", DispatcherFailure);
        WriteError(DispatcherFailure);
        return 0;
    }
    /* The dispatcher returns once the service has reported stopped, while
     * the thread that reported it goes on to end the process with the
     * run's code, and Java may still run: returning would race it with the
     * C runtime's exit(0), its atexit handlers and static destructors. */
    AwaitEndOfRun();
    return 0;
}
