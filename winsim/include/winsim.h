/* winsim's test-control API: fault injection, call counters and the records
 * that each simulated subsystem keeps. For tests only; the host never
 * includes it. Every function is safe to call from any thread. */
#ifndef WINSIM_WINSIM_H
#define WINSIM_WINSIM_H

#include <windows.h>

#include <string>
#include <vector>

/* Faults and counters. */

/* From now on, the call of functionName after afterNCalls calls that pass
 * fails with errorCode, and so do the following ones until `times` calls
 * have failed (-1: every call from then on). A new fault for the same name
 * replaces the old one. Functions that report errors through the last error
 * set it; the registry functions return the code. */
void winsim_fail(const char *functionName, DWORD errorCode, int afterNCalls = 0, int times = 1);

/* Calls of the named winsim function since the last reset, failed ones included. */
int winsim_call_count(const char *functionName);

/* Calls under the test's control, as calls to a share that does not answer:
 * while a function is held, each call of it waits at its start (before it
 * is counted or fails) until the test lets it go. winsim_reset lets every
 * held call go. */
void winsim_hold_calls(const char *functionName, bool hold);
/* Waits until a call of the function waits, held; false on timeout. */
bool winsim_wait_held_call(const char *functionName, DWORD timeoutMs);

/* Clears faults, counters, every record, the registry (the WINSIM_REGISTRY
 * file is read again at the next registry use), the service control
 * manager's records and handles, console handlers and settings, and the
 * allocation counters; the standard handles become the original ones
 * again and descriptors 0, 1 and 2 what they were before the first
 * SetStdHandle. Blocks that are still allocated stay tracked, and kernel
 * handles that are open (pipes and files too) stay open; the signal
 * handlers stay installed. Call it while no dispatcher runs. */
void winsim_reset();

/* The standard descriptors. SetStdHandle changes what GetStdHandle gives;
 * on Windows, a C runtime that starts later (a VM library's, loaded after
 * it) takes the new handles, while the one already running (the test's)
 * keeps writing where it did. Here both write to descriptors 0..2, so by
 * default SetStdHandle leaves them as they are, and the test program's
 * output stays its own. Following (off by default, and after a reset) makes
 * SetStdHandle point the descriptor at the handle's too, as a later VM's
 * runtime sees it: a real VM's System.out then writes into the host's pipe.
 * The test program's own output goes there as well meanwhile. */
void winsim_std_descriptors_follow(bool follow);

/* Threads inside a pipe read's wait whose pipe is empty: readers that hold
 * nothing of what was written and wait for more. */
int winsim_idle_pipe_readers();

/* The process's end. */

/* What ExitProcess does here: it marks the process ended, so that every host
 * thread stops at its next call into winsim (winsim_reset does not undo
 * this), then runs the handler on the calling thread and keeps that thread
 * for ever. Without a handler (the default), the process ends for real
 * with _exit(code). A test that lets the host end its process sets one,
 * then reads winsim's records; such a test needs a process of its own. */
void winsim_set_exit_handler(void (*handler)(UINT code));
/* Waits until ExitProcess has been called; false on timeout. */
bool winsim_wait_exit(DWORD timeoutMs, UINT *code);
bool winsim_process_ended();
/* Threads that stay in winsim for ever: those that came in once the process
 * had ended, the one that ended it, and those in Sleep(INFINITE). */
int winsim_frozen_thread_count();
/* Whether the thread (a GetCurrentThreadId value) is one of them. */
bool winsim_thread_kept(DWORD threadId);

/* GlobalAlloc/GlobalFree/LocalFree. */

struct WinsimAllocStats {
    long live;      /* blocks allocated and not yet freed (not reset by winsim_reset) */
    long allocs;    /* successful allocations since the last reset */
    long frees;     /* successful frees since the last reset */
    long badFrees;  /* double frees and frees of unknown pointers since the last reset */
};
WinsimAllocStats winsim_alloc_stats();
/* One line per bad free, e.g. "GlobalFree: double free of 0x...". */
std::vector<std::string> winsim_alloc_errors();

/* Message texts. */

/* Sets the system text FormatMessageA gives for code; NULL removes it. */
void winsim_set_message_text(DWORD code, const char *text);

/* Kernel handles (events, threads) and other handle tables. */

/* Uses of an unknown or closed handle (CloseHandle twice, SetEvent after
 * CloseHandle, RegCloseKey twice, ...). */
int winsim_handle_misuse_count();
std::vector<std::string> winsim_handle_misuses();
/* Kernel handles currently open: events, threads, pipe ends and files. */
int winsim_open_handle_count();

/* Threads inside WaitForSingleObject on an open handle that is not
 * signalled: waits that nothing has ended yet. Once no other thread can
 * signal the handle, such a wait never ends. */
