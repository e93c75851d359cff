/* Java's output in service mode: named pipes in place of the standard handles, one copier thread per pipe, log files that rotate. */
#include <process.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../host.h"
#include "../settings.h"
#include "capture.h"
#include "log.h"

/* One captured stream. Its copier thread alone uses the pipe's read end,
 * the OVERLAPPED, the file and every field from `file` on; nobody else
 * touches them, so they need no lock, and no I/O of the copier's is ever
 * cancelled by another thread. The stream's name and handle, the pipe's
 * ends and the copier's handle are written once by StartOutputCapture,
 * before the launcher exists, and only read after. */
typedef struct OutputLog {
    const char *stream;            /* "stdout" or "stderr", in the file names */
    DWORD standardHandle;          /* STD_OUTPUT_HANDLE or STD_ERROR_HANDLE */
    HANDLE pipeRead;               /* the server end, read overlapped */
    HANDLE pipeWrite;              /* the client end: the standard handle */
    HANDLE copier;                 /* the copier thread, which the end waits for */
    OVERLAPPED read;               /* the copier's read of the pipe, with its event */
    HANDLE file;                   /* INVALID_HANDLE_VALUE while closed */
    ULONGLONG fileSize;
    ULONGLONG lostBytes;           /* dropped since the last write that worked */
    int failing;                   /* the last try to write failed, at failedAt */
    DWORD failedAt;
    int failedReads;               /* reads of the pipe that failed in a row */
    int reported;                  /* the log's one failure message is written */
    char stem[LogPathCapacity];    /* <folder>\<ServiceName>-<stream> */
    char path[LogPathCapacity];    /* stem + ".log" */
    char *buffer;                  /* GlobalAlloc'd, capacity bytes: held, then what is read */
    DWORD capacity;
    DWORD held;                    /* the unfinished last line of what was read, at buffer's start */
} OutputLog;

/* Zero-initialised: the buffers are allocated, so the image carries none of it. */
static OutputLog Logs[2];
static OutputLog *const StandardOutput = &Logs[0];
static OutputLog *const StandardError = &Logs[1];

/* Written once by StartOutputCapture, before the launcher thread exists:
 * the settings, the folder, the error file option and Draining, the
 * manual-reset event that the end sets for the copiers to copy what is
 * left and stop. Captured is set by the launcher before it creates the VM
 * and read by the thread that ends the process: CapturedLock guards it. */
static int Prepared = 0;
static SRWLOCK CapturedLock = SRWLOCK_INIT;
static int Captured = 0;
static HANDLE Draining = NULL;
static DWORD MaxBytes = DefaultLogMaxBytes;
static DWORD KeepFiles = DefaultLogKeepFiles;
static char Folder[LogPathCapacity];
/* "-XX:ErrorFile=" and "\\hs_err_pid%p.log" around the folder. */
static char ErrorFileText[LogPathCapacity + 32];

/* The VM's C runtime (see FindVmStreams): its standard output and error
 * streams, and its fwrite for the VM's other streams, found at the VM's
 * first message in the runtime library's imports. VmRuntimeLock guards the
 * fields below; VmLibrary is written by the launcher before it creates the
 * VM. The look-up under the lock is a few short platform calls. */
typedef size_t(__cdecl *FwriteProc)(const void *data, size_t size, size_t count, FILE *stream);
static SRWLOCK VmRuntimeLock = SRWLOCK_INIT;
static HMODULE VmLibrary = NULL;
static int VmRuntimeSought = 0;
static FILE *VmOutput = NULL;
static FILE *VmError = NULL;
static FwriteProc VmFwrite = NULL;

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

/* --- the folder ------------------------------------------------------------ */

/* The executable's folder, without a trailing separator; "." when the path
 * has none. Returns 0, or 1 when it does not fit. */
static int FormatExecutableFolder(char *folder, size_t capacity)
{
    DWORD length = GetModuleFileNameA(NULL, folder, (DWORD)capacity);

    if (length == 0 || length >= capacity)
        return 1;
    while (length > 0 && !IsPathSeparator(folder[length - 1]))
        length--;
    if (length == 0)
        return snprintf(folder, capacity, ".") >= (int)capacity;
    folder[length - 1] = '\0';
    return 0;
}

