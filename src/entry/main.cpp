/* Entry point: chooses from the first argument what this run of the executable is. */
#include <process.h>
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

/* A thread of SettleThreadEnds. */
static unsigned __stdcall EndAtOnce(void *unused)
{
    (void)unused;
    return 0;
}

/* Starts a thread that ends at once and waits for its end; returns whether
 * it ended. */
static int EndOneThread(void)
{
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, EndAtOnce, NULL, 0, NULL);
    int ended;

    if (thread == NULL)
        return 0;
    ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

/* Under Wine the first thread of a process to end loads the system's
 * unwinder (libgcc_s) while it holds the dynamic loader's lock, and a
 * process whose exit meets that load while another of its threads runs
 * never finishes its exit and is killed (SIGKILL). A run's end met it when
 * a Ctrl+C stopped the run before the VM existed: the run ended at once,
 * while the thread that Wine started for the event was ending. Two threads
 * that begin and end here, before anything else, make that load happen now:
 * Wine ends each thread only once the one that ended before it is wholly
 * gone, so once the second has ended the first's load is done. Nothing
 * depends on it: a thread that cannot start or be waited for is left at
 * that. On Windows it costs two thread starts. */
static void SettleThreadEnds(void)
{
    if (EndOneThread())
        EndOneThread();
}

int main(int argc, char **argv)
{
    char serviceName[sizeof ServiceName];
    SERVICE_TABLE_ENTRYA dispatchTable[2];

    SettleThreadEnds();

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
