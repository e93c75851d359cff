/* Event forwarding to the Java event manager, and the console control handler. */
#include <process.h>
#include <stdio.h>
#include <windows.h>

#include "../host.h"
#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "jvm.h"

/* "()L<class>;" and its NUL must fit the signature buffer. */
static_assert(sizeof EventManagerClassName + 4 <= SignatureCapacity,
              "EventManagerClassName is too long for the getInstance signature");

void FindEventManager(void)
{
    JNIEnv *env = HostState.env;
    char signature[SignatureCapacity];
    jclass managerClass;
    jmethodID getInstance;
    jobject instance;
    jobject manager;

    if (EventManagerClassName[0] == '\0')
        return;

    managerClass = env->FindClass(EventManagerClassName);
    if (CheckResult(env, managerClass, "JNI error finding SCMEventManager.", MessageWarning))
        return;

    snprintf(signature, sizeof signature, "()L%s;", EventManagerClassName);
    getInstance = env->GetStaticMethodID(managerClass, "getInstance", signature);
    if (CheckResult(env, getInstance, "Cannot find SCMEventManager.getInstance.", MessageWarning))
        return;

    instance = env->CallStaticObjectMethod(managerClass, getInstance);
    if (CheckJavaException(env, "Cannot call SCMEventManager.getInstance.", MessageWarning))
        return;
    manager = env->NewGlobalRef(instance);
    if (CheckNotNull(manager, "Cannot call SCMEventManager.getInstance.", MessageWarning))
        return;

    /* Published once, after every check: other threads see none or this. */
    AcquireSRWLockExclusive(&RunState.lock);
    RunState.eventManager = manager;
    ReleaseSRWLockExclusive(&RunState.lock);
}

/* Calls dispatchSCMEvent(code) on the manager with this thread's own
 * environment; every failure is logged and cleared. */
static void DispatchEvent(JNIEnv *env, jobject manager, jint code)
{
    jclass managerClass = env->GetObjectClass(manager);
    if (CheckResult(env, managerClass, "JNI error Cannot get SCMEventManager class", MessageWarning))
        return;

    jmethodID dispatch = env->GetMethodID(managerClass, "dispatchSCMEvent", "(I)V");
    if (CheckResult(env, dispatch, "JNI error Cannot get dispatchSCMEvent method", MessageWarning))
        return;

    env->CallVoidMethod(manager, dispatch, code);
    CheckJavaException(env, "Cannot get dispatchSCMEvent method", MessageWarning);
}

/* One forward, shared by the thread that asked for it and the worker that
 * calls into Java; guarded by RunState.lock. Whichever of the two lets
 * go last frees it. */
typedef struct ForwardRequest {
    jint code;      /* written before the worker starts, then only read */
    int handled;    /* Java has handled the event, or the worker never reached it */
    int holders;    /* 2 while caller and worker both hold it */
} ForwardRequest;

/* Lets go of the request; returns 1 when nobody holds it any more, and the
 * caller then frees it (after releasing the gate). */
static int LetGoOfRequestLocked(ForwardRequest *request)
{
    return --request->holders == 0;
}

/* The worker of one forward: it attaches, dispatches and detaches on a
 * thread of its own, so that the thread that waits for it holds nothing
 * while it is inside the VM. The request is marked handled before the
 * detach: once the application's last thread has ended, HotSpot's
 * DestroyJavaVM goes on as soon as this thread has left the VM's thread
 * list, and the rest of the detach may then wait for ever on the VM's
 * final safepoint. Such a worker is left behind; the process ends
 * without it. */
