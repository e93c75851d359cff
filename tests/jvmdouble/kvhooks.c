/* kvhooks: creates a VM from the runtime double with the VM's exit and abort
 * hooks, and acts out one part of a host's run, for the Wine tests of how
 * the double ends a VM.
 *
 *   kvhooks <double.dll> <hooks> <role> [VM options...]
 *
 * hooks: none (no hook options), exit (a hook prints its call and ends the
 * process with HookExitBase + code, or HookAbortStatus), return (prints and
 * returns), hang (prints, and stays for ever).
 *
 * role:
 *   main      main, as the host calls it; "main-returned" and DestroyJavaVM
 *             if it returns. With hang, a thread attached beforehand calls
 *             GetEnv ("getenv <result>") and ExceptionCheck once a hook runs.
 *   stop      a daemon thread does the host's stop: System.exit(0) through JNI;
 *             the main thread calls System.exit(SecondExitCode) when a line
 *             comes on standard input.
 *   dispatch  the event manager's dispatchSCMEvent(Stop) on the main thread;
 *             "dispatch-returned" if it returns.
 *
 * Each line of standard output is flushed at once, so that a test reads it
 * while the process runs. */
#include <windows.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <jni.h>

enum {
    HookExitBase = 100,   /* status of a process ended by the exit hook: base + code */
    HookAbortStatus = 99, /* status of a process ended by the abort hook */
    SecondExitCode = 5,   /* the main thread's System.exit in the stop role */
    MaxOptions = 16,      /* VM options: the command line's and the two hooks */
    UsageStatus = 2,
    FailureStatus = 1
};

typedef jint(JNICALL *CreateProc)(JavaVM **, void **, void *);

static enum { HooksNone, HooksExit, HooksReturn, HooksHang } Hooks;
static JavaVM *Vm;
static HANDLE HookCalled; /* manual reset: a hook has been called */

static void Say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

static void HookDone(UINT status)
{
    SetEvent(HookCalled);
    if (Hooks == HooksExit)
        ExitProcess(status);
    if (Hooks == HooksHang)
        WaitForSingleObject(CreateEventA(NULL, TRUE, FALSE, NULL), INFINITE);
}

static void JNICALL ExitHook(jint code)
{
    Say("exit-hook %ld %lu\n", (long)code, (unsigned long)GetCurrentThreadId());
    HookDone(HookExitBase + (UINT)code);
}

static void JNICALL AbortHook(void)
{
    Say("abort-hook %lu\n", (unsigned long)GetCurrentThreadId());
    HookDone(HookAbortStatus);
}

/* System.exit(code) on env, as the host's stop does it. */
static void CallExit(JNIEnv *env, jint code)
{
    jclass cls = (*env)->FindClass(env, "java/lang/System");
    jmethodID exit = cls != NULL ? (*env)->GetStaticMethodID(env, cls, "exit", "(I)V") : NULL;
    if (exit == NULL) {
        Say("no System.exit\n");
        return;
    }
    (*env)->CallStaticVoidMethod(env, cls, exit, code);
    Say("System.exit returned\n");
    if ((*env)->ExceptionCheck(env))
        (*env)->ExceptionClear(env);
}

static DWORD WINAPI StopThread(LPVOID unused)
{
    JNIEnv *env;
    (void)unused;
    if ((*Vm)->AttachCurrentThreadAsDaemon(Vm, (void **)&env, NULL) != JNI_OK) {
        Say("attach failed\n");
        return 1;
    }
    CallExit(env, 0);
    return 0;
}

/* Attached before the VM ends; gets in once a hook has been called. */
static DWORD WINAPI ProbeThread(LPVOID attached)
{
    JNIEnv *env, *found = NULL;
    jint result;
    if ((*Vm)->AttachCurrentThread(Vm, (void **)&env, NULL) != JNI_OK) {
        Say("attach failed\n");
        return 1;
    }
    SetEvent((HANDLE)attached);
    WaitForSingleObject(HookCalled, INFINITE);
    result = (*Vm)->GetEnv(Vm, (void **)&found, JNI_VERSION_1_2);
    Say("getenv %ld\n", (long)result);
    (*env)->ExceptionCheck(env);
    Say("exception-check-returned\n");
    return 0;
}

