/* Message log: the console/event-log channel, last-error text, console-mode flag. */
#ifndef KORVANE_LOG_H
#define KORVANE_LOG_H

#include <windows.h>
#include "../settings.h"

/* Console mode: set to 1 by the console option before anything else runs,
 * never reset; read-only for every thread after that. */
extern int ConsoleMode;

/* Text of the last system error for the install and remove commands,
 * which run on the main thread alone. */
extern char LastErrorText[LastErrorCapacity];

/* Writes one run-time message: a line on standard output in console mode,
 * otherwise an information entry "<ServiceName>: <text>" in the Application
 * event log. Never fails in a way the caller sees. */
void WriteMessage(const char *text);

/* Fills buffer with "<system text> (0x<code>)" for the calling thread's last
 * error, or with "" when the system has no text or it does not fit in
 * capacity bytes. Returns buffer. */
char *FormatLastError(char *buffer, int capacity);

/* The calling thread's last error, or fallback when the platform left none
 * after a call that failed: a failure is never taken for success. */
DWORD LastErrorOr(DWORD fallback);

/* Formats one text and writes it to standard output with a single write,
 * past the C runtime's buffer: a process that ends meanwhile (the default
 * Ctrl+C action) has nothing left for the runtime's flush to write again.
 * The text is UTF-8: on a console, a text beyond ASCII is written as its
 * characters with WriteConsoleW; a file or pipe, and ASCII text, get the
 * bytes with WriteFile. Line ends are written as given. A text of OutputCapacity bytes or more is
 * cut to fit, never inside a UTF-8 character; when its format ends in a
 * line break, so does the cut text.
 * Failures are not reported. */
void PrintOutput(const char *format, ...);

/* Returns ConsoleMode (0 or 1). */
int IsConsoleMode(void);

#endif
