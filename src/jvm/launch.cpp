/* VM launch: create the Java VM in this process, run the main class, destroy the VM. */
#include <direct.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../host.h"
#include "../log/capture.h"
#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "jvm.h"

static const char MainMethodName[] = "main";
static const char MainMethodSignature[] = "([Ljava/lang/String;)V";
static const char StringClassName[] = "java/lang/String";
static const char SystemClassName[] = "java/lang/System";
static const char ExitMethodName[] = "exit";
static const char ExitMethodSignature[] = "(I)V";

/* 1 after describing and clearing a pending exception. Its stack trace is
 * the reason, and goes where Java's standard error goes: the stderr log of
 * a service, a console run's console. */
static int DescribeException(JNIEnv *env)
{
    if (env->ExceptionCheck() != JNI_TRUE)
        return 0;
    env->ExceptionDescribe();
    env->ExceptionClear();
    return 1;
}

int CheckJavaException(JNIEnv *env, const char *message, int type)
{
    if (!DescribeException(env))
        return 0;
    WriteMessageOfType(type, message);
    return 1;
}

int CheckNotNull(const void *value, const char *message, int type)
{
    if (value != NULL)
        return 0;
    WriteMessageOfType(type, message);
    return 1;
}

int CheckResult(JNIEnv *env, const void *value, const char *message, int type)
{
    return CheckJavaException(env, message, type) || CheckNotNull(value, message, type);
}

static void WriteFormatted(const char *format, const char *text)
{
    char message[LaunchMessageCapacity];
    snprintf(message, sizeof message, format, text);
    WriteError(message);
}

int IsPathSeparator(char c)
{
    return c == '\\' || c == '/';
}

/* 1 when path names a folder of its own (a separator, or a drive letter);
 * 0 for a bare module name, which LoadLibraryA searches for. */
static int HasFolderPart(const char *path)
{
    if (path[0] != '\0' && path[1] == ':')
        return 1;
    for (const char *c = path; *c != '\0'; c++)
        if (IsPathSeparator(*c))
            return 1;
    return 0;
}

/* Position of the last separator in path[0..length), or -1. */
static int LastSeparator(const char *path, int length)
{
    for (int i = length - 1; i >= 0; i--)
        if (IsPathSeparator(path[i]))
            return i;
    return -1;
}

/* 1 when path[start..end) is name, case aside. */
static int ComponentIs(const char *path, int start, int end, const char *name)
{
    return (size_t)(end - start) == strlen(name) && _strnicmp(path + start, name, strlen(name)) == 0;
}

/* The folder whose DLLs a runtime library imports, from the library's full
 * path: the runtime's bin folder when the library lies in bin\server or
 * bin\client, else the library's own folder. folder has at least the
 * capacity that holds fullPath. */
static void RuntimeBinFolder(const char *fullPath, char *folder, size_t capacity)
{
    int own = LastSeparator(fullPath, (int)strlen(fullPath));
    int above = own > 0 ? LastSeparator(fullPath, own) : -1;
    int end = own;

    if (above >= 0 &&
        (ComponentIs(fullPath, above + 1, own, "server") || ComponentIs(fullPath, above + 1, own, "client")) &&
        ComponentIs(fullPath, LastSeparator(fullPath, above) + 1, above, "bin"))
        end = above;
    /* A root keeps its separator: "C:\", "\", "/". */
    if (end == 0 || (end == 2 && fullPath[1] == ':'))
        end++;
    snprintf(folder, capacity, "%.*s", end > 0 ? end : 0, fullPath);
}

/* Loads the runtime library with its runtime's bin folder on the DLL search
 * path in place of the current directory: the library imports the C runtime
 * that bin ships, and the current directory is the service's working
 * directory, where a planted DLL must not get into this process. A path
 * with a folder is loaded by its full path (a relative one taken against the
 * working directory, as before); a bare module name is searched for as
 * Windows searches one, with only the current directory taken off. The
 * setting stays for the life of the process, for the libraries the VM loads
 * later. Returns the module, or NULL when the full path does not fit
 * MAX_PATH or a call fails: the runtime is never loaded with the working
 * directory left on the search path. */
static HMODULE LoadFromBinFolder(const char *libraryPath)
{
    char fullPath[MAX_PATH];
    char binFolder[MAX_PATH];
    DWORD length;

    if (!HasFolderPart(libraryPath))
        return SetDllDirectoryA("") ? LoadLibraryA(libraryPath) : NULL;
    length = GetFullPathNameA(libraryPath, sizeof fullPath, fullPath, NULL);
    if (length >= sizeof fullPath)
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
    if (length == 0 || length >= sizeof fullPath)
        return NULL;
    RuntimeBinFolder(fullPath, binFolder, sizeof binFolder);
    if (!SetDllDirectoryA(binFolder))
        return NULL;
    return LoadLibraryA(fullPath);
}

