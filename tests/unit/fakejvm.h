// The test side of the fake Java runtime library (fakejvm.cpp).
#ifndef KORVANE_FAKEJVM_H
#define KORVANE_FAKEJVM_H

#include <jni.h>

#include <string>
#include <vector>

extern "C" {
/* Called on the launcher thread from inside JNI_CreateJavaVM with the
 * options as the launcher passed them. */
typedef void (*FakeJvmCreateHook)(jint count, const JavaVMOption *options);
extern FakeJvmCreateHook FakeJvmOnCreate;
}

/* What the fake VM does, set by a test before the run starts. The default
 * is the library as it always was: JNI_CreateJavaVM refuses. */
enum FakeMainAction {
    FakeMainReturns = 0,  /* main returns; DestroyJavaVM then returns at once */
    FakeMainThrows,       /* main leaves an exception pending */
    FakeMainExits,        /* main calls the VM's exit hook with mainExitCode (System.exit) */
    FakeMainAborts,       /* main calls the VM's abort hook (a fatal error) */
    FakeMainWaits         /* main waits at the main gate, then returns */
};
enum FakeSystemExit {
    FakeExitCallsHook = 0,  /* System.exit(n) calls the exit hook, as the VM does after the shutdown hooks */
    FakeExitWaits,          /* System.exit waits at the exit gate (a shutdown hook that hangs), then calls the hook */
    FakeExitRefuses         /* System.exit throws (a security manager says no) */
};
struct FakeJvmScenario {
    bool creates = false;          /* JNI_CreateJavaVM succeeds */
    bool createWaits = false;      /* JNI_CreateJavaVM waits at the create gate first */
    bool mainClassMissing = false;
    FakeMainAction main = FakeMainReturns;
    jint mainExitCode = 0;
    FakeSystemExit systemExit = FakeExitCallsHook;
    /* The code the exit hook gets when the host calls System.exit: -1 for
     * the host's own argument, else this one (Java exits with another code
     * meanwhile, or a shutdown hook halts with it). */
    jint systemExitHookCode = -1;
    bool stopDispatchWaits = false;  /* dispatchSCMEvent(Stop) waits at the stop gate */
    bool apiClass = false;   /* korvane/host/ServiceHost is on the class path */
    bool apiUnfit = false;   /* ... but RegisterNatives throws NoSuchMethodError */
};

/* A point where a fake VM call waits until the test opens it. */
enum FakeJvmGate {
    FakeGateCreate = 0,
    FakeGateMain,
    FakeGateExit,
    FakeGateStop,
    FakeGateCount
};

/* What the fake VM was asked to do. */
struct FakeJvmDispatch {
    jint code;
    long threadId;  /* the caller's kernel thread id (GetCurrentThreadId in winsim) */
};

FakeJvmScenario &FakeJvm();
/* Lets every call that waits at the gate, and every later one, go on. */
void FakeJvmOpen(FakeJvmGate gate);
/* Waits until a call has come to the gate; false after timeoutMs. */
bool FakeJvmWaitReached(FakeJvmGate gate, int timeoutMs = 10000);
/* The dispatchSCMEvent calls, in order. */
std::vector<FakeJvmDispatch> FakeJvmDispatches();
/* The System.exit calls of the host, and the attaches as a daemon. */
int FakeJvmSystemExitCalls();
int FakeJvmDaemonAttaches();
/* The ExceptionDescribe calls that found an exception pending. */
int FakeJvmDescriptions();
/* The FindClass calls of the main class (any name the fake does not know). */
int FakeJvmMainClassLookups();

/* The natives bound with RegisterNatives on the API class, by name; NULL
 * for a name not bound. The fake VM's JNIEnv, for calling them. */
void *FakeJvmNative(const char *name);
std::vector<std::string> FakeJvmNativeSignatures();
JNIEnv *FakeJvmEnv();

#endif