static int IsRelative(const char *path)
{
    return !IsPathSeparator(path[0]) && !(path[0] != '\0' && path[1] == ':');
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
    while (length > 1 && IsPathSeparator(Folder[length - 1]) && Folder[length - 2] != ':')
        Folder[--length] = '\0';
    return FolderMade;
}

/* Creates every missing level of the folder. Failures are left to the
 * file's open, which reports them. */
static void CreateFolder(void)
{
    char prefix[LogPathCapacity];

    for (size_t i = 1; Folder[i] != '\0'; i++) {
        if (!IsPathSeparator(Folder[i]) || Folder[i - 1] == ':' || IsPathSeparator(Folder[i - 1]))
            continue;
        memcpy(prefix, Folder, i);
        prefix[i] = '\0';
        CreateDirectoryA(prefix, NULL);
    }
    CreateDirectoryA(Folder, NULL);
}

/* --- crash reports --------------------------------------------------------- */

/* A crash report found in the folder. */
typedef struct CrashReport {
    ULONGLONG written;             /* last write time, 100 ns units */
    char name[MAX_PATH];
} CrashReport;

static const char CrashReportStart[] = "hs_err_pid";
static const char CrashReportEnd[] = ".log";

/* 1 for "hs_err_pid<digits>.log", case aside. The search's pattern also
 * matches a name by its short form ("hs_err_pid1.log1" is HS_ERR~1.LOG):
 * only the VM's own names are taken. */
static int IsCrashReport(const char *name)
{
    size_t length = strlen(name);
    size_t start = sizeof CrashReportStart - 1;
    size_t end = sizeof CrashReportEnd - 1;

    if (length <= start + end || _strnicmp(name, CrashReportStart, start) != 0 ||
        _stricmp(name + length - end, CrashReportEnd) != 0)
        return 0;
    for (size_t i = start; i < length - end; i++)
        if (name[i] < '0' || name[i] > '9')
            return 0;
    return 1;
}

/* 1 when a was written after b (of one time, the greater name counts as newer). */
static int IsNewer(const CrashReport *a, const CrashReport *b)
{
    return a->written != b->written ? a->written > b->written : strcmp(a->name, b->name) > 0;
}

/* Keeps the report among the count newest of newest[], which is sorted newest first. */
static void Rank(CrashReport *newest, DWORD *count, const CrashReport *report)
{
    DWORD at = *count < (DWORD)KeptCrashReports ? (*count)++ : (DWORD)KeptCrashReports;

    while (at > 0 && IsNewer(report, &newest[at - 1])) {
        if (at < KeptCrashReports)
            newest[at] = newest[at - 1];
        at--;
    }
    if (at < KeptCrashReports)
        newest[at] = *report;
}

static int IsKept(const CrashReport *newest, DWORD count, const char *name)
{
    for (DWORD i = 0; i < count; i++)
        if (strcmp(newest[i].name, name) == 0)
            return 1;
    return 0;
}

