/* The Java API: the native methods of korvane.host.ServiceHost, their binding, and the bound on its log. */
#include <stdio.h>
#include <windows.h>

#include "../log/log.h"
#include "../service/service.h"
#include "../settings.h"
#include "jvm.h"

/* --- the log's bucket ------------------------------------------------------- */

/* What one log call may do (see JavaLogBurst in settings.h). */
enum LogDecision {
    LogWrite = 0,      /* write the entry, after the count of those dropped before it */
    LogDropFirst = 1,  /* drop it, and say that the dropping begins */
    LogDrop = 2        /* drop it without a word */
};

/* The entries the application may write: JavaLogBurst at most, one more
 * every JavaLogRefillMs. `lock` guards every field; it is never held while
 * an entry is written. GetTickCount wraps after 49 days, which the
 * unsigned differences take in their stride. */
static struct JavaLogBucket {
    SRWLOCK lock;
    int filled;        /* filled once, at the first call */
    DWORD tokens;      /* entries that may be written now */
    DWORD refilledAt;  /* GetTickCount of the last refill step */
    DWORD dropped;     /* calls dropped since the last entry written */
} Bucket = {SRWLOCK_INIT, 0, 0, 0, 0};

/* Takes one entry from the bucket, or counts the call as dropped. On
 * LogWrite, *droppedBefore is the count of calls dropped since the last
 * entry, which starts again at 0. */
static int DecideLog(DWORD *droppedBefore)
{
    DWORD now = GetTickCount();
    DWORD steps;
    int decision;

    AcquireSRWLockExclusive(&Bucket.lock);
    if (!Bucket.filled) {
        Bucket.filled = 1;
        Bucket.tokens = JavaLogBurst;
        Bucket.refilledAt = now;
    }
    steps = (now - Bucket.refilledAt) / JavaLogRefillMs;
    if (steps > 0) {
        Bucket.refilledAt += steps * JavaLogRefillMs;
        Bucket.tokens = steps >= JavaLogBurst - Bucket.tokens ? (DWORD)JavaLogBurst : Bucket.tokens + steps;
    }
    if (Bucket.tokens > 0) {
        Bucket.tokens--;
        *droppedBefore = Bucket.dropped;
        Bucket.dropped = 0;
        decision = LogWrite;
    } else {
        decision = Bucket.dropped == 0 ? LogDropFirst : LogDrop;
        if (Bucket.dropped < 0xFFFFFFFFu)
            Bucket.dropped++;
    }
    ReleaseSRWLockExclusive(&Bucket.lock);
    return decision;
}

/* --- the natives: each runs on a Java thread, at any time, also while the VM ends --- */

/* The text of a Java string as UTF-8 in out (JavaLogTextCapacity bytes);
 * a null string is "null", as Java prints it. More units than bytes never
 * fit, so no more are read. */
static void ReadJavaText(JNIEnv *env, jstring text, char *out, size_t capacity)
{
    jchar units[JavaLogTextCapacity - 1];
    const jsize most = (jsize)(sizeof units / sizeof units[0]);
    jsize length, count;

    if (text == NULL) {
        snprintf(out, capacity, "null");
        return;
    }
    length = env->GetStringLength(text);
    count = length < most ? length : most;
    env->GetStringRegion(text, 0, count, units);
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionClear();
        count = 0;
    }
    FromJavaText(units, (size_t)count, count < length, out, capacity);
}

/* A severity as a message type: below INFORMATION it is information, above
 * ERROR an error. */
static int SeverityType(jint severity)
{
    if (severity >= MessageError)
        return MessageError;
    return severity <= MessageInformation ? MessageInformation : MessageWarning;
}

