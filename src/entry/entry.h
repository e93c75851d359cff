/* Entry point helpers. */
#ifndef KORVANE_ENTRY_H
#define KORVANE_ENTRY_H

/* Runs the host in the console with the arguments after argv[1]. The run
 * ends with the process, with the exit code that says why. */
[[noreturn]] void RunInConsole(int argc, char **argv);

#endif
