/* Service runtime: status reporter, run cycle and stop, service entry and control handler. */
#ifndef KORVANE_SERVICE_H
#define KORVANE_SERVICE_H

#include <windows.h>

/* Status reporter. ServiceStatus, StatusHandle and NextCheckPoint are
 * guarded by the reporter's lock once a service runs; ServiceEntry sets the
 * service type and the handle before the first report. */
extern SERVICE_STATUS ServiceStatus;
extern SERVICE_STATUS_HANDLE StatusHandle;
extern DWORD NextCheckPoint;

/* Takes the handle from RegisterServiceCtrlHandlerA and marks the record as
 * an own-process service, before the first report. */
void BeginServiceStatus(SERVICE_STATUS_HANDLE handle);

/* Sends state, exit code and wait hint to the Service Control Manager.
 * Returns the platform's success flag; always nonzero in console mode and
 * once stopped has been reported (nothing is sent after it). */
BOOL ReportServiceState(DWORD state, DWORD exitCode, DWORD waitHint);

/* Repeats the most recently reported state with exit code 0 and wait hint 0,
 * read and reported as one step; nothing (and success) before the first report. */
BOOL RepeatServiceState(void);

/* Run cycle and stop. */

/* Runs the host until StopHost is called (or its start-up fails). The caller
 * keeps the vector alive until it returns. */
void RunHost(DWORD count, char **vector);

/* Ends the run: forwards Stop to Java, releases the argument lists (now, or
 * as soon as the launcher has read them) and signals the stop event. Safe
 * from any thread, any number of times, in any state. */
void StopHost(void);

/* Called by the launcher once it no longer reads the argument lists and the
 * working directory; releases them if a stop asked for it meanwhile. */
void FinishReadingArguments(void);

/* Service entry and control handler. */
void WINAPI ServiceEntry(DWORD argc, LPSTR *argv);
void WINAPI OnServiceControl(DWORD code);

#endif
