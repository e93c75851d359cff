/* kvjvm: a stand-in for a Java runtime's VM library, for the host's tests under Wine.
 *
 * It exports JNI_CreateJavaVM (and, unless built with
 * KVDOUBLE_NO_DEFAULT_INIT_ARGS, JNI_GetDefaultJavaVMInitArgs), hands out a
 * JavaVM and JNIEnv tables of its own, records every call made through them,
 * and behaves as the scenario in its VM options says.
 *
 * VM options it understands (all others are recorded and ignored):
 *   -Dkvdouble.log=<path>          the call log (default: environment KVDOUBLE_LOG)
 *   -Dkvdouble.scenario=<a,b,...>  the scenarios below, default "ok"
 *   -Dkvdouble.release=<path>      main-blocks: main returns once this file exists
 *   -Dkvdouble.lingerMs=<n>        linger: how long DestroyJavaVM waits
 *   -Dkvdouble.teardownMs=<n>      how long DestroyJavaVM stays in its final
 *                                  teardown, once no application thread is left
 *   -Dkvdouble.exitCode=<n>        main-exits, main-halts, stop-exits: the status
 *                                  the application exits with (default 0)
 *   -Dkvdouble.shutdownHookMs=<n>  how long the application's shutdown hooks take
 *                                  in System.exit (default 0; -1: they never end)
 *   -Dkvdouble.dispatchRelease=<path>  dispatch-blocks: a Stop returns once this
 *                                  file exists
 *   -Dkvdouble.outputLines=<n>     writes-output: lines to each stream (default 3)
 *   -Dkvdouble.lineBytes=<n>       writes-output: bytes of each stream line, its
 *                                  CRLF included, padded with '.' (default: the
 *                                  numbered text alone, "stdout 1\r\n")
 *   -Dkvdouble.linesPerWrite=<n>   writes-output: lines in one WriteFile (default 1)
 *   -Dkvdouble.hookLines=<n>       writes-output: messages through the vfprintf
 *                                  hook to the C runtime's stdout (default 2)
 *   -Dkvdouble.hookErrorLines=<n>  writes-output: messages through the hook to
 *                                  its stderr (default 0)
 *   -Dkvdouble.hookFile=<path>     writes-output: one message through the hook
 *                                  to this file, opened (appending) and closed
 *                                  by the C runtime, as -Xlog:...:file= does
 *   -Dkvdouble.splitWrites=1       writes-output: each line of the standard
 *                                  output in two writes, the second once the
 *                                  first is read (FlushFileBuffers)
 *   -Dkvdouble.hookBytes=<n>       writes-output: the messages' %s argument padded
 *                                  with '.' to n bytes
 *   -Dkvdouble.initMs=<n>          slow-init: how long the main class's static
 *                                  initializer takes in FindClass (default 0)
 *   -Dkvdouble.api=<step,step,...>     the Java API's bound natives that main calls,
 *                                  in order, before it goes on as the other
 *                                  scenarios say (see below)
 *   -Dkvdouble.stopApi=<step,...>  the same, called by the shutdown hooks, before
 *                                  shutdownHookMs
 *   -Dkvdouble.outputAgain=<path>  writes-output: after the first batch, main waits
 *                                  until the copier at each pipe's far end is
 *                                  done with it (a line "<stream> 0" is written
 *                                  for that), then, once this file exists (or
 *                                  after 30 s), writes a second batch, the
 *                                  numbers going on from the first
 *   exit, abort, vfprintf          the VM's own hook options, their function in
 *                                  extraInfo; recorded in the JNI_CreateJavaVM line
 *                                  as "hooks":{"exit":1,...} (1: extraInfo set, 0:
 *                                  null; the key is missing when the option is);
 *                                  vfprintf is called by writes-output
 *
 * Scenarios (-Dkvdouble.scenario, combined with commas):
 *   ok                       main returns at once
 *   create-fails             JNI_CreateJavaVM returns JNI_ERR
 *   no-main-class, no-main-method          the lookups fail
 *   array-fails, string-fails, assign-fails  building main's arguments fails
 *   main-throws              main returns with an exception pending
 *   main-blocks              main returns once an event has been dispatched, the
 *                            release file exists, or after 30 s
 *   linger                   DestroyJavaVM waits lingerMs more
 *   em-missing, em-nogetinstance, em-getinstance-throws, em-getinstance-null,
 *   em-nodispatch, em-dispatch-throws      the event manager's faults
 *   attach-fails             every attach returns JNI_ERR
 *   destroy-during-dispatch  dispatchSCMEvent returns once DestroyJavaVM runs
 *   main-exits               main ends by System.exit(exitCode) (after its wait,
 *                            with main-blocks)
 *   main-halts               main ends by Runtime.halt(exitCode): no shutdown hooks
 *   main-aborts              main makes the VM abort
 *   dispatch-blocks          dispatchSCMEvent(Stop) returns once the dispatch
 *                            release file exists, or after 30 s; only then does
 *                            a main that blocks see the event
 *   stop-exits               dispatchSCMEvent(Stop) calls System.exit(exitCode);
 *                            a main that blocks goes on blocking
 *   writes-output            main first writes as System.out and System.err do,
 *                            then goes on as the other scenarios say (see below)
 *   create-aborts            JNI_CreateJavaVM prints why it cannot create the VM
 *                            and aborts, as HotSpot does for -Xmx1k (see below)
 *   slow-init                FindClass of the main class runs its static
 *                            initializer for initMs, recorded
 *                            {"call":"static-init","ms":n} before it
 *   api                      korvane/host/ServiceHost, the Java API's class, is on
 *                            the class path (without it, FindClass throws
 *                            NoClassDefFoundError, as for a class path without
 *                            its jar)
 *   api-unfit                ... but it is another version: RegisterNatives throws
 *                            NoSuchMethodError
 *
 * The Java API: RegisterNatives on its class takes the methods that the
 * class declares native (nativeIsHosted ()Z, nativeReady ()Z,
 * nativeExtendStart (I)Z, nativeExtendStop (I)Z, nativeLog
 * (ILjava/lang/String;)V) and throws NoSuchMethodError for any other, as
 * HotSpot does; recorded
 *   {"call":"RegisterNatives","className":"...","methods":[["name","signature"],...],
 *    "result":0}
 * The steps of kvdouble.api and kvdouble.stopApi call what was bound, each
 * on the calling thread with its own environment and the class as a local
 * reference of it, as a Java call of the method would:
 *   hosted  ready  extendStart:<ms>  extendStop:<ms>  log:<severity>:<text>
 *   logLong:<severity>:<n> (a text of n characters, "a" then "b"s)
 *   flood:<n> (n calls of log(0, "flood <i>"))  sleep:<ms>
 * each recorded {"call":"api","step":"<step>","result":n} once it has
 * returned (result 1 or 0 for the boolean ones, 0 for the others), or
 * {"call":"api","step":"...","unbound":1} when nothing was bound for it
 * (Java's UnsatisfiedLinkError, which the class turns into false).
 * GetStringLength and GetStringRegion give a string's UTF-16 units (its
 * bytes read as UTF-8); a region outside the string throws
 * StringIndexOutOfBoundsException.
 *
 * Java's exit is played as HotSpot plays it. java/lang/System.exit(I)V, called
 * through CallStaticVoidMethod or from a scenario, records
 *   {"call":"System.exit","code":n}
 * then runs the shutdown hooks on the calling thread
 *   {"call":"shutdown-hooks-begin","ms":n} ... {"call":"shutdown-hooks-end"}
 * and halts. A halt (also Runtime.halt, recorded {"call":"Runtime.halt","code":n})
 * calls the exit hook on a thread of the double's own, as HotSpot's VM thread
 * does, while the calling thread stays blocked for ever:
 *   {"call":"exit-hook","code":n,"given":1}    (0: no exit hook was passed)
 *   {"call":"exit-hook-returned","code":n}     the hook returned
 * and the process ends with ExitProcess(n) if the hook returns or there is none.
 * From the halt on, every JNIEnv call and every JavaVM call but GetEnv is
 * recorded "frozen":1 and never returns, as a thread entering a VM that has
 * exited stays at its safepoint. A second System.exit while one is running
 * blocks for ever, as on Java's shutdown lock: {"call":"System.exit","code":n,
 * "stalled":1}. A VM abort calls the abort hook the same way, the thread
 * that made it abort blocked for ever and the others left running:
 *   {"call":"abort-hook","given":1} ... {"call":"abort-hook-returned"}
 * and the process ends with status 3. dispatch-blocks records
 *   {"call":"dispatch-blocked","code":1} and {"call":"dispatch-released","code":1,
 *   "reason":"release"|"timeout"}
 *
 * writes-output: main writes outputLines numbered lines to the standard output
 * ("stdout 1\r\n", ...), then as many to the standard error ("stderr 1\r\n",
 * ...), linesPerWrite lines in each WriteFile on the handle GetStdHandle gives
 * at that moment, as Java's FileOutputStream does; then, when the vfprintf hook was
 * given, hookLines messages through it with the format "vm message %d: %s\n"
 * and the arguments (i, "from the VM" padded to hookBytes), its FILE * the C
 * runtime's stdout as HotSpot passes its tty, then hookErrorLines with
 * "vm warning %d: %s\n" and the C runtime's stderr, as HotSpot's warnings,
 * and with hookFile one "vm log %d: %s\n" to that file. The C runtime is the
 * one the double is linked with, as jvm.dll is with its own: the Universal
 * C Runtime through the api-ms-win-crt DLLs (kvjvm.dll), or msvcr100.dll as
 * Java 8's (kvjvm-msvcr100.dll). Each is recorded:
 *   {"call":"output-write","stream":"stdout","handle":"0x...","bytes":"...",
 *    "result":1,"written":n,"error":0}      (error: GetLastError on failure)
 *   {"call":"vfprintf-hook","stream":"stdout"|"stderr"|"file","format":"...",
 *    "text":"<the formatted message>","result":n}  (the hook's return value)
 *   {"call":"output-done","batch":1,"stdout":n,"stderr":n,"hook":n,"given":1}
 * where the counts are the writes that succeeded (for the hook: the calls);
 * with outputAgain, a second batch follows, "batch":2, before main goes on,
 * after the wait for each stream's copier:
 *   {"call":"output-sync","stream":"stdout","flushed":1,"error":0,"written":1,
 *    "flushedAgain":1,"errorAgain":0}        (the line's write is recorded too)
 *
 * As HotSpot does, JNI_CreateJavaVM registers the VM's own console handler
 * with SetConsoleCtrlHandler, so that it comes before every handler the host
 * registered earlier: Ctrl+C becomes System.exit(130), a close or shutdown
 * System.exit(143), each on a thread of its own as Java's signal handlers
 * run; Ctrl+Break is taken (a thread dump); anything else is passed on. Each
 * event it sees is recorded {"call":"vm-console-handler","type":n}.
 *
 * create-aborts: JNI_CreateJavaVM prints the two lines HotSpot prints for a
 * heap too small, through the vfprintf hook with the C runtime's stdout
 * (HotSpot's tty) when it was given, else on the standard output handle,
 * then calls the abort hook on the creating thread, as HotSpot's
 * vm_exit_during_initialization does, recorded as an abort above.
 *
 * ExceptionDescribe prints the pending exception as Java's uncaught
 * exception handler does, "Exception in thread "main" java.lang.X" and a
 * CRLF, on the standard error handle (as System.err), clears it, and
 * records {"call":"ExceptionDescribe","described":"java/lang/X"}; the
 * launcher's thread is "main", an attached one "Thread-<env>".
 *
 * AttachCurrentThreadAsDaemon is recorded as AttachCurrentThread is, with
 * "daemon":1; a daemon thread does not hold DestroyJavaVM up.
 *
 * As HotSpot does, the VM keeps a thread for ever that detaches while
 * DestroyJavaVM runs (once the thread has left the VM's thread list, and so
 * no longer holds DestroyJavaVM up), and a thread that attaches during the
 * final teardown. Such a call is recorded with "frozen":1 and never returns.
 *
 * The log has one JSON object per line, opened, appended and closed for each
 * line so that it is complete whatever happens to the process:
 *   {"seq":n,"tid":t,"call":"FindClass","env":1,"envp":"0x...","name":"..."}
 * Strings are written byte for byte; quotes and backslashes are escaped, and
 * bytes that JSON cannot hold as they are (control bytes, bytes from 0x80)
 * become \u00XX, so a
 * reader that decodes the line and encodes the strings as Latin-1 gets the
 * original bytes back. Misuse of the interface is recorded as lines of their
 * own, whose "call" is one of:
 *   unexpected-call     a JNIEnv slot the double does not provide (the process ends, status 86)
 *   call-after-destroy  any call once DestroyJavaVM has returned, but an attach,
 *                       which is refused with JNI_ERR (recorded "destroyed":1)
 *   env-wrong-thread    a JNIEnv used on another thread than the one it belongs to
 *   env-detached        a JNIEnv used after its thread was detached
 *   exception-pending   a call other than ExceptionCheck/ExceptionClear with an exception pending
 *   foreign-local-ref   a local reference used through another thread's JNIEnv
 *   bad-argument        a handle, ID or value that the call cannot take
 *   bad-scenario        an unknown scenario name (JNI_CreateJavaVM then fails)
 */
