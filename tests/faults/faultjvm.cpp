// The fault sweep's Java runtime library: a VM with the JNI calls the host
// makes, each of which can be made to fail. Its main waits for ever, as a
// server's does, until the host ends the application with System.exit,
// which goes to the host's exit hook as the real VM's exit does.
#include <jni.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "faultjvm.h"

namespace {

struct Fault {
    int passLeft;
    int failLeft;  /* -1: for ever */
};

/* mutex guards every field below; mainChanged is never signalled. */
std::mutex &mutex = *new std::mutex;
std::condition_variable &mainChanged = *new std::condition_variable;
std::map<std::string, Fault> &faults = *new std::map<std::string, Fault>;
std::map<std::string, int> &calls = *new std::map<std::string, int>;
int mainWaits = 0;
void(JNICALL *exitHook)(jint) = nullptr;

/* A pending exception, per thread as in the VM. */
thread_local bool pending = false;

/* Objects are the addresses of these; nothing reads through them. */
char mainClass, stringClass, systemClass, otherClass, mainMethod, exitMethod, otherMethod, array, text;

bool Fails(const char *function)
{
    std::lock_guard<std::mutex> guard(mutex);
    calls[function]++;
    auto it = faults.find(function);
    if (it == faults.end())
        return false;
    Fault &fault = it->second;
    if (fault.passLeft > 0) {
        fault.passLeft--;
        return false;
    }
    if (fault.failLeft == 0)
        return false;
    if (fault.failLeft > 0)
        fault.failLeft--;
    return true;
}

/* A JNI call with an exception pending is not allowed; HotSpot's checks end
 * the process for it, and so does this VM. */
void RequireNoPending()
{
    if (pending)
        abort();
}

jboolean JNICALL ExceptionCheck(JNIEnv *)
{
    return pending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL ExceptionClear(JNIEnv *)
{
    pending = false;
}

/* HotSpot's clears the exception once it has printed it. */
void JNICALL ExceptionDescribe(JNIEnv *)
{
    pending = false;
}

jclass JNICALL FindClass(JNIEnv *, const char *name)
{
    RequireNoPending();
    if (Fails("FindClass")) {
        pending = true;
        return nullptr;
    }
    if (strcmp(name, "java/lang/String") == 0)
        return reinterpret_cast<jclass>(&stringClass);
    if (strcmp(name, "java/lang/System") == 0)
        return reinterpret_cast<jclass>(&systemClass);
    if (strcmp(name, "Korvane/KVHostServer") == 0)
        return reinterpret_cast<jclass>(&mainClass);
    /* The Java API's class is not on this VM's class path. */
    if (strcmp(name, "korvane/host/ServiceHost") == 0) {
        pending = true;
        return nullptr;
    }
    return reinterpret_cast<jclass>(&otherClass);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv *, jclass, const char *name, const char *)
{
    RequireNoPending();
    if (Fails("GetStaticMethodID")) {
        pending = true;
        return nullptr;
    }
    if (strcmp(name, "main") == 0)
        return reinterpret_cast<jmethodID>(&mainMethod);
    if (strcmp(name, "exit") == 0)
        return reinterpret_cast<jmethodID>(&exitMethod);
    return reinterpret_cast<jmethodID>(&otherMethod);
}

jobjectArray JNICALL NewObjectArray(JNIEnv *, jsize, jclass elementClass, jobject)
{
    RequireNoPending();
    /* HotSpot takes the class for a valid one: a NULL class crashes it. */
    if (elementClass == nullptr)
        abort();
    if (Fails("NewObjectArray")) {
        pending = true;
        return nullptr;
    }
    return reinterpret_cast<jobjectArray>(&array);
}

jstring JNICALL NewStringUTF(JNIEnv *, const char *)
{
    RequireNoPending();
    if (Fails("NewStringUTF")) {
        pending = true;
        return nullptr;
    }
    return reinterpret_cast<jstring>(&text);
}

void JNICALL SetObjectArrayElement(JNIEnv *, jobjectArray arrayObject, jsize, jobject)
{
    RequireNoPending();
    if (arrayObject == nullptr)
        abort();
    if (Fails("SetObjectArrayElement"))
        pending = true;
}

/* main waits here for ever; System.exit(code) goes to the exit hook, which
 * ends the process and does not come back. A failed call is a method that
 * threw (main), or an exit that Java refused. */
void JNICALL CallStaticVoidMethodV(JNIEnv *, jclass, jmethodID method, va_list arguments)
{
    RequireNoPending();
    if (Fails("CallStaticVoidMethod")) {
        pending = true;
        return;
    }
    if (method == reinterpret_cast<jmethodID>(&mainMethod)) {
        std::unique_lock<std::mutex> lock(mutex);
        mainWaits = 1;
        for (;;)
            mainChanged.wait(lock);
    }
    if (method == reinterpret_cast<jmethodID>(&exitMethod)) {
        jint code = va_arg(arguments, jint);
        void(JNICALL * hook)(jint);
        {
            std::lock_guard<std::mutex> guard(mutex);
            hook = exitHook;
        }
        if (hook != nullptr)
            hook(code);
        /* Without a hook the VM would end the process itself. */
        _Exit(code);
    }
}

JNINativeInterface_ &Functions()
{
    static JNINativeInterface_ functions = [] {
        JNINativeInterface_ table;
        memset(&table, 0, sizeof table);
        table.ExceptionCheck = ExceptionCheck;
        table.ExceptionClear = ExceptionClear;
        table.ExceptionDescribe = ExceptionDescribe;
        table.FindClass = FindClass;
        table.GetStaticMethodID = GetStaticMethodID;
        table.NewObjectArray = NewObjectArray;
        table.NewStringUTF = NewStringUTF;
        table.SetObjectArrayElement = SetObjectArrayElement;
        table.CallStaticVoidMethodV = CallStaticVoidMethodV;
        return table;
    }();
    return functions;
}

JNIEnv &Environment()
{
    static JNIEnv env{&Functions()};
    return env;
}

jint JNICALL DestroyJavaVM(JavaVM *)
{
    return Fails("DestroyJavaVM") ? JNI_ERR : JNI_OK;
}

jint JNICALL AttachCurrentThreadAsDaemon(JavaVM *, void **env, void *)
{
    if (Fails("AttachCurrentThreadAsDaemon"))
        return JNI_ERR;
    *env = &Environment();
    return JNI_OK;
}

JavaVM &Vm()
{
    static JNIInvokeInterface_ functions = [] {
        JNIInvokeInterface_ table;
        memset(&table, 0, sizeof table);
        table.DestroyJavaVM = DestroyJavaVM;
        table.AttachCurrentThreadAsDaemon = AttachCurrentThreadAsDaemon;
        return table;
    }();
    static JavaVM vm{&functions};
    return vm;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void *)
{
    return JNI_ERR;
}

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **vm, void **env, void *args)
{
    const JavaVMInitArgs *initArgs = static_cast<const JavaVMInitArgs *>(args);
    if (Fails("JNI_CreateJavaVM"))
        return JNI_ERR;
    for (jint i = 0; i < initArgs->nOptions; i++) {
        if (strcmp(initArgs->options[i].optionString, "exit") == 0) {
            std::lock_guard<std::mutex> guard(mutex);
            exitHook = reinterpret_cast<void(JNICALL *)(jint)>(initArgs->options[i].extraInfo);
        }
    }
    *vm = &Vm();
    *env = &Environment();
    return JNI_OK;
}

void FaultJvmFail(const char *function, int afterNCalls, int times)
{
    std::lock_guard<std::mutex> guard(mutex);
    faults[function] = Fault{afterNCalls, times};
}

int FaultJvmCallCount(const char *function)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto it = calls.find(function);
    return it == calls.end() ? 0 : it->second;
}

int FaultJvmMainWaits(void)
{
    std::lock_guard<std::mutex> guard(mutex);
    return mainWaits;
}
}