/* Loads the runtime library and resolves its two entry points into
 * HostState. Returns 0, or the Win32 error that ends the run after logging
 * why: the load's own error, or ERROR_PROC_NOT_FOUND; the messages name the
 * path as discovered. The library is never released: the VM lives in it
 * until the process ends. */
static DWORD LoadRuntime(const char *libraryPath)
{
    HMODULE library;
    DWORD error;

    SetLastError(0);
    library = LoadFromBinFolder(libraryPath);
    if (library == NULL) {
        error = GetLastError();
        WriteFormatted("Error loading: %s\n", libraryPath);
        if (IsOtherMachineImage(libraryPath))
            WriteMachineMismatch(libraryPath);
        return error != 0 ? error : ERROR_MOD_NOT_FOUND;
    }
    HostState.createJavaVm = (CreateJavaVmProc)(void (*)(void))GetProcAddress(library, "JNI_CreateJavaVM");
    HostState.getDefaultInitArgs =
        (GetDefaultJavaVmInitArgsProc)(void (*)(void))GetProcAddress(library, "JNI_GetDefaultJavaVMInitArgs");
    if (HostState.createJavaVm == NULL || HostState.getDefaultInitArgs == NULL) {
        WriteFormatted("Cannot find JNI interfaces in: %s\n", libraryPath);
        return ERROR_PROC_NOT_FOUND;
    }
    FindVmStreams(library);
    return 0;
}

/* The VM's exit hook: every System.exit (after the shutdown hooks) and
 * Runtime.halt ends here, on a thread of the VM's while it holds every Java
 * thread. It must neither call into Java nor wait for a lock that such a
 * thread may hold; the end takes only locks that are never held across a
 * call into Java. */
static void JNICALL OnJavaExit(jint code)
{
    EndRunWithJavaExit(code);
}

/* The VM's abort hook: a fatal error, after its error report is written;
 * inside JNI_CreateJavaVM, a VM that could not be created. */
static void JNICALL OnJavaAbort(void)
{
    EndRunWithAbort();
}

/* The hooks' option names; the VM wants them writable. */
static char ExitHookOption[] = "exit";
static char AbortHookOption[] = "abort";
static char PrintHookOption[] = "vfprintf";

static const char ErrorFilePrefix[] = "-XX:ErrorFile=";

/* 1 when the user's options name the VM's error report file already. */
static int NamesErrorFile(void)
{
    for (DWORD i = 0; i < HostState.jvmOptionCount && i < MaxListEntries; i++)
        if (strncmp(HostState.jvmOptions[i], ErrorFilePrefix, sizeof ErrorFilePrefix - 1) == 0)
            return 1;
    for (DWORD i = 0; i < HostState.vmOptions.count; i++)
        if (strncmp(HostState.vmOptions.items[i], ErrorFilePrefix, sizeof ErrorFilePrefix - 1) == 0)
            return 1;
    return 0;
}

/* Every option of one launch: the JvmOptions setting, the options of the
 * arguments, the host's own. Static: too large for the launcher's stack, and the
 * VM may keep pointing at it. */
static JavaVMOption VmOptions[MaxListEntries + MaxVmOptions + HostVmOptionCount];

static void SetOption(DWORD index, char *text, void *extraInfo)
{
    VmOptions[index].optionString = text;
    VmOptions[index].extraInfo = extraInfo;
}

/* Creates the VM with the JvmOptions setting first, then the options of
 * the arguments (so that these can override the setting), the option
 * strings handed over as they are, and the host's own after them: when
 * Java's output is captured, the error report's place in the log folder
 * (unless the user's options name one) and, after the exit and abort
 * hooks, the hook that catches the VM's own messages.
 * Returns 0; ERROR_CANCELLED when a stop came first and no VM is created,
 * or came while it was created (the stop ends the run and the VM); or the
 * Win32 error that ends the run after logging why. */