#define _JNI_IMPLEMENTATION_
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <jni.h>

#include "kvjvm_slots.h"

#ifdef KVDOUBLE_DEPENDENCY
/* kvdep.dll: the one DLL this build imports besides Windows' own. */
__declspec(dllimport) const char *KvDepModule(void);
#endif

/* Limits of the double. */
enum {
    LineCapacity = 16384,       /* one log line, JSON text */
    OutputWriteCapacity = 4096, /* writes-output: one WriteFile's lines, CRLFs included */
    HookArgumentCapacity = 8192, /* writes-output: the vfprintf message's %s argument */
    StepCapacity = 1024,        /* one step of kvdouble.api or kvdouble.stopApi */
    DefaultOutputLines = 3,     /* writes-output: lines per stream */
    DefaultHookLines = 2,       /* writes-output: messages through the vfprintf hook */
    ObjectCapacity = 4096,      /* references handed out over the process's life */
    EnvCapacity = 256,          /* environments: the launcher's and one per attach */
    MainBlockLimitMs = 30000,   /* main-blocks: the longest main waits */
    PollMs = 20,                /* main-blocks and DestroyJavaVM: poll interval */
    UnexpectedExitCode = 86,    /* exit status after an unexpected call */
    SigintExitCode = 130,       /* Java's exit on Ctrl+C: 128 + SIGINT */
    SigtermExitCode = 143,      /* on a close or shutdown: 128 + SIGTERM */
    AbortExitCode = 3,          /* exit status of an aborted VM whose abort hook returns */
    HooksNeverEnd = -1          /* shutdownHookMs: the hooks hang */
};

static const char MainClass[] = "Korvane/KVHostServer";
static const char StringClass[] = "java/lang/String";
static const char ManagerClass[] = "Korvane/TestEventManager";
static const char SystemClass[] = "java/lang/System";
static const char ApiClass[] = "korvane/host/ServiceHost";

/* --- scenarios ------------------------------------------------------------ */

enum Scenario {
    ScenarioCreateFails = 1 << 0,
    ScenarioNoMainClass = 1 << 1,
    ScenarioNoMainMethod = 1 << 2,
    ScenarioArrayFails = 1 << 3,
    ScenarioStringFails = 1 << 4,
    ScenarioAssignFails = 1 << 5,
    ScenarioMainThrows = 1 << 6,
    ScenarioMainBlocks = 1 << 7,
    ScenarioLinger = 1 << 8,
    ScenarioEmMissing = 1 << 9,
    ScenarioEmNoGetInstance = 1 << 10,
    ScenarioEmGetInstanceThrows = 1 << 11,
    ScenarioEmGetInstanceNull = 1 << 12,
    ScenarioEmNoDispatch = 1 << 13,
    ScenarioEmDispatchThrows = 1 << 14,
    ScenarioAttachFails = 1 << 15,
    ScenarioDestroyDuringDispatch = 1 << 16, /* dispatchSCMEvent returns once DestroyJavaVM runs */
    ScenarioMainExits = 1 << 17,
    ScenarioMainHalts = 1 << 18,
    ScenarioMainAborts = 1 << 19,
    ScenarioDispatchBlocks = 1 << 20,
    ScenarioStopExits = 1 << 21,
    ScenarioWritesOutput = 1 << 22,
    ScenarioCreateAborts = 1 << 23,
    ScenarioSlowInit = 1 << 24,
    ScenarioApi = 1 << 25,
    ScenarioApiUnfit = 1 << 26
};

static const struct {
    const char *name;
    unsigned flag;
} ScenarioNames[] = {
    {"ok", 0},
    {"create-fails", ScenarioCreateFails},
    {"no-main-class", ScenarioNoMainClass},
    {"no-main-method", ScenarioNoMainMethod},
    {"array-fails", ScenarioArrayFails},
    {"string-fails", ScenarioStringFails},
    {"assign-fails", ScenarioAssignFails},
    {"main-throws", ScenarioMainThrows},
    {"main-blocks", ScenarioMainBlocks},
    {"linger", ScenarioLinger},
    {"em-missing", ScenarioEmMissing},
    {"em-nogetinstance", ScenarioEmNoGetInstance},
    {"em-getinstance-throws", ScenarioEmGetInstanceThrows},
    {"em-getinstance-null", ScenarioEmGetInstanceNull},
    {"em-nodispatch", ScenarioEmNoDispatch},
    {"em-dispatch-throws", ScenarioEmDispatchThrows},
    {"attach-fails", ScenarioAttachFails},
    {"destroy-during-dispatch", ScenarioDestroyDuringDispatch},
    {"main-exits", ScenarioMainExits},
    {"main-halts", ScenarioMainHalts},
    {"main-aborts", ScenarioMainAborts},
    {"dispatch-blocks", ScenarioDispatchBlocks},
    {"stop-exits", ScenarioStopExits},
    {"writes-output", ScenarioWritesOutput},
    {"create-aborts", ScenarioCreateAborts},
    {"slow-init", ScenarioSlowInit},
    {"api", ScenarioApi},
    {"api-unfit", ScenarioApi | ScenarioApiUnfit},
};

/* --- process-wide state ----------------------------------------------------- */

typedef struct FakeEnv {
    const struct JNINativeInterface_ *functions; /* first: a JNIEnv * points here */
    int id;                 /* 1 for the creating thread, then one per attach */
    DWORD owner;            /* the thread it belongs to */
    int attached;           /* 0 once that thread has detached */
    int daemon;
    const char *pending;    /* class of the pending exception, or NULL */
} FakeEnv;

enum ObjectKind { KindClass = 1, KindString, KindArray, KindManager };

typedef struct FakeObject {
    int kind;
    int global;                  /* made by NewGlobalRef: valid on every thread */
    struct FakeObject *target;   /* a global reference's object */
    FakeEnv *owner;              /* the environment of a local reference */
    const char *className;       /* a class's own name, or an instance's class */
    char *text;                  /* string bytes */
    jsize length;                /* array length */
    struct FakeObject **elements;
} FakeObject;

typedef struct FakeMethod {
    const char *className;
    const char *name;
    const char *signature;
    int isStatic;
} FakeMethod;

static const FakeMethod MainMethod = {MainClass, "main", "([Ljava/lang/String;)V", 1};
static const FakeMethod GetInstanceMethod = {ManagerClass, "getInstance", "()LKorvane/TestEventManager;", 1};
static const FakeMethod DispatchMethod = {ManagerClass, "dispatchSCMEvent", "(I)V", 0};
static const FakeMethod SystemExitMethod = {SystemClass, "exit", "(I)V", 1};

/* The VM's hooks, as JNI_CreateJavaVM received them (NULL: none). */
typedef void(JNICALL *ExitHookProc)(jint code);
typedef void(JNICALL *AbortHookProc)(void);
typedef jint(JNICALL *VfprintfHookProc)(FILE *stream, const char *format, va_list args);

/* `Lock` guards everything below it: the log, the objects, the
 * environments and the VM's life. The scenario settings are written once,
 * by JNI_CreateJavaVM, before any other thread can reach the VM. */
static CRITICAL_SECTION Lock;
static char LogPath[MAX_PATH];
static unsigned long Sequence;
static FakeObject Objects[ObjectCapacity];
static int ObjectCount;
static FakeEnv Envs[EnvCapacity];
static int EnvCount;
static int Created;
static int Destroying;   /* DestroyJavaVM has been called */
static int TearingDown;  /* ... and no application thread is left */
static int Destroyed;    /* ... and it has returned */
static int Exiting;      /* System.exit holds Java's shutdown lock */
static int Halted;       /* the VM has begun to halt: nothing gets into it any more */

static unsigned Scenarios;
static char ReleasePath[MAX_PATH];
static DWORD LingerMs;
static DWORD TeardownMs;
static jint ExitCode;
static long ShutdownHookMs;
static char DispatchReleasePath[MAX_PATH];
static ExitHookProc ExitHook;
static AbortHookProc AbortHook;
static VfprintfHookProc VfprintfHook;
static long OutputLines = DefaultOutputLines;
static long LineBytes;   /* 0: the numbered text alone */
static long LinesPerWrite = 1;
static long HookBytes;   /* 0: the argument "from the VM" alone */
static long HookLines = DefaultHookLines;
static long HookErrorLines;
static char HookFilePath[MAX_PATH];
static int SplitWrites;
static char OutputAgainPath[MAX_PATH];
static DWORD InitMs;
static char ApiSteps[LineCapacity];
static char StopApiSteps[LineCapacity];

static DWORD EnvSlot = TLS_OUT_OF_INDEXES; /* this thread's FakeEnv */
static HANDLE Dispatched;                  /* manual reset: an event reached dispatchSCMEvent */
static HANDLE Never;                       /* never signalled: what a frozen thread waits for */
static struct JNINativeInterface_ EnvTable;
static struct JNIInvokeInterface_ VmTable;
static const struct JNIInvokeInterface_ *TheVm = &VmTable;

/* --- the log ---------------------------------------------------------------- */

typedef struct Line {
    char text[LineCapacity];
    size_t length;
    int cut;
} Line;

static void PutRaw(Line *line, const char *text)
{
    size_t n = strlen(text);
    if (line->cut || line->length + n >= sizeof line->text - 1) {
        line->cut = 1;
        return;
    }
    memcpy(line->text + line->length, text, n);
    line->length += n;
    line->text[line->length] = '\0';
}

static void PutKey(Line *line, const char *key)
{
    char text[64];
    snprintf(text, sizeof text, ",\"%s\":", key);
    PutRaw(line, text);
}

static void PutQuoted(Line *line, const char *value)
{
    char piece[8];
    if (value == NULL) {
        PutRaw(line, "null");
        return;
    }
    PutRaw(line, "\"");
    for (const unsigned char *p = (const unsigned char *)value; *p; p++) {
        if (*p == '"' || *p == '\\')
            snprintf(piece, sizeof piece, "\\%c", *p);
        else if (*p < 0x20 || *p >= 0x7f)
            snprintf(piece, sizeof piece, "\\u%04x", *p);
        else
            snprintf(piece, sizeof piece, "%c", *p);
        PutRaw(line, piece);
    }
    PutRaw(line, "\"");
}

static void PutString(Line *line, const char *key, const char *value)
{
    PutKey(line, key);
    PutQuoted(line, value);
}

static void PutInt(Line *line, const char *key, long long value)
{
    char text[32];
    PutKey(line, key);
    snprintf(text, sizeof text, "%lld", value);
    PutRaw(line, text);
}

static void PutPointer(Line *line, const char *key, const void *value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", (unsigned long)(ULONG_PTR)value);
    PutString(line, key, text);
}

static void PutHex(Line *line, const char *key, unsigned long value)
{
    char text[32];
    snprintf(text, sizeof text, "0x%lx", value);
    PutString(line, key, text);
}

static void Begin(Line *line, const char *call)
{
    line->length = 0;
    line->cut = 0;
    line->text[0] = '\0';
    PutInt(line, "tid", (long long)GetCurrentThreadId());
    PutString(line, "call", call);
}

/* Appends the line to the log file, numbered, under the lock, with one
 * write so that a reader never sees half a line. */