static void JNICALL NativeLog(JNIEnv *env, jclass api, jint severity, jstring text)
{
    char message[LaunchMessageCapacity];
    char javaText[JavaLogTextCapacity];
    DWORD dropped = 0;
    int decision = DecideLog(&dropped);

    (void)api;
    if (decision == LogDropFirst) {
        snprintf(message, sizeof message,
                 "The Java application logs more than %d messages at once, or more than one every %d s: "
                 "further messages are dropped.",
                 (int)JavaLogBurst, (int)JavaLogRefillMs / 1000);
        WriteWarning(message);
    }
    if (decision != LogWrite)
        return;
    if (dropped > 0) {
        snprintf(message, sizeof message, "%lu messages of the Java application were dropped.",
                 (unsigned long)dropped);
        WriteWarning(message);
    }
    ReadJavaText(env, text, javaText, sizeof javaText);
    WriteMessageOfType(SeverityType(severity), javaText);
}

static jboolean JNICALL NativeIsHosted(JNIEnv *env, jclass api)
{
    (void)env;
    (void)api;
    return JNI_TRUE;
}

static jboolean JNICALL NativeReady(JNIEnv *env, jclass api)
{
    (void)env;
    (void)api;
    return MarkReady() ? JNI_TRUE : JNI_FALSE;
}

static jboolean JNICALL NativeExtendStart(JNIEnv *env, jclass api, jint milliseconds)
{
    (void)env;
    (void)api;
    return milliseconds > 0 && ExtendRunLimit(RunStarting, (DWORD)milliseconds) ? JNI_TRUE : JNI_FALSE;
}

static jboolean JNICALL NativeExtendStop(JNIEnv *env, jclass api, jint milliseconds)
{
    (void)env;
    (void)api;
    return milliseconds > 0 && ExtendRunLimit(RunStopping, (DWORD)milliseconds) ? JNI_TRUE : JNI_FALSE;
}

/* --- the binding ----------------------------------------------------------------- */

/* The private native methods of the class, as ServiceHost.java declares
 * them. RegisterNatives wants writable names. */
static char IsHostedName[] = "nativeIsHosted";
static char ReadyName[] = "nativeReady";
static char ExtendStartName[] = "nativeExtendStart";
static char ExtendStopName[] = "nativeExtendStop";
static char LogName[] = "nativeLog";
static char NoArgumentSignature[] = "()Z";
static char ExtendSignature[] = "(I)Z";
static char LogSignature[] = "(ILjava/lang/String;)V";

static JNINativeMethod ApiMethods[] = {
    {IsHostedName, NoArgumentSignature, reinterpret_cast<void *>(NativeIsHosted)},
    {ReadyName, NoArgumentSignature, reinterpret_cast<void *>(NativeReady)},
    {ExtendStartName, ExtendSignature, reinterpret_cast<void *>(NativeExtendStart)},
    {ExtendStopName, ExtendSignature, reinterpret_cast<void *>(NativeExtendStop)},
    {LogName, LogSignature, reinterpret_cast<void *>(NativeLog)},
};

DWORD BindHostApi(JNIEnv *env)
{
    char message[LaunchMessageCapacity];
    int application = ReadyWhenIsApplication();
    /* On the launcher thread, which runs no Java code, FindClass asks the
     * system class loader. */
    jclass api = env->FindClass(ApiClassName);

    if (api == NULL || env->ExceptionCheck() == JNI_TRUE) {
        /* Not on the class path: the application does without it. */
        env->ExceptionClear();
        if (!application)
            return 0;
        snprintf(message, sizeof message,
                 "ReadyWhen is application, but the class %s is not on the class path: put korvane-host.jar on "
                 "-Djava.class.path, or set ReadyWhen to main.",
                 ApiClassDisplayName);
        WriteError(message);
        return ERROR_SERVICE_SPECIFIC_ERROR;
    }
    if (env->RegisterNatives(api, ApiMethods, (jint)(sizeof ApiMethods / sizeof ApiMethods[0])) == JNI_OK)
        return 0;
    /* Another class of that name, or another version of it. */
    snprintf(message, sizeof message,
             "The class %s on the class path does not fit this host: use the korvane-host.jar of this host's "
             "release.",
             ApiClassDisplayName);
    if (env->ExceptionCheck() == JNI_TRUE) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    WriteMessageOfType(application ? MessageError : MessageWarning, message);
    return application ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
}
