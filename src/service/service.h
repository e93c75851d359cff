/* Service runtime: status reporter, run cycle and stop, service entry and control handler. */
#ifndef KORVANE_SERVICE_H
#define KORVANE_SERVICE_H

#include <windows.h>
#include <jni.h>

#include "../settings.h"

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

/* Repeats the most recently reported state with exit code 0 and the wait
 * hint it had, read and reported as one step; nothing (and success) before
 * the first report. */
BOOL RepeatServiceState(void);

/* Repeats a pending state with the next checkpoint, if it is still the
 * state last reported: the heartbeat's sign of progress, which can never
 * take the service back from a later state. */
BOOL RaiseCheckPoint(DWORD pendingState);

/* Reports running, if the service is still start-pending: a stop that
 * came meanwhile has reported stop-pending, which running must not undo. */
BOOL ReportRunning(void);

/* Reports stopped with both exit codes. Nothing is reported after it. */
BOOL ReportStopped(DWORD win32ExitCode, DWORD serviceExitCode);

/* Settings of the service's Parameters key, read in one place. */

/* A list setting: count entries, NUL-terminated strings that point into
 * block, a GlobalAlloc(GMEM_FIXED) block of the value's bytes (NULL for the
 * empty list). entries is an array of the settings reader's own. */
typedef struct SettingList {
    DWORD count;
    char **entries;
    char *block;
} SettingList;

typedef struct HostSettings {
    DWORD startTimeoutS;
    DWORD stopTimeoutS;
    SettingList jvmOptions;   /* JvmOptions: VM options, in order */
    SettingList environment;  /* Environment: NAME=value entries, unexpanded */
    /* LogPath as stored, unexpanded; logPathType is REG_NONE when the value
     * is missing, else REG_SZ or REG_EXPAND_SZ. */
    char logPath[LogPathCapacity];
    DWORD logPathType;
    DWORD logMaxBytes;
    DWORD logKeepFiles;
} HostSettings;

/* Fills settings from the Parameters key; a timeout that is missing or out
 * of its bounds gives its default (settings.h), a missing list is empty.
 * Returns 0, or after logging one message that names the value and its
 * problem the Win32 error that ends the run: ERROR_INVALID_DATA for a list
 * of another type or shape, an Environment entry that is no NAME=value
 * pair, or a LogPath of another type or one too long; the read's own error
 * when it fails otherwise. Both lists are then
 * empty: a run never goes on with part of a list. */
DWORD ReadHostSettings(HostSettings *settings);

/* Sets the Environment entries in order in this process, each value with
 * its %VAR% references expanded against the environment as the entries
 * before it left it; an empty value removes the variable. Releases the
 * Environment list. Returns 0, or after logging which entry failed the
 * Win32 error that ends the run. */
DWORD ApplyEnvironment(HostSettings *settings);

/* Frees the list's block and leaves it empty. */
void ReleaseSettingList(SettingList *list);

/* The run's end: how far the run has come, why it ends and the heartbeat
 * that shows progress and bounds a start and a stop. Every end of a run
 * ends the process: it reports stopped with the codes that say why (0 for
 * every end of a requested stop) and calls ExitProcess. */

enum RunPhase {
    RunStarting = 0,  /* until main is about to be called */
    RunRunning = 1,   /* Java runs */
    RunStopping = 2,  /* a stop was requested */
    RunEnding = 3     /* the end is decided: the process is ending */
};

/* `lock` guards every field. It is held only to read or write them, never
 * across a report or a call into Java: the VM calls its exit and abort
 * hooks while it holds every Java thread, and the hooks take it. Only the
 * heartbeat waits with it, on `changed`, which is woken at every change of
 * phase. */
typedef struct RunEndRecord {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    int phase;                /* enum RunPhase */
    int stopRequested;        /* a stop was asked for: the end reports 0 */
    int shutdownRequested;    /* the first stop came as the system's shutdown */
    DWORD startTick;          /* GetTickCount when the run began */
    DWORD stopTick;           /* GetTickCount when the stop was asked for */
    DWORD startTimeoutS;
    DWORD stopTimeoutS;
} RunEndRecord;

extern RunEndRecord RunEnd;

/* Records the limits and the start's beginning; called once by RunHost. */
void BeginRun(const HostSettings *settings);
/* Starts the heartbeat thread; 0 when it cannot be started. */
int StartHeartbeat(void);
/* The launcher's last step before main: moves the run to running and
 * reports it. Returns 1 when main may be called, 0 when the run has moved
 * on meanwhile (a stop or the start's limit came first). A running report
 * that fails ends the run. */
int MarkRunning(void);

/* What a stop request found. */
enum StopRequest {
    StopFirst = 0,     /* this request begins the stop */
    StopAgain = 1,     /* a stop was under way already */
    StopTooLate = 2    /* the run is ending anyway */
};
/* Moves the run to stopping and reports stop-pending, the first time. */
int BeginStop(int shutdown);
/* 1 when a stop was asked for; 1 when it came as the system's shutdown. */
int StopWasRequested(void);
int StopIsShutdown(void);

/* The ends of a run; none of them returns. A run whose end has been decided
 * by another thread waits here for the process to end. */
[[noreturn]] void EndRunWithFailure(DWORD win32ExitCode, DWORD serviceExitCode);
[[noreturn]] void EndRunWithJavaExit(jint code);
[[noreturn]] void EndRunWithAbort(void);
[[noreturn]] void EndRunStopped(void);
/* Waits for the end of the process that another thread is ending. */
[[noreturn]] void AwaitRunEnd(void);

/* Run cycle and stop. */

/* Runs the host: starts the launcher and the heartbeat, waits for a stop
 * request and carries the stop out. The run ends with the process, so it
 * never returns. */
[[noreturn]] void RunHost(DWORD count, char **vector);

/* Asks the run to stop and returns at once: the stop itself runs on
 * RunHost's thread. shutdown: the request is the system's shutdown notice,
 * so Java hears Shutdown before Stop. Returns an enum StopRequest. */
int RequestStop(int shutdown);

/* A console's stop: the request, and Stop forwarded here too when a stop
 * was under way already. Safe from any thread, any number of times. */
void StopHost(void);

/* Called by the launcher once it no longer reads the argument lists and the
 * working directory; releases them if a stop asked for it meanwhile. */
void FinishReadingArguments(void);

/* Service entry and control handler. */
void WINAPI ServiceEntry(DWORD argc, LPSTR *argv);
void WINAPI OnServiceControl(DWORD code);

#endif