static void Write(Line *line)
{
    static char whole[LineCapacity + 64];
    HANDLE file;
    DWORD written;
    int n;

    EnterCriticalSection(&Lock);
    Sequence++;
    /* Begin put a comma before the first key. */
    n = snprintf(whole, sizeof whole, "{\"seq\":%lu%s%s}\n", Sequence, line->text, line->cut ? ",\"cut\":true" : "");
    if (LogPath[0] != '\0' && n > 0 && (size_t)n < sizeof whole) {
        file = CreateFileA(LogPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            WriteFile(file, whole, (DWORD)n, &written, NULL);
            CloseHandle(file);
        }
    }
    LeaveCriticalSection(&Lock);
}

/* A line of its own that names a misuse; `of` is the call it happened in. */
static void Violation(const char *kind, const char *of, const char *detail)
{
    Line line;
    Begin(&line, kind);
    PutString(&line, "of", of);
    if (detail != NULL)
        PutString(&line, "detail", detail);
    Write(&line);
}

/* --- the VM's life ------------------------------------------------------------- */

static int VmFlag(const int *flag)
{
    int value;
    EnterCriticalSection(&Lock);
    value = *flag;
    LeaveCriticalSection(&Lock);
    return value;
}

static void SetVmFlag(int *flag)
{
    EnterCriticalSection(&Lock);
    *flag = 1;
    LeaveCriticalSection(&Lock);
}

/* Keeps the calling thread for ever. */
static __attribute__((noreturn)) void Block(void)
{
    for (;;)
        WaitForSingleObject(Never, INFINITE);
}

/* Writes the line, marked frozen, and keeps the calling thread for ever. */
static __attribute__((noreturn)) void Freeze(Line *line)
{
    PutInt(line, "frozen", 1);
    Write(line);
    Block();
}

/* A call that would get into a VM that has begun to halt stays out for ever. */
static void FreezeIfHalted(Line *line)
{
    if (VmFlag(&Halted))
        Freeze(line);
}

/* --- Java's exit ---------------------------------------------------------------- */

/* What a hook thread is to do; each kind is started at most once. */
typedef struct HookCall {
    int abort;   /* the abort hook, else the exit hook */
    jint code;   /* the exit hook's argument */
    int started; /* under Lock */
} HookCall;

static HookCall ExitCall;
static HookCall AbortCall = {1, 0, 0};

/* The VM thread's last act: the hook, and the process's end if it returns. */
static DWORD WINAPI RunHook(LPVOID parameter)
{
    const HookCall *call = (const HookCall *)parameter;
    Line line;

    Begin(&line, call->abort ? "abort-hook" : "exit-hook");
    if (!call->abort)
        PutInt(&line, "code", call->code);
    PutInt(&line, "given", call->abort ? AbortHook != NULL : ExitHook != NULL);
    Write(&line);
    if (call->abort && AbortHook != NULL) {
        AbortHook();
        Begin(&line, "abort-hook-returned");
        Write(&line);
    } else if (!call->abort && ExitHook != NULL) {
        ExitHook(call->code);
        Begin(&line, "exit-hook-returned");
        PutInt(&line, "code", call->code);
        Write(&line);
    }
    ExitProcess(call->abort ? AbortExitCode : (UINT)call->code);
    return 0;
}

/* The VM's own thread, made with the VM as HotSpot makes its VM thread:
 * it waits for the one hook call that ends the VM, so that handing the call
 * over costs what it costs in HotSpot, not the making of a thread. */
static HANDLE VmThreadWake;
static HookCall *volatile VmThreadCall;  /* under Lock; set once */

static DWORD WINAPI VmThread(LPVOID parameter)
{
    HookCall *call;

    SetEvent((HANDLE)parameter);
    for (;;) {
        WaitForSingleObject(VmThreadWake, INFINITE);
        EnterCriticalSection(&Lock);
        call = VmThreadCall;
        LeaveCriticalSection(&Lock);
        if (call != NULL)
            RunHook(call);
    }
    return 0;
}

/* Made once the VM is, and running before JNI_CreateJavaVM returns, as
 * HotSpot's create_vm waits for its VM thread; 0 when it could not be, and
 * a hook call then gets a thread of its own. (A thread still starting when
 * the process ends makes 32-bit Wine 8 die of SIGSEGV after the exit: its
 * SIGQUIT handler loads %gs from the new thread's data before the thread has
 * stored it.) */
static int StartVmThread(void)
{
    HANDLE thread;
    HANDLE running;

    VmThreadWake = CreateEventA(NULL, FALSE, FALSE, NULL);
    running = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (VmThreadWake == NULL || running == NULL) {
        if (VmThreadWake != NULL)
            CloseHandle(VmThreadWake);
        if (running != NULL)
            CloseHandle(running);
        VmThreadWake = NULL;
        return 0;
    }
    thread = CreateThread(NULL, 0, VmThread, running, 0, NULL);
    if (thread == NULL) {
        CloseHandle(running);
        CloseHandle(VmThreadWake);
        VmThreadWake = NULL;
        return 0;
    }
    WaitForSingleObject(running, INFINITE);
    CloseHandle(running);
    CloseHandle(thread);
    return 1;
}

/* Calls the hook on a thread of the double's own, as HotSpot calls it on
 * its VM thread, and keeps the calling thread for ever. Should no thread
 * start, the caller runs the hook: the process ends either way. */
static __attribute__((noreturn)) void CallHook(HookCall *call)
{
    HANDLE thread;
    int started;

    EnterCriticalSection(&Lock);
    started = call->started;
    call->started = 1;
    if (!started && VmThreadWake != NULL && VmThreadCall == NULL)
        VmThreadCall = call;
    LeaveCriticalSection(&Lock);
    if (started)
        Block();
    if (VmThreadCall == call) {
        SetEvent(VmThreadWake);
        Block();
    }
    thread = CreateThread(NULL, 0, RunHook, call, 0, NULL);
    if (thread == NULL)
        RunHook(call);
    CloseHandle(thread);
    Block();
}

/* The halt that ends System.exit and Runtime.halt. The first one calls the
 * exit hook; any later one waits, as for the VM thread that never comes back. */
static __attribute__((noreturn)) void Halt(jint code)
{
    EnterCriticalSection(&Lock);
    if (!Halted)
        ExitCall.code = code;
    Halted = 1;
    LeaveCriticalSection(&Lock);
    CallHook(&ExitCall);
}

static void RunApiSteps(const char *steps);

/* The application's shutdown hooks, run by the thread in System.exit. */
static void RunShutdownHooks(void)
{
    Line line;

    Begin(&line, "shutdown-hooks-begin");
    PutInt(&line, "ms", ShutdownHookMs);
    Write(&line);
    RunApiSteps(StopApiSteps);
    if (ShutdownHookMs == HooksNeverEnd)
        Block();
    if (ShutdownHookMs > 0)
        Sleep((DWORD)ShutdownHookMs);
    Begin(&line, "shutdown-hooks-end");
    Write(&line);
}

/* System.exit(code): never returns. A second one, while the first holds
 * Java's shutdown lock, stalls there for ever. */
static __attribute__((noreturn)) void SystemExit(jint code)
{
    Line line;
    int stalled;

    Begin(&line, "System.exit");
    PutInt(&line, "code", code);
    EnterCriticalSection(&Lock);
    stalled = Exiting;
    Exiting = 1;
    LeaveCriticalSection(&Lock);
    if (stalled) {
        PutInt(&line, "stalled", 1);
        Write(&line);
        Block();
    }
    Write(&line);
    RunShutdownHooks();
    Halt(code);
}

/* Runtime.halt(code): no shutdown hooks. */
static __attribute__((noreturn)) void RuntimeHalt(jint code)
{
    Line line;

    Begin(&line, "Runtime.halt");
    PutInt(&line, "code", code);
    Write(&line);
    Halt(code);
}

/* A fatal error of the VM: the abort hook, then status 3. */
static __attribute__((noreturn)) void VmAbort(void)
{
    CallHook(&AbortCall);
}

/* Java's handler of a signal, on a thread of its own: System.exit(code). */
static DWORD WINAPI ExitOnSignal(LPVOID parameter)
{
    SystemExit((jint)(INT_PTR)parameter);
}

