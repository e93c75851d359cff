// A Java runtime library that never creates a VM: enough for the launcher to
// load it, resolve both entry points and hand over its VM options.
#include <jni.h>

#include "fakejvm.h"

extern "C" {

/* The copies that tests place as a runtime's libjvm.so keep their hook to
 * themselves: loaded beside the linked library, a hook of default
 * visibility would bind to the linked one's, and the address sanitizer takes
 * the one variable registered twice for a violation of the one-definition
 * rule. */
#ifdef KV_FAKEJVM_PRIVATE_HOOK
__attribute__((visibility("hidden")))
#endif
FakeJvmCreateHook FakeJvmOnCreate = nullptr;

JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void *)
{
    return JNI_ERR;
}

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **vm, void **env, void *args)
{
    const JavaVMInitArgs *initArgs = static_cast<const JavaVMInitArgs *>(args);
    *vm = nullptr;
    *env = nullptr;
    if (FakeJvmOnCreate != nullptr)
        FakeJvmOnCreate(initArgs->nOptions, initArgs->options);
    return JNI_ERR;
}

}
