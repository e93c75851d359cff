// The sweep's side of its Java runtime library (faultjvm.cpp): a VM whose
// main waits until the host ends the application, and whose JNI calls fail
// on demand, as winsim's do.
#ifndef KORVANE_FAULTJVM_H
#define KORVANE_FAULTJVM_H

extern "C" {
/* The call of the named JNI function after afterNCalls calls that pass
 * fails, and so do the following ones until `times` calls have failed
 * (-1: every one from then on). */
void FaultJvmFail(const char *function, int afterNCalls, int times);
/* Calls of the named JNI function in this process, failed ones included. */
int FaultJvmCallCount(const char *function);
/* 1 once main has been called and waits, as a server's main does. */
int FaultJvmMainWaits(void);
}

/* Every JNI function the VM counts: the ones the host calls that can fail. */
static const char *const FaultJvmCalls[] = {
    "JNI_CreateJavaVM", "FindClass",      "GetStaticMethodID",     "NewObjectArray",
    "NewStringUTF",     "SetObjectArrayElement", "CallStaticVoidMethod", "DestroyJavaVM",
    "AttachCurrentThreadAsDaemon"};

#endif
