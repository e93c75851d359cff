/* What winsim's subsystems share: the call gate, handle values, misuse records, resets. */
#ifndef WINSIM_INTERNAL_H
#define WINSIM_INTERNAL_H

#include <windows.h>

#include <stddef.h>
#include <memory>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

/* Each subsystem keeps its state in objects made with `new` and never
 * destroyed: host threads (and the signal thread) may still call in while
 * the process exits, after static destructors have run. */

namespace winsim {

/* Counts one call of the named function; returns true, with the error in
 * *error, when an injected fault says this call fails. */
bool Enter(const char *name, DWORD *error);

/* Once ExitProcess has been called, a thread that comes into winsim stays
 * there for ever (process.cpp). Enter does this for every counted call. */
[[noreturn]] void Freeze();
void FreezeIfEnded();

/* Enter for functions that report through the last error: sets it on failure. */
bool EnterFails(const char *name);

/* A handle value never handed out before (values are not reused, so a stale
 * handle is always recognised). */
uintptr_t NewHandleValue();

/* The standard handles: StdHandleBase + StdHandleStep * fd for the file
 * descriptors 0, 1 and 2, below every value NewHandleValue gives. */
constexpr uintptr_t StdHandleBase = 0x100;
constexpr uintptr_t StdHandleStep = 4;

/* An open pipe end or file (io.cpp): a real descriptor, closed (and the
 * file's sharing released) when the last user lets go of the object, so
 * that a call still inside ReadFile or WriteFile when another thread closes
 * the handle keeps a valid descriptor. Immutable once made. */
struct IoObject {
    int fd = -1;
    bool pipe = false;      /* else a file */
    bool readable = false;
    bool writable = false;
    bool overlapped = false; /* a named pipe's server end made with FILE_FLAG_OVERLAPPED */
    std::string pipeName;   /* a named pipe's server end: its name, lowercase */
    /* Files only: what the open asked for, for sharing checks. */
    dev_t device = 0;
    ino_t inode = 0;
    DWORD access = 0;       /* FILE_READ_DATA, FILE_WRITE_DATA, DELETE, ... after generic mapping */
    DWORD share = 0;
    ~IoObject();
};

/* Puts a pipe end or file in the handle table (kernel.cpp); never fails. */
HANDLE AddIoHandle(std::shared_ptr<IoObject> object);

/* The cancel of a thread's synchronous I/O (CancelSynchronousIo). A thread
 * that _beginthreadex started has one; its blocking pipe waits also wait
 * for `fd` (an eventfd), which a cancel makes readable while `inIo`. */
struct IoCancel {
    std::mutex mutex;  /* guards inIo */
    bool inIo = false;
    int fd = -1;
    ~IoCancel()
    {
        if (fd >= 0)
            close(fd);
    }
};
/* The calling thread's cancel, or null for a thread of another start. */
IoCancel *CurrentIoCancel();
/* The object of an open pipe or file handle, or null (nothing recorded). */
std::shared_ptr<IoObject> FindIo(HANDLE handle);

/* Overlapped reads of named pipes (io.cpp). A read that cannot complete at
 * once stays pending until a thread looks at it: a wait on its event, its
 * GetOverlappedResult, CancelIoEx or PeekNamedPipe of its pipe. That look
 * completes it when the pipe has data (or no writer left) as Windows would
 * have completed it by then, so no thread of winsim's own reads pipes.
 *
 * For an event that is the hEvent of a pending read: completes the read when
 * it can (setting the event) and returns -1 then, else the pipe's descriptor
 * to wait on. -1 for any other handle. */
int SettleReadOf(HANDLE event);
/* Cancels the read pending on the pipe end, if any (its handle is closed). */
void CancelReadsOf(IoObject *pipe);
/* Sets or resets an event handle (kernel.cpp); nothing for another handle. */
void SignalEvent(HANDLE event, bool state);
/* WaitForMultipleObjects without its argument checks: the wait, for pending
 * reads too, with misuses recorded under `function`. */
DWORD WaitForObjects(const char *function, const HANDLE *handles, DWORD count, bool all, DWORD milliseconds);
/* Named pipes (pipes.cpp): whether a path names one ("\\\\.\\pipe\\..."); the
 * client end CreateFileA opens; an overlapped read (ReadFile's part for a
 * handle made with FILE_FLAG_OVERLAPPED); what a look at the pipe completes. */
bool IsPipeName(const char *path);
HANDLE OpenPipeClient(const char *name, DWORD access, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                      DWORD flags);
BOOL ReadOverlapped(const std::shared_ptr<IoObject> &pipe, void *buffer, DWORD size, DWORD *done,
                    OVERLAPPED *overlapped);
void SettleReadsOf(IoObject *pipe);

/* Module images (modules.cpp): the image that stands for a dlopen handle
 * (nullptr when dlinfo knows no such object), the handle of an image
 * (nullptr for another value), and what the C library adds to its own
 * symbols (nullptr for any other object or name). */
HMODULE ImageOf(void *object);
void *ObjectOf(HMODULE module);
FARPROC RuntimeProc(void *object, const char *name);

/* Shared by io.cpp and pipes.cpp: the error Windows gives for an errno, a
 * pipe's byte count (-1 with errno), whether every write end of a pipe is
 * gone (no wait). */
DWORD ErrnoError(int error);
int PipeBytes(int fd);
bool PipeWritersGone(int fd);

/* Counts the pipes of the pollfd entries as waited on by the calling thread
 * while it lives (winsim_idle_pipe_readers). */
struct PipeWaitMarks {
    PipeWaitMarks(const void *entries, size_t count);
    ~PipeWaitMarks();
    std::vector<int> fds;
};

/* The descriptor that standard handle value number `index` (0, 1 or 2)
 * writes to: fd `index` itself, or, once SetStdHandle has pointed that fd
 * elsewhere, the copy of what it was (-1 when it was closed). */
int StdTarget(int index);

/* Records the use of an unknown or closed handle. */
void RecordMisuse(const char *function, const void *handle);

/* Tracked allocation shared by GlobalAlloc and FormatMessageA; neither
 * counted as a call nor subject to faults. NULL when out of memory. */
void *TrackedAlloc(size_t bytes, bool zero);

/* Case-insensitive ASCII comparison. */
bool EqualsNoCase(const std::string &a, const std::string &b);
std::string Lower(const std::string &text);
/* Appends the UTF-16 form of size bytes of UTF-8 text to out, as
 * MultiByteToWideChar makes it: each ill-formed part becomes U+FFFD, or with
 * strict the call returns false. */
bool DecodeUtf8(const char *text, size_t size, bool strict, std::u16string *out);
/* The number of UTF-16 units DecodeUtf8 gives for the text when not strict,
 * counted without making them: a size query of a large value stays quick. */
size_t Utf16Length(const char *text, size_t size);

/* Registry access for the service control manager and the test helpers.
 * Paths are below HKEY_LOCAL_MACHINE. Changes are saved like any other. */
LONG RegistrySetAt(const std::string &path, const std::string &name, DWORD type, const void *data, size_t size);
bool RegistryGetAt(const std::string &path, const std::string &name, DWORD *type, std::vector<BYTE> *data);
/* ERROR_FILE_NOT_FOUND when the key or the value is absent. */
LONG RegistryDeleteValueAt(const std::string &path, const std::string &name);
bool RegistryKeyExists(const std::string &path);
/* Deletes the key with all its subkeys; ERROR_FILE_NOT_FOUND when absent. */
LONG RegistryDeleteTree(const std::string &path);

/* Per-subsystem resets, called by winsim_reset. */
void ResetFaults();
void ResetMisuse();
void ResetMemory();
void ResetMessages();
void ResetKernel();
void ResetRegistry();
void ResetEventLog();
void ResetScm();
void ResetConsole();
void ResetIo();
void ResetSecurity();

}  // namespace winsim

#endif