int winsim_blocked_wait_count();

/* Threads inside SleepConditionVariableSRW on this condition variable. A
 * thread counts from the moment it has called it, holding the lock: nothing
 * it waits for can change before it sleeps. */
int winsim_condition_wait_count(const CONDITION_VARIABLE *conditionVariable);

/* Threads started with _beginthread that have not returned yet. */
int winsim_running_thread_count();
/* Waits until every such thread has returned; false on timeout. */
bool winsim_wait_threads(DWORD timeoutMs);

/* Sleep under the test's control. While sleeps are held, every Sleep call
 * waits, however long it asked for, until the test releases it; one release
 * lets one held call return. Not holding (the default, and after a reset)
 * lets the held calls go and makes Sleep pause for real again. */
void winsim_hold_sleeps(bool hold);
/* Waits until a Sleep call is held and not yet released; false on timeout. */
bool winsim_wait_held_sleep(DWORD timeoutMs);
void winsim_release_sleep();

/* Thread starts under the test's control: while held, a thread that
 * _beginthread created does not begin its routine (it counts as running);
 * not holding (the default, and after a reset) lets every such thread go. */
void winsim_hold_thread_starts(bool hold);

/* GetTickCount under the test's control. Holding (off by default, and after
 * a reset) stops the count where it is; while held only advance moves it,
 * by the given milliseconds at once. A timed wait still lasts what it asked
 * for in real time: a thread that measures time by the count sees it stand
 * still until the test moves it. */
void winsim_hold_ticks(bool hold);
void winsim_advance_ticks(DWORD milliseconds);

/* Threads that called Sleep(INFINITE), the way a thread waits for the
 * process's end. winsim_reset does not clear it: such a thread never comes
 * back. */
int winsim_parked_thread_count();

/* Pipes and files. */

/* Whether the thread (a GetCurrentThreadId value of this process) sleeps in
 * the kernel in a call that waits on a descriptor (read, poll, select), not
 * on a lock: a ReadFile that waits for a pipe's data, for instance. What the
 * kernel says, not what winsim believes. */
bool winsim_thread_waits_on_descriptor(DWORD threadId);

/* Modules. */

/* Path that GetModuleFileNameA(NULL, ...) reports; NULL restores the real one. */
void winsim_set_module_path(const char *path);
/* dlerror() text of the last failed LoadLibraryA or GetProcAddress. */
std::string winsim_last_dlerror();

/* The DLL directory that SetDllDirectoryA set, as a LoadLibraryA call saw it.
 * winsim records the setting and reports it; it cannot change how the
 * dynamic linker finds a library's own dependencies, so what the setting
 * does to a load is proven under Wine, not here. */
struct WinsimDllDirectory {
    bool set;               /* false: the default search (never set, or reset with NULL) */
    std::string directory;  /* "" with set: the current directory taken off, nothing added */
};
WinsimDllDirectory winsim_dll_directory();
struct WinsimLibraryLoad {
    std::string path;               /* as LoadLibraryA got it */
    WinsimDllDirectory dllDirectory; /* in force at that call */
};
/* Every LoadLibraryA call since the last reset that got past fault
 * injection, loaded or not, in order. */
std::vector<WinsimLibraryLoad> winsim_library_loads();

/* Registry: two roots, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER. Key paths
 * are below HKEY_LOCAL_MACHINE ("SYSTEM\\CurrentControlSet"), or below the
 * root that they name first ("HKEY_CURRENT_USER\\Software", "HKCU\\...";
 * "HKEY_LOCAL_MACHINE\\" and "HKLM\\" are accepted too); name "" or NULL is the
 * default value. The setters are changes like any other: with
 * WINSIM_REGISTRY set, the file is rewritten. */

/* Replace the registry by the file's content; false when the file cannot be
 * read or has a line that is not understood (the rest is still loaded). */
bool winsim_registry_load(const char *path);
/* Writes the whole registry to path; false when it cannot be written. */
bool winsim_registry_save(const char *path);
/* Empties the registry (open key handles become stale). */
void winsim_registry_clear();
bool winsim_registry_set(const char *keyPath, const char *name, DWORD type, const void *data, DWORD size);
/* REG_SZ with its terminator. */
bool winsim_registry_set_string(const char *keyPath, const char *name, const char *text);
bool winsim_registry_set_dword(const char *keyPath, const char *name, DWORD value);
/* False when the key or value does not exist. type or data may be NULL. */
bool winsim_registry_get(const char *keyPath, const char *name, DWORD *type, std::vector<BYTE> *data);
/* The value's bytes as text, one trailing NUL removed; false when missing. */
bool winsim_registry_get_string(const char *keyPath, const char *name, std::string *text);
bool winsim_registry_key_exists(const char *keyPath);
/* Key handles opened or created and not yet closed. */
int winsim_registry_open_key_count();