static int RunMain(JNIEnv *env)
{
    jclass mainClass = (*env)->FindClass(env, "Korvane/KVHostServer");
    jmethodID main = mainClass != NULL
        ? (*env)->GetStaticMethodID(env, mainClass, "main", "([Ljava/lang/String;)V") : NULL;
    jclass stringClass = (*env)->FindClass(env, "java/lang/String");
    jobjectArray args = stringClass != NULL ? (*env)->NewObjectArray(env, 0, stringClass, NULL) : NULL;

    if (main == NULL || args == NULL) {
        Say("no main\n");
        return FailureStatus;
    }
    if (Hooks == HooksHang) {
        HANDLE attached = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (attached == NULL || CreateThread(NULL, 0, ProbeThread, attached, 0, NULL) == NULL)
            return FailureStatus;
        WaitForSingleObject(attached, INFINITE);
    }
    (*env)->CallStaticVoidMethod(env, mainClass, main, args);
    Say("main-returned\n");
    (*Vm)->DestroyJavaVM(Vm);
    return 0;
}

static int RunStop(JNIEnv *env)
{
    char line[16];
    if (CreateThread(NULL, 0, StopThread, NULL, 0, NULL) == NULL)
        return FailureStatus;
    if (fgets(line, sizeof line, stdin) != NULL)
        CallExit(env, SecondExitCode);
    WaitForSingleObject(CreateEventA(NULL, TRUE, FALSE, NULL), INFINITE);
    return 0;
}

static int RunDispatch(JNIEnv *env)
{
    jclass cls = (*env)->FindClass(env, "Korvane/TestEventManager");
    jmethodID getInstance = cls != NULL
        ? (*env)->GetStaticMethodID(env, cls, "getInstance", "()LKorvane/TestEventManager;") : NULL;
    jobject manager = getInstance != NULL ? (*env)->CallStaticObjectMethod(env, cls, getInstance) : NULL;
    jclass managerClass = manager != NULL ? (*env)->GetObjectClass(env, manager) : NULL;
    jmethodID dispatch = managerClass != NULL
        ? (*env)->GetMethodID(env, managerClass, "dispatchSCMEvent", "(I)V") : NULL;

    if (dispatch == NULL) {
        Say("no event manager\n");
        return FailureStatus;
    }
    (*env)->CallVoidMethod(env, manager, dispatch, (jint)SERVICE_CONTROL_STOP);
    Say("dispatch-returned\n");
    return 0;
}

int main(int argc, char **argv)
{
    JavaVMOption options[MaxOptions];
    JavaVMInitArgs init;
    HMODULE library;
    CreateProc create;
    JNIEnv *env;
    int n = 0;

    if (argc < 4 || argc - 4 > MaxOptions - 2) {
        Say("usage: kvhooks <double.dll> none|exit|return|hang main|stop|dispatch [VM options...]\n");
        return UsageStatus;
    }
    Hooks = strcmp(argv[2], "exit") == 0 ? HooksExit
          : strcmp(argv[2], "return") == 0 ? HooksReturn
          : strcmp(argv[2], "hang") == 0 ? HooksHang : HooksNone;
    HookCalled = CreateEventA(NULL, TRUE, FALSE, NULL);
    library = LoadLibraryA(argv[1]);
    create = library != NULL ? (CreateProc)(void (*)(void))GetProcAddress(library, "JNI_CreateJavaVM") : NULL;
    if (HookCalled == NULL || create == NULL) {
        Say("cannot load %s: %lu\n", argv[1], (unsigned long)GetLastError());
        return FailureStatus;
    }
    for (int i = 4; i < argc; i++, n++) {
        options[n].optionString = argv[i];
        options[n].extraInfo = NULL;
    }
    if (Hooks != HooksNone) {
        options[n].optionString = "exit";
        options[n++].extraInfo = (void *)ExitHook;
        options[n].optionString = "abort";
        options[n++].extraInfo = (void *)AbortHook;
    }
    init.version = JNI_VERSION_1_2;
    init.nOptions = n;
    init.options = options;
    init.ignoreUnrecognized = JNI_TRUE;
    if (create(&Vm, (void **)&env, &init) != JNI_OK) {
        Say("JNI_CreateJavaVM failed\n");
        return FailureStatus;
    }
    if (strcmp(argv[3], "stop") == 0)
        return RunStop(env);
    if (strcmp(argv[3], "dispatch") == 0)
        return RunDispatch(env);
    return RunMain(env);
}
