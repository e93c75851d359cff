/* Console run: the host in the foreground, stopped from the console. */
#include <windows.h>

#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "entry.h"

void RunInConsole(int argc, char **argv)
{
    /* The run begins, with the host's console handler, before its first
     * line: once the line is out, Ctrl+C is the host's stop. */
    StartRun();
    PrintOutput("Running %s.\n", DisplayName);
    /* argv[argc] is NULL, so argv + 2 is a proper vector even when empty. */
    ContinueRun((DWORD)(argc - 2), argv + 2);
}
