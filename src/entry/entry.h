/* Entry point helpers. */
#ifndef KORVANE_ENTRY_H
#define KORVANE_ENTRY_H

/* Runs the host in the console with the arguments after argv[1]; returns
 * when the host has been stopped. */
void RunInConsole(int argc, char **argv);

#endif
