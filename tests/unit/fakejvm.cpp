// A Java runtime library whose VM a test scripts: by default it never creates
// a VM, which is enough for the launcher to load it, resolve both entry
// points and hand over its VM options. With FakeJvm().creates it acts out a
// Java application: main returning, throwing, exiting through the VM's exit
// hook, aborting; an event manager; System.exit from the host.
#include <jni.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fakejvm.h"

extern "C" {
// Stands in for a Java VM by filling JNI function tables with C++ functions that follow the test's
// scenario. JNI_CreateJavaVM picks the exit and abort hooks out of the options and, if the
// scenario allows, hands out one shared environment and VM. Host calls through these return fixed
// handles, record what was asked and may wait at a gate. The test reads the records and opens the
// gates through the FakeJvm functions, under the same mutex. The scenario is read without that
// lock, so it has to be set before the host runs.
FakeJvmCreateHook FakeJvmOnCreate = nullptr;
}

namespace {

/* `mutex` guards everything below it. Made with new and never destroyed:
 * host threads may still be inside the fake VM when the process ends. */
struct FakeState {
    std::mutex mutex;
    std::condition_variable changed;
    // Gates start closed and stay open once opened; nothing sets an entry of either array back to
    // false.
    bool open[FakeGateCount] = {};
    bool reached[FakeGateCount] = {};
    std::vector<FakeJvmDispatch> dispatches;
    int systemExits = 0;
    int daemonAttaches = 0;
    int descriptions = 0;
    int mainClassLookups = 0;
    // The entries are copied, but their name and signature pointers still point at the caller's
    // strings, which must outlive this list.
    std::vector<JNINativeMethod> natives;
};
FakeState &State = *new FakeState;
FakeJvmScenario &Scenario = *new FakeJvmScenario;

// Both hooks stay null until JNI_CreateJavaVM finds them among the options, so a scenario that
// exits or aborts needs the launcher to have passed them.
void (JNICALL *ExitHook)(jint) = nullptr;
void (JNICALL *AbortHook)(void) = nullptr;

/* A pending exception, per thread as in a VM. */
thread_local bool Pending = false;

long ThreadId()
{
    return static_cast<long>(syscall(SYS_gettid));
}

// Announces the arrival, then blocks until the gate is open. The wait releases the mutex, so the
// test can take it to see the arrival and open the gate; a gate opened beforehand lets the call
// through at once. Callers must not hold State.mutex, which is not recursive.
void Pass(FakeJvmGate gate)
{
    std::unique_lock<std::mutex> lock(State.mutex);
    State.reached[gate] = true;
    State.changed.notify_all();
    State.changed.wait(lock, [gate] { return State.open[gate]; });
}

/* Handles that only have to be told apart. */
jclass const MainClass = reinterpret_cast<jclass>(0x1100);
jclass const StringClass = reinterpret_cast<jclass>(0x1200);
jclass const SystemClass = reinterpret_cast<jclass>(0x1300);
jclass const ManagerClass = reinterpret_cast<jclass>(0x1400);
jclass const ApiClass = reinterpret_cast<jclass>(0x1500);
jmethodID const MainMethod = reinterpret_cast<jmethodID>(0x2100);
jmethodID const ExitMethod = reinterpret_cast<jmethodID>(0x2200);
jmethodID const GetInstanceMethod = reinterpret_cast<jmethodID>(0x2300);
jmethodID const DispatchMethod = reinterpret_cast<jmethodID>(0x2400);
jobject const Manager = reinterpret_cast<jobject>(0x3100);
jobjectArray const Arguments = reinterpret_cast<jobjectArray>(0x3200);
jstring const Argument = reinterpret_cast<jstring>(0x3300);

jboolean JNICALL ExceptionCheck(JNIEnv *) { return Pending ? JNI_TRUE : JNI_FALSE; }
void JNICALL ExceptionClear(JNIEnv *) { Pending = false; }

/* Clears the exception, as HotSpot's does once it has printed it. */
void JNICALL ExceptionDescribe(JNIEnv *)
{
    if (!Pending)
        return;
    Pending = false;
    std::lock_guard<std::mutex> guard(State.mutex);
    State.descriptions++;
}

// A name that is not recognised counts as the main class, so the known ones have to be tested
// first. The event manager is matched by part of its name, whatever its package. Main class
// lookups are counted even when the scenario makes them fail.
jclass JNICALL FindClass(JNIEnv *, const char *name)
{
    if (strcmp(name, "java/lang/String") == 0)
        return StringClass;
    if (strcmp(name, "java/lang/System") == 0)
        return SystemClass;
    if (strstr(name, "EventManager") != nullptr)
        return ManagerClass;
    if (strcmp(name, "korvane/host/ServiceHost") == 0) {
        Pending = !Scenario.apiClass;  /* NoClassDefFoundError */
        return Scenario.apiClass ? ApiClass : nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(State.mutex);
        State.mainClassLookups++;
    }
    if (Scenario.mainClassMissing) {
        Pending = true;  /* NoClassDefFoundError */
        return nullptr;
    }
    return MainClass;
}

jmethodID JNICALL GetStaticMethodID(JNIEnv *, jclass, const char *name, const char *)
{
    if (strcmp(name, "main") == 0)
        return MainMethod;
    if (strcmp(name, "exit") == 0)
        return ExitMethod;
    if (strcmp(name, "getInstance") == 0)
        return GetInstanceMethod;
    return nullptr;
}

jmethodID JNICALL GetMethodID(JNIEnv *, jclass, const char *name, const char *)
{
    return strcmp(name, "dispatchSCMEvent") == 0 ? DispatchMethod : nullptr;
}

jobjectArray JNICALL NewObjectArray(JNIEnv *, jsize, jclass, jobject) { return Arguments; }
jstring JNICALL NewStringUTF(JNIEnv *, const char *) { return Argument; }
void JNICALL SetObjectArrayElement(JNIEnv *, jobjectArray, jsize, jobject) {}
jobject JNICALL NewGlobalRef(JNIEnv *, jobject object) { return object; }

// A successful call replaces the earlier list; a refused one leaves the list as it was and an
// exception pending on the calling thread.
jint JNICALL RegisterNatives(JNIEnv *, jclass cls, const JNINativeMethod *methods, jint count)
{
    if (cls != ApiClass || Scenario.apiUnfit) {
        Pending = true;  /* NoSuchMethodError */
        return JNI_ERR;
    }
    std::lock_guard<std::mutex> guard(State.mutex);
    State.natives.assign(methods, methods + count);
    return JNI_OK;
}
jclass JNICALL GetObjectClass(JNIEnv *, jobject) { return ManagerClass; }

jobject JNICALL CallStaticObjectMethodV(JNIEnv *, jclass, jmethodID method, va_list)
{
    return method == GetInstanceMethod ? Manager : nullptr;
}

void RunMain()
{
    switch (Scenario.main) {
    case FakeMainReturns:
        return;
    case FakeMainThrows:
        Pending = true;
        return;
    case FakeMainExits:
        ExitHook(Scenario.mainExitCode);
        return;
    case FakeMainAborts:
        AbortHook();
        return;
    case FakeMainWaits:
        Pass(FakeGateMain);
        return;
    }
}

// Runs on the host's calling thread and calls the exit hook there. The attempt is counted even
// when the scenario refuses it.
void RunSystemExit(jint code)
{
    {
        // The lock ends with this block because Pass takes the same mutex.
        std::lock_guard<std::mutex> guard(State.mutex);
        State.systemExits++;
    }
    if (Scenario.systemExit == FakeExitRefuses) {
        Pending = true;  /* SecurityException */
        return;
    }
    if (Scenario.systemExit == FakeExitWaits)
        Pass(FakeGateExit);
    // A setting from 0 up replaces the host's code: if the host passes 3, a setting of 0 gives the
    // hook 0, while -1 gives it 3.
    ExitHook(Scenario.systemExitHookCode >= 0 ? Scenario.systemExitHookCode : code);
}

void JNICALL CallStaticVoidMethodV(JNIEnv *, jclass, jmethodID method, va_list args)
{
    if (method == MainMethod)
        RunMain();
    else if (method == ExitMethod)
        RunSystemExit(va_arg(args, jint));
}

void JNICALL CallVoidMethodV(JNIEnv *, jobject, jmethodID method, va_list args)
{
    if (method != DispatchMethod)
        return;
    jint code = va_arg(args, jint);
    {
        // Recorded before the wait below, so a test can see the Stop dispatch while it is still
        // held at the gate.
        std::lock_guard<std::mutex> guard(State.mutex);
        State.dispatches.push_back(FakeJvmDispatch{code, ThreadId()});
        State.changed.notify_all();
    }
    if (code == 1 && Scenario.stopDispatchWaits)
        Pass(FakeGateStop);
}

JNINativeInterface_ &EnvTable = *new JNINativeInterface_{};
// All threads share this one environment; only Pending differs between them.
JNIEnv_ &Env = *new JNIEnv_;
JNIInvokeInterface_ &VmTable = *new JNIInvokeInterface_{};
JavaVM_ &Vm = *new JavaVM_;

jint JNICALL DestroyJavaVM(JavaVM *) { return JNI_OK; }

jint JNICALL AttachCurrentThread(JavaVM *, void **env, void *)
{
    *env = &Env;
    return JNI_OK;
}

// Differs from the plain attach only in being counted, which lets a test tell which of the two the
// host used.
jint JNICALL AttachCurrentThreadAsDaemon(JavaVM *, void **env, void *)
{
    {
        std::lock_guard<std::mutex> guard(State.mutex);
        State.daemonAttaches++;
    }
    *env = &Env;
    return JNI_OK;
}

jint JNICALL DetachCurrentThread(JavaVM *) { return JNI_OK; }

void BuildVm()
{
    EnvTable.ExceptionCheck = ExceptionCheck;
    EnvTable.ExceptionClear = ExceptionClear;
    EnvTable.ExceptionDescribe = ExceptionDescribe;
    EnvTable.FindClass = FindClass;
    EnvTable.GetStaticMethodID = GetStaticMethodID;
    EnvTable.GetMethodID = GetMethodID;
    EnvTable.NewObjectArray = NewObjectArray;
    EnvTable.NewStringUTF = NewStringUTF;
    EnvTable.SetObjectArrayElement = SetObjectArrayElement;
    EnvTable.NewGlobalRef = NewGlobalRef;
    EnvTable.RegisterNatives = RegisterNatives;
    EnvTable.GetObjectClass = GetObjectClass;
    EnvTable.CallStaticObjectMethodV = CallStaticObjectMethodV;
    EnvTable.CallStaticVoidMethodV = CallStaticVoidMethodV;
    EnvTable.CallVoidMethodV = CallVoidMethodV;
    Env.functions = &EnvTable;
    VmTable.DestroyJavaVM = DestroyJavaVM;
    VmTable.AttachCurrentThread = AttachCurrentThread;
    VmTable.AttachCurrentThreadAsDaemon = AttachCurrentThreadAsDaemon;
    VmTable.DetachCurrentThread = DetachCurrentThread;
    Vm.functions = &VmTable;
}

}  // namespace

