/* Java VM host: runtime discovery, VM launch, event forwarding, console events. */
#ifndef KORVANE_JVM_H
#define KORVANE_JVM_H

#include <windows.h>
#include <jni.h>

/* Runtime discovery. Fills libraryPath (capacity MAX_PATH) with the Java
 * runtime's VM library path and returns 0; or logs one message and returns 1,
 * the buffer's content then not to be used. */
int FindJavaRuntime(char *libraryPath);

/* VM launch: the body of the launcher thread; the argument is ignored. */
void __cdecl LaunchVm(void *unused);

/* JNI checks: return 1 after logging message when an exception was pending
 * (it is cleared) or the value is NULL; 0 otherwise. */
int CheckJavaException(JNIEnv *env, const char *message);
int CheckNotNull(const void *value, const char *message);
/* Both checks, with one message: returns 1 after logging it once. */
int CheckResult(JNIEnv *env, const void *value, const char *message);

/* Event forwarding. FindEventManager runs on the launcher thread with its
 * environment; ForwardEvent on any other thread, blocking until Java has
 * handled the event. */
void FindEventManager(void);
void ForwardEvent(jint code);

/* Console control handler, installed by the launcher right before main. */
BOOL WINAPI OnConsoleEvent(DWORD type);

#endif
