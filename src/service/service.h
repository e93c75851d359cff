/* Service runtime: status reporter, run cycle and stop, service entry and control handler. */
#ifndef KORVANE_SERVICE_H
#define KORVANE_SERVICE_H

#include <windows.h>
#include <jni.h>

#include "../settings.h"

/* Status reporter: the one place that calls SetServiceStatus. Only the
 * run's transitions (below) report, each while it holds RunState.lock, so that
 * the reports go out in the order of the transitions; ServiceStatus,
 * StatusHandle and NextCheckPoint are guarded by RunState.lock once a service
 * runs. ServiceEntry sets the service type and the handle before the first
 * report. In console mode nothing is sent and every report succeeds. */
extern SERVICE_STATUS ServiceStatus;
extern SERVICE_STATUS_HANDLE StatusHandle;
extern DWORD NextCheckPoint;

/* Takes the handle from RegisterServiceCtrlHandlerA and marks the record as
 * an own-process service, before the first report. */
void BeginServiceStatus(SERVICE_STATUS_HANDLE handle);

/* Sends the state with both exit codes and the wait hint; a pending state
 * takes the next checkpoint. Returns the platform's success flag, having
 * logged a refused report (the last error is then the report's). */
BOOL ReportServiceState(DWORD state, DWORD win32ExitCode, DWORD serviceExitCode, DWORD waitHint);

/* Sends the last report again, a pending state with the next checkpoint;
 * nothing (and success) before the first report. */
BOOL RepeatServiceState(void);

/* Settings of the service's Parameters key, read in one place. */

/* A list setting: count entries, NUL-terminated strings that point into
 * block, a GlobalAlloc(GMEM_FIXED) block of the value's bytes (NULL for the
 * empty list). entries is an array of the settings reader's own. */
typedef struct SettingList {
    DWORD count;
    char **entries;
    char *block;
} SettingList;

/* What ends a start (the ReadyWhen value): main about to be called, or the
 * application's ready(). */
enum ReadyWhen {
    ReadyWhenMain = 0,
    ReadyWhenApplication = 1
};

