/* Java's output in service mode: pipes in place of the standard handles, one copier thread per pipe, log files that rotate. */
#include <process.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../settings.h"
#include "capture.h"
#include "log.h"

/* One captured stream. The copier thread alone touches the pipe's read end
 * and the file, so no I/O on them ever waits for another thread's: a
 * synchronous handle lets one call at a time through. `lock` guards
 * waiting, draining and drained; `changed` is woken when waiting or drained
 * is set. */
typedef struct OutputLog {
    const char *stream;            /* "stdout" or "stderr", in the file names */
    DWORD standardHandle;          /* STD_OUTPUT_HANDLE or STD_ERROR_HANDLE */
    HANDLE pipeRead;
    HANDLE pipeWrite;
    HANDLE copier;                 /* the copier thread, for cancelling its wait */
    HANDLE file;                   /* INVALID_HANDLE_VALUE while closed */
    ULONGLONG fileSize;
    ULONGLONG lostBytes;           /* dropped since the last write that worked */
    int reported;                  /* the log's one failure message is written */
    char stem[LogPathCapacity];    /* <folder>\<ServiceName>-<stream> */
    char path[LogPathCapacity];    /* stem + ".log" */
    SRWLOCK lock;
    CONDITION_VARIABLE changed;
    int waiting;                   /* the copier waits for data, holding none */
    int draining;                  /* the process ends: copy what is left, then stop */
    int drained;
    char buffer[OutputPipeBytes];
} OutputLog;

static OutputLog Logs[2] = {
    {"stdout", STD_OUTPUT_HANDLE, NULL, NULL, NULL, INVALID_HANDLE_VALUE, 0, 0, 0, "", "",
     SRWLOCK_INIT, CONDITION_VARIABLE_INIT, 0, 0, 0, ""},
    {"stderr", STD_ERROR_HANDLE, NULL, NULL, NULL, INVALID_HANDLE_VALUE, 0, 0, 0, "", "",
     SRWLOCK_INIT, CONDITION_VARIABLE_INIT, 0, 0, 0, ""}};
static OutputLog *const StandardError = &Logs[1];

/* Written once by StartOutputCapture, before the launcher thread exists.
 * Captured is set by the launcher before it creates the VM and read by
 * the thread that ends the process: CapturedLock guards it. */
static int Prepared = 0;
static SRWLOCK CapturedLock = SRWLOCK_INIT;
static int Captured = 0;
static DWORD MaxBytes = DefaultLogMaxBytes;
static DWORD KeepFiles = DefaultLogKeepFiles;
static char Folder[LogPathCapacity];
/* "-XX:ErrorFile=" and "\\hs_err_pid%p.log" around the folder. */
static char ErrorFileText[LogPathCapacity + 32];

/* How often the end repeats its cancel while a copier has not answered: the
 * cancel misses a copier that is just about to begin its wait. */
enum { DrainCancelIntervalMs = 10 };

/* How long a copier that cannot read its pipe at all pauses before it
 * tries again. */
enum { FailedReadPauseMs = 100 };

int IsOutputCaptured(void)
{
    int captured;

    AcquireSRWLockExclusive(&CapturedLock);
    captured = Captured;
    ReleaseSRWLockExclusive(&CapturedLock);
    return captured;
}

char *ErrorFileOption(void)
{
    return ErrorFileText;
}

static int IsSeparator(char c)
{
    return c == '\\' || c == '/';
}

/* The executable's folder, without a trailing separator; "." when the path
 * has none. Returns 0, or 1 when it does not fit. */
static int FormatExecutableFolder(char *folder, size_t capacity)
{
    DWORD length = GetModuleFileNameA(NULL, folder, (DWORD)capacity);

    if (length == 0 || length >= capacity)
        return 1;
    while (length > 0 && !IsSeparator(folder[length - 1]))
        length--;
    if (length == 0)
        return snprintf(folder, capacity, ".") >= (int)capacity;
    folder[length - 1] = '\0';
    return 0;
}

static int IsRelative(const char *path)
{
    return !IsSeparator(path[0]) && !(path[0] != '\0' && path[1] == ':');
}

/* What FormatFolder found. */
enum FolderResult {
    FolderMade = 0,
    FolderTooLong = 1,
    FolderNotExpanded = 2   /* the last error says why */
};

