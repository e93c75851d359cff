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