FakeJvmScenario &FakeJvm()
{
    return Scenario;
}

void FakeJvmOpen(FakeJvmGate gate)
{
    // Setting the flag under the mutex keeps a waiter from missing the wake-up between its test
    // and its sleep.
    std::lock_guard<std::mutex> guard(State.mutex);
    State.open[gate] = true;
    State.changed.notify_all();
}

// Arrival is remembered, so this returns true at once for a gate reached earlier, even if the call
// has since gone on.
bool FakeJvmWaitReached(FakeJvmGate gate, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(State.mutex);
    return State.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [gate] { return State.reached[gate]; });
}

// Returns a copy, so the caller can go through it while host threads add dispatches.
std::vector<FakeJvmDispatch> FakeJvmDispatches()
{
    std::lock_guard<std::mutex> guard(State.mutex);
    return State.dispatches;
}

int FakeJvmSystemExitCalls()
{
    std::lock_guard<std::mutex> guard(State.mutex);
    return State.systemExits;
}

int FakeJvmDaemonAttaches()
{
    std::lock_guard<std::mutex> guard(State.mutex);
    return State.daemonAttaches;
}

int FakeJvmDescriptions()
{
    std::lock_guard<std::mutex> guard(State.mutex);
    return State.descriptions;
}

int FakeJvmMainClassLookups()
{
    std::lock_guard<std::mutex> guard(State.mutex);
    return State.mainClassLookups;
}