/* Folder from the setting: expanded, relative to the executable's folder
 * when relative, without trailing separators. Folder is "" for the empty
 * setting. Returns an enum FolderResult. */
static int FormatFolder(const char *logPath, DWORD logPathType)
{
    char expanded[LogPathCapacity];
    char base[LogPathCapacity];
    const char *text = logPathType == REG_NONE ? DefaultLogFolder : logPath;
    size_t length;

    Folder[0] = '\0';
    if (logPathType == REG_EXPAND_SZ) {
        /* One byte stays spare: the ANSI call may want one beyond what it counts. */
        DWORD needed;
        SetLastError(0);
        needed = ExpandEnvironmentStringsA(logPath, expanded, sizeof expanded - 1);
        if (needed == 0)
            return FolderNotExpanded;
        if (needed > sizeof expanded - 1)
            return FolderTooLong;
        text = expanded;
    }
    if (text[0] == '\0')
        return FolderMade;
    if (IsRelative(text)) {
        if (FormatExecutableFolder(base, sizeof base) != 0 ||
            snprintf(Folder, sizeof Folder, "%s\\%s", base, text) >= (int)sizeof Folder)
            return FolderTooLong;
    } else if (snprintf(Folder, sizeof Folder, "%s", text) >= (int)sizeof Folder) {
        return FolderTooLong;
    }
    /* "C:\" keeps its separator: "C:" alone is the drive's current folder. */
    length = strlen(Folder);
    while (length > 1 && IsSeparator(Folder[length - 1]) && Folder[length - 2] != ':')
        Folder[--length] = '\0';
    return FolderMade;
}

/* Creates every missing level of the folder. Failures are left to the
 * file's open, which reports them. */
static void CreateFolder(void)
{
    char prefix[LogPathCapacity];

    for (size_t i = 1; Folder[i] != '\0'; i++) {
        if (!IsSeparator(Folder[i]) || Folder[i - 1] == ':' || IsSeparator(Folder[i - 1]))
            continue;
        memcpy(prefix, Folder, i);
        prefix[i] = '\0';
        CreateDirectoryA(prefix, NULL);
    }
    CreateDirectoryA(Folder, NULL);
}

/* <stem>.<number>.log, the number-th newest old file. StartOutputCapture
 * has made sure that every such path fits; one that did not would be "",
 * which no file call takes. */
static void FormatOldPath(const OutputLog *log, DWORD number, char *path, size_t capacity)
{
    if (snprintf(path, capacity, "%s.%lu.log", log->stem, (unsigned long)number) >= (int)capacity)
        path[0] = '\0';
}

static void CloseLogFile(OutputLog *log)
{
    if (log->file != INVALID_HANDLE_VALUE)
        CloseHandle(log->file);
    log->file = INVALID_HANDLE_VALUE;
}

/* Opens the log to append to it, creating the folder when it is missing;
 * the size is read through the same handle. Others may read, write,
 * rename and delete the file meanwhile. Returns 1, or 0 with the failure
 * as the last error. */
static int OpenLogFile(OutputLog *log)
{
    LARGE_INTEGER size;
    DWORD error;

    if (log->file != INVALID_HANDLE_VALUE)
        return 1;
    for (int attempt = 0; attempt < 2; attempt++) {
        log->file = CreateFileA(log->path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, NULL);
        if (log->file != INVALID_HANDLE_VALUE || attempt > 0 || GetLastError() != ERROR_PATH_NOT_FOUND)
            break;
        CreateFolder();
        SetLastError(ERROR_PATH_NOT_FOUND);
    }
    if (log->file == INVALID_HANDLE_VALUE)
        return 0;
    if (!GetFileSizeEx(log->file, &size)) {
        error = GetLastError();
        CloseLogFile(log);
        SetLastError(error);
        return 0;
    }
    log->fileSize = (ULONGLONG)size.QuadPart;
    return 1;
}

/* A rename or delete that found nothing to move did its work. */
static int MovedOrAbsent(BOOL done)
{
    return done || GetLastError() == ERROR_FILE_NOT_FOUND;
}