/* The VM's console handler (see above). */
static BOOL WINAPI VmConsoleHandler(DWORD type)
{
    Line line;
    jint code = type == CTRL_C_EVENT ? SigintExitCode : SigtermExitCode;
    HANDLE thread;

    Begin(&line, "vm-console-handler");
    PutInt(&line, "type", (long long)type);
    Write(&line);
    if (type == CTRL_BREAK_EVENT)
        return TRUE;
    if (type != CTRL_C_EVENT && type != CTRL_CLOSE_EVENT && type != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    thread = CreateThread(NULL, 0, ExitOnSignal, (LPVOID)(INT_PTR)code, 0, NULL);
    if (thread != NULL)
        CloseHandle(thread);
    return TRUE;
}


/* --- environments and references ----------------------------------------------- */

static int IsCallableWithException(const char *call)
{
    return strcmp(call, "ExceptionCheck") == 0 || strcmp(call, "ExceptionClear") == 0 ||
           strcmp(call, "ExceptionDescribe") == 0;
}

/* Starts the line of a JNIEnv call and records what is wrong with the
 * environment it came through. Returns the environment, or NULL when the
 * pointer is none of the double's. */
static FakeEnv *Enter(JNIEnv *envp, const char *call, Line *line)
{
    FakeEnv *env = (FakeEnv *)envp;
    int own;
    int frozen;
    int destroyed;
    int attached;

    Begin(line, call);
    PutPointer(line, "envp", envp);
    if (env < Envs || env >= Envs + EnvCapacity || (char *)env != (char *)&Envs[env - Envs]) {
        Violation("bad-argument", call, "not a JNIEnv of this VM");
        return NULL;
    }
    PutInt(line, "env", env->id);
    FreezeIfHalted(line);
    /* A daemon thread that comes back into the VM once its final teardown
     * has begun stays at the VM's last safepoint, as in HotSpot: the VM
     * does not wait for daemon threads, and they never run again. One look
     * at the VM decides: the teardown sets TearingDown before Destroyed and
     * detaches every environment with it, so a daemon call that meets a
     * destroyed VM is one that has met its teardown. */
    own = env->owner == GetCurrentThreadId();
    EnterCriticalSection(&Lock);
    frozen = env->daemon && own && TearingDown;
    destroyed = Destroyed;
    attached = env->attached;
    LeaveCriticalSection(&Lock);
    if (frozen)
        Freeze(line);
    if (destroyed)
        Violation("call-after-destroy", call, NULL);
    if (!own)
        Violation("env-wrong-thread", call, NULL);
    if (!attached)
        Violation("env-detached", call, NULL);
    if (env->pending != NULL && !IsCallableWithException(call))
        Violation("exception-pending", call, env->pending);
    return env;
}

static void Throw(FakeEnv *env, const char *exceptionClass, Line *line)
{
    env->pending = exceptionClass;
    PutString(line, "throws", exceptionClass);
}

/* A new reference, local to env unless env is NULL. NULL when the pool is spent. */
static FakeObject *NewObject(FakeEnv *env, int kind, const char *className)
{
    FakeObject *object = NULL;
    EnterCriticalSection(&Lock);
    if (ObjectCount < ObjectCapacity) {
        object = &Objects[ObjectCount++];
        memset(object, 0, sizeof *object);
        object->kind = kind;
        object->owner = env;
        object->global = env == NULL;
        object->className = className;
    }
    LeaveCriticalSection(&Lock);
    return object;
}

/* The object behind a handle passed to `call`, checked to be one of the
 * double's, usable through env, and of `kind` (0: any). NULL for a null
 * handle or a bad one (recorded). */
static FakeObject *Resolve(FakeEnv *env, jobject handle, int kind, const char *call)
{
    FakeObject *object = (FakeObject *)handle;
    int count;

    if (handle == NULL)
        return NULL;
    EnterCriticalSection(&Lock);
    count = ObjectCount;
    LeaveCriticalSection(&Lock);
    if (object < Objects || object >= Objects + count || (char *)object != (char *)&Objects[object - Objects]) {
        Violation("bad-argument", call, "not a reference of this VM");
        return NULL;
    }
    if (!object->global && object->owner != env)
        Violation("foreign-local-ref", call, NULL);
    if (object->global)
        object = object->target;
    if (kind != 0 && object->kind != kind) {
        Violation("bad-argument", call, "reference of another kind");
        return NULL;
    }
    return object;
}

static void PutObject(Line *line, const char *key, jobject handle)
{
    PutPointer(line, key, handle);
}

static int KnownClass(const char *name)
{
    if (strcmp(name, ApiClass) == 0)
        return (Scenarios & ScenarioApi) != 0;
    if (strcmp(name, MainClass) == 0)
        return !(Scenarios & ScenarioNoMainClass);
    if (strcmp(name, ManagerClass) == 0)
        return !(Scenarios & ScenarioEmMissing);
    return strcmp(name, StringClass) == 0 || strcmp(name, SystemClass) == 0;
}

static const char *CanonicalClass(const char *name)
{
    if (strcmp(name, MainClass) == 0)
        return MainClass;
    if (strcmp(name, ManagerClass) == 0)
        return ManagerClass;
    if (strcmp(name, SystemClass) == 0)
        return SystemClass;
    if (strcmp(name, ApiClass) == 0)
        return ApiClass;
    return StringClass;
}

static int MethodPresent(const FakeMethod *method)
{
    if (method == &MainMethod)
        return !(Scenarios & ScenarioNoMainMethod);
    if (method == &GetInstanceMethod)
        return !(Scenarios & ScenarioEmNoGetInstance);
    if (method == &DispatchMethod)
        return !(Scenarios & ScenarioEmNoDispatch);
    return 1;
}

static jmethodID LookUpMethod(JNIEnv *envp, jclass cls, const char *name, const char *signature, int isStatic,
                              const char *call)
{
    static const FakeMethod *const Methods[] = {&MainMethod, &GetInstanceMethod, &DispatchMethod,
                                                &SystemExitMethod};
    Line line;
    FakeEnv *env = Enter(envp, call, &line);
    FakeObject *object;
    const FakeMethod *found = NULL;

    PutObject(&line, "class", cls);
    PutString(&line, "name", name);
    PutString(&line, "signature", signature);
    if (env == NULL) {
        Write(&line);
        return NULL;
    }
    object = Resolve(env, cls, KindClass, call);
    if (object == NULL)
        Violation("bad-argument", call, "no class");
    else
        PutString(&line, "className", object->className);
    for (size_t i = 0; object != NULL && name != NULL && signature != NULL && i < sizeof Methods / sizeof *Methods;
         i++) {
        const FakeMethod *m = Methods[i];
        if (strcmp(m->className, object->className) == 0 && strcmp(m->name, name) == 0 &&
            strcmp(m->signature, signature) == 0 && m->isStatic == isStatic && MethodPresent(m))
            found = m;
    }
    if (found == NULL)
        Throw(env, "java/lang/NoSuchMethodError", &line);
    PutPointer(&line, "result", found);
    Write(&line);
    return (jmethodID)found;
}

/* --- the JNIEnv functions ------------------------------------------------------ */

/* slow-init: the main class's static initializer, in the FindClass that
 * loads it, as HotSpot's initializes the class it finds. */
static void RunStaticInitializer(void)
{
    Line line;

    Begin(&line, "static-init");
    PutInt(&line, "ms", (long long)InitMs);
    Write(&line);
    Sleep(InitMs);
}

static jclass JNICALL FindClass(JNIEnv *envp, const char *name)
{
    Line line;
    FakeEnv *env = Enter(envp, "FindClass", &line);
    FakeObject *object = NULL;

    PutString(&line, "name", name);
    if (env != NULL && name != NULL && strcmp(name, MainClass) == 0 && (Scenarios & ScenarioSlowInit))
        RunStaticInitializer();
    if (env != NULL && name != NULL && KnownClass(name)) {
        object = NewObject(env, KindClass, CanonicalClass(name));
        if (object == NULL)
            Throw(env, "java/lang/OutOfMemoryError", &line);
    } else if (env != NULL) {
        Throw(env, "java/lang/NoClassDefFoundError", &line);
    }
    PutPointer(&line, "result", object);
    Write(&line);
    return (jclass)object;
}

static jmethodID JNICALL GetStaticMethodID(JNIEnv *envp, jclass cls, const char *name, const char *signature)
{
    return LookUpMethod(envp, cls, name, signature, 1, "GetStaticMethodID");
}

static jmethodID JNICALL GetMethodID(JNIEnv *envp, jclass cls, const char *name, const char *signature)
{
    return LookUpMethod(envp, cls, name, signature, 0, "GetMethodID");
}

static jobjectArray JNICALL NewObjectArray(JNIEnv *envp, jsize length, jclass elementClass, jobject initial)
{
    Line line;
    FakeEnv *env = Enter(envp, "NewObjectArray", &line);
    FakeObject *cls, *init, *array = NULL;

    PutInt(&line, "length", length);
    PutObject(&line, "class", elementClass);
    PutObject(&line, "initial", initial);
    if (env == NULL) {
        Write(&line);
        return NULL;
    }
    cls = Resolve(env, elementClass, KindClass, "NewObjectArray");
    init = Resolve(env, initial, 0, "NewObjectArray");
    if (cls == NULL)
        Violation("bad-argument", "NewObjectArray", "no element class");
    else
        PutString(&line, "className", cls->className);
    if (length < 0) {
        Violation("bad-argument", "NewObjectArray", "negative length");
        Throw(env, "java/lang/NegativeArraySizeException", &line);
    } else if (Scenarios & ScenarioArrayFails) {
        Throw(env, "java/lang/OutOfMemoryError", &line);
    } else if (cls != NULL) {
        array = NewObject(env, KindArray, "[Ljava/lang/String;");
        if (array != NULL) {
            array->length = length;
            array->elements = (FakeObject **)calloc(length > 0 ? (size_t)length : 1, sizeof *array->elements);
            for (jsize i = 0; array->elements != NULL && i < length; i++)
                array->elements[i] = init;
        }
        if (array == NULL || array->elements == NULL) {
            array = NULL;
            Throw(env, "java/lang/OutOfMemoryError", &line);
        }
    }
    PutPointer(&line, "result", array);
    Write(&line);
    return (jobjectArray)array;
}

static jstring JNICALL NewStringUTF(JNIEnv *envp, const char *bytes)
{
    Line line;
    FakeEnv *env = Enter(envp, "NewStringUTF", &line);
    FakeObject *object = NULL;

    PutString(&line, "bytes", bytes);
    if (env != NULL && bytes == NULL) {
        Violation("bad-argument", "NewStringUTF", "null bytes");
    } else if (env != NULL && (Scenarios & ScenarioStringFails)) {
        Throw(env, "java/lang/OutOfMemoryError", &line);
    } else if (env != NULL) {
        object = NewObject(env, KindString, StringClass);
        if (object != NULL)
            object->text = _strdup(bytes);
        if (object == NULL || object->text == NULL) {
            object = NULL;
            Throw(env, "java/lang/OutOfMemoryError", &line);
        }
    }
    PutPointer(&line, "result", object);
    Write(&line);
    return (jstring)object;
}

static void JNICALL SetObjectArrayElement(JNIEnv *envp, jobjectArray handle, jsize index, jobject value)
{
    Line line;
    FakeEnv *env = Enter(envp, "SetObjectArrayElement", &line);
    FakeObject *array, *element;

    PutObject(&line, "array", handle);
    PutInt(&line, "index", index);
    PutObject(&line, "value", value);
    if (env == NULL) {
        Write(&line);
        return;
    }
    array = Resolve(env, handle, KindArray, "SetObjectArrayElement");
    element = Resolve(env, value, KindString, "SetObjectArrayElement");
    if (array == NULL) {
        Violation("bad-argument", "SetObjectArrayElement", "no array");
        Throw(env, "java/lang/NullPointerException", &line);
    } else if (index < 0 || index >= array->length) {
        Violation("bad-argument", "SetObjectArrayElement", "index out of range");
        Throw(env, "java/lang/ArrayIndexOutOfBoundsException", &line);
    } else if (Scenarios & ScenarioAssignFails) {
        Throw(env, "java/lang/ArrayStoreException", &line);
    } else {
        array->elements[index] = element;
    }
    Write(&line);
}

static jboolean JNICALL ExceptionCheck(JNIEnv *envp)
{
    Line line;
    FakeEnv *env = Enter(envp, "ExceptionCheck", &line);
    jboolean result = env != NULL && env->pending != NULL ? JNI_TRUE : JNI_FALSE;
    PutInt(&line, "result", result);
    Write(&line);
    return result;
}

static void JNICALL ExceptionClear(JNIEnv *envp)
{
    Line line;
    FakeEnv *env = Enter(envp, "ExceptionClear", &line);
    if (env != NULL) {
        PutString(&line, "cleared", env->pending);
        env->pending = NULL;
    }
    Write(&line);
}

static void JNICALL ExceptionDescribe(JNIEnv *envp)
{
    char text[256];
    char thread[32];
    Line line;
    FakeEnv *env = Enter(envp, "ExceptionDescribe", &line);
    DWORD written;
    int n;

    if (env != NULL && env->pending != NULL) {
        PutString(&line, "described", env->pending);
        if (env->id == 1)
            snprintf(thread, sizeof thread, "main");
        else
            snprintf(thread, sizeof thread, "Thread-%d", env->id);
        n = snprintf(text, sizeof text, "Exception in thread \"%s\" %s\r\n", thread, env->pending);
        for (int i = 0; n > 0 && i < n && i < (int)sizeof text; i++)
            if (text[i] == '/')
                text[i] = '.';
        if (n > 0 && (size_t)n < sizeof text)
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)n, &written, NULL);
        env->pending = NULL;
    }
    Write(&line);
}

static jobject JNICALL NewGlobalRef(JNIEnv *envp, jobject handle)
{
    Line line;
    FakeEnv *env = Enter(envp, "NewGlobalRef", &line);
    FakeObject *object, *global = NULL;

    PutObject(&line, "object", handle);
    if (env != NULL) {
        object = Resolve(env, handle, 0, "NewGlobalRef");
        if (object != NULL) {
            global = NewObject(NULL, object->kind, object->className);
            if (global != NULL)
                global->target = object;
            else
                Throw(env, "java/lang/OutOfMemoryError", &line);
        }
    }
    PutPointer(&line, "result", global);
    Write(&line);
    return (jobject)global;
}

static jclass JNICALL GetObjectClass(JNIEnv *envp, jobject handle)
{
    Line line;
    FakeEnv *env = Enter(envp, "GetObjectClass", &line);
    FakeObject *object, *cls = NULL;

    PutObject(&line, "object", handle);
    if (env != NULL) {
        object = Resolve(env, handle, 0, "GetObjectClass");
        if (object == NULL) {
            Violation("bad-argument", "GetObjectClass", "null object");
        } else {
            PutString(&line, "className", object->className);
            cls = NewObject(env, KindClass, object->className);
            if (cls == NULL)
                Throw(env, "java/lang/OutOfMemoryError", &line);
        }
    }
    PutPointer(&line, "result", cls);
    Write(&line);
    return (jclass)cls;
}

/* --- the Java API ---------------------------------------------------------------- */

typedef jboolean(JNICALL *ApiFlagProc)(JNIEnv *env, jclass cls);
typedef jboolean(JNICALL *ApiExtendProc)(JNIEnv *env, jclass cls, jint milliseconds);
typedef void(JNICALL *ApiLogProc)(JNIEnv *env, jclass cls, jint severity, jstring text);

/* The class's native methods, in the order of the steps that call them. */
enum { ApiIsHosted, ApiReady, ApiExtendStart, ApiExtendStop, ApiLog, ApiNativeCount };
static const struct {
    const char *name;
    const char *signature;
} ApiNatives[ApiNativeCount] = {
    {"nativeIsHosted", "()Z"},      {"nativeReady", "()Z"},
    {"nativeExtendStart", "(I)Z"},  {"nativeExtendStop", "(I)Z"},
    {"nativeLog", "(ILjava/lang/String;)V"},
};
static void *ApiBound[ApiNativeCount]; /* under Lock */

/* Binds one method after the other, as HotSpot does; the first that the
 * class does not declare native throws, and the rest stay unbound. */