/* Event log. */

struct WinsimEventLogEntry {
    std::string source;
    WORD type;
    WORD category;
    DWORD eventId;
    std::vector<std::string> strings;
};
std::vector<WinsimEventLogEntry> winsim_eventlog_entries();
/* Sources registered and not yet deregistered. */
int winsim_eventlog_open_source_count();

/* Service control manager. */

/* The next StartServiceCtrlDispatcherA behaves as in a process that the SCM
 * started for service `name` with the start parameters argv[0..argc-1]
 * (ServiceMain gets argc + 1 strings: the name, then these). One-shot. As
 * on Windows, the dispatcher returns once the service has reported stopped,
 * whether or not its ServiceMain has returned. */
void winsim_scm_expect_start(const char *name, int argc = 0, const char *const *argv = nullptr);
/* Queues a control for the running dispatcher and returns at once; false
 * when no dispatcher runs. Controls are delivered in order, once the
 * service has registered its handler, and not after it reported STOPPED. */
bool winsim_scm_control(DWORD code);
/* Same, then waits until the handler has returned; false when no
 * dispatcher runs, on timeout, or when the control was dropped because the
 * service stopped first. */
bool winsim_scm_control_sync(DWORD code, DWORD timeoutMs = INFINITE);

struct WinsimStatusReport {
    SERVICE_STATUS status;
    DWORD threadId;  /* GetCurrentThreadId() of the caller of SetServiceStatus */
};
/* Every successful SetServiceStatus since the last reset, in order. */
std::vector<WinsimStatusReport> winsim_scm_status_reports();
/* Calls hook(status) inside every successful SetServiceStatus once it is
 * recorded, on the reporting thread, which waits for it as for a service
 * manager that takes its time; null (and winsim_reset) removes it. */
void winsim_scm_set_report_hook(void (*hook)(const SERVICE_STATUS &status));
/* Waits until a report with this state has been recorded; false on timeout. */
bool winsim_scm_wait_for_state(DWORD state, DWORD timeoutMs);
bool winsim_scm_dispatcher_running();
/* Thread id of the running (or last) ServiceMain thread, 0 before any. */
DWORD winsim_scm_service_main_thread_id();

/* Console. */

/* What happens when no handler returns TRUE for an event. */
enum WinsimConsoleDefault {
    WinsimDefaultExit,   /* as Windows: the process ends (see console.cpp) */
    WinsimDefaultRecord  /* only recorded: for tests that check the chain */
};
void winsim_console_set_default_action(WinsimConsoleDefault action);
/* Whether a console exists (default true): AllocConsole fails with
 * ERROR_ACCESS_DENIED while it does, and succeeds once when it does not. */
void winsim_console_set_attached(bool attached);

/* Runs the handler chain for the event on a fresh thread and returns. */
void winsim_console_event(DWORD type);
/* Same, but waits for that thread; true when a handler returned TRUE. */
bool winsim_console_event_wait(DWORD type);

struct WinsimConsoleRecord {
    DWORD type;
    bool handled;
    int signal;  /* the signal it came from, or 0 for a test-fired event */
};
/* Every event whose handler chain has finished, in order of finishing. */
std::vector<WinsimConsoleRecord> winsim_console_events();
/* Waits until no handler chain runs; false on timeout. */
bool winsim_console_wait_idle(DWORD timeoutMs);
/* Handlers currently registered with SetConsoleCtrlHandler. */
int winsim_console_handler_count();
/* Whether the standard handle of descriptor fd (0, 1 or 2) is a console for
 * GetConsoleMode and WriteConsoleW: 1 yes, 0 no (a file or pipe), -1 when
 * isatty(fd) says so (the default, restored by winsim_reset). */
void winsim_console_set_std_console(int fd, int console);
/* Every UTF-16 unit that WriteConsoleW wrote since the last reset, in order. */
std::u16string winsim_console_written();

/* Security. */

/* A SID as text, "S-1-5-19"; "invalid" for what is no SID. */
std::string winsim_sid_string(PSID sid);

/* One entry of a DACL given with SetNamedSecurityInfoA. */
struct WinsimAce {
    std::string sid;  /* as winsim_sid_string gives it */
    DWORD type;       /* ACCESS_ALLOWED_ACE_TYPE, ... */
    DWORD flags;      /* OBJECT_INHERIT_ACE, ... */
    DWORD mask;
};
struct WinsimDacl {
    bool set = false;            /* false: the path's DACL was never set */
    bool protectedDacl = false;  /* PROTECTED_DACL_SECURITY_INFORMATION: nothing inherited */
    std::vector<WinsimAce> aces;
};
/* The DACL last given to the path (as the call named it) since the last reset. */
WinsimDacl winsim_file_dacl(const char *path);

#endif