/* The log becomes <stem>.1.log, each older file moves one number up and
 * the one beyond KeepFiles goes. Returns 1, or 0 with the failure as the
 * last error (the log stays closed and a later write tries again). */
static int RotateLog(OutputLog *log)
{
    char from[LogPathCapacity];
    char to[LogPathCapacity];

    CloseLogFile(log);
    if (KeepFiles == 0)
        return MovedOrAbsent(DeleteFileA(log->path));
    FormatOldPath(log, KeepFiles, to, sizeof to);
    if (!MovedOrAbsent(DeleteFileA(to)))
        return 0;
    for (DWORD number = KeepFiles - 1; number >= 1; number--) {
        FormatOldPath(log, number, from, sizeof from);
        FormatOldPath(log, number + 1, to, sizeof to);
        if (!MovedOrAbsent(MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)))
            return 0;
    }
    FormatOldPath(log, 1, to, sizeof to);
    return MovedOrAbsent(MoveFileExA(log->path, to, MOVEFILE_REPLACE_EXISTING));
}

/* How much of data goes into the open file before it is rotated: all of
 * it when it fits; else the part up to its last line break that fits; a
 * whole file's worth of a line longer than a file; 0 when the file is to
 * be rotated first. */
static DWORD FittingPart(const OutputLog *log, const char *data, DWORD size)
{
    ULONGLONG room = log->fileSize >= MaxBytes ? 0 : MaxBytes - log->fileSize;

    if (size <= room)
        return size;
    for (DWORD end = (DWORD)room; end > 0; end--)
        if (data[end - 1] == '\n')
            return end;
    return log->fileSize == 0 ? (DWORD)room : 0;
}

/* Appends data to the log, rotating it before it would pass MaxBytes.
 * Returns how many bytes at data's end were not written; the last error
 * then says why. */
static DWORD AppendToLog(OutputLog *log, const char *data, DWORD size)
{
    while (size > 0) {
        DWORD written = 0;
        DWORD part;
        BOOL done;

        if (!OpenLogFile(log))
            return size;
        part = FittingPart(log, data, size);
        if (part == 0) {
            if (!RotateLog(log))
                return size;
            continue;
        }
        SetLastError(0);
        done = WriteFile(log->file, data, part, &written, NULL);
        if (written > part)
            written = part;
        log->fileSize += written;
        data += written;
        size -= written;
        if (!done || written < part) {
            DWORD error = GetLastError();
            CloseLogFile(log);
            SetLastError(error != 0 ? error : (DWORD)ERROR_WRITE_FAULT);
            return size;
        }
    }
    return 0;
}

/* Counts what was lost and says once per log that it cannot be written;
 * the last error is the failure's. */
static void DropOutput(OutputLog *log, DWORD size)
{
    char reason[LastErrorCapacity];
    char message[LaunchMessageCapacity];

    log->lostBytes += size;
    if (log->reported)
        return;
    log->reported = 1;
    FormatLastError(reason, sizeof reason);
    snprintf(message, sizeof message, "Cannot write the log %s: %s", log->path, reason);
    WriteWarning(message);
}

/* Writes data to the log. Once writing works again after a loss, one line
 * says how much is missing at that place. */
static void WriteOutput(OutputLog *log, const char *data, DWORD size)
{
    DWORD left;

    if (log->lostBytes > 0 && OpenLogFile(log)) {
        char note[LaunchMessageCapacity];
        int length = snprintf(note, sizeof note, "%s: %llu bytes of output could not be written to this log.\r\n",
                              ServiceName, (unsigned long long)log->lostBytes);
        if (length > 0 && length < (int)sizeof note && AppendToLog(log, note, (DWORD)length) == 0)
            log->lostBytes = 0;
    }
    left = AppendToLog(log, data, size);
    if (left > 0)
        DropOutput(log, left);
}

/* Copies what the pipe holds now, at most a buffer's worth. Returns the
 * number of bytes copied; 0 when the pipe was empty or cannot be read. */
static DWORD CopyAvailable(OutputLog *log)
{
    DWORD available = 0;
    DWORD got = 0;

    if (!PeekNamedPipe(log->pipeRead, NULL, 0, NULL, &available, NULL) || available == 0)
        return 0;
    if (available > sizeof log->buffer)
        available = sizeof log->buffer;
    if (!ReadFile(log->pipeRead, log->buffer, available, &got, NULL) || got == 0)
        return 0;
    WriteOutput(log, log->buffer, got);
    return got;
}

