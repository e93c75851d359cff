/* Java VM host: runtime discovery, VM launch, event forwarding, console events. */
#ifndef KORVANE_JVM_H
#define KORVANE_JVM_H

#include <windows.h>
#include <jni.h>

#include "../log/log.h"

/* Runtime discovery. Fills libraryPath (capacity MAX_PATH) with the Java
 * runtime's VM library path and returns 0, having logged which place gave it
 * unless the legacy vendor keys did; or logs one message and returns 1, the
 * buffer's content then not to be used. */
int FindJavaRuntime(char *libraryPath);

/* Runtime version names as the installers write them: dotted numbers ('.'
 * or '_' between them, any number of digits each), after an optional prefix
 * of letters and a dash, before an optional "-jre" ("21.0.5.11", "1.8.0_392",
 * "zulu-21", "jdk-17", "zulu-21-jre"). IsVersionName is 1 for such a name, 0
 * for anything else. CompareVersions is negative, 0 or positive as a is
 * older than, the same as or newer than b; missing numbers count as 0 and
 * neither the prefix nor "-jre" is compared. A name that is no version is
 * older than every version. */
int IsVersionName(const char *name);
int CompareVersions(const char *a, const char *b);

/* Machine types of PE images, as their file header gives them. */
enum {
    ImageMachineI386 = 0x014C,
    ImageMachineAmd64 = 0x8664
};

/* The machine type this host is built for: a runtime library of the other
 * one cannot be loaded into this process. */
static const unsigned HostMachine = sizeof(void *) == 8 ? ImageMachineAmd64 : ImageMachineI386;

/* The machine field of the PE image at path, or 0 when the file cannot be
 * read or is not a PE image. Reads at most two small blocks, whatever the
 * file holds. */
unsigned ReadImageMachine(const char *path);

/* 1 when path is a PE image for the other of the two machine types (a
 * 64-bit runtime library for a 32-bit host, or the reverse); 0 otherwise,
 * also for any file that cannot be read or is not a PE image. */
int IsOtherMachineImage(const char *path);

/* Logs that the runtime library at path is of the other machine type and
 * which host or runtime would fit. */
void WriteMachineMismatch(const char *path);

/* VM launch: the body of the launcher thread; the argument is ignored. It
 * runs to the end of the run and so never returns. */
void __cdecl LaunchVm(void *unused);

/* Ends the Java application as Java ends itself, with System.exit(0) on
 * this thread, attached for it: the application's shutdown hooks run and
 * the VM's exit hook ends the run. When there is no VM to stop (also while
 * it is being created), the run ends at once. Never returns. */
[[noreturn]] void EndJavaApplication(void);

/* JNI checks: return 1 after logging message when an exception was pending
 * (it is described to Java's standard error, then cleared) or the value is
 * NULL; 0 otherwise. The message is an error (the launch's failures) unless
 * a type is given (enum MessageType, log.h). */
int CheckJavaException(JNIEnv *env, const char *message, int type = MessageError);
int CheckNotNull(const void *value, const char *message, int type = MessageError);
/* Both checks, with one message: returns 1 after logging it once. */
int CheckResult(JNIEnv *env, const void *value, const char *message, int type = MessageError);

/* JNI text. NewStringUTF takes modified UTF-8, where a character beyond
 * U+FFFF is its surrogate pair as two three-byte sequences; the host's text
 * is UTF-8, where it is one four-byte sequence. ToModifiedUtf8 writes text
 * into out with every well-formed sequence of up to three bytes as it is,
 * every four-byte one as its pair, and every other byte as the Latin-1
 * character of its value (two bytes): HotSpot would read such a byte so
 * too, but lose the characters after it. So the result is always well-formed
 * modified UTF-8 and holds no NUL but its terminator. Returns the size of
 * the result, terminator included, as snprintf does; writes only when the
 * whole result fits in capacity bytes, otherwise out (when not NULL and
 * capacity > 0) is made "". out may be NULL with capacity 0 to learn the
 * size. */
size_t ToModifiedUtf8(const char *text, char *out, size_t capacity);

/* Java's text (UTF-16 units) as the host's UTF-8: writes units[0..count)
 * into out, a surrogate pair as its four-byte sequence, an unpaired
 * surrogate and U+0000 as U+FFFD. When the whole does not fit in capacity
 * bytes with its terminator, or `more` says the text goes on past count,
 * out holds the whole characters that fit with "..." after them. Returns
 * the length written, terminator not counted; capacity below 4 writes ""
 * (when it can) and returns 0. */
size_t FromJavaText(const jchar *units, size_t count, int more, char *out, size_t capacity);

/* The Java API (korvane.host.ServiceHost, hostapi.cpp). Once the VM is
 * created and before the main class is looked up, on the launcher thread:
 * binds the class's native methods as the system class loader finds the
 * class. A class that is not there is passed over without a word, unless
 * the start waits for the application's ready() (ReadyWhen application).
 * Returns 0, or after logging why the error that ends the run
 * (ERROR_SERVICE_SPECIFIC_ERROR). */
DWORD BindHostApi(JNIEnv *env);

/* Event forwarding. FindEventManager runs on the launcher thread with its
 * environment. ForwardEvent may be called on any other thread: the event
 * goes to Java on a worker thread of its own, and the call returns once
 * Java has handled it or the VM has gone. ForwardShutdown forwards
 * Shutdown the first time it is called in the process; later calls forward
 * nothing and return once that first forward is over, however the
 * shutdown was announced. */
void FindEventManager(void);
void ForwardEvent(jint code);
void ForwardShutdown(void);

/* Console control handler: registered when the run starts, and again once
 * the VM is created, ahead of the VM's own. */
BOOL WINAPI OnConsoleEvent(DWORD type);

#endif
