/* minjni: the least a program can do to run a Java main through JNI.
 *
 *   minjni <libjvm.so> <class path> <main class, slash-separated>
 *
 * It loads the VM library, creates the VM with the class path option alone,
 * finds the class and its main(String[]) and calls it with an empty array.
 * The start-up benchmark uses it as the floor that the host is measured
 * against. */
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef jint (JNICALL *CreateJavaVmProc)(JavaVM **vm, void **env, void *args);

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: minjni <libjvm.so> <class path> <main class>\n");
        return 2;
    }
    void *library = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (library == NULL) {
        fprintf(stderr, "minjni: %s\n", dlerror());
        return 1;
    }
    CreateJavaVmProc create = (CreateJavaVmProc)dlsym(library, "JNI_CreateJavaVM");
    if (create == NULL) {
        fprintf(stderr, "minjni: no JNI_CreateJavaVM in %s\n", argv[1]);
        return 1;
    }

    static const char prefix[] = "-Djava.class.path=";
    char *classPath = malloc(sizeof prefix + strlen(argv[2]));
    if (classPath == NULL)
        return 1;
    strcpy(classPath, prefix);
    strcat(classPath, argv[2]);

    JavaVMOption option = {classPath, NULL};
    JavaVMInitArgs initArgs = {JNI_VERSION_1_2, 1, &option, JNI_TRUE};
    JavaVM *vm;
    JNIEnv *env;
    if (create(&vm, (void **)&env, &initArgs) != JNI_OK) {
        fprintf(stderr, "minjni: cannot create the VM\n");
        return 1;
    }

    jclass mainClass = (*env)->FindClass(env, argv[3]);
    if (mainClass == NULL) {
        fprintf(stderr, "minjni: no class %s\n", argv[3]);
        return 1;
    }
    jmethodID mainMethod = (*env)->GetStaticMethodID(env, mainClass, "main", "([Ljava/lang/String;)V");
    if (mainMethod == NULL) {
        fprintf(stderr, "minjni: no main(String[]) in %s\n", argv[3]);
        return 1;
    }
    jobjectArray arguments = (*env)->NewObjectArray(env, 0, (*env)->FindClass(env, "java/lang/String"), NULL);
    (*env)->CallStaticVoidMethod(env, mainClass, mainMethod, arguments);
    return 0;
}
