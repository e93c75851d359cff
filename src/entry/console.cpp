/* Console run: the host in the foreground, stopped from the console. */
#include <windows.h>

#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "entry.h"

void RunInConsole(int argc, char **argv)
{
    PrintOutput("Running %s.\n", DisplayName);
    /* argv[argc] is NULL, so argv + 2 is a proper vector even when empty. */
    RunHost((DWORD)(argc - 2), argv + 2);
}