static void ForwardWorker(void *argument)
{
    ForwardRequest *request = (ForwardRequest *)argument;
    jint code = request->code;
    JavaVM *vm = NULL;
    jobject manager = NULL;
    JNIEnv *env = NULL;
    int attached = 0;
    int last;

    AcquireSRWLockExclusive(&RunState.lock);
    if (RunState.vmPhase == VmRunning && RunState.eventManager != NULL) {
        manager = RunState.eventManager;
        vm = HostState.vm;
    }
    ReleaseSRWLockExclusive(&RunState.lock);

    /* A worker can pass the check just before the launcher marks the VM
     * gone. Its attach then meets a VM that is shutting down or destroyed:
     * a destroyed VM refuses the attach (JNI_ERR); one in its final
     * teardown never returns from it. Either way the caller is released
     * when the launcher marks the VM gone. */
    if (vm != NULL && vm->AttachCurrentThread((void **)&env, NULL) == JNI_OK) {
        attached = 1;
        DispatchEvent(env, manager, code);
    }

    AcquireSRWLockExclusive(&RunState.lock);
    request->handled = 1;
    WakeAllConditionVariable(&RunState.changed);
    last = LetGoOfRequestLocked(request);
    ReleaseSRWLockExclusive(&RunState.lock);
    if (last)
        GlobalFree(request);

    if (attached)
        vm->DetachCurrentThread();
}

/* The worker's own thread. */
static void __cdecl ForwardThread(void *argument)
{
    if (RunThreadBegun())
        ForwardWorker(argument);
}

/* Returns once Java has handled the event or the VM has gone, whichever
 * comes first; a slow event manager is waited for as long as the VM lives.
 * When the request cannot be made, nothing is forwarded. */
void ForwardEvent(jint code)
{
    ForwardRequest *request;
    int running;
    int last;

    AcquireSRWLockExclusive(&RunState.lock);
    running = RunState.vmPhase == VmRunning && RunState.eventManager != NULL;
    ReleaseSRWLockExclusive(&RunState.lock);
    if (!running)
        return;

    request = (ForwardRequest *)GlobalAlloc(GMEM_FIXED, sizeof *request);
    if (request == NULL)
        return;
    request->code = code;
    request->handled = 0;
    request->holders = 2;
    /* With no thread to spare, this thread carries the event itself: every
     * caller may wait for Java, and the stop must reach it. */
    if (StartRunThread(ForwardThread, request) == (uintptr_t)-1)
        ForwardWorker(request);

    AcquireSRWLockExclusive(&RunState.lock);
    while (!request->handled && RunState.vmPhase != VmGone)
        SleepConditionVariableSRW(&RunState.changed, &RunState.lock, INFINITE, 0);
    last = LetGoOfRequestLocked(request);
    ReleaseSRWLockExclusive(&RunState.lock);
    if (last)
        GlobalFree(request);
}

/* The first caller forwards Shutdown; a later one (the other notice of the
 * same shutdown) waits until that forward is over, so that its Stop still
 * comes after Shutdown. */
void ForwardShutdown(void)
{
    int first;

    AcquireSRWLockExclusive(&RunState.lock);
    first = RunState.shutdownForwarded == ShutdownNotForwarded;
    if (first)
        RunState.shutdownForwarded = ShutdownForwarding;
    ReleaseSRWLockExclusive(&RunState.lock);

    if (first) {
        ForwardEvent(HostEventShutdown);
        AcquireSRWLockExclusive(&RunState.lock);
        RunState.shutdownForwarded = ShutdownForwarded;
        WakeAllConditionVariable(&RunState.changed);
        ReleaseSRWLockExclusive(&RunState.lock);
        return;
    }

    AcquireSRWLockExclusive(&RunState.lock);
    while (RunState.shutdownForwarded != ShutdownForwarded)
        SleepConditionVariableSRW(&RunState.changed, &RunState.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&RunState.lock);
}

/* Windows ends the process as soon as the handler of a close, logoff or
 * shutdown event returns: a stop of those waits here for the run's end,
 * which the stop's limit bounds, so that Java's shutdown hooks can run. */
BOOL WINAPI OnConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        if (IsConsoleMode())
            StopHost();
        return TRUE;
    case CTRL_CLOSE_EVENT:
        ForwardEvent(HostEventClose);
        if (IsConsoleMode()) {
            StopHost();
            AwaitRunEnd();
        }
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        ForwardEvent(HostEventLogoff);
        if (IsConsoleMode()) {
            StopHost();
            AwaitRunEnd();
        }
        return TRUE;
    case CTRL_SHUTDOWN_EVENT:
        ForwardShutdown();
        StopHost();
        AwaitRunEnd();
    default:
        /* Ctrl+Break and anything else go on to the next handler. */
        return FALSE;
    }
}