static DWORD CreateVm(void)
{
    JavaVMInitArgs initArgs;
    char message[LaunchMessageCapacity];
    DWORD settingCount = HostState.jvmOptionCount;
    DWORD count = HostState.vmOptions.count;
    DWORD next = 0;

    if (count > MaxVmOptions) {
        snprintf(message, sizeof message, "Max. number of Java args (%d) exceeded.", (int)MaxVmOptions);
        WriteError(message);
        return ERROR_INVALID_PARAMETER;
    }
    for (DWORD i = 0; i < settingCount && i < MaxListEntries; i++)
        SetOption(next++, HostState.jvmOptions[i], NULL);
    for (DWORD i = 0; i < count; i++)
        SetOption(next++, HostState.vmOptions.items[i], NULL);
    if (IsOutputCaptured() && !NamesErrorFile())
        SetOption(next++, ErrorFileOption(), NULL);
    SetOption(next++, ExitHookOption, reinterpret_cast<void *>(OnJavaExit));
    SetOption(next++, AbortHookOption, reinterpret_cast<void *>(OnJavaAbort));
    if (IsOutputCaptured())
        SetOption(next++, PrintHookOption, reinterpret_cast<void *>(PrintVmMessage));
    initArgs.version = JNI_VERSION_1_2;
    initArgs.nOptions = (jint)next;
    initArgs.options = VmOptions;
    initArgs.ignoreUnrecognized = JNI_TRUE;

    if (!BeginVmCreation())
        return ERROR_CANCELLED;
    if (HostState.createJavaVm(&HostState.vm, (void **)&HostState.env, &initArgs) < 0) {
        /* Said before a stop that waits for the creation learns of it and
         * ends the run. */
        WriteError("Cannot create Java VM.\n");
        MarkVmGone();
        return ERROR_SERVICE_SPECIFIC_ERROR;
    }
    MarkVmCreated();
    /* The VM has registered its console handler meanwhile, and a handler
     * registered later is called first: the host's goes ahead of it again,
     * so that Ctrl+C stays a stop of the run. */
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    /* A stop that came during the creation is ending the VM now: no class
     * of the application is loaded under its shutdown. */
    if (StopWasRequested())
        return ERROR_CANCELLED;
    return 0;
}

/* A String of text for Java (see ToModifiedUtf8), or NULL when it cannot be
 * made; a Java exception may then be pending. */
static jstring NewHostString(JNIEnv *env, const char *text)
{
    size_t size = ToModifiedUtf8(text, NULL, 0);
    char *converted;
    jstring result;

    /* Whatever the conversion changes makes the text longer. */
    if (size == strlen(text) + 1)
        return env->NewStringUTF(text);
    converted = (char *)GlobalAlloc(GMEM_FIXED, size);
    if (converted == NULL)
        return NULL;
    ToModifiedUtf8(text, converted, size);
    result = env->NewStringUTF(converted);
    GlobalFree(converted);
    return result;
}

/* Builds the String[] for main from the application arguments into *array.
 * Returns 0, or 1 after logging a failure. With no arguments main gets an
 * empty array. */
static int BuildMainArguments(JNIEnv *env, jobjectArray *array)
{
    DWORD count = HostState.appArguments.count;
    const char *arrayFailed =
        count == 0 ? "JNI error instantiating empty argument array." : "JNI error instantiating argument array.";
    /* A NULL element class is no class to the VM: it must not reach
     * NewObjectArray, nor may any call follow a pending exception. */
    jclass stringClass = env->FindClass(StringClassName);

    if (CheckResult(env, stringClass, arrayFailed))
        return 1;
    *array = env->NewObjectArray((jsize)count, stringClass, NULL);
    if (count == 0)
        return CheckJavaException(env, arrayFailed);

    if (CheckResult(env, *array, arrayFailed))
        return 1;
    for (DWORD i = 0; i < count; i++) {
        jstring argument = NewHostString(env, HostState.appArguments.items[i]);
        if (CheckResult(env, argument, "JNI error instantiating argument."))
            return 1;
        env->SetObjectArrayElement(*array, (jsize)i, argument);
        if (CheckJavaException(env, "JNI error assigning argument."))
            return 1;
    }
    return 0;
}

/* Everything of the launch that reads the argument lists and the working
 * directory: discovery up to the argument array for main, the Java API
 * bound on the way. Returns 0 with the main class, method and arguments;
 * ERROR_CANCELLED when a stop came before the VM had been created; or,
 * after logging one message, the Win32 error that ends the run:
 * ERROR_SERVICE_SPECIFIC_ERROR once the VM is involved. */