static jint JNICALL RegisterNatives(JNIEnv *envp, jclass cls, const JNINativeMethod *methods, jint count)
{
    Line line;
    FakeEnv *env = Enter(envp, "RegisterNatives", &line);
    FakeObject *object;
    jint result = JNI_OK;

    PutObject(&line, "class", cls);
    if (env == NULL) {
        Write(&line);
        return JNI_ERR;
    }
    object = Resolve(env, cls, KindClass, "RegisterNatives");
    if (object == NULL)
        Violation("bad-argument", "RegisterNatives", "no class");
    else
        PutString(&line, "className", object->className);
    if (count < 0 || (count > 0 && methods == NULL)) {
        Violation("bad-argument", "RegisterNatives", "no methods");
        count = 0;
    }
    PutKey(&line, "methods");
    PutRaw(&line, "[");
    for (jint i = 0; i < count; i++) {
        int k = 0;
        PutRaw(&line, i > 0 ? ",[" : "[");
        PutQuoted(&line, methods[i].name);
        PutRaw(&line, ",");
        PutQuoted(&line, methods[i].signature);
        PutRaw(&line, "]");
        if (methods[i].fnPtr == NULL)
            Violation("bad-argument", "RegisterNatives", "no function");
        while (k < ApiNativeCount && methods[i].name != NULL && methods[i].signature != NULL &&
               (strcmp(ApiNatives[k].name, methods[i].name) != 0 ||
                strcmp(ApiNatives[k].signature, methods[i].signature) != 0))
            k++;
        if (result == JNI_OK && (object == NULL || strcmp(object->className, ApiClass) != 0 || k == ApiNativeCount ||
                                 (Scenarios & ScenarioApiUnfit)))
            result = JNI_ERR;
        if (result == JNI_OK) {
            EnterCriticalSection(&Lock);
            ApiBound[k] = methods[i].fnPtr;
            LeaveCriticalSection(&Lock);
        }
    }
    PutRaw(&line, "]");
    if (result != JNI_OK)
        Throw(env, "java/lang/NoSuchMethodError", &line);
    PutInt(&line, "result", result);
    Write(&line);
    return result;
}

/* A string's UTF-16 units, its bytes read as UTF-8, into units (capacity
 * of them; NULL with 0 to count them); returns their count. */
static int StringUnits(const FakeObject *string, WCHAR *units, int capacity)
{
    return MultiByteToWideChar(CP_UTF8, 0, string->text, -1, units, capacity) - 1;
}

static jsize JNICALL GetStringLength(JNIEnv *envp, jstring handle)
{
    Line line;
    FakeEnv *env = Enter(envp, "GetStringLength", &line);
    FakeObject *string;
    jsize length = 0;

    PutObject(&line, "string", handle);
    if (env != NULL) {
        string = Resolve(env, handle, KindString, "GetStringLength");
        if (string == NULL)
            Violation("bad-argument", "GetStringLength", "no string");
        else
            length = StringUnits(string, NULL, 0);
    }
    PutInt(&line, "result", length);
    Write(&line);
    return length;
}

static void JNICALL GetStringRegion(JNIEnv *envp, jstring handle, jsize start, jsize length, jchar *buffer)
{
    Line line;
    FakeEnv *env = Enter(envp, "GetStringRegion", &line);
    FakeObject *string;
    WCHAR *units = NULL;
    int total;

    PutObject(&line, "string", handle);
    PutInt(&line, "start", start);
    PutInt(&line, "length", length);
    if (env == NULL) {
        Write(&line);
        return;
    }
    string = Resolve(env, handle, KindString, "GetStringRegion");
    if (string == NULL) {
        Violation("bad-argument", "GetStringRegion", "no string");
        Write(&line);
        return;
    }
    total = StringUnits(string, NULL, 0);
    if (start < 0 || length < 0 || start > total || length > total - start) {
        Throw(env, "java/lang/StringIndexOutOfBoundsException", &line);
    } else if (length > 0 && buffer == NULL) {
        Violation("bad-argument", "GetStringRegion", "no buffer");
    } else if ((units = (WCHAR *)malloc(((size_t)total + 1) * sizeof *units)) == NULL) {
        Throw(env, "java/lang/OutOfMemoryError", &line);
    } else {
        StringUnits(string, units, total + 1);
        memcpy(buffer, units + start, (size_t)length * sizeof *buffer);
    }
    free(units);
    Write(&line);
}

/* A new String of env's, its text a copy of text; NULL when there is no room. */
static FakeObject *NewText(FakeEnv *env, const char *text)
{
    FakeObject *string = NewObject(env, KindString, StringClass);
    if (string != NULL && (string->text = _strdup(text)) == NULL)
        string = NULL;
    return string;
}

/* The native a step calls, as the step's name says; -1 for none. */
static int ApiNativeOf(const char *step)
{
    static const struct {
        const char *prefix;
        int native;
    } Steps[] = {{"hosted", ApiIsHosted}, {"ready", ApiReady},      {"extendStart:", ApiExtendStart},
                 {"extendStop:", ApiExtendStop}, {"logLong:", ApiLog}, {"log:", ApiLog}, {"flood:", ApiLog}};

    for (size_t i = 0; i < sizeof Steps / sizeof *Steps; i++)
        if (strncmp(step, Steps[i].prefix, strlen(Steps[i].prefix)) == 0)
            return Steps[i].native;
    return -1;
}

/* log:<severity>:<text>, logLong:<severity>:<n> and flood:<n>. */
static void CallLog(ApiLogProc log, FakeEnv *env, jclass cls, const char *step)
{
    const char *argument = strchr(step, ':') + 1;
    char *end = NULL;
    long first = strtol(argument, &end, 10);
    char text[64];

    if (strncmp(step, "flood:", 6) == 0) {
        for (long i = 1; i <= first; i++) {
            snprintf(text, sizeof text, "flood %ld", i);
            log((JNIEnv *)env, cls, 0, (jstring)NewText(env, text));
        }
    } else if (strncmp(step, "logLong:", 8) == 0 && *end == ':') {
        long n = strtol(end + 1, NULL, 10);
        char *longText = (char *)malloc(n > 0 ? (size_t)n + 1 : 1);
        if (longText == NULL)
            return;
        for (long i = 0; i < n; i++)
            longText[i] = i == 0 ? 'a' : 'b';
        longText[n > 0 ? n : 0] = '\0';
        log((JNIEnv *)env, cls, (jint)first, (jstring)NewText(env, longText));
        free(longText);
    } else if (*end == ':') {
        log((JNIEnv *)env, cls, (jint)first, (jstring)NewText(env, end + 1));
    } else {
        Violation("bad-argument", "api", step);
    }
}

/* One step of kvdouble.api or kvdouble.stopApi, on the calling thread. */
static void CallApiStep(const char *step)
{
    FakeEnv *env = (FakeEnv *)TlsGetValue(EnvSlot);
    int native = ApiNativeOf(step);
    void *function = NULL;
    long long result = 0;
    jclass cls;
    Line line;

    if (strncmp(step, "sleep:", 6) == 0) {
        Sleep((DWORD)strtoul(step + 6, NULL, 10));
        Begin(&line, "api");
        PutString(&line, "step", step);
        Write(&line);
        return;
    }
    if (native < 0) {
        Violation("bad-argument", "api", step);
        return;
    }
    EnterCriticalSection(&Lock);
    function = ApiBound[native];
    LeaveCriticalSection(&Lock);
    cls = env != NULL && function != NULL ? (jclass)NewObject(env, KindClass, ApiClass) : NULL;
    if (cls == NULL) {
        Begin(&line, "api");
        PutString(&line, "step", step);
        PutInt(&line, "unbound", 1);
        Write(&line);
        return;
    }
    if (native == ApiIsHosted || native == ApiReady)
        result = ((ApiFlagProc)function)((JNIEnv *)env, cls);
    else if (native == ApiLog)
        CallLog((ApiLogProc)function, env, cls, step);
    else
        result = ((ApiExtendProc)function)((JNIEnv *)env, cls, (jint)strtol(strchr(step, ':') + 1, NULL, 10));
    Begin(&line, "api");
    PutString(&line, "step", step);
    PutInt(&line, "result", result);
    Write(&line);
}

/* The steps of a comma-separated list, one after the other; a step is at
 * most StepCapacity - 1 bytes. */
static void RunApiSteps(const char *steps)
{
    char step[StepCapacity];

    while (*steps != '\0') {
        size_t n = strcspn(steps, ",");
        if (n >= sizeof step)
            Violation("bad-argument", "api", "a step beyond the double's step capacity");
        snprintf(step, sizeof step, "%.*s", (int)(n < sizeof step ? n : sizeof step - 1), steps);
        CallApiStep(step);
        steps += n;
        if (*steps == ',')
            steps++;
    }
}

/* --- Java's output ---------------------------------------------------------------- */

/* One line of a stream at text (room bytes left): "<stream> <n>", padded
 * with '.' to LineBytes with its CRLF, and a terminator. Returns its length,
 * 0 when it does not fit. */
static size_t OutputLine(char *text, size_t room, const char *stream, long number)
{
    size_t length;
    int n = snprintf(text, room, "%s %ld", stream, number);

    if (n < 0 || (size_t)n + 3 > room || (LineBytes > 0 && (size_t)LineBytes + 1 > room))
        return 0;
    length = (size_t)n;
    while (LineBytes > 0 && length + 2 < (size_t)LineBytes)
        text[length++] = '.';
    text[length++] = '\r';
    text[length++] = '\n';
    text[length] = '\0';
    return length;
}

/* One WriteFile of text on the stream's standard handle as it is now,
 * recorded. Returns 1 when it worked. */
static int WriteOnce(const char *stream, DWORD which, const char *text, size_t length)
{
    Line line;
    HANDLE handle = GetStdHandle(which);
    DWORD written = 0;
    BOOL result = WriteFile(handle, text, (DWORD)length, &written, NULL);
    DWORD error = result ? 0 : GetLastError();

    Begin(&line, "output-write");
    PutString(&line, "stream", stream);
    PutPointer(&line, "handle", handle);
    PutString(&line, "bytes", text);
    PutInt(&line, "result", result ? 1 : 0);
    PutInt(&line, "written", (long long)written);
    PutInt(&line, "error", (long long)error);
    Write(&line);
    return result != 0;
}

/* One write of text, or with SplitWrites two: the first half, then, once
 * the far end has read it all (FlushFileBuffers on a pipe waits for that),
 * the rest. Returns 1 when every write worked. */
static int WriteText(const char *stream, DWORD which, char *text, size_t length)
{
    size_t half = length / 2;
    char rest;

    if (!SplitWrites || half == 0)
        return WriteOnce(stream, which, text, length);
    rest = text[half];
    text[half] = '\0';
    if (!WriteOnce(stream, which, text, half) || !FlushFileBuffers(GetStdHandle(which)))
        return 0;
    text[half] = rest;
    return WriteOnce(stream, which, text + half, length - half);
}

/* Writes the stream's lines from number `first` as Java's FileOutputStream
 * writes them: the standard handle as it is now, LinesPerWrite lines in
 * each WriteFile (split in two for standard output with SplitWrites).
 * Returns the lines' writes that succeeded. */
static long WriteStream(const char *stream, DWORD which, long first)
{
    char text[OutputWriteCapacity];
    long done = 0;
    long i = first;

    while (i < first + OutputLines) {
        size_t used = 0;
        for (long k = 0; k < LinesPerWrite && i < first + OutputLines; k++, i++) {
            size_t length = OutputLine(text + used, sizeof text - used, stream, i);
            if (length == 0) {
                Violation("bad-argument", "writes-output", "lines beyond the double's write capacity");
                return done;
            }
            used += length;
        }
        done += which == STD_OUTPUT_HANDLE ? WriteText(stream, which, text, used) : WriteOnce(stream, which, text, used);
    }
    return done;
}

/* With outputAgain: returns once the copier at the pipe's far end has taken
 * all that was written and is done with it. FlushFileBuffers on a pipe waits
 * until the reader has read everything in it; a line written after that and
 * flushed again is read only once the reader has come back for more. */
static void SyncStream(const char *stream, DWORD which)
{
    char text[OutputWriteCapacity];
    Line line;
    HANDLE handle = GetStdHandle(which);
    BOOL first = FlushFileBuffers(handle);
    DWORD firstError = first ? 0 : GetLastError();
    size_t length = OutputLine(text, sizeof text, stream, 0);
    BOOL written = length > 0 && WriteOnce(stream, which, text, length);
    BOOL second = FlushFileBuffers(handle);
    DWORD secondError = second ? 0 : GetLastError();

    Begin(&line, "output-sync");
    PutString(&line, "stream", stream);
    PutInt(&line, "flushed", first ? 1 : 0);
    PutInt(&line, "error", (long long)firstError);
    PutInt(&line, "written", written ? 1 : 0);
    PutInt(&line, "flushedAgain", second ? 1 : 0);
    PutInt(&line, "errorAgain", (long long)secondError);
    Write(&line);
}