/* Marks the copier as waiting for data, unless the process ends; 0 then. */
static int BeginWaiting(OutputLog *log)
{
    int draining;

    AcquireSRWLockExclusive(&log->lock);
    draining = log->draining;
    log->waiting = !draining;
    if (log->waiting)
        WakeAllConditionVariable(&log->changed);
    ReleaseSRWLockExclusive(&log->lock);
    return !draining;
}

/* Ends the wait; returns 1 when the process ends. */
static int EndWaiting(OutputLog *log)
{
    int draining;

    AcquireSRWLockExclusive(&log->lock);
    log->waiting = 0;
    draining = log->draining;
    ReleaseSRWLockExclusive(&log->lock);
    return draining;
}

/* The wait for data failed: the pipe is read the plain way once, so that
 * writers are never held up by a full pipe. When that fails too, the
 * stream cannot be read at all: that is said once, as for a log that
 * cannot be written, and the copier tries again a little later. */
static void CopyAfterFailedWait(OutputLog *log)
{
    DWORD got = 0;
    BOOL read;
    DWORD error;

    /* The end may cancel this read as it cancels a wait: a cancelled read
     * takes nothing. */
    if (!BeginWaiting(log))
        return;
    read = ReadFile(log->pipeRead, log->buffer, sizeof log->buffer, &got, NULL);
    error = read ? 0 : GetLastError();
    if (EndWaiting(log) && !(read && got > 0))
        return;
    if (read && got > 0)
        WriteOutput(log, log->buffer, got);
    /* A write of no bytes makes a read of none. */
    if (read || error == ERROR_OPERATION_ABORTED)
        return;
    SetLastError(error);
    DropOutput(log, 0);
    Sleep(FailedReadPauseMs);
}

/* The copier: waits for data with a read of no bytes, which takes none, so
 * that nothing is in its hands while it waits; then copies what is there.
 * When the process ends, the end cancels the wait: the copier copies what
 * is left and says so. */
static unsigned __stdcall CopyOutput(void *argument)
{
    OutputLog *log = (OutputLog *)argument;
    DWORD none = 0;
    int draining = 0;

    while (!draining && BeginWaiting(log)) {
        BOOL ready = ReadFile(log->pipeRead, log->buffer, 0, &none, NULL);
        DWORD error = ready ? 0 : GetLastError();

        draining = EndWaiting(log);
        if (!ready && error != ERROR_OPERATION_ABORTED && !draining)
            CopyAfterFailedWait(log);
        else if (!draining)
            CopyAvailable(log);
    }
    while (CopyAvailable(log) > 0)
        ;
    AcquireSRWLockExclusive(&log->lock);
    log->drained = 1;
    WakeAllConditionVariable(&log->changed);
    ReleaseSRWLockExclusive(&log->lock);
    return 0;
}

static void ReportCaptureFailure(void)
{
    char reason[LastErrorCapacity];
    char message[LaunchMessageCapacity];

    FormatLastError(reason, sizeof reason);
    snprintf(message, sizeof message, "Cannot capture the Java output: %s", reason);
    WriteWarning(message);
}

/* Paths, pipe and copier of one log. Returns 1, or 0 with the failure as
 * the last error. */
static int PrepareLog(OutputLog *log)
{
    uintptr_t thread;

    snprintf(log->stem, sizeof log->stem, "%s\\%s-%s", Folder, ServiceName, log->stream);
    snprintf(log->path, sizeof log->path, "%s.log", log->stem);
    /* Opened now, so that a folder that cannot be written is reported at
     * once, not when Java first writes. */
    if (!OpenLogFile(log))
        DropOutput(log, 0);
    SetLastError(0);
    if (!CreatePipe(&log->pipeRead, &log->pipeWrite, NULL, OutputPipeBytes))
        return 0;
    thread = _beginthreadex(NULL, 0, CopyOutput, log, 0, NULL);
    if (thread == 0)
        return 0;
    log->copier = (HANDLE)thread;
    return 1;
}