// Matches the name alone; of two natives with one name but different signatures, the first in the
// list is returned.
void *FakeJvmNative(const char *name)
{
    std::lock_guard<std::mutex> guard(State.mutex);
    for (const JNINativeMethod &method : State.natives)
        if (strcmp(method.name, name) == 0)
            return method.fnPtr;
    return nullptr;
}

std::vector<std::string> FakeJvmNativeSignatures()
{
    std::lock_guard<std::mutex> guard(State.mutex);
    std::vector<std::string> signatures;
    // Joined without a separator: a native "f" with signature "(I)V" gives "f(I)V".
    for (const JNINativeMethod &method : State.natives)
        signatures.push_back(std::string(method.name) + method.signature);
    return signatures;
}

// BuildVm attaches the function table, so calls through this pointer need a successful
// JNI_CreateJavaVM first.
JNIEnv *FakeJvmEnv()
{
    return &Env;
}

extern "C" {

JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void *)
{
    return JNI_ERR;
}

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **vm, void **env, void *args)
{
    const JavaVMInitArgs *initArgs = static_cast<const JavaVMInitArgs *>(args);
    *vm = nullptr;
    *env = nullptr;
    // Runs ahead of the gate and the refusal, so a test sees the options even when no VM is
    // created.
    if (FakeJvmOnCreate != nullptr)
        FakeJvmOnCreate(initArgs->nOptions, initArgs->options);
    // JNI passes these hooks as options named "exit" and "abort", with the function in extraInfo.
    // If one is given twice, the last is kept.
    for (jint i = 0; i < initArgs->nOptions; i++) {
        if (strcmp(initArgs->options[i].optionString, "exit") == 0)
            ExitHook = reinterpret_cast<void (JNICALL *)(jint)>(initArgs->options[i].extraInfo);
        else if (strcmp(initArgs->options[i].optionString, "abort") == 0)
            AbortHook = reinterpret_cast<void (JNICALL *)(void)>(initArgs->options[i].extraInfo);
    }
    if (Scenario.createWaits)
        Pass(FakeGateCreate);
    if (!Scenario.creates)
        return JNI_ERR;
    BuildVm();
    *vm = &Vm;
    *env = &Env;
    return JNI_OK;
}

}