/* One message through the VM's vfprintf hook, as HotSpot's jio_vfprintf
 * prints on a stream of its C runtime; recorded. */
static void CallVfprintfHook(FILE *stream, const char *name, const char *format, ...)
{
    static char text[HookArgumentCapacity + 64];
    va_list args;
    jint result;
    Line line;

    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    va_start(args, format);
    result = VfprintfHook(stream, format, args);
    va_end(args);
    Begin(&line, "vfprintf-hook");
    PutString(&line, "stream", name);
    PutString(&line, "format", format);
    PutString(&line, "text", text);
    PutInt(&line, "result", result);
    Write(&line);
}

/* The hook's messages of one batch: to stdout, to stderr, and to the file.
 * Returns the calls. */
static long CallHooks(long batch, const char *argument)
{
    long calls = 0;
    FILE *file;

    if (VfprintfHook == NULL)
        return 0;
    for (long i = 1 + (batch - 1) * HookLines; i <= batch * HookLines; i++, calls++)
        CallVfprintfHook(stdout, "stdout", "vm message %d: %s\n", (int)i, argument);
    for (long i = 1 + (batch - 1) * HookErrorLines; i <= batch * HookErrorLines; i++, calls++)
        CallVfprintfHook(stderr, "stderr", "vm warning %d: %s\n", (int)i, argument);
    if (HookFilePath[0] != '\0' && (file = fopen(HookFilePath, "a")) != NULL) {
        CallVfprintfHook(file, "file", "vm log %d: %s\n", (int)batch, argument);
        fclose(file);
        calls++;
    }
    return calls;
}

/* writes-output: both streams, then the hook's messages; batch 2 numbers
 * its lines and messages on from batch 1's. */
static void WriteBatch(long batch)
{
    static char argument[HookArgumentCapacity];
    Line line;
    long out, err;
    long hook;
    size_t length = snprintf(argument, sizeof argument, "from the VM");

    if (HookBytes >= HookArgumentCapacity)
        Violation("bad-argument", "writes-output", "hookBytes beyond the double's capacity");
    while (length < (size_t)HookBytes && length < sizeof argument - 1)
        argument[length++] = '.';
    argument[length] = '\0';

    out = WriteStream("stdout", STD_OUTPUT_HANDLE, 1 + (batch - 1) * OutputLines);
    err = WriteStream("stderr", STD_ERROR_HANDLE, 1 + (batch - 1) * OutputLines);
    hook = CallHooks(batch, argument);
    Begin(&line, "output-done");
    PutInt(&line, "batch", batch);
    PutInt(&line, "stdout", out);
    PutInt(&line, "stderr", err);
    PutInt(&line, "hook", hook);
    PutInt(&line, "given", VfprintfHook != NULL);
    Write(&line);
}

static void WriteOutput(void)
{
    DWORD start = GetTickCount();

    WriteBatch(1);
    if (OutputAgainPath[0] == '\0')
        return;
    SyncStream("stdout", STD_OUTPUT_HANDLE);
    SyncStream("stderr", STD_ERROR_HANDLE);
    while (GetTickCount() - start < MainBlockLimitMs && GetFileAttributesA(OutputAgainPath) == INVALID_FILE_ATTRIBUTES)
        Sleep(PollMs);
    WriteBatch(2);
}

/* main(String[]): records the elements, then writes, returns, throws, blocks
 * or ends the VM as the scenario says. */
static void InvokeMain(JNIEnv *envp, const char *call, jclass cls, jmethodID method, jobject argument)
{
    Line line;
    FakeEnv *env = Enter(envp, call, &line);
    FakeObject *target, *array;
    const char *reason = "returned";

    PutObject(&line, "class", cls);
    PutPointer(&line, "method", method);
    if (env == NULL) {
        Write(&line);
        return;
    }
    target = Resolve(env, cls, KindClass, call);
    if (target == NULL || (const FakeMethod *)method != &MainMethod || strcmp(target->className, MainClass) != 0) {
        Violation("bad-argument", call, "not the main class and its main");
        Write(&line);
        return;
    }
    PutString(&line, "methodName", MainMethod.name);
    array = Resolve(env, argument, KindArray, call);
    PutKey(&line, "args");
    if (array == NULL) {
        Violation("bad-argument", call, "main called without an array");
        PutRaw(&line, "null");
    } else {
        PutRaw(&line, "[");
        for (jsize i = 0; i < array->length; i++) {
            if (i > 0)
                PutRaw(&line, ",");
            PutQuoted(&line, array->elements[i] != NULL ? array->elements[i]->text : NULL);
        }
        PutRaw(&line, "]");
    }
    Write(&line);

    RunApiSteps(ApiSteps);
    if (Scenarios & ScenarioWritesOutput)
        WriteOutput();
    if (Scenarios & ScenarioMainBlocks) {
        DWORD start = GetTickCount();
        reason = "timeout";
        while (GetTickCount() - start < MainBlockLimitMs) {
            if (WaitForSingleObject(Dispatched, PollMs) == WAIT_OBJECT_0) {
                reason = "event";
                break;
            }
            if (ReleasePath[0] != '\0' && GetFileAttributesA(ReleasePath) != INVALID_FILE_ATTRIBUTES) {
                reason = "release";
                break;
            }
        }
    }
    if (Scenarios & ScenarioMainExits)
        SystemExit(ExitCode);
    if (Scenarios & ScenarioMainHalts)
        RuntimeHalt(ExitCode);
    if (Scenarios & ScenarioMainAborts)
        VmAbort();
    Begin(&line, "main-returns");
    PutInt(&line, "env", env->id);
    PutString(&line, "reason", reason);
    if (Scenarios & ScenarioMainThrows)
        Throw(env, "java/lang/IllegalStateException", &line);
    Write(&line);
}

/* System.exit(int), called through JNI: returns only when the call is not
 * System.exit on java/lang/System (recorded). */
static void InvokeExit(JNIEnv *envp, const char *call, jclass cls, jint code)
{
    Line line;
    FakeEnv *env = Enter(envp, call, &line);
    FakeObject *target;
    char args[32];

    PutObject(&line, "class", cls);
    PutPointer(&line, "method", &SystemExitMethod);
    if (env == NULL) {
        Write(&line);
        return;
    }
    target = Resolve(env, cls, KindClass, call);
    if (target == NULL || strcmp(target->className, SystemClass) != 0) {
        Violation("bad-argument", call, "System.exit on another class");
        Write(&line);
        return;
    }
    PutString(&line, "className", SystemClass);
    PutString(&line, "methodName", SystemExitMethod.name);
    PutKey(&line, "args");
    snprintf(args, sizeof args, "[%ld]", (long)code);
    PutRaw(&line, args);
    Write(&line);
    SystemExit(code);
}

static int IsSystemExit(jmethodID method)
{
    return (const FakeMethod *)method == &SystemExitMethod;
}

static void JNICALL CallStaticVoidMethodV(JNIEnv *env, jclass cls, jmethodID method, va_list args)
{
    if (IsSystemExit(method))
        InvokeExit(env, "CallStaticVoidMethodV", cls, va_arg(args, jint));
    else
        InvokeMain(env, "CallStaticVoidMethodV", cls, method, va_arg(args, jobject));
}

static void JNICALL CallStaticVoidMethod(JNIEnv *env, jclass cls, jmethodID method, ...)
{
    va_list args;
    va_start(args, method);
    if (IsSystemExit(method))
        InvokeExit(env, "CallStaticVoidMethod", cls, va_arg(args, jint));
    else
        InvokeMain(env, "CallStaticVoidMethod", cls, method, va_arg(args, jobject));
    va_end(args);
}

static void JNICALL CallStaticVoidMethodA(JNIEnv *env, jclass cls, jmethodID method, const jvalue *args)
{
    if (IsSystemExit(method) && args == NULL)
        Violation("bad-argument", "CallStaticVoidMethodA", "System.exit without its argument");
    else if (IsSystemExit(method))
        InvokeExit(env, "CallStaticVoidMethodA", cls, args[0].i);
    else
        InvokeMain(env, "CallStaticVoidMethodA", cls, method, args != NULL ? args[0].l : NULL);
}

/* getInstance(): the event manager, unless the scenario has it throw or give null. */
static jobject GetInstance(JNIEnv *envp, const char *call, jclass cls, jmethodID method)
{
    Line line;
    FakeEnv *env = Enter(envp, call, &line);
    FakeObject *target, *instance = NULL;

    PutObject(&line, "class", cls);
    PutPointer(&line, "method", method);
    if (env == NULL) {
        Write(&line);
        return NULL;
    }
    target = Resolve(env, cls, KindClass, call);
    if (target == NULL || (const FakeMethod *)method != &GetInstanceMethod ||
        strcmp(target->className, ManagerClass) != 0) {
        Violation("bad-argument", call, "not the event manager class and its getInstance");
    } else {
        PutString(&line, "methodName", GetInstanceMethod.name);
        if (Scenarios & ScenarioEmGetInstanceThrows)
            Throw(env, "java/lang/IllegalStateException", &line);
        else if (!(Scenarios & ScenarioEmGetInstanceNull))
            instance = NewObject(env, KindManager, ManagerClass);
    }
    PutPointer(&line, "result", instance);
    Write(&line);
    return (jobject)instance;
}

static jobject JNICALL CallStaticObjectMethodV(JNIEnv *env, jclass cls, jmethodID method, va_list args)
{
    (void)args;
    return GetInstance(env, "CallStaticObjectMethodV", cls, method);
}

static jobject JNICALL CallStaticObjectMethod(JNIEnv *env, jclass cls, jmethodID method, ...)
{
    return GetInstance(env, "CallStaticObjectMethod", cls, method);
}

static jobject JNICALL CallStaticObjectMethodA(JNIEnv *env, jclass cls, jmethodID method, const jvalue *args)
{
    (void)args;
    return GetInstance(env, "CallStaticObjectMethodA", cls, method);
}

/* Waits, as dispatch-blocks has a Stop do, for the dispatch release file. */
static void BlockDispatch(jint code)
{
    DWORD start = GetTickCount();
    const char *reason = "timeout";
    Line line;

    Begin(&line, "dispatch-blocked");
    PutInt(&line, "code", code);
    Write(&line);
    while (GetTickCount() - start < MainBlockLimitMs) {
        if (DispatchReleasePath[0] != '\0' && GetFileAttributesA(DispatchReleasePath) != INVALID_FILE_ATTRIBUTES) {
            reason = "release";
            break;
        }
        Sleep(PollMs);
    }
    Begin(&line, "dispatch-released");
    PutInt(&line, "code", code);
    PutString(&line, "reason", reason);
    Write(&line);
}

/* dispatchSCMEvent(int): records the code and lets a blocked main return.
 * With stop-exits a Stop calls System.exit instead, and main stays; with
 * dispatch-blocks a Stop returns, and lets main go, once released. */
static void Dispatch(JNIEnv *envp, const char *call, jobject handle, jmethodID method, jint code)
{
    Line line;
    FakeEnv *env = Enter(envp, call, &line);
    FakeObject *target;

    PutObject(&line, "object", handle);
    PutPointer(&line, "method", method);
    PutInt(&line, "code", code);
    if (env == NULL) {
        Write(&line);
        return;
    }
    target = Resolve(env, handle, KindManager, call);
    if (target == NULL || (const FakeMethod *)method != &DispatchMethod) {
        Violation("bad-argument", call, "not the event manager and its dispatchSCMEvent");
        Write(&line);
        return;
    }
    PutString(&line, "methodName", DispatchMethod.name);
    if (Scenarios & ScenarioEmDispatchThrows)
        Throw(env, "java/lang/IllegalStateException", &line);
    Write(&line);
    if (code == SERVICE_CONTROL_STOP && (Scenarios & ScenarioStopExits))
        SystemExit(ExitCode);
    if (code == SERVICE_CONTROL_STOP && (Scenarios & ScenarioDispatchBlocks))
        BlockDispatch(code);
    SetEvent(Dispatched);
    if (Scenarios & ScenarioDestroyDuringDispatch)
        while (!VmFlag(&Destroying))
            Sleep(PollMs);
}

