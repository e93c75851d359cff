/* Event forwarding to the Java event manager, and the console control handler. */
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
    if (CheckResult(env, managerClass, "JNI error finding SCMEventManager."))
        return;

    snprintf(signature, sizeof signature, "()L%s;", EventManagerClassName);
    getInstance = env->GetStaticMethodID(managerClass, "getInstance", signature);
    if (CheckResult(env, getInstance, "Cannot find SCMEventManager.getInstance."))
        return;

    instance = env->CallStaticObjectMethod(managerClass, getInstance);
    if (CheckJavaException(env, "Cannot call SCMEventManager.getInstance."))
        return;
    manager = env->NewGlobalRef(instance);
    if (CheckNotNull(manager, "Cannot call SCMEventManager.getInstance."))
        return;

    /* Published once, after every check: other threads see none or this. */
    AcquireSRWLockExclusive(&HostState.vmGate);
    HostState.eventManager = manager;
    ReleaseSRWLockExclusive(&HostState.vmGate);
}

/* Calls dispatchSCMEvent(code) on the manager with this thread's own
 * environment; every failure is logged and cleared. */
static void DispatchEvent(JNIEnv *env, jobject manager, jint code)
{
    jclass managerClass = env->GetObjectClass(manager);
    if (CheckResult(env, managerClass, "JNI error Cannot get SCMEventManager class"))
        return;

    jmethodID dispatch = env->GetMethodID(managerClass, "dispatchSCMEvent", "(I)V");
    if (CheckResult(env, dispatch, "JNI error Cannot get dispatchSCMEvent method"))
        return;

    env->CallVoidMethod(manager, dispatch, code);
    CheckJavaException(env, "Cannot get dispatchSCMEvent method");
}

/* The forwarder attaches under the VM gate, so that it either attaches
 * before the launcher marks the VM gone or sees it gone and forwards
 * nothing. Once attached as a normal thread it keeps DestroyJavaVM from
 * returning until it has detached. */
void ForwardEvent(jint code)
{
    JavaVM *vm = NULL;
    jobject manager = NULL;
    JNIEnv *env = NULL;
    int attached = 0;

    AcquireSRWLockExclusive(&HostState.vmGate);
    if (HostState.vmPhase == VmRunning && HostState.eventManager != NULL) {
        manager = HostState.eventManager;
        vm = HostState.vm;
        attached = vm->AttachCurrentThread((void **)&env, NULL) == JNI_OK;
    }
    ReleaseSRWLockExclusive(&HostState.vmGate);
    if (!attached)
        return;

    DispatchEvent(env, manager, code);
    vm->DetachCurrentThread();
}

BOOL WINAPI OnConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
        if (IsConsoleMode())
            StopHost();
        return TRUE;
    case CTRL_CLOSE_EVENT:
        ForwardEvent(HostEventClose);
        if (IsConsoleMode())
            StopHost();
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        ForwardEvent(HostEventLogoff);
        if (IsConsoleMode())
            StopHost();
        return TRUE;
    case CTRL_SHUTDOWN_EVENT:
        ForwardEvent(HostEventShutdown);
        StopHost();
        return TRUE;
    default:
        /* Ctrl+Break and anything else go on to the next handler. */
        return FALSE;
    }
}
