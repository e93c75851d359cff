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

/* The types of run-time messages, as the event log types their entries:
 * an error for a failure (what ends a run with a non-zero code, and what
 * stops a start), a warning for what goes on but is wrong, information for
 * the rest. The Java API's severities are these values. */
enum MessageType {
    MessageInformation = 0,
    MessageWarning = 1,
    MessageError = 2
};

/* Writes one run-time message of that type (another value: information): a
 * line on standard output in console mode, where the type shows nowhere;
 * otherwise an entry "<ServiceName>: <text>" of the type in the Application
 * event log, with the type's message identifier. The text is an argument,
 * never a format. Never fails in a way the caller sees. */
void WriteMessageOfType(int type, const char *text);
/* The same for an information, a warning and an error. */
void WriteMessage(const char *text);
void WriteWarning(const char *text);
void WriteError(const char *text);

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
