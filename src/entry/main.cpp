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

/* Runs the command named by the option and ends the process with status 0
 * whatever happened: installers read the printed lines, not the status. */
static void RunOption(int argc, char **argv)
{
    const char *option = argv[1];

    if (_stricmp(option, "-i") == 0 || _stricmp(option, "/i") == 0) {
        InstallService(argc, argv);
    } else if (_stricmp(option, "-r") == 0 || _stricmp(option, "/r") == 0) {
        RemoveService();
    } else if (_stricmp(option, "-c") == 0 || _stricmp(option, "/c") == 0) {
        ConsoleMode = 1;
        RunInConsole(argc, argv);
    } else {
        PrintOutput("\nUnrecognized option: %s\n", option);
    }
    exit(0);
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
        WriteMessage(DispatcherFailure);
    }
    return 0;
}
