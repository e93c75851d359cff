/* Console run: the host in the foreground, stopped from the console. */
#include <stdio.h>
#include <windows.h>

#include "../service/service.h"
#include "../settings.h"
#include "entry.h"

void RunInConsole(int argc, char **argv)
{
    printf("Running %s.\n", DisplayName);
    fflush(stdout);
    /* argv[argc] is NULL, so argv + 2 is a proper vector even when empty. */
    RunHost((DWORD)(argc - 2), argv + 2);
}
