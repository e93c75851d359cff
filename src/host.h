/* Records shared by the whole host: argument lists, the run's state, event codes. */
#ifndef KORVANE_HOST_H
#define KORVANE_HOST_H

#include <windows.h>
#include <jni.h>

/* A counted array of NUL-terminated strings. The array and every string are
 * separate GlobalAlloc(GMEM_FIXED) blocks owned by whoever holds the list;
 * the empty list is count 0 with no array. */
typedef struct ArgumentList {
    DWORD count;
    char **items;
} ArgumentList;

/* Releases every string and then the array, and leaves the list empty. */
void ReleaseArgumentList(ArgumentList *list);

/* A GlobalAlloc(GMEM_FIXED) copy of text, exactly its length plus one
 * byte; NULL when the allocation fails. The caller frees it. */
char *CopyToGlobal(const char *text);

/* 1 for the separators of a Windows path, '\\' and '/'. */
int IsPathSeparator(char c);

/* Codes handed to the Java event manager's dispatchSCMEvent. */
enum HostEvent {
    HostEventStop = 1,
    HostEventShutdown = 2,
    HostEventClose = 3,
    HostEventLogoff = 4
};

typedef jint (JNICALL *CreateJavaVmProc)(JavaVM **vm, void **env, void *args);
typedef jint (JNICALL *GetDefaultJavaVmInitArgsProc)(void *args);

/* Where the Java VM stands (RunState.vmPhase). */
enum VmPhase {
    VmAbsent = 0,   /* not created yet */
    VmCreating = 1, /* inside JNI_CreateJavaVM */
    VmRunning = 2,  /* created; DestroyJavaVM has not returned */
    VmGone = 3      /* destroyed, or its creation failed: nothing may call into it */
};

/* How far the one Shutdown forward of the process has come. */
enum ShutdownForward {
    ShutdownNotForwarded = 0,
    ShutdownForwarding = 1,  /* a notice of the shutdown is forwarding it */
    ShutdownForwarded = 2    /* done (or there was nothing to forward to) */
};

/* What the launch works with. `lock` guards stopEvent, vmOptions,
 * appArguments, workingDirectory, launcherReading and releaseRequested. The
 * launcher reads the lists and the working directory without the lock while
 * launcherReading is 1: in that time nobody else frees them. vm and env are
 * written once by the launcher before the run's record (RunState, service.h)
 * marks the VM running, and read by others only once it says so; the
 * function pointers are the launcher's alone. jvmOptionCount and jvmOptions
 * (the JvmOptions setting) are written once by RunHost before the launcher
 * starts and never freed: the VM may keep its option strings. */
typedef struct HostStateRecord {
    SRWLOCK lock;
    HANDLE stopEvent;
    ArgumentList vmOptions;
    ArgumentList appArguments;
    char *workingDirectory;        /* own copy of the text after "wrkdir=", or NULL */
    int launcherReading;           /* the launcher may still read the three fields above */
    int releaseRequested;          /* a stop came while the launcher was reading */
    JavaVM *vm;
    JNIEnv *env;                   /* the launcher thread's own environment */
    CreateJavaVmProc createJavaVm;
    GetDefaultJavaVmInitArgsProc getDefaultInitArgs;
    DWORD jvmOptionCount;
    char **jvmOptions;
} HostStateRecord;

extern HostStateRecord HostState;

#endif