DWORD StartOutputCapture(const char *logPath, DWORD logPathType, DWORD maxBytes, DWORD keepFiles)
{
    char message[LaunchMessageCapacity];
    /* The longest file name in the folder, "\<ServiceName>-stderr.99.log",
     * with the path's terminator. */
    size_t longestName = strlen(ServiceName) + sizeof "\\-stderr.99.log";

    int folder = FormatFolder(logPath, logPathType);

    if (folder == FolderNotExpanded) {
        DWORD error = GetLastError();
        snprintf(message, sizeof message, "The LogPath value \"%s\" cannot be expanded.", logPath);
        WriteError(message);
        return error != 0 ? error : (DWORD)ERROR_NOT_ENOUGH_MEMORY;
    }
    if (folder == FolderTooLong || strlen(Folder) + longestName > sizeof Folder) {
        snprintf(message, sizeof message, "The LogPath folder is longer than %d characters with its file names.",
                 (int)LogPathCapacity - 1);
        WriteError(message);
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (Folder[0] == '\0')
        return 0;
    MaxBytes = maxBytes;
    KeepFiles = keepFiles;
    snprintf(ErrorFileText, sizeof ErrorFileText, "-XX:ErrorFile=%s\\hs_err_pid%%p.log", Folder);

    for (int i = 0; i < 2; i++) {
        if (!PrepareLog(&Logs[i])) {
            ReportCaptureFailure();
            return 0;
        }
    }
    Prepared = 1;
    return 0;
}

void RedirectStandardHandles(void)
{
    if (!Prepared)
        return;
    for (int i = 0; i < 2; i++) {
        SetLastError(0);
        if (!SetStdHandle(Logs[i].standardHandle, Logs[i].pipeWrite)) {
            ReportCaptureFailure();
            return;
        }
    }
    AcquireSRWLockExclusive(&CapturedLock);
    Captured = 1;
    ReleaseSRWLockExclusive(&CapturedLock);
}

jint JNICALL PrintVmMessage(FILE *stream, const char *format, va_list arguments)
{
    char text[LaunchMessageCapacity];
    char *longer = NULL;
    const char *data = text;
    va_list again;
    DWORD written = 0;
    int length;

    (void)stream;
    va_copy(again, arguments);
    length = vsnprintf(text, sizeof text, format, arguments);
    if (length >= (int)sizeof text) {
        longer = (char *)GlobalAlloc(GMEM_FIXED, (SIZE_T)length + 1);
        if (longer != NULL && vsnprintf(longer, (size_t)length + 1, format, again) == length)
            data = longer;
    }
    va_end(again);
    if (length > 0)
        WriteFile(StandardError->pipeWrite, data,
                  data == longer || length < (int)sizeof text ? (DWORD)length : (DWORD)sizeof text - 1, &written,
                  NULL);
    if (longer != NULL)
        GlobalFree(longer);
    return length;
}

void DrainOutputCapture(void)
{
    DWORD start = GetTickCount();

    if (!IsOutputCaptured())
        return;
    for (int i = 0; i < 2; i++) {
        AcquireSRWLockExclusive(&Logs[i].lock);
        Logs[i].draining = 1;
        ReleaseSRWLockExclusive(&Logs[i].lock);
    }
    /* A copier that holds data sees the end by itself; one that waits for
     * data is woken by cancelling its read, again while it waits: a cancel
     * misses a copier that is about to begin its read. */
    for (int i = 0; i < 2; i++) {
        OutputLog *log = &Logs[i];
        DWORD elapsed;

        AcquireSRWLockExclusive(&log->lock);
        while (!log->drained && (elapsed = GetTickCount() - start) < LogDrainMs) {
            DWORD left = LogDrainMs - elapsed;
            if (log->waiting) {
                ReleaseSRWLockExclusive(&log->lock);
                CancelSynchronousIo(log->copier);
                AcquireSRWLockExclusive(&log->lock);
                if (log->drained)
                    break;
            }
            SleepConditionVariableSRW(&log->changed, &log->lock,
                                      left < (DWORD)DrainCancelIntervalMs ? left : (DWORD)DrainCancelIntervalMs, 0);
        }
        ReleaseSRWLockExclusive(&log->lock);
    }
}