static void JNICALL CallVoidMethodV(JNIEnv *env, jobject object, jmethodID method, va_list args)
{
    Dispatch(env, "CallVoidMethodV", object, method, va_arg(args, jint));
}

static void JNICALL CallVoidMethod(JNIEnv *env, jobject object, jmethodID method, ...)
{
    va_list args;
    va_start(args, method);
    Dispatch(env, "CallVoidMethod", object, method, va_arg(args, jint));
    va_end(args);
}

static void JNICALL CallVoidMethodA(JNIEnv *env, jobject object, jmethodID method, const jvalue *args)
{
    Dispatch(env, "CallVoidMethodA", object, method, args != NULL ? args[0].i : 0);
}

/* Every slot the double does not provide: one entry per slot, so that the
 * record names it. The process ends here: the callee cannot know how many
 * arguments a __stdcall caller pushed, so it cannot return. */
static void UnexpectedCall(int slot)
{
    Line line;
    Begin(&line, "unexpected-call");
    PutInt(&line, "slot", slot);
    PutString(&line, "of", slot < EnvSlotCount ? EnvSlotNames[slot] : "?");
    Write(&line);
    TerminateProcess(GetCurrentProcess(), UnexpectedExitCode);
}

#define KV_SLOT(h, l) \
    static void JNICALL UnexpectedSlot##h##l(void) { UnexpectedCall(0x##h##l); }
#define KV_SLOTS16(h) \
    KV_SLOT(h, 0) KV_SLOT(h, 1) KV_SLOT(h, 2) KV_SLOT(h, 3) KV_SLOT(h, 4) KV_SLOT(h, 5) KV_SLOT(h, 6) \
    KV_SLOT(h, 7) KV_SLOT(h, 8) KV_SLOT(h, 9) KV_SLOT(h, a) KV_SLOT(h, b) KV_SLOT(h, c) KV_SLOT(h, d) \
    KV_SLOT(h, e) KV_SLOT(h, f)
KV_SLOTS16(0) KV_SLOTS16(1) KV_SLOTS16(2) KV_SLOTS16(3) KV_SLOTS16(4) KV_SLOTS16(5) KV_SLOTS16(6) KV_SLOTS16(7)
KV_SLOTS16(8) KV_SLOTS16(9) KV_SLOTS16(a) KV_SLOTS16(b) KV_SLOTS16(c) KV_SLOTS16(d) KV_SLOTS16(e) KV_SLOTS16(f)

#define KV_REF(h, l) UnexpectedSlot##h##l,
#define KV_REFS16(h) \
    KV_REF(h, 0) KV_REF(h, 1) KV_REF(h, 2) KV_REF(h, 3) KV_REF(h, 4) KV_REF(h, 5) KV_REF(h, 6) KV_REF(h, 7) \
    KV_REF(h, 8) KV_REF(h, 9) KV_REF(h, a) KV_REF(h, b) KV_REF(h, c) KV_REF(h, d) KV_REF(h, e) KV_REF(h, f)
typedef void(JNICALL *SlotProc)(void);
static const SlotProc UnexpectedSlots[256] = {
    KV_REFS16(0) KV_REFS16(1) KV_REFS16(2) KV_REFS16(3) KV_REFS16(4) KV_REFS16(5) KV_REFS16(6) KV_REFS16(7)
    KV_REFS16(8) KV_REFS16(9) KV_REFS16(a) KV_REFS16(b) KV_REFS16(c) KV_REFS16(d) KV_REFS16(e) KV_REFS16(f)};

_Static_assert(sizeof(struct JNINativeInterface_) == EnvSlotCount * sizeof(void *),
               "the slot names do not match the JNIEnv table of this jni.h");
_Static_assert(EnvSlotCount <= 256, "more JNIEnv slots than catch-all entries");

static void FillEnvTable(void)
{
    for (int i = 0; i < EnvSlotCount; i++)
        memcpy((char *)&EnvTable + i * sizeof(void *), &UnexpectedSlots[i], sizeof(void *));
    EnvTable.FindClass = FindClass;
    EnvTable.GetStaticMethodID = GetStaticMethodID;
    EnvTable.GetMethodID = GetMethodID;
    EnvTable.NewObjectArray = NewObjectArray;
    EnvTable.NewStringUTF = NewStringUTF;
    EnvTable.SetObjectArrayElement = SetObjectArrayElement;
    EnvTable.ExceptionCheck = ExceptionCheck;
    EnvTable.ExceptionClear = ExceptionClear;
    EnvTable.ExceptionDescribe = ExceptionDescribe;
    EnvTable.NewGlobalRef = NewGlobalRef;
    EnvTable.GetObjectClass = GetObjectClass;
    EnvTable.RegisterNatives = RegisterNatives;
    EnvTable.GetStringLength = GetStringLength;
    EnvTable.GetStringRegion = GetStringRegion;
    EnvTable.CallStaticVoidMethod = CallStaticVoidMethod;
    EnvTable.CallStaticVoidMethodV = CallStaticVoidMethodV;
    EnvTable.CallStaticVoidMethodA = CallStaticVoidMethodA;
    EnvTable.CallStaticObjectMethod = CallStaticObjectMethod;
    EnvTable.CallStaticObjectMethodV = CallStaticObjectMethodV;
    EnvTable.CallStaticObjectMethodA = CallStaticObjectMethodA;
    EnvTable.CallVoidMethod = CallVoidMethod;
    EnvTable.CallVoidMethodV = CallVoidMethodV;
    EnvTable.CallVoidMethodA = CallVoidMethodA;
}

/* --- the JavaVM functions ------------------------------------------------------- */

/* Starts the line of a JavaVM call; returns 1 when the VM is already destroyed
 * (recorded). A call that gets into the VM (all but GetEnv) never returns once
 * the VM has begun to halt. */
static int EnterVm(JavaVM *vm, const char *call, Line *line, int entersVm)
{
    int destroyed;
    Begin(line, call);
    PutPointer(line, "vm", vm);
    if (vm != (JavaVM *)&TheVm)
        Violation("bad-argument", call, "not this JavaVM");
    if (entersVm)
        FreezeIfHalted(line);
    EnterCriticalSection(&Lock);
    destroyed = Destroyed;
    LeaveCriticalSection(&Lock);
    if (destroyed)
        Violation("call-after-destroy", call, NULL);
    return destroyed;
}

/* A new environment for the calling thread, or NULL when none are left. */
static FakeEnv *NewEnv(int daemon)
{
    FakeEnv *env = NULL;
    EnterCriticalSection(&Lock);
    if (EnvCount < EnvCapacity) {
        env = &Envs[EnvCount];
        env->functions = &EnvTable;
        env->id = ++EnvCount;
        env->owner = GetCurrentThreadId();
        env->attached = 1;
        env->daemon = daemon;
        env->pending = NULL;
    }
    LeaveCriticalSection(&Lock);
    if (env != NULL)
        TlsSetValue(EnvSlot, env);
    return env;
}

/* Attached non-daemon threads other than the caller's. */
static int OtherAttachedThreads(void)
{
    int count = 0;
    EnterCriticalSection(&Lock);
    for (int i = 0; i < EnvCount; i++)
        if (Envs[i].attached && !Envs[i].daemon && Envs[i].owner != GetCurrentThreadId())
            count++;
    LeaveCriticalSection(&Lock);
    return count;
}

/* Returns once no other non-daemon thread is attached. With `flag`, the last
 * look at the thread list and setting the flag are one step, as the VM's
 * thread lock makes them: an attach either comes before it and is waited
 * for, or sees the flag. */
static void AwaitOtherThreads(int *flag)
{
    int waiting;

    for (;;) {
        EnterCriticalSection(&Lock);
        waiting = OtherAttachedThreads();
        if (waiting == 0 && flag != NULL)
            *flag = 1;
        LeaveCriticalSection(&Lock);
        if (waiting == 0)
            return;
        Sleep(PollMs);
    }
}

/* Returns once every other non-daemon thread has detached, and after the
 * linger time, as a VM returns once the application's threads have ended. */
static jint JNICALL DestroyJavaVM(JavaVM *vm)
{
    Line line;
    FakeEnv *own = (FakeEnv *)TlsGetValue(EnvSlot);
    int waiting;

    if (EnterVm(vm, "DestroyJavaVM", &line, 1)) {
        Write(&line);
        return JNI_ERR;
    }
    PutInt(&line, "env", own != NULL ? own->id : 0);
    SetVmFlag(&Destroying);
    waiting = OtherAttachedThreads();
    PutInt(&line, "attachedThreads", waiting);
    if (Scenarios & ScenarioLinger)
        PutInt(&line, "lingerMs", LingerMs);
    Write(&line);

    if (Scenarios & ScenarioLinger) {
        AwaitOtherThreads(NULL);
        Sleep(LingerMs);
    }
    AwaitOtherThreads(&TearingDown);
    Begin(&line, "DestroyJavaVM-teardown");
    PutInt(&line, "teardownMs", TeardownMs);
    Write(&line);
    if (TeardownMs > 0)
        Sleep(TeardownMs);

    EnterCriticalSection(&Lock);
    Destroyed = 1;
    for (int i = 0; i < EnvCount; i++)
        Envs[i].attached = 0;
    LeaveCriticalSection(&Lock);
    Begin(&line, "DestroyJavaVM-returns");
    Write(&line);
    return JNI_OK;
}

static void PutAttachArgs(Line *line, void *args)
{
    JavaVMAttachArgs *attach = (JavaVMAttachArgs *)args;
    PutKey(line, "args");
    if (attach == NULL) {
        PutRaw(line, "null");
        return;
    }
    PutHex(line, "argsVersion", (unsigned long)attach->version);
    PutString(line, "argsName", attach->name);
    PutPointer(line, "argsGroup", attach->group);
}

static jint Attach(JavaVM *vm, void **penv, void *args, int daemon, const char *call)
{
    Line line;
    FakeEnv *env;
    jint result = JNI_OK;
    int destroyed;
    int frozen;
    int already;

    /* HotSpot refuses an attach once DestroyJavaVM has returned (its VM is
     * no longer created): a thread that chose to attach just before the
     * VM's end gets JNI_ERR, which is no misuse. */
    Begin(&line, call);
    PutPointer(&line, "vm", vm);
    if (vm != (JavaVM *)&TheVm)
        Violation("bad-argument", call, "not this JavaVM");
    if (daemon)
        PutInt(&line, "daemon", 1);
    FreezeIfHalted(&line);
    /* One look at the VM decides, and the new environment is on the thread
     * list before DestroyJavaVM can look at it again. */
    EnterCriticalSection(&Lock);
    destroyed = Destroyed;
    frozen = !destroyed && TearingDown;
    env = (FakeEnv *)TlsGetValue(EnvSlot);
    already = env != NULL && env->attached;
    if (destroyed || frozen || (Scenarios & ScenarioAttachFails)) {
        result = JNI_ERR;
    } else if (!already) {
        env = NewEnv(daemon);
        if (env == NULL)
            result = JNI_ENOMEM;
    }
    LeaveCriticalSection(&Lock);
    if (destroyed) {
        PutInt(&line, "destroyed", 1);
        PutInt(&line, "result", JNI_ERR);
        Write(&line);
        return JNI_ERR;
    }
    PutAttachArgs(&line, args);
    if (frozen)
        Freeze(&line);
    if (result == JNI_OK && already)
        PutString(&line, "already", "attached");
    if (result == JNI_OK && penv != NULL)
        *penv = env;
    if (result == JNI_OK) {
        PutInt(&line, "env", env->id);
        PutPointer(&line, "envp", env);
    }
    PutInt(&line, "result", result);
    Write(&line);
    return result;
}

static jint JNICALL AttachCurrentThread(JavaVM *vm, void **penv, void *args)
{
    return Attach(vm, penv, args, 0, "AttachCurrentThread");
}

static jint JNICALL AttachCurrentThreadAsDaemon(JavaVM *vm, void **penv, void *args)
{
    return Attach(vm, penv, args, 1, "AttachCurrentThreadAsDaemon");
}