typedef struct HostSettings {
    DWORD startTimeoutS;
    DWORD stopTimeoutS;
    int readyWhen;            /* enum ReadyWhen */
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
 * of its bounds gives its default (settings.h), a missing list is empty, a
 * missing ReadyWhen is main. Returns 0, or after logging one message that
 * names the value and its problem the Win32 error that ends the run:
 * ERROR_INVALID_DATA for a list of another type or shape, an Environment
 * entry that is no NAME=value pair, a LogPath of another type or one too
 * long, or a ReadyWhen of another type or another word; the read's own
 * error when it fails otherwise. Both lists are then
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

/* The run: one record, and the one place (runend.cpp) that decides each
 * of its transitions. The status reports, the heartbeat and the process's
 * end follow from them: every end of a run ends the process, reporting
 * stopped with the codes that say why (0 for every end of a requested stop)
 * and calling ExitProcess. */

enum RunPhase {
    RunStarting = 0,  /* from the run's first step until main is about to be called, or
                       * with ReadyWhen application until the application is ready */
    RunRunning = 1,   /* the application runs */
    RunStopping = 2,  /* a stop was requested */
    RunEnding = 3,    /* the end is decided: what Java wrote still reaches its logs */
    RunEnded = 4      /* stopped is reported: the process ends */
};

/* `lock` guards every field, the status reporter's record and the event
 * forwards' requests (events.cpp). It is held to read or write them and,
 * in a transition, across the one status report that follows from it (a
 * short platform call); never across a call into Java, a wait for another
 * thread or an event-log entry: the VM calls its exit and abort hooks while
 * it holds every Java thread, and the hooks take it, as do the Java API's
 * calls (on any Java thread). `changed` is woken at every change of a
 * field; the heartbeat, the forwards and the shutdown's forward, a stop
 * that waits for the VM's creation and FinishRun's wait for thread starts
 * wait on it. A pending phase
 * (starting, stopping) may last pendingLimitMs from pendingSince: its
 * deadline, which moves when the limit does (the settings, the
 * application's extendStart and extendStop). */
typedef struct RunRecord {
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    int begun;                /* BeginRun has been called */
    int phase;                /* enum RunPhase */
    int stopRequested;        /* a stop was asked for: the end reports 0 */
    int shutdownRequested;    /* the first stop came as the system's shutdown */
    DWORD pendingSince;       /* GetTickCount when the start or the stop began */
    DWORD pendingLimitMs;     /* how long the pending phase may take */
    DWORD startTimeoutS;      /* the start's limit: StartTimeout */
    DWORD stopTimeoutS;       /* a stop's limit: StopTimeout */
    int readyWhen;            /* enum ReadyWhen */
    int awaitingReady;        /* main has been called; the start waits for ready() */
    int vmPhase;              /* enum VmPhase */
    jobject eventManager;     /* global reference, or NULL */
    int shutdownForwarded;    /* enum ShutdownForward */
    int threadsStarting;      /* threads of StartRunThread that have not begun yet */
} RunRecord;

extern RunRecord RunState;

/* The run's first step: start-pending is reported and the heartbeat
 * starts, which from now on raises the checkpoint and bounds the start with
 * the default StartTimeout until SetRunLimits gives the settings' limits.
 * A report that fails or a heartbeat that cannot start ends the run. */
void BeginRun(void);
/* The limits of the settings; the start's counts from the run's beginning. */
void SetRunLimits(DWORD startTimeoutS, DWORD stopTimeoutS);
/* The ReadyWhen setting (enum ReadyWhen), and whether it is application. */
void SetReadyWhen(int readyWhen);
int ReadyWhenIsApplication(void);
/* The launcher's last step before main: moves the run to running and
 * reports it; with ReadyWhen application in service mode, the run stays
 * start-pending (its limit still StartTimeout) until the application's
 * ready(). Returns 1 when main may be called (also when ready() came
 * first), 0 when the run has moved on meanwhile (a stop or the start's
 * limit came first). A running report that fails ends the run. */
int MarkRunning(void);

/* The Java API's calls, from any Java thread. Each takes the lock for a
 * moment and sends at most one status report. */

/* ready(): with ReadyWhen application in service mode, while the start goes
 * on, moves the run to running and reports it; returns 1 then, else 0 (no
 * effect: ReadyWhen main, a console run, ready already, a stop). A running
 * report that fails ends the run. */
int MarkReady(void);
/* extendStart (phase RunStarting) and extendStop (RunStopping): while the
 * run is in that phase and its limit has not passed, the limit becomes at
 * least now plus milliseconds, but never more than MaxRunTimeoutS from the
 * phase's beginning, and the pending state is reported with the next
 * checkpoint and the time asked for (or what the cap leaves) as its wait
 * hint. Returns 1 when the
 * limit now leaves at least that time, 0 otherwise (another phase, a limit
 * passed, 0 milliseconds, or the cap left less). */
int ExtendRunLimit(int phase, DWORD milliseconds);

/* The VM's life, as the launcher goes through it. BeginVmCreation returns 1
 * when the VM is to be created, 0 when a stop has come first. */
int BeginVmCreation(void);
void MarkVmCreated(void);
/* Destroyed, or its creation failed: the forwards still waiting are released. */
void MarkVmGone(void);
/* The VM once it is created, or NULL when there is none or it has gone; a
 * JNI_CreateJavaVM under way is waited for until it returns or the run's
 * end is decided meanwhile (the stop's limit, the VM's abort or exit hook
 * inside the creation). The VM starts threads of its own while it is
 * created, and 32-bit Wine kills a process with SIGSEGV when it ends while
 * one of them is still starting: a stop does not end the process under the
 * creation. */
JavaVM *AwaitCreatedVm(void);

/* What a stop request found. */
enum StopRequest {
    StopFirst = 0,     /* this request begins the stop */
    StopAgain = 1,     /* a stop was under way already */
    StopTooLate = 2    /* the run is ending anyway */
};
/* Moves the run to stopping and reports stop-pending, the first time; the
 * stop's limit counts from now. Returns an enum StopRequest. */
int BeginStop(int shutdown);
/* 1 when a stop was asked for; 1 when it came as the system's shutdown. */
int StopWasRequested(void);
int StopIsShutdown(void);
/* A control's request to repeat the state: the last report again, until
 * stopped has been reported. */
void RepeatRunState(void);

/* The run's threads (the heartbeat, the launcher, the event forwards'
 * workers). The process ends only once each of them has begun: Wine's
 * ExitProcess ends the other threads wherever they are, and a 32-bit
 * process dies of SIGSEGV when one of them is still starting. StartRunThread
 * is _beginthread's call and result; each routine calls RunThreadBegun
 * first and returns at once when it gives 0: a thread that begins once the
 * end is decided has nothing left to do. It returns rather than waits for
 * the end, so that nothing but the losers of the end's claim waits there. */
uintptr_t StartRunThread(void (__cdecl *routine)(void *), void *argument);
int RunThreadBegun(void);

/* The ends of a run; none of them returns. A run whose end has been decided
 * by another thread waits here for the process to end. */
[[noreturn]] void EndRunWithFailure(DWORD win32ExitCode, DWORD serviceExitCode);
[[noreturn]] void EndRunWithJavaExit(jint code);
/* The VM's abort: during JNI_CreateJavaVM a VM that could not be created
 * (HotSpot reports most creation errors so), afterwards a crash. */
[[noreturn]] void EndRunWithAbort(void);
[[noreturn]] void EndRunStopped(void);
/* Waits for the end of the process that another thread is ending. */
[[noreturn]] void AwaitRunEnd(void);
/* After the dispatcher has returned: the thread that reported stopped ends
 * the process with the run's code, so this one waits for it. Returns at
 * once when no run has begun (the service never got its handler). */
void AwaitEndOfRun(void);

/* Run cycle and stop. */

/* Begins the run (BeginRun) with the host's console handling in place. */
void StartRun(void);

/* The rest of a run that has started: reads the settings, starts the
 * launcher, waits for a stop request and carries the stop out. The run ends
 * with the process, so it never returns. */
[[noreturn]] void ContinueRun(DWORD count, char **vector);

/* A whole run with these arguments: StartRun, then ContinueRun. */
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
