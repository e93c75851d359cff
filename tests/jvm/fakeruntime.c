/* A stand-in for the Java runtime's VM library: JNI_CreateJavaVM writes what
 * it was given to the file named by KV_FAKE_RUNTIME_RECORD and refuses to
 * create a VM. Built a second time with KV_WITHOUT_DEFAULT_ARGS, which drops
 * the JNI_GetDefaultJavaVMInitArgs export. */
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>

JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **vm, void **env, void *args)
{
    const JavaVMInitArgs *initArgs = (const JavaVMInitArgs *)args;
    const char *path = getenv("KV_FAKE_RUNTIME_RECORD");
    FILE *out;

    (void)vm;
    (void)env;
    if (path == NULL || (out = fopen(path, "a")) == NULL)
        return JNI_ERR;
    fprintf(out, "version=0x%x\n", (unsigned)initArgs->version);
    fprintf(out, "nOptions=%d\n", (int)initArgs->nOptions);
    fprintf(out, "ignoreUnrecognized=%d\n", (int)initArgs->ignoreUnrecognized);
    for (jint i = 0; i < initArgs->nOptions; i++)
        fprintf(out, "option=%s extraInfo=%s\n", initArgs->options[i].optionString,
                initArgs->options[i].extraInfo == NULL ? "null" : "set");
    fclose(out);
    return JNI_ERR;
}

#ifndef KV_WITHOUT_DEFAULT_ARGS
JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void *args)
{
    (void)args;
    return JNI_ERR;
}
#endif