/* Calls visit for every crash report in the folder. */
static void ForEachCrashReport(void (*visit)(const CrashReport *report, void *context), void *context)
{
    char pattern[LogPathCapacity];
    WIN32_FIND_DATAA found;
    HANDLE search;

    if (snprintf(pattern, sizeof pattern, "%s\\%s*%s", Folder, CrashReportStart, CrashReportEnd) >=
        (int)sizeof pattern)
        return;
    search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        CrashReport report;
        if (!IsCrashReport(found.cFileName) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        report.written = ((ULONGLONG)found.ftLastWriteTime.dwHighDateTime << 32) | found.ftLastWriteTime.dwLowDateTime;
        snprintf(report.name, sizeof report.name, "%s", found.cFileName);
        visit(&report, context);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

/* The newest reports, and how many. */
typedef struct KeptReports {
    CrashReport newest[KeptCrashReports];
    DWORD count;
} KeptReports;

static void RankReport(const CrashReport *report, void *context)
{
    KeptReports *kept = (KeptReports *)context;
    Rank(kept->newest, &kept->count, report);
}

static void RemoveUnkept(const CrashReport *report, void *context)
{
    const KeptReports *kept = (const KeptReports *)context;
    char path[LogPathCapacity];

    if (!IsKept(kept->newest, kept->count, report->name) &&
        snprintf(path, sizeof path, "%s\\%s", Folder, report->name) < (int)sizeof path)
        DeleteFileA(path);
}

/* Keeps the KeptCrashReports newest crash reports of the folder and
 * removes the rest. A report that cannot be removed stays. */
static void RemoveOldCrashReports(void)
{
    KeptReports kept;

    kept.count = 0;
    ForEachCrashReport(RankReport, &kept);
    if (kept.count == KeptCrashReports)
        ForEachCrashReport(RemoveUnkept, &kept);
}

/* --- the log file ---------------------------------------------------------- */

/* <stem>.<number>.log, the number-th newest old file (0: a copy being made).
 * StartOutputCapture has made sure that every such path fits; one that did
 * not would be "", which no file call takes. */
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

/* --- rotation ----------------------------------------------------------------
 * A rotation changes nothing until every file it moves is certain to move:
 * the live log and each old file are held open with delete access and
 * every sharing, so that no program can open one meanwhile without sharing
 * delete, and a file that another program holds without that sharing stops
 * the rotation before it begins. Its first change sets the oldest file
 * aside (a rename, which frees the name even while another program reads
 * the file); the moves that follow are of held files to free names. When
 * the live log cannot be held so (a viewer opened it without
 * FILE_SHARE_DELETE), it is copied to <stem>.0.log and emptied in place
 * instead, which needs only the viewer's sharing of writes, and the copy
 * becomes .1. The copier alone writes the log, so nothing comes between the
 * copy and the emptying. When that cannot be done either, nothing has
 * changed, and the output is dropped and counted as for any log that
 * cannot be written. */

/* The old files of a rotation: held[n] holds <stem>.n.log (n from 1 to
 * KeepFiles), INVALID_HANDLE_VALUE where there is none; setAside is 1 once
 * the oldest was moved aside (not deleted). */
typedef struct History {
    HANDLE held[MaxLogKeepFiles + 1];
    int setAside;
} History;

/* <stem>.0.log is the copy of a live log that cannot be moved, and
 * <stem>.00.log the place where the oldest is set aside: no longer than the
 * longest old file's name. */
enum { CopyNumber = 0 };
static void FormatAsidePath(const OutputLog *log, char *path, size_t capacity)
{
    if (snprintf(path, capacity, "%s.00.log", log->stem) >= (int)capacity)
        path[0] = '\0';
}

static HANDLE HoldForMove(const char *path)
{
    return CreateFileA(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

/* CloseHandle, leaving the last error as it was. */
static void CloseQuietly(HANDLE handle)
{
    DWORD error = GetLastError();

    CloseHandle(handle);
    SetLastError(error);
}

static void ReleaseHistory(History *history)
{
    for (DWORD number = 1; number <= KeepFiles; number++)
        if (history->held[number] != INVALID_HANDLE_VALUE)
            CloseQuietly(history->held[number]);
}

/* Holds every old file. Returns 1, or 0 with the failure as the last error
 * and nothing held. */
static int HoldHistory(const OutputLog *log, History *history)
{
    char path[LogPathCapacity];

    for (DWORD number = 1; number <= KeepFiles; number++) {
        FormatOldPath(log, number, path, sizeof path);
        history->held[number] = HoldForMove(path);
        if (history->held[number] == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
            for (DWORD earlier = 1; earlier < number; earlier++)
                if (history->held[earlier] != INVALID_HANDLE_VALUE)
                    CloseQuietly(history->held[earlier]);
            return 0;
        }
    }
    return 1;
}

/* The rotation's first change: the oldest file moves aside, or, when the
 * place aside is still taken (by an oldest file that another program still
 * reads), it is deleted, as long as its name then is free. Returns 1, or 0
 * with the failure as the last error: then nothing has changed, or the
 * oldest, which was to go, goes once the program that holds it closes it. */
static int SetOldestAside(const OutputLog *log, History *history)
{
    char oldest[LogPathCapacity];
    char aside[LogPathCapacity];

    history->setAside = 0;
    if (history->held[KeepFiles] == INVALID_HANDLE_VALUE)
        return 1;
    FormatOldPath(log, KeepFiles, oldest, sizeof oldest);
    FormatAsidePath(log, aside, sizeof aside);
    if (MoveFileExA(oldest, aside, MOVEFILE_REPLACE_EXISTING)) {
        history->setAside = 1;
        return 1;
    }
    CloseHandle(history->held[KeepFiles]);
    history->held[KeepFiles] = INVALID_HANDLE_VALUE;
    if (!DeleteFileA(oldest))
        return 0;
    if (GetFileAttributesA(oldest) != INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return 0;
    }
    return 1;
}

/* Undoes SetOldestAside, when it moved the oldest aside. */
static void PutOldestBack(const OutputLog *log, const History *history)
{
    char oldest[LogPathCapacity];
    char aside[LogPathCapacity];

    if (!history->setAside)
        return;
    FormatOldPath(log, KeepFiles, oldest, sizeof oldest);
    FormatAsidePath(log, aside, sizeof aside);
    MoveFileExA(aside, oldest, 0);
}

/* Each old file moves one number up, `newest` becomes .1, and the oldest,
 * set aside, goes. Returns 1, or 0 with the failure as the last error. */
static int MoveUp(const OutputLog *log, const History *history, const char *newest)
{
    char from[LogPathCapacity];
    char to[LogPathCapacity];

    for (DWORD number = KeepFiles - 1; number >= 1; number--) {
        if (history->held[number] == INVALID_HANDLE_VALUE)
            continue;
        FormatOldPath(log, number, from, sizeof from);
        FormatOldPath(log, number + 1, to, sizeof to);
        if (!MoveFileExA(from, to, 0))
            return 0;
    }
    FormatOldPath(log, 1, to, sizeof to);
    if (!MoveFileExA(newest, to, 0))
        return 0;
    if (history->setAside) {
        FormatAsidePath(log, from, sizeof from);
        DeleteFileA(from);
    }
    return 1;
}

/* Copies the whole of the open file `from` to the new file `to`. Returns 1,
 * or 0 with the failure as the last error. */
static int CopyFileData(HANDLE from, HANDLE to)
{
    char chunk[8192];
    DWORD got = 0;
    DWORD written = 0;

    for (;;) {
        if (!ReadFile(from, chunk, sizeof chunk, &got, NULL))
            return 0;
        if (got == 0)
            return 1;
        if (!WriteFile(to, chunk, got, &written, NULL))
            return 0;
        if (written != got) {
            SetLastError(ERROR_WRITE_FAULT);
            return 0;
        }
    }
}

/* Empties the open file. */
static int EmptyFile(HANDLE file)
{
    LARGE_INTEGER start;

    start.QuadPart = 0;
    return SetFilePointerEx(file, start, NULL, FILE_BEGIN) && SetEndOfFile(file);
}

/* The live log, held for reading and writing: copied to <stem>.0.log,
 * emptied, and the copy made .1. Returns 1, or 0 with the failure as the
 * last error; then nothing has changed, or (when the emptying was done)
 * the copy holds what the log held. */
static int CopyAndEmpty(const OutputLog *log, HANDLE live, History *history)
{
    char copyPath[LogPathCapacity];
    HANDLE copy;
    int emptied = 0;
    int done = 0;
    DWORD error;

    FormatOldPath(log, CopyNumber, copyPath, sizeof copyPath);
    copy = CreateFileA(copyPath, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (copy == INVALID_HANDLE_VALUE)
        return 0;
    if (CopyFileData(live, copy) && SetOldestAside(log, history)) {
        emptied = EmptyFile(live);
        error = GetLastError();
        if (!emptied)
            PutOldestBack(log, history);
        SetLastError(error);
        done = emptied && MoveUp(log, history, copyPath);
    }
    error = GetLastError();
    if (!emptied)
        DeleteFileA(copyPath);
    SetLastError(error);
    CloseQuietly(copy);
    return done;
}

/* The rotation with the live log held, for its move or (copy) for its copy:
 * the old files are held, then the log moves up with them, or is copied and
 * emptied. Closes `live`. */
static int RotateHeld(const OutputLog *log, HANDLE live, int copy)
{
    History history;
    int done = 0;

    if (HoldHistory(log, &history)) {
        done = copy ? CopyAndEmpty(log, live, &history)
                    : SetOldestAside(log, &history) && MoveUp(log, &history, log->path);
        ReleaseHistory(&history);
    }
    CloseQuietly(live);
    return done;
}

/* Empties the live log in place: there is no history to keep. */
static int EmptyLog(const OutputLog *log)
{
    HANDLE live = CreateFileA(log->path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);

    if (live == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    CloseHandle(live);
    return 1;
}

/* The log becomes <stem>.1.log, each older file moves one number up and
 * the one beyond KeepFiles goes. Returns 1, or 0 with the failure as the
 * last error (the log stays closed and a later write tries again). */
static int RotateLog(OutputLog *log)
{
    HANDLE live;

    CloseLogFile(log);
    if (KeepFiles == 0)
        return EmptyLog(log);
    live = HoldForMove(log->path);
    if (live != INVALID_HANDLE_VALUE)
        return RotateHeld(log, live, 0);
    if (GetLastError() == ERROR_FILE_NOT_FOUND)
        return 1;
    /* A viewer holds it without delete sharing. */
    live = CreateFileA(log->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (live == INVALID_HANDLE_VALUE)
        return 0;
    return RotateHeld(log, live, 1);
}

/* --- writing ------------------------------------------------------------------ */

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

/* Waits up to ms for the end; 1 when it has come. (The copier waits on
 * nothing else than in its read, with the same call.) */
static int AwaitEnd(DWORD ms)
{
    DWORD waited = WaitForMultipleObjects(1, &Draining, FALSE, ms);

    if (waited == WAIT_FAILED)
        Sleep(ms);
    return waited == WAIT_OBJECT_0;
}

/* 1 while a failed log waits for its next try; at the end it is tried at once. */
static int IsPausing(const OutputLog *log)
{
    return log->failing && GetTickCount() - log->failedAt < LogRetryPauseMs && !AwaitEnd(0);
}

/* Writes the count of what was lost, once writing works again. Returns 1
 * when nothing is left to count. */
static int WriteLostNote(OutputLog *log)
{
    char note[LaunchMessageCapacity];
    int length;

    if (log->lostBytes == 0)
        return 1;
    length = snprintf(note, sizeof note, "%s: %llu bytes of output could not be written to this log.\r\n",
                      ServiceName, (unsigned long long)log->lostBytes);
    if (length <= 0 || length >= (int)sizeof note || AppendToLog(log, note, (DWORD)length) != 0)
        return 0;
    log->lostBytes = 0;
    return 1;
}

/* Writes data to the log. After a failure the log is left alone for
 * LogRetryPauseMs, its output dropped and counted; once writing works
 * again, one line says how much is missing at that place. */
static void WriteOutput(OutputLog *log, const char *data, DWORD size)
{
    DWORD left = size;

    if (IsPausing(log)) {
        log->lostBytes += size;
        return;
    }
    if (WriteLostNote(log))
        left = AppendToLog(log, data, size);
    log->failing = left > 0;
    if (left > 0) {
        log->failedAt = GetTickCount();
        DropOutput(log, left);
    }
}

/* --- the copier --------------------------------------------------------------- */

/* A buffer of the given capacity that holds what the log's held; 1, or 0
 * when it cannot be made (the old one stays). */
static int ResizeBuffer(OutputLog *log, DWORD capacity)
{
    char *buffer = (char *)GlobalAlloc(GMEM_FIXED, capacity);

    if (buffer == NULL)
        return 0;
    memcpy(buffer, log->buffer, log->held);
    GlobalFree(log->buffer);
    log->buffer = buffer;
    log->capacity = capacity;
    return 1;
}

/* The buffer is full of one unfinished line: it grows, up to a file's
 * size; a line that fills a file (or the memory there is) is written as it
 * is, and the rotation cuts it. */
static void MakeRoom(OutputLog *log)
{
    DWORD larger = log->capacity <= MaxBytes / 2 ? log->capacity * 2 : MaxBytes;

    if (log->capacity < MaxBytes && ResizeBuffer(log, larger))
        return;
    WriteOutput(log, log->buffer, log->held);
    log->held = 0;
}

/* What was read (`got` bytes after the held ones): every whole line is
 * written, the unfinished last one held for the next read. */
static void CopyRead(OutputLog *log, DWORD got)
{
    DWORD total = log->held + got;
    DWORD whole = total;

    /* The held part has no line break: only what was read is looked at. */
    while (whole > log->held && log->buffer[whole - 1] != '\n')
        whole--;
    if (whole == log->held)
        whole = 0;
    if (whole > 0) {
        WriteOutput(log, log->buffer, whole);
        memmove(log->buffer, log->buffer + whole, total - whole);
    }
    log->held = total - whole;
    if (log->held == log->capacity)
        MakeRoom(log);
    else if (log->capacity > OutputReadBytes && log->held < OutputReadBytes)
        ResizeBuffer(log, OutputReadBytes);
}

/* What one read of the pipe came to. */
enum ReadResult {
    ReadData,      /* *got bytes are there, after the held ones */
    ReadEnd,       /* the end came and the pipe is empty */
    ReadFailed     /* the last error says why */
};

/* Reads what the pipe holds, waiting for data or for the end. The one
 * cancel of this read is the copier's own, and it meets the read alone.
 * Once the end has come, a read that cannot be finished ends the copy. */
static int ReadPipe(OutputLog *log, DWORD *got)
{
    HANDLE events[2] = {log->read.hEvent, Draining};
    DWORD waited;
    DWORD waitError;

    *got = 0;
    if (!ReadFile(log->pipeRead, log->buffer + log->held, log->capacity - log->held, NULL, &log->read) &&
        GetLastError() != ERROR_IO_PENDING)
        return ReadFailed;
    waited = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (waited == WAIT_OBJECT_0)
        return GetOverlappedResult(log->pipeRead, &log->read, got, TRUE) ? ReadData : ReadFailed;
    waitError = GetLastError();
    if (!CancelIoEx(log->pipeRead, &log->read) && GetLastError() != ERROR_NOT_FOUND && waited != WAIT_FAILED)
        return ReadEnd;
    if (GetOverlappedResult(log->pipeRead, &log->read, got, TRUE))
        return ReadData;
    if (waited != WAIT_FAILED)
        return ReadEnd;
    SetLastError(waitError);
    return ReadFailed;
}

/* A read of the pipe failed: it is tried again, a little later or, once
 * the end has come, at once. When it fails again, the log says once that
 * it cannot be written (Java's output waits in the pipe meanwhile), and at
 * the end the copy ends. Returns 1 then. */
static int AfterFailedRead(OutputLog *log)
{
    int ended = AwaitEnd(0);

    if (++log->failedReads >= 2)
        DropOutput(log, 0);
    if (ended)
        return log->failedReads >= 2;
    AwaitEnd(FailedReadPauseMs);
    return 0;
}

/* The copier: copies whole lines as they come; once the end has come, what
 * is still in the pipe and the unfinished last line, and stops. */
static unsigned __stdcall CopyOutput(void *argument)
{
    OutputLog *log = (OutputLog *)argument;
    DWORD got;
    DWORD room;
    int result;

    while ((result = ReadPipe(log, &got)) != ReadEnd) {
        if (result == ReadFailed) {
            if (AfterFailedRead(log))
                break;
            continue;
        }
        log->failedReads = 0;
        room = log->capacity - log->held;
        CopyRead(log, got);
        if (got < room)
            AwaitEnd(OutputBatchMs);
    }
    if (log->held > 0)
        WriteOutput(log, log->buffer, log->held);
    log->held = 0;
    return 0;
}

/* --- setting up ------------------------------------------------------------- */

static void ReportCaptureFailure(void)
{
    char reason[LastErrorCapacity];
    char message[LaunchMessageCapacity];

    FormatLastError(reason, sizeof reason);
    snprintf(message, sizeof message, "Cannot capture the Java output: %s", reason);
    WriteWarning(message);
}

/* The log's pipe: a named pipe of one instance that only this process
 * makes (a name already taken fails) and opens, read overlapped by the
 * copier and written by Java. Returns 1, or 0 with the failure as the last
 * error. */
static int MakePipe(OutputLog *log)
{
    char name[MAX_PATH];

    if (snprintf(name, sizeof name, "\\\\.\\pipe\\%s-%lu-%lu-%s", ServiceName, (unsigned long)GetCurrentProcessId(),
                 (unsigned long)GetTickCount(), log->stream) >= (int)sizeof name) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    log->pipeRead = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     1, 0, OutputPipeBytes, 0, NULL);
    if (log->pipeRead == INVALID_HANDLE_VALUE)
        return 0;
    log->pipeWrite = CreateFileA(name, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    return log->pipeWrite != INVALID_HANDLE_VALUE;
}

/* Paths, buffer, pipe and copier of one log. Returns 1, or 0 with the
 * failure as the last error. */
static int PrepareLog(OutputLog *log, const char *stream, DWORD standardHandle)
{
    uintptr_t thread;

    log->stream = stream;
    log->standardHandle = standardHandle;
    log->file = INVALID_HANDLE_VALUE;
    /* StartOutputCapture has made sure that these fit. */
    if (snprintf(log->stem, sizeof log->stem, "%s\\%s-%s", Folder, ServiceName, stream) >= (int)sizeof log->stem ||
        snprintf(log->path, sizeof log->path, "%s.log", log->stem) >= (int)sizeof log->path) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    /* Opened now, so that a folder that cannot be written is reported at
     * once, not when Java first writes. */
    if (!OpenLogFile(log))
        DropOutput(log, 0);
    SetLastError(0);
    log->buffer = (char *)GlobalAlloc(GMEM_FIXED, OutputReadBytes);
    if (log->buffer == NULL)
        return 0;
    log->capacity = OutputReadBytes;
    log->read.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (log->read.hEvent == NULL || !MakePipe(log))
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
    MaxBytes = maxBytes < MinLogMaxBytes ? (DWORD)MinLogMaxBytes : maxBytes;
    KeepFiles = keepFiles;
    snprintf(ErrorFileText, sizeof ErrorFileText, "-XX:ErrorFile=%s\\hs_err_pid%%p.log", Folder);
    RemoveOldCrashReports();

    SetLastError(0);
    Draining = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (Draining == NULL || !PrepareLog(StandardOutput, "stdout", STD_OUTPUT_HANDLE) ||
        !PrepareLog(StandardError, "stderr", STD_ERROR_HANDLE)) {
        ReportCaptureFailure();
        return 0;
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

/* --- the VM's own messages ------------------------------------------------------ */

typedef FILE *(__cdecl *AcrtIobProc)(unsigned index);
typedef FILE *(__cdecl *IobProc)(void);

/* The C runtime that the module name names, when it is one: a Universal C
 * Runtime hands out its streams by number, the older ones (msvcr100.dll of
 * Java 8, msvcrt.dll) their array, whose FILE is the one this host is built
 * with. Returns 1 when it is a C runtime. */
static int UseRuntimeOf(const char *name)
{
    HMODULE runtime = GetModuleHandleA(name);
    AcrtIobProc acrt;
    IobProc iob;

    if (runtime == NULL)
        return 0;
    acrt = (AcrtIobProc)(void (*)(void))GetProcAddress(runtime, "__acrt_iob_func");
    iob = acrt != NULL ? NULL : (IobProc)(void (*)(void))GetProcAddress(runtime, "__iob_func");
    if (acrt == NULL && iob == NULL)
        return 0;
    VmOutput = acrt != NULL ? acrt(1) : iob() + 1;
    VmError = acrt != NULL ? acrt(2) : iob() + 2;
    VmFwrite = (FwriteProc)(void (*)(void))GetProcAddress(runtime, "fwrite");
    return 1;
}

/* The import descriptors of a loaded module's image, and how many there
 * are at most; NULL when the image has none. The loader has checked the
 * headers of an image it mapped; the directory and each name are checked
 * against the image's size here. */
static const IMAGE_IMPORT_DESCRIPTOR *ImportsOf(HMODULE module, DWORD *count, DWORD *imageSize)
{
    const BYTE *base = (const BYTE *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    const IMAGE_NT_HEADERS *nt;
    IMAGE_DATA_DIRECTORY directory;

    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0)
        return NULL;
    nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT)
        return NULL;
    directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    *imageSize = nt->OptionalHeader.SizeOfImage;
    if (directory.VirtualAddress == 0 || directory.VirtualAddress >= *imageSize ||
        directory.Size > *imageSize - directory.VirtualAddress)
        return NULL;
    *count = directory.Size / sizeof(IMAGE_IMPORT_DESCRIPTOR);
    return (const IMAGE_IMPORT_DESCRIPTOR *)(base + directory.VirtualAddress);
}

void FindVmStreams(HMODULE runtime)
{
    AcquireSRWLockExclusive(&VmRuntimeLock);
    VmLibrary = runtime;
    ReleaseSRWLockExclusive(&VmRuntimeLock);
}

/* Under VmRuntimeLock: the C runtime among the runtime library's imports,
 * the first that is one. */
static void SeekVmRuntime(void)
{
    DWORD count = 0;
    DWORD imageSize = 0;
    const IMAGE_IMPORT_DESCRIPTOR *imports;

    VmRuntimeSought = 1;
    if (VmLibrary == NULL || (imports = ImportsOf(VmLibrary, &count, &imageSize)) == NULL)
        return;
    for (DWORD i = 0; i < count && imports[i].Name != 0; i++) {
        const char *name = (const char *)VmLibrary + imports[i].Name;
        if (imports[i].Name < imageSize && memchr(name, '\0', imageSize - imports[i].Name) != NULL &&
            UseRuntimeOf(name))
            return;
    }
}

/* Where a message for the stream goes: the pipe of standard output or
 * error, or (NULL, with *write set) a stream of the VM's own, which its C
 * runtime writes. Without that runtime, every message goes to standard
 * error. */
static const OutputLog *MessageLog(FILE *stream, FwriteProc *write)
{
    const OutputLog *log = StandardError;

    AcquireSRWLockExclusive(&VmRuntimeLock);
    if (!VmRuntimeSought)
        SeekVmRuntime();
    if (stream != NULL && stream == VmOutput)
        log = StandardOutput;
    else if (stream != NULL && stream != VmError && VmFwrite != NULL)
        log = NULL;
    *write = VmFwrite;
    ReleaseSRWLockExclusive(&VmRuntimeLock);
    return log;
}

jint JNICALL PrintVmMessage(FILE *stream, const char *format, va_list arguments)
{
    char text[LaunchMessageCapacity];
    char *longer = NULL;
    const char *data = text;
    FwriteProc write = NULL;
    const OutputLog *log = MessageLog(stream, &write);
    va_list again;
    DWORD written = 0;
    int length;

    va_copy(again, arguments);
    length = vsnprintf(text, sizeof text, format, arguments);
    if (length >= (int)sizeof text) {
        longer = (char *)GlobalAlloc(GMEM_FIXED, (SIZE_T)length + 1);
        if (longer != NULL && vsnprintf(longer, (size_t)length + 1, format, again) == length)
            data = longer;
    }
    va_end(again);
    if (length > 0) {
        DWORD size = data == longer || length < (int)sizeof text ? (DWORD)length : (DWORD)sizeof text - 1;
        if (log != NULL)
            WriteFile(log->pipeWrite, data, size, &written, NULL);
        else
            write(data, 1, size, stream);
    }
    if (longer != NULL)
        GlobalFree(longer);
    return length;
}

/* --- the end -------------------------------------------------------------------- */

void DrainOutputCapture(void)
{
    HANDLE copiers[2] = {StandardOutput->copier, StandardError->copier};
    DWORD start = GetTickCount();
    DWORD elapsed;

    /* Copiers that cannot be told of the end are not waited for. */
    if (!IsOutputCaptured() || !SetEvent(Draining))
        return;
    /* The bound is counted in ticks. */
    while ((elapsed = GetTickCount() - start) < LogDrainMs)
        if (WaitForMultipleObjects(2, copiers, TRUE, LogDrainMs - elapsed) != WAIT_TIMEOUT)
            return;
}

/* The configure command's use of the folder rules, with the room check of
 * StartOutputCapture. */
DWORD FormatLogFolder(const char *logPath, DWORD logPathType, char *folder, size_t capacity)
{
    int result = FormatFolder(logPath, logPathType);

    if (result == FolderNotExpanded)
        return GetLastError() != 0 ? GetLastError() : (DWORD)ERROR_NOT_ENOUGH_MEMORY;
    if (result == FolderTooLong || strlen(Folder) + strlen(ServiceName) + sizeof "\\-stderr.99.log" > sizeof Folder ||
        snprintf(folder, capacity, "%s", Folder) >= (int)capacity)
        return ERROR_FILENAME_EXCED_RANGE;
    return 0;
}
