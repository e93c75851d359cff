/* VM launch: create the Java VM in this process, run the main class, destroy the VM. */
#include <direct.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../host.h"
#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "jvm.h"

static const char MainMethodName[] = "main";
static const char MainMethodSignature[] = "([Ljava/lang/String;)V";
static const char StringClassName[] = "java/lang/String";

int CheckJavaException(JNIEnv *env, const char *message)
{
    if (env->ExceptionCheck() != JNI_TRUE)
        return 0;
    WriteMessage(message);
    env->ExceptionClear();
    return 1;
}

int CheckNotNull(const void *value, const char *message)
{
    if (value != NULL)
        return 0;
    WriteMessage(message);
    return 1;
}

int CheckResult(JNIEnv *env, const void *value, const char *message)
{
    return CheckJavaException(env, message) || CheckNotNull(value, message);
}

static void WriteFormatted(const char *format, const char *text)
{
    char message[LaunchMessageCapacity];
    snprintf(message, sizeof message, format, text);
    WriteMessage(message);
}

static int IsPathSeparator(char c)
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
    if (length == 0 || length >= sizeof fullPath)
        return NULL;
    RuntimeBinFolder(fullPath, binFolder, sizeof binFolder);
    if (!SetDllDirectoryA(binFolder))
        return NULL;
    return LoadLibraryA(fullPath);
}

/* Loads the runtime library and resolves its two entry points into
 * HostState. Returns 0, or 1 after logging why not; the messages name the
 * path as discovered. The library is never released: the VM lives in it
 * until the process ends. */
static int LoadRuntime(const char *libraryPath)
{
    HMODULE library = LoadFromBinFolder(libraryPath);
    if (library == NULL) {
        WriteFormatted("Error loading: %s\n", libraryPath);
        if (IsOtherMachineImage(libraryPath))
            WriteMachineMismatch(libraryPath);
        return 1;
    }
    HostState.createJavaVm = (CreateJavaVmProc)(void (*)(void))GetProcAddress(library, "JNI_CreateJavaVM");
    HostState.getDefaultInitArgs =
        (GetDefaultJavaVmInitArgsProc)(void (*)(void))GetProcAddress(library, "JNI_GetDefaultJavaVMInitArgs");
    if (HostState.createJavaVm == NULL || HostState.getDefaultInitArgs == NULL) {
        WriteFormatted("Cannot find JNI interfaces in: %s\n", libraryPath);
        return 1;
    }
    return 0;
}

/* Creates the VM with the collected options, the option strings handed over
 * as they are. Returns 0, or 1 after logging. */
static int CreateVm(void)
{
    JavaVMOption options[MaxVmOptions];
    JavaVMInitArgs initArgs;
    char message[LaunchMessageCapacity];

    if (HostState.vmOptions.count > MaxVmOptions) {
        snprintf(message, sizeof message, "Max. number of Java args (%d) exceeded.", (int)MaxVmOptions);
        WriteMessage(message);
        return 1;
    }
    for (DWORD i = 0; i < HostState.vmOptions.count; i++) {
        options[i].optionString = HostState.vmOptions.items[i];
        options[i].extraInfo = NULL;
    }
    initArgs.version = JNI_VERSION_1_2;
    initArgs.nOptions = (jint)HostState.vmOptions.count;
    initArgs.options = options;
    initArgs.ignoreUnrecognized = JNI_TRUE;

    if (HostState.createJavaVm(&HostState.vm, (void **)&HostState.env, &initArgs) < 0) {
        WriteMessage("Cannot create Java VM.\n");
        return 1;
    }
    AcquireSRWLockExclusive(&HostState.vmGate);
    HostState.vmPhase = VmRunning;
    ReleaseSRWLockExclusive(&HostState.vmGate);
    return 0;
}

/* Builds the String[] for main from the application arguments into *array.
 * Returns 0, or 1 after logging a failure. With no arguments main gets an
 * empty array. */
static int BuildMainArguments(JNIEnv *env, jobjectArray *array)
{
    DWORD count = HostState.appArguments.count;

    *array = env->NewObjectArray((jsize)count, env->FindClass(StringClassName), NULL);
    if (count == 0)
        return CheckJavaException(env, "JNI error instantiating empty argument array.");

    if (CheckResult(env, *array, "JNI error instantiating argument array."))
        return 1;
    for (DWORD i = 0; i < count; i++) {
        jstring argument = env->NewStringUTF(HostState.appArguments.items[i]);
        if (CheckResult(env, argument, "JNI error instantiating argument."))
            return 1;
        env->SetObjectArrayElement(*array, (jsize)i, argument);
        if (CheckJavaException(env, "JNI error assigning argument."))
            return 1;
    }
    return 0;
}

/* Everything of the launch that reads the argument lists and the working
 * directory: discovery up to the argument array for main. Returns 0 with
 * the main class, method and arguments, or 1 after logging one message. */
static int PrepareLaunch(jclass *mainClass, jmethodID *mainMethod, jobjectArray *arguments)
{
    char libraryPath[MAX_PATH];
    JNIEnv *env;

    if (FindJavaRuntime(libraryPath) != 0)
        return 1;
    if (HostState.workingDirectory != NULL && _chdir(HostState.workingDirectory) != 0) {
        WriteMessage("Unable to change working directory.");
        return 1;
    }
    /* In console mode the process has a console already and this fails. */
    AllocConsole();
    if (LoadRuntime(libraryPath) != 0 || CreateVm() != 0)
        return 1;

    env = HostState.env;
    *mainClass = env->FindClass(MainClassName);
    if (CheckResult(env, *mainClass, "JNI error finding main class."))
        return 1;
    *mainMethod = env->GetStaticMethodID(*mainClass, MainMethodName, MainMethodSignature);
    if (CheckResult(env, *mainMethod, "JNI error finding main(String[]) method."))
        return 1;
    return BuildMainArguments(env, arguments);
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
    AcquireSRWLockExclusive(&HostState.vmGate);
    HostState.vmPhase = VmGone;
    HostState.eventManager = NULL;
    WakeAllConditionVariable(&HostState.vmChanged);
    ReleaseSRWLockExclusive(&HostState.vmGate);
}

void __cdecl LaunchVm(void *unused)
{
    jclass mainClass = NULL;
    jmethodID mainMethod = NULL;
    jobjectArray arguments = NULL;
    int failed;
    JNIEnv *env;

    (void)unused;
    failed = PrepareLaunch(&mainClass, &mainMethod, &arguments);
    FinishReadingArguments();
    if (failed)
        return;

    env = HostState.env;
    FindEventManager();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    env->CallStaticVoidMethod(mainClass, mainMethod, arguments);
    CheckJavaException(env, "Could not invoke main class");
    DestroyVm();
}