static jint JNICALL DetachCurrentThread(JavaVM *vm)
{
    Line line;
    FakeEnv *env = (FakeEnv *)TlsGetValue(EnvSlot);
    jint result = JNI_OK;

    EnterVm(vm, "DetachCurrentThread", &line, 1);
    if (env == NULL || !env->attached) {
        result = JNI_EDETACHED;
    } else {
        PutInt(&line, "env", env->id);
        if (env->pending != NULL)
            Violation("exception-pending", "DetachCurrentThread", env->pending);
        EnterCriticalSection(&Lock);
        env->attached = 0;
        LeaveCriticalSection(&Lock);
        TlsSetValue(EnvSlot, NULL);
        /* Off the thread list, and so no longer waited for: DestroyJavaVM
         * goes on, and this thread never gets out. */
        if (VmFlag(&Destroying))
            Freeze(&line);
    }
    PutInt(&line, "result", result);
    Write(&line);
    return result;
}

static jint JNICALL GetEnv(JavaVM *vm, void **penv, jint version)
{
    Line line;
    FakeEnv *env = (FakeEnv *)TlsGetValue(EnvSlot);
    jint result = JNI_OK;

    EnterVm(vm, "GetEnv", &line, 0);
    PutHex(&line, "version", (unsigned long)version);
    if (env == NULL || !env->attached) {
        env = NULL;
        result = JNI_EDETACHED;
    } else {
        PutInt(&line, "env", env->id);
    }
    if (penv != NULL)
        *penv = env;
    PutInt(&line, "result", result);
    Write(&line);
    return result;
}

/* --- the exported entry points ----------------------------------------------- */

/* The value of "-Dkvdouble.<name>=" in an option, or NULL. */
static const char *OptionValue(const char *option, const char *name)
{
    char prefix[64];
    size_t n;
    snprintf(prefix, sizeof prefix, "-Dkvdouble.%s=", name);
    n = strlen(prefix);
    return option != NULL && strncmp(option, prefix, n) == 0 ? option + n : NULL;
}

static void CopyPath(char *destination, size_t capacity, const char *value, const char *option)
{
    if (strlen(value) >= capacity) {
        Violation("bad-argument", "JNI_CreateJavaVM", option);
        return;
    }
    snprintf(destination, capacity, "%s", value);
}

/* Adds the scenarios of a comma-separated list; 1 when a name is unknown. */
static int AddScenarios(const char *list)
{
    char name[64];
    int unknown = 0;

    while (*list != '\0') {
        size_t n = strcspn(list, ",");
        size_t i;
        snprintf(name, sizeof name, "%.*s", (int)(n < sizeof name ? n : sizeof name - 1), list);
        for (i = 0; i < sizeof ScenarioNames / sizeof *ScenarioNames; i++)
            if (strcmp(ScenarioNames[i].name, name) == 0)
                break;
        if (n >= sizeof name || i == sizeof ScenarioNames / sizeof *ScenarioNames) {
            Violation("bad-scenario", "JNI_CreateJavaVM", name);
            unknown = 1;
        } else {
            Scenarios |= ScenarioNames[i].flag;
        }
        list += n;
        if (*list == ',')
            list++;
    }
    return unknown;
}

/* Takes the double's own options. The log path comes first, so that what
 * the others record lands in the right file. Returns 1 on a bad scenario. */
static int ApplyOptions(const JavaVMInitArgs *init)
{
    const char *value;
    int bad = 0;

    for (jint i = 0; i < init->nOptions; i++)
        if ((value = OptionValue(init->options[i].optionString, "log")) != NULL)
            CopyPath(LogPath, sizeof LogPath, value, init->options[i].optionString);
    for (jint i = 0; i < init->nOptions; i++) {
        const char *option = init->options[i].optionString;
        if ((value = OptionValue(option, "scenario")) != NULL)
            bad |= AddScenarios(value);
        else if ((value = OptionValue(option, "release")) != NULL)
            CopyPath(ReleasePath, sizeof ReleasePath, value, option);
        else if ((value = OptionValue(option, "lingerMs")) != NULL)
            LingerMs = (DWORD)strtoul(value, NULL, 10);
        else if ((value = OptionValue(option, "teardownMs")) != NULL)
            TeardownMs = (DWORD)strtoul(value, NULL, 10);
        else if ((value = OptionValue(option, "exitCode")) != NULL)
            ExitCode = (jint)strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "shutdownHookMs")) != NULL)
            ShutdownHookMs = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "dispatchRelease")) != NULL)
            CopyPath(DispatchReleasePath, sizeof DispatchReleasePath, value, option);
        else if (option != NULL && strcmp(option, "exit") == 0)
            ExitHook = (ExitHookProc)init->options[i].extraInfo;
        else if ((value = OptionValue(option, "outputLines")) != NULL)
            OutputLines = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "lineBytes")) != NULL)
            LineBytes = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "linesPerWrite")) != NULL)
            LinesPerWrite = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "hookBytes")) != NULL)
            HookBytes = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "hookLines")) != NULL)
            HookLines = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "api")) != NULL)
            CopyPath(ApiSteps, sizeof ApiSteps, value, option);
        else if ((value = OptionValue(option, "stopApi")) != NULL)
            CopyPath(StopApiSteps, sizeof StopApiSteps, value, option);
        else if ((value = OptionValue(option, "initMs")) != NULL)
            InitMs = (DWORD)strtoul(value, NULL, 10);
        else if ((value = OptionValue(option, "hookErrorLines")) != NULL)
            HookErrorLines = strtol(value, NULL, 10);
        else if ((value = OptionValue(option, "hookFile")) != NULL)
            CopyPath(HookFilePath, sizeof HookFilePath, value, option);
        else if ((value = OptionValue(option, "splitWrites")) != NULL)
            SplitWrites = strtol(value, NULL, 10) != 0;
        else if ((value = OptionValue(option, "outputAgain")) != NULL)
            CopyPath(OutputAgainPath, sizeof OutputAgainPath, value, option);
        else if (option != NULL && strcmp(option, "abort") == 0)
            AbortHook = (AbortHookProc)init->options[i].extraInfo;
        else if (option != NULL && strcmp(option, "vfprintf") == 0)
            VfprintfHook = (VfprintfHookProc)init->options[i].extraInfo;
    }
    return bad;
}

/* "hooks":{"exit":1,...}: the VM's own hook options among the options, each
 * with 1 when its extraInfo is set; nothing when there are none. */
static void PutHookOptions(Line *line, const JavaVMInitArgs *init)
{
    static const char *const Hooks[] = {"exit", "abort", "vfprintf"};
    int count = 0;

    for (jint i = 0; init->options != NULL && i < init->nOptions; i++) {
        const char *option = init->options[i].optionString;
        for (size_t h = 0; option != NULL && h < sizeof Hooks / sizeof *Hooks; h++) {
            if (strcmp(option, Hooks[h]) != 0)
                continue;
            if (count++ == 0)
                PutKey(line, "hooks");
            PutRaw(line, count == 1 ? "{" : ",");
            PutQuoted(line, Hooks[h]);
            PutRaw(line, init->options[i].extraInfo != NULL ? ":1" : ":0");
        }
    }
    if (count > 0)
        PutRaw(line, "}");
}

/* create-aborts: HotSpot's vm_exit_during_initialization for -Xmx1k. */
static __attribute__((noreturn)) void AbortCreation(void)
{
    static const char *const Reason[] = {"Error occurred during initialization of VM\n", "Too small maximum heap\n"};
    DWORD written;

    /* HotSpot prints the reason on its standard output. */
    for (size_t i = 0; i < sizeof Reason / sizeof *Reason; i++) {
        if (VfprintfHook != NULL)
            CallVfprintfHook(stdout, "stdout", "%s", Reason[i]);
        else
            WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), Reason[i], (DWORD)strlen(Reason[i]), &written, NULL);
    }
    EnterCriticalSection(&Lock);
    AbortCall.started = 1;
    LeaveCriticalSection(&Lock);
    RunHook(&AbortCall);
    ExitProcess(AbortExitCode);
}

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **pvm, void **penv, void *args)
{
    const JavaVMInitArgs *init = (const JavaVMInitArgs *)args;
    char directory[MAX_PATH];
    DWORD length;
    Line line;
    FakeEnv *env;
    jint result = JNI_OK;
    int badScenario = 0;
    int extraInfo = 0;

    if (init != NULL && init->nOptions >= 0 && (init->nOptions == 0 || init->options != NULL))
        badScenario = ApplyOptions(init);

    Begin(&line, "JNI_CreateJavaVM");
    length = GetCurrentDirectoryA(sizeof directory, directory);
    PutString(&line, "cwd", length > 0 && length < sizeof directory ? directory : NULL);
    /* The process's code page: 65001 when its manifest made it UTF-8. */
    PutInt(&line, "acp", (jint)GetACP());
#ifdef KVDOUBLE_DEPENDENCY
    PutString(&line, "dependency", KvDepModule());
#endif
    if (init == NULL) {
        Violation("bad-argument", "JNI_CreateJavaVM", "no creation arguments");
        Write(&line);
        return JNI_EINVAL;
    }
    PutHex(&line, "version", (unsigned long)init->version);
    PutInt(&line, "nOptions", init->nOptions);
    PutKey(&line, "options");
    PutRaw(&line, "[");
    for (jint i = 0; init->options != NULL && i < init->nOptions; i++) {
        if (i > 0)
            PutRaw(&line, ",");
        PutQuoted(&line, init->options[i].optionString);
        if (init->options[i].extraInfo != NULL)
            extraInfo++;
    }
    PutRaw(&line, "]");
    PutInt(&line, "extraInfo", extraInfo);
    PutHookOptions(&line, init);
    PutInt(&line, "ignoreUnrecognized", init->ignoreUnrecognized);

    EnterCriticalSection(&Lock);
    if (Created)
        result = JNI_EEXIST;
    Created = 1;
    LeaveCriticalSection(&Lock);
    if (result == JNI_OK && (init->version != JNI_VERSION_1_2 && init->version != JNI_VERSION_1_4 &&
                             init->version != JNI_VERSION_1_6 && init->version != JNI_VERSION_1_8))
        result = JNI_EVERSION;
    if (result == JNI_OK && (init->nOptions < 0 || (init->nOptions > 0 && init->options == NULL) || badScenario))
        result = JNI_EINVAL;
    if (result == JNI_OK && (Scenarios & ScenarioCreateFails))
        result = JNI_ERR;
    if (result == JNI_OK && (pvm == NULL || penv == NULL)) {
        Violation("bad-argument", "JNI_CreateJavaVM", "no place for the VM or the environment");
        result = JNI_EINVAL;
    }
    if (result == JNI_OK && (Scenarios & ScenarioCreateAborts)) {
        Write(&line);
        AbortCreation();
    }
    if (result == JNI_OK) {
        StartVmThread();
        SetConsoleCtrlHandler(VmConsoleHandler, TRUE);
        env = NewEnv(0);
        *pvm = (JavaVM *)&TheVm;
        *penv = env;
        PutPointer(&line, "vm", *pvm);
        PutInt(&line, "env", env->id);
        PutPointer(&line, "envp", env);
    }
    PutInt(&line, "result", result);
    Write(&line);
    return result;
}

#ifndef KVDOUBLE_NO_DEFAULT_INIT_ARGS
/* The host only checks that this entry point exists; a call is recorded. */
JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void *args)
{
    Line line;
    Begin(&line, "JNI_GetDefaultJavaVMInitArgs");
    PutPointer(&line, "args", args);
    Write(&line);
    return JNI_ERR;
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    char module[MAX_PATH];
    DWORD length;
    Line line;

    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    InitializeCriticalSection(&Lock);
    EnvSlot = TlsAlloc();
    Dispatched = CreateEventA(NULL, TRUE, FALSE, NULL);
    Never = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (EnvSlot == TLS_OUT_OF_INDEXES || Dispatched == NULL || Never == NULL)
        return FALSE;
    FillEnvTable();
    VmTable.DestroyJavaVM = DestroyJavaVM;
    VmTable.AttachCurrentThread = AttachCurrentThread;
    VmTable.DetachCurrentThread = DetachCurrentThread;
    VmTable.GetEnv = GetEnv;
    VmTable.AttachCurrentThreadAsDaemon = AttachCurrentThreadAsDaemon;

    length = GetEnvironmentVariableA("KVDOUBLE_LOG", LogPath, sizeof LogPath);
    if (length == 0 || length >= sizeof LogPath)
        LogPath[0] = '\0';
    length = GetModuleFileNameA(instance, module, sizeof module);
    Begin(&line, "DllMain");
    PutString(&line, "module", length > 0 && length < sizeof module ? module : NULL);
    Write(&line);
    return TRUE;
}