static DWORD PrepareLaunch(jclass *mainClass, jmethodID *mainMethod, jobjectArray *arguments)
{
    char libraryPath[MAX_PATH];
    JNIEnv *env;
    DWORD error;

    if (FindJavaRuntime(libraryPath) != 0)
        return ERROR_FILE_NOT_FOUND;
    if (HostState.workingDirectory != NULL && _chdir(HostState.workingDirectory) != 0) {
        WriteError("Unable to change working directory.");
        return ERROR_PATH_NOT_FOUND;
    }
    /* In console mode the process has a console already and this fails.
     * A service's console takes the standard handles, so they are pointed
     * at the captured output after it. */
    AllocConsole();
    RedirectStandardHandles();
    if ((error = LoadRuntime(libraryPath)) != 0 || (error = CreateVm()) != 0)
        return error;

    env = HostState.env;
    /* Before the main class, whose static initializer may call it. */
    if ((error = BindHostApi(env)) != 0)
        return error;
    *mainClass = env->FindClass(MainClassName);
    if (CheckResult(env, *mainClass, "JNI error finding main class."))
        return ERROR_SERVICE_SPECIFIC_ERROR;
    *mainMethod = env->GetStaticMethodID(*mainClass, MainMethodName, MainMethodSignature);
    if (CheckResult(env, *mainMethod, "JNI error finding main(String[]) method."))
        return ERROR_SERVICE_SPECIFIC_ERROR;
    return BuildMainArguments(env, arguments) != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
}

/* Destroys the VM and withdraws it from the event forwarders. Events still
 * reach Java while DestroyJavaVM waits for the application's non-daemon
 * threads (a server whose main has returned is stopped that way): a forward
 * inside Java is such a thread and is waited for. Once DestroyJavaVM has
 * returned, the VM is marked gone and every forward still waiting is
 * released, also one whose worker never came back from the VM. */
static void DestroyVm(void)
{
    HostState.vm->DestroyJavaVM();
    MarkVmGone();
}

/* The launch, to the end of the run: a failure ends it with its code, and
 * so does the application's end once DestroyJavaVM has returned, with the
 * code the java launcher would give (1 after main threw). */
void __cdecl LaunchVm(void *unused)
{
    jclass mainClass = NULL;
    jmethodID mainMethod = NULL;
    jobjectArray arguments = NULL;
    DWORD failure;
    int threw;
    JNIEnv *env;

    (void)unused;
    failure = PrepareLaunch(&mainClass, &mainMethod, &arguments);
    FinishReadingArguments();
    if (failure == ERROR_CANCELLED)
        AwaitRunEnd();
    if (failure != 0)
        EndRunWithFailure(failure, failure == ERROR_SERVICE_SPECIFIC_ERROR ? JavaFailureExitCode : 0);

    env = HostState.env;
    FindEventManager();
    /* A stop or the start's limit that came first is ending the run. */
    if (!MarkRunning())
        AwaitRunEnd();
    env->CallStaticVoidMethod(mainClass, mainMethod, arguments);
    /* An exception once a stop has been asked for is the stop's doing (a
     * shutdown hook woke main out of its wait, or closed what it read): its
     * trace is kept, and the stop, which ends as asked, is no failure. */
    if (StopWasRequested())
        threw = DescribeException(env);
    else
        threw = CheckJavaException(env, "Could not invoke main class");
    /* As the java launcher does, main's thread leaves the VM before
     * DestroyJavaVM (which attaches a thread of its own): a shutdown hook
     * that waits for main's thread to end sees it end. */
    HostState.vm->DetachCurrentThread();
    DestroyVm();
    EndRunWithJavaExit(threw ? JavaFailureExitCode : 0);
}

/* 1 after clearing a pending exception or for a NULL result, without a
 * word: System and its exit are missing only from a VM that is ending or
 * out of memory, which is no failure of the application's. */
static int FailedQuietly(JNIEnv *env, const void *value)
{
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionClear();
        return 1;
    }
    return value == NULL;
}

void EndJavaApplication(void)
{
    JavaVM *vm = AwaitCreatedVm();
    JNIEnv *env = NULL;
    jclass system;
    jmethodID exit;

    /* The VM was never created (a stop before JNI_CreateJavaVM, which is
     * then not called, or a creation that failed), or the application has
     * ended and the launcher is ending the run: nothing is left to stop. A
     * VM whose creation the stop met is stopped as any other, before its
     * main is called. */
    if (vm == NULL)
        EndRunStopped();

    /* As a daemon, this thread does not hold up a DestroyJavaVM that the
     * application's own end has begun meanwhile. An attach that meets the
     * VM's final teardown may never return: the launcher then ends the run
     * once DestroyJavaVM has returned, or the stop's limit does. */
    if (vm->AttachCurrentThreadAsDaemon((void **)&env, NULL) != JNI_OK)
        AwaitRunEnd();
    system = env->FindClass(SystemClassName);
    if (FailedQuietly(env, system))
        AwaitRunEnd();
    exit = env->GetStaticMethodID(system, ExitMethodName, ExitMethodSignature);
    if (FailedQuietly(env, exit))
        AwaitRunEnd();
    /* Returns only when Java refuses to exit: the application's own doing
     * (a security manager's checkExit), whose trace says why the stop's
     * limit will end it. */
    env->CallStaticVoidMethod(system, exit, (jint)0);
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    AwaitRunEnd();
}
