// The test side of the fake Java runtime library (fakejvm.cpp).
#ifndef KORVANE_FAKEJVM_H
#define KORVANE_FAKEJVM_H

#include <jni.h>

extern "C" {
/* Called on the launcher thread from inside JNI_CreateJavaVM with the
 * options as the launcher passed them. */
typedef void (*FakeJvmCreateHook)(jint count, const JavaVMOption *options);
extern FakeJvmCreateHook FakeJvmOnCreate;
}

#endif
