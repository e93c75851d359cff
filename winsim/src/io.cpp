/* Pipes, files and the standard handles over real Linux descriptors, so that
 * a library in the process (a real VM) sees what the host set up: a pipe's
 * ends, a file written through a handle, standard output pointed at a pipe.
 *
 * Paths are taken as they are, as in files.cpp: a backslash is an ordinary
 * character of a Linux file name.
 *
 * Sharing is checked as Windows checks it, but only among the handles that
 * CreateFileA opened in this process (what the VM opens by itself is not
 * seen): an open that asks for access another open does not share, or
 * shares less than another open holds, fails with ERROR_SHARING_VIOLATION;
 * DeleteFileA and MoveFileExA fail the same way on a file open without
 * FILE_SHARE_DELETE. A file deleted while open (with FILE_SHARE_DELETE) is
 * delete-pending, as on Wine and NTFS without POSIX semantics: its name stays
 * until its last handle is closed, and opening, deleting or renaming it
 * meanwhile fails with ERROR_ACCESS_DENIED. Handles opened with no read,
 * write or delete access take no part in sharing, so they neither block an
 * open nor keep a deleted name. */
#include "internal.h"
#include "winsim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <stdio.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace winsim {
namespace {

/* What Windows counts for one file's open handles (only those with read,
 * write or delete access count). */
struct ShareState {
    int opens = 0;
    int readers = 0;
    int writers = 0;
    int deleters = 0;
    int sharedRead = 0;
    int sharedWrite = 0;
    int sharedDelete = 0;
    bool deletePending = false;
    std::string pendingPath;  /* the name to remove when the last handle goes */
};

using FileKey = std::pair<dev_t, ino_t>;

constexpr DWORD ReadAccess = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD WriteAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;

/* Descriptor of a standard handle not saved yet, and of one that was closed. */
constexpr int NotSaved = -2;
constexpr int WasClosed = -1;

/* ioMutex guards the fields below. */
std::mutex ioMutex;
std::map<FileKey, ShareState> &openFiles = *new std::map<FileKey, ShareState>;
HANDLE stdHandles[3] = {
    reinterpret_cast<HANDLE>(StdHandleBase),
    reinterpret_cast<HANDLE>(StdHandleBase + StdHandleStep),
    reinterpret_cast<HANDLE>(StdHandleBase + 2 * StdHandleStep),
};
/* What fds 0..2 were before the first SetStdHandle of each: a copy, WasClosed, or NotSaved. */
int savedStd[3] = {NotSaved, NotSaved, NotSaved};

/* winsim_std_descriptors_follow: whether SetStdHandle moves fds 0..2 too. */
bool descriptorsFollow = false;

HANDLE OriginalStdHandle(int index)
{
    return reinterpret_cast<HANDLE>(StdHandleBase + StdHandleStep * static_cast<uintptr_t>(index));
}

/* The index (0..2) of a standard handle value, or -1. */
int StdIndexOf(HANDLE handle)
{
    for (int index = 0; index < 3; index++)
        if (handle == OriginalStdHandle(index))
            return index;
    return -1;
}

int StdIndexOfId(DWORD id)
{
    switch (id) {
    case STD_INPUT_HANDLE: return 0;
    case STD_OUTPUT_HANDLE: return 1;
    case STD_ERROR_HANDLE: return 2;
    default: return -1;
    }
}

/* The error Windows gives for what the descriptor call failed with. ENOENT
 * is ERROR_FILE_NOT_FOUND here; NotFound tells it from a missing folder. */
DWORD ErrorOf(int error)
{
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case EPIPE: return ERROR_NO_DATA;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
    }
}

/* For a name that does not exist: ERROR_PATH_NOT_FOUND when its folder is
 * missing too, as Windows says, else ERROR_FILE_NOT_FOUND. */
DWORD NotFound(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ERROR_FILE_NOT_FOUND;
    std::string folder(path, slash == path ? 1 : static_cast<size_t>(slash - path));
    struct stat info;
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

DWORD PathError(int error, const char *path)
{
    return error == ENOENT ? NotFound(path) : ErrorOf(error);
}

/* What an access mask comes to once the generic rights are mapped. */
DWORD MapGeneric(DWORD access)
{
    DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & (GENERIC_READ | GENERIC_ALL))
        mapped |= FILE_READ_DATA;
    if (access & (GENERIC_WRITE | GENERIC_ALL))
        mapped |= FILE_WRITE_DATA | FILE_APPEND_DATA;
    if (access & (GENERIC_EXECUTE | GENERIC_ALL))
        mapped |= FILE_EXECUTE;
    if (access & GENERIC_ALL)
        mapped |= DELETE;
    return mapped;
}

bool CountsForSharing(DWORD access)
{
    return (access & (ReadAccess | WriteAccess | DELETE)) != 0;
}

/* Windows' sharing rule: the new open must share what every open holds, and
 * every open must share what the new one asks for. Under ioMutex. */
bool SharingAllows(const ShareState &state, DWORD access, DWORD share)
{
    if (!CountsForSharing(access))
        return true;
    bool read = (access & ReadAccess) != 0;
    bool write = (access & WriteAccess) != 0;
    bool del = (access & DELETE) != 0;
    return !((read && state.sharedRead < state.opens) || (write && state.sharedWrite < state.opens) ||
             (del && state.sharedDelete < state.opens) || (state.readers > 0 && !(share & FILE_SHARE_READ)) ||
             (state.writers > 0 && !(share & FILE_SHARE_WRITE)) ||
             (state.deleters > 0 && !(share & FILE_SHARE_DELETE)));
}

void Count(ShareState &state, DWORD access, DWORD share, int step)
{
    if (!CountsForSharing(access))
        return;
    state.opens += step;
    state.readers += (access & ReadAccess) ? step : 0;
    state.writers += (access & WriteAccess) ? step : 0;
    state.deleters += (access & DELETE) ? step : 0;
    state.sharedRead += (share & FILE_SHARE_READ) ? step : 0;
    state.sharedWrite += (share & FILE_SHARE_WRITE) ? step : 0;
    state.sharedDelete += (share & FILE_SHARE_DELETE) ? step : 0;
}

/* Whether a name's file is open through a handle, and how; nullptr when it
 * is not (or the name does not exist). Under ioMutex. */
ShareState *OpenStateOf(const char *path, FileKey *key)
{
    struct stat info;
    if (lstat(path, &info) != 0)
        return nullptr;
    *key = FileKey(info.st_dev, info.st_ino);
    auto it = openFiles.find(*key);
    return it != openFiles.end() ? &it->second : nullptr;
}

/* write(2) without the process-wide SIGPIPE that a pipe without a reader
 * raises: the signal is blocked for this thread and, when this write raised
 * it, taken before it is unblocked. Windows gives the writer an error only. */
ssize_t WriteQuietly(int fd, const void *data, size_t size)
{
    sigset_t pipeSignal, previous, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t written = write(fd, data, size);
    int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        struct timespec none = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return written;
}

/* The pipe's byte count, or -1 with errno. */
int BytesIn(int fd)
{
    int available = 0;
    return ioctl(fd, FIONREAD, &available) == 0 ? available : -1;
}

/* Whether every write end of the pipe is gone (no wait). */
bool WritersGone(int fd)
{
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

/* A read on a pipe's read end, as Windows reads an anonymous pipe: blocks
 * until the pipe holds data, then takes what is there up to `size`; a read
 * of 0 bytes waits the same way and takes nothing. Once no write end is
 * left and the pipe is empty, ERROR_BROKEN_PIPE. */
/* Waits until the pipe is readable (data, or no writer left), or until the
 * calling thread's synchronous I/O is cancelled: 1, 0 with the last error
 * set (ERROR_OPERATION_ABORTED for a cancel), and revents. */
/* The pipes that threads wait on in WaitReadable, one entry per thread. */
std::mutex waitingMutex;
std::multiset<int> &waitingPipes = *new std::multiset<int>;

struct WaitingOn {
    std::multiset<int>::iterator entry;
    explicit WaitingOn(int fd)
    {
        std::lock_guard<std::mutex> guard(waitingMutex);
        entry = waitingPipes.insert(fd);
    }
    ~WaitingOn()
    {
        std::lock_guard<std::mutex> guard(waitingMutex);
        waitingPipes.erase(entry);
    }
};

int WaitReadable(int fd, short *revents)
{
    IoCancel *cancel = CurrentIoCancel();
    WaitingOn waiting(fd);
    for (;;) {
        struct pollfd entries[2] = {{fd, POLLIN, 0}, {cancel != nullptr ? cancel->fd : -1, POLLIN, 0}};
        if (cancel != nullptr) {
            std::lock_guard<std::mutex> guard(cancel->mutex);
            cancel->inIo = true;
        }
        int ready = poll(entries, cancel != nullptr ? 2 : 1, -1);
        int error = errno;
        bool cancelled = false;
        if (cancel != nullptr) {
            std::lock_guard<std::mutex> guard(cancel->mutex);
            cancel->inIo = false;
            uint64_t count = 0;
            /* A cancel that came meanwhile is spent here, so that it cannot
             * cancel a later call. */
            cancelled = read(cancel->fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
        }
        FreezeIfEnded();
        if (cancelled) {
            SetLastError(ERROR_OPERATION_ABORTED);
            return 0;
        }
        if (ready < 0 && error == EINTR)
            continue;
        if (ready < 0) {
            SetLastError(ErrorOf(error));
            return 0;
        }
        *revents = entries[0].revents;
        return 1;
    }
}

BOOL ReadPipe(int fd, void *buffer, DWORD size, DWORD *done)
{
    for (;;) {
        short revents = 0;
        if (!WaitReadable(fd, &revents))
            return FALSE;
        int available = BytesIn(fd);
        if (available < 0) {
            SetLastError(ErrorOf(errno));
            return FALSE;
        }
        if (available == 0) {
            if (revents & (POLLHUP | POLLERR)) {
                SetLastError(ERROR_BROKEN_PIPE);
                return FALSE;
            }
            /* Another reader took the data first: wait again. */
            continue;
        }
        if (size == 0)
            return TRUE;
        ssize_t got = read(fd, buffer, size);
        FreezeIfEnded();
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            SetLastError(ErrorOf(errno));
            return FALSE;
        }
        if (got == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        *done = static_cast<DWORD>(got);
        return TRUE;
    }
}

/* A read on a file: up to `size` bytes, fewer only at its end (0 there). */
BOOL ReadFileBytes(int fd, void *buffer, DWORD size, DWORD *done)
{
    char *bytes = static_cast<char *>(buffer);
    while (*done < size) {
        ssize_t got = read(fd, bytes + *done, size - *done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            SetLastError(ErrorOf(errno));
            return FALSE;
        }
        if (got == 0)
            break;
        *done += static_cast<DWORD>(got);
    }
    return TRUE;
}

/* The descriptor a handle reads or writes, keeping its object alive in
 * *hold; -1 with the last error set (and a misuse recorded for an unknown
 * handle). */
int DescriptorOf(const char *function, HANDLE handle, bool forWrite, std::shared_ptr<IoObject> *hold, bool *pipe)
{
    int index = StdIndexOf(handle);
    if (index >= 0) {
        int fd = StdTarget(index);
        struct stat info;
        if (fd < 0 || fstat(fd, &info) != 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return -1;
        }
        *pipe = S_ISFIFO(info.st_mode);
        return fd;
    }
    *hold = FindIo(handle);
    if (!*hold) {
        RecordMisuse(function, handle);
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (forWrite ? !(*hold)->writable : !(*hold)->readable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    *pipe = (*hold)->pipe;
    return (*hold)->fd;
}

/* Empties an open file; a handle without write access (CREATE_ALWAYS with
 * GENERIC_READ) has a descriptor that cannot, so the name is opened for it. */
bool Truncate(int fd, bool writable, const char *path)
{
    if (writable)
        return ftruncate(fd, 0) == 0;
    int writer = open(path, O_WRONLY | O_CLOEXEC);
    if (writer < 0)
        return false;
    bool done = ftruncate(writer, 0) == 0;
    int error = errno;
    close(writer);
    errno = error;
    return done;
}

}  // namespace

DWORD ErrnoError(int error)
{
    return ErrorOf(error);
}

int PipeBytes(int fd)
{
    return BytesIn(fd);
}

bool PipeWritersGone(int fd)
{
    return WritersGone(fd);
}

PipeWaitMarks::PipeWaitMarks(const void *entries, size_t count)
{
    const struct pollfd *polled = static_cast<const struct pollfd *>(entries);
    std::lock_guard<std::mutex> guard(waitingMutex);
    for (size_t i = 0; i < count; i++) {
        waitingPipes.insert(polled[i].fd);
        fds.push_back(polled[i].fd);
    }
}

PipeWaitMarks::~PipeWaitMarks()
{
    std::lock_guard<std::mutex> guard(waitingMutex);
    for (int fd : fds)
        waitingPipes.erase(waitingPipes.find(fd));
}

IoObject::~IoObject()
{
    if (!pipe && CountsForSharing(access)) {
        std::string removeName;
        {
            std::lock_guard<std::mutex> guard(ioMutex);
            auto it = openFiles.find(FileKey(device, inode));
            if (it != openFiles.end()) {
                Count(it->second, access, share, -1);
                if (it->second.opens == 0) {
                    if (it->second.deletePending)
                        removeName = it->second.pendingPath;
                    openFiles.erase(it);
                }
            }
        }
        /* The pending delete happens now, if the name is still this file's. */
        struct stat info;
        if (!removeName.empty() && lstat(removeName.c_str(), &info) == 0 && info.st_dev == device &&
            info.st_ino == inode)
            unlink(removeName.c_str());
    }
    if (fd >= 0)
        close(fd);
}

int StdTarget(int index)
{
    std::lock_guard<std::mutex> guard(ioMutex);
    int saved = savedStd[index];
    return saved == NotSaved ? index : saved;
}

void ResetIo()
{
    {
        std::lock_guard<std::mutex> guard(ioMutex);
        descriptorsFollow = false;
    }
    std::lock_guard<std::mutex> guard(ioMutex);
    for (int index = 0; index < 3; index++) {
        if (savedStd[index] >= 0) {
            dup2(savedStd[index], index);
            close(savedStd[index]);
        } else if (savedStd[index] == WasClosed) {
            close(index);
        }
        savedStd[index] = NotSaved;
        stdHandles[index] = OriginalStdHandle(index);
    }
}

}  // namespace winsim

using winsim::ioMutex;

/* Both ends are descriptors of one Linux pipe; nSize, when not 0, asks the
 * kernel for that capacity (Windows also takes it as advice only). The ends
 * are not inherited by child processes unless the attributes say so. */
BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize)
{
    if (winsim::EnterFails("CreatePipe"))
        return FALSE;
    if (hReadPipe == nullptr || hWritePipe == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool inherit = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
    int fds[2];
    if (pipe2(fds, inherit ? 0 : O_CLOEXEC) != 0) {
        SetLastError(winsim::ErrorOf(errno));
        return FALSE;
    }
    if (nSize > 0)
        fcntl(fds[1], F_SETPIPE_SZ, nSize > INT_MAX ? INT_MAX : static_cast<int>(nSize));
    auto readEnd = std::make_shared<winsim::IoObject>();
    readEnd->fd = fds[0];
    readEnd->pipe = true;
    readEnd->readable = true;
    auto writeEnd = std::make_shared<winsim::IoObject>();
    writeEnd->fd = fds[1];
    writeEnd->pipe = true;
    writeEnd->writable = true;
    *hReadPipe = winsim::AddIoHandle(std::move(readEnd));
    *hWritePipe = winsim::AddIoHandle(std::move(writeEnd));
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    if (winsim::EnterFails("ReadFile"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> hold;
    bool pipe = false;
    int fd = winsim::DescriptorOf("ReadFile", hFile, false, &hold, &pipe);
    if (fd < 0)
        return FALSE;
    if (hold && hold->overlapped) {
        if (lpOverlapped == nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return winsim::ReadOverlapped(hold, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
    }
    if (lpOverlapped != nullptr || lpNumberOfBytesRead == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToRead > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return pipe ? winsim::ReadPipe(fd, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead)
                : winsim::ReadFileBytes(fd, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead);
}

/* A synchronous write: as on Windows, it returns once every byte is written
 * or the write has failed, with the count of what was written. */
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (winsim::EnterFails("WriteFile"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> hold;
    bool pipe = false;
    int fd = winsim::DescriptorOf("WriteFile", hFile, true, &hold, &pipe);
    if (fd < 0)
        return FALSE;
    if (lpOverlapped != nullptr || lpNumberOfBytesWritten == nullptr ||
        (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char *bytes = static_cast<const char *>(lpBuffer);
    DWORD done = 0;
    BOOL result = TRUE;
    while (done < nNumberOfBytesToWrite) {
        ssize_t written = winsim::WriteQuietly(fd, bytes + done, nNumberOfBytesToWrite - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            SetLastError(written < 0 ? winsim::ErrorOf(errno) : ERROR_GEN_FAILURE);
            result = FALSE;
            break;
        }
        done += static_cast<DWORD>(written);
    }
    winsim::FreezeIfEnded();
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = done;
    return result;
}

/* Byte-mode pipes only: *lpBytesLeftThisMessage is always 0. The data is
 * copied with tee(2), which leaves it in the pipe. */
BOOL WINAPI PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                          LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage)
{
    if (winsim::EnterFails("PeekNamedPipe"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> pipe = winsim::FindIo(hNamedPipe);
    if (!pipe) {
        winsim::RecordMisuse("PeekNamedPipe", hNamedPipe);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!pipe->pipe) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (!pipe->readable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    /* A read pending on the pipe would have taken its data by now. */
    winsim::SettleReadsOf(pipe.get());
    int available = winsim::BytesIn(pipe->fd);
    if (available < 0) {
        SetLastError(winsim::ErrorOf(errno));
        return FALSE;
    }
    if (available == 0 && winsim::WritersGone(pipe->fd)) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    DWORD copied = 0;
    if (lpBuffer != nullptr && nBufferSize > 0 && available > 0) {
        int copy[2];
        if (pipe2(copy, O_CLOEXEC) != 0) {
            SetLastError(winsim::ErrorOf(errno));
            return FALSE;
        }
        int capacity = fcntl(pipe->fd, F_GETPIPE_SZ);
        if (capacity > 0)
            fcntl(copy[1], F_SETPIPE_SZ, capacity);
        ssize_t teed = tee(pipe->fd, copy[1], nBufferSize, SPLICE_F_NONBLOCK);
        ssize_t got = teed > 0 ? read(copy[0], lpBuffer, static_cast<size_t>(teed)) : 0;
        close(copy[0]);
        close(copy[1]);
        copied = got > 0 ? static_cast<DWORD>(got) : 0;
    }
    if (lpBytesRead != nullptr)
        *lpBytesRead = copied;
    if (lpTotalBytesAvail != nullptr)
        *lpTotalBytesAvail = static_cast<DWORD>(available);
    if (lpBytesLeftThisMessage != nullptr)
        *lpBytesLeftThisMessage = 0;
    return TRUE;
}

/* The standard handles start as fixed values below the handle table's
 * range, each standing for the file descriptor of the same number. */
HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    if (winsim::EnterFails("GetStdHandle"))
        return INVALID_HANDLE_VALUE;
    int index = winsim::StdIndexOfId(nStdHandle);
    if (index < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(ioMutex);
    return winsim::stdHandles[index];
}

/* As on Windows any value is taken. For a pipe end, a file or a standard
 * handle value, descriptor 0, 1 or 2 is also pointed (dup2) at what that
 * handle writes, so that code writing to the descriptor, as a VM does, goes
 * there too; for another value the descriptor stays as it is. The original
 * standard handle values keep writing where the descriptors first went. */
BOOL WINAPI SetStdHandle(DWORD nStdHandle, HANDLE hHandle)
{
    if (winsim::EnterFails("SetStdHandle"))
        return FALSE;
    int index = winsim::StdIndexOfId(nStdHandle);
    if (index < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::shared_ptr<winsim::IoObject> io = winsim::FindIo(hHandle);
    int fromStd = winsim::StdIndexOf(hHandle);
    std::lock_guard<std::mutex> guard(ioMutex);
    if (winsim::descriptorsFollow && (io || fromStd >= 0)) {
        int &saved = winsim::savedStd[index];
        if (saved == winsim::NotSaved) {
            int copy = fcntl(index, F_DUPFD_CLOEXEC, 3);
            if (copy < 0 && errno != EBADF) {
                SetLastError(winsim::ErrorOf(errno));
                return FALSE;
            }
            saved = copy < 0 ? winsim::WasClosed : copy;
        }
        int source = io ? io->fd : winsim::savedStd[fromStd] == winsim::NotSaved ? fromStd : winsim::savedStd[fromStd];
        if (source < 0) {
            close(index);
        } else if (source != index && dup2(source, index) < 0) {
            SetLastError(winsim::ErrorOf(errno));
            return FALSE;
        }
    }
    winsim::stdHandles[index] = hHandle;
    return TRUE;
}

/* dwDesiredAccess: GENERIC_READ, GENERIC_WRITE, FILE_APPEND_DATA (every
 * write goes to the end: O_APPEND) and the other file rights. dwFlagsAndAttributes:
 * attributes and caching hints are taken and ignored; FILE_FLAG_OVERLAPPED
 * and FILE_FLAG_DELETE_ON_CLOSE are not simulated and fail with
 * ERROR_INVALID_PARAMETER. The template is ignored. A folder cannot be
 * opened (ERROR_ACCESS_DENIED, as without FILE_FLAG_BACKUP_SEMANTICS). On
 * success the last error is ERROR_ALREADY_EXISTS when OPEN_ALWAYS or
 * CREATE_ALWAYS found the file, else 0. */
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    (void)hTemplateFile;
    if (winsim::EnterFails("CreateFileA"))
        return INVALID_HANDLE_VALUE;
    if (lpFileName == nullptr || lpFileName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (winsim::IsPipeName(lpFileName))
        return winsim::OpenPipeClient(lpFileName, dwDesiredAccess, lpSecurityAttributes, dwCreationDisposition,
                                      dwFlagsAndAttributes);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwFlagsAndAttributes & (FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD access = winsim::MapGeneric(dwDesiredAccess);
    bool readable = (access & FILE_READ_DATA) != 0;
    bool writesData = (access & FILE_WRITE_DATA) != 0;
    bool writable = writesData || (access & FILE_APPEND_DATA) != 0;
    if (dwCreationDisposition == TRUNCATE_EXISTING && !writesData) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int flags = (readable && writable) ? O_RDWR : writable ? O_WRONLY : O_RDONLY;
    if (writable && !writesData)
        flags |= O_APPEND;
    if (lpSecurityAttributes == nullptr || !lpSecurityAttributes->bInheritHandle)
        flags |= O_CLOEXEC;

    /* Open first, truncate once sharing allows it: a refused open changes nothing. */
    bool existed = false;
    int fd = -1;
    switch (dwCreationDisposition) {
    case CREATE_NEW:
        fd = open(lpFileName, flags | O_CREAT | O_EXCL, 0666);
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        fd = open(lpFileName, flags);
        existed = true;
        break;
    default:  /* OPEN_ALWAYS, CREATE_ALWAYS: create, or else open what is there */
        for (;;) {
            fd = open(lpFileName, flags | O_CREAT | O_EXCL, 0666);
            if (fd >= 0 || errno != EEXIST)
                break;
            fd = open(lpFileName, flags);
            if (fd >= 0 || errno != ENOENT) {
                existed = true;
                break;
            }
        }
        break;
    }
    if (fd < 0) {
        SetLastError(winsim::PathError(errno, lpFileName));
        return INVALID_HANDLE_VALUE;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<winsim::IoObject>();
    file->fd = fd;
    file->readable = readable;
    file->writable = writable;
    file->device = info.st_dev;
    file->inode = info.st_ino;
    file->share = dwShareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    {
        std::lock_guard<std::mutex> guard(ioMutex);
        winsim::ShareState &state = winsim::openFiles[winsim::FileKey(info.st_dev, info.st_ino)];
        DWORD error = state.deletePending ? ERROR_ACCESS_DENIED
                      : !winsim::SharingAllows(state, access, file->share) ? ERROR_SHARING_VIOLATION
                                                                           : ERROR_SUCCESS;
        if (error != ERROR_SUCCESS) {
            if (state.opens == 0)
                winsim::openFiles.erase(winsim::FileKey(info.st_dev, info.st_ino));
            close(fd);
            file->fd = -1;  /* counted nowhere: its end changes nothing */
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        winsim::Count(state, access, file->share, 1);
        file->access = access;
        if (state.opens == 0)
            winsim::openFiles.erase(winsim::FileKey(info.st_dev, info.st_ino));
    }
    bool truncate = dwCreationDisposition == TRUNCATE_EXISTING || (dwCreationDisposition == CREATE_ALWAYS && existed);
    if (truncate && !winsim::Truncate(fd, writable, lpFileName)) {
        SetLastError(winsim::ErrorOf(errno));
        return INVALID_HANDLE_VALUE;  /* the object closes and uncounts itself */
    }
    bool foundOne = existed && (dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS);
    HANDLE handle = winsim::AddIoHandle(std::move(file));
    SetLastError(foundOne ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

/* Files only (a pipe is ERROR_INVALID_FUNCTION); any access will do. */
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    if (winsim::EnterFails("GetFileSizeEx"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> file = winsim::FindIo(hFile);
    if (!file) {
        winsim::RecordMisuse("GetFileSizeEx", hFile);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (file->pipe) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    if (lpFileSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat info;
    if (fstat(file->fd, &info) != 0) {
        SetLastError(winsim::ErrorOf(errno));
        return FALSE;
    }
    lpFileSize->QuadPart = static_cast<LONGLONG>(info.st_size);
    return TRUE;
}

namespace winsim {
namespace {

/* A file handle's object; nullptr with the error set (and a misuse recorded) for another handle. */
std::shared_ptr<IoObject> FileOf(const char *function, HANDLE handle)
{
    std::shared_ptr<IoObject> file = FindIo(handle);
    if (!file) {
        RecordMisuse(function, handle);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (file->pipe) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return file;
}

}  // namespace
}  // namespace winsim

/* Files only. Moves the descriptor's offset; an append handle writes at the
 * end whatever its offset is, as on Windows. */
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod)
{
    if (winsim::EnterFails("SetFilePointerEx"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> file = winsim::FileOf("SetFilePointerEx", hFile);
    if (!file)
        return FALSE;
    int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                 : dwMoveMethod == FILE_END ? SEEK_END : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    off_t at = lseek(file->fd, static_cast<off_t>(liDistanceToMove.QuadPart), whence);
    if (at < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : winsim::ErrorOf(errno));
        return FALSE;
    }
    if (lpNewFilePointer != nullptr)
        lpNewFilePointer->QuadPart = static_cast<LONGLONG>(at);
    return TRUE;
}

/* Files only: the file ends at the handle's offset. The handle needs
 * FILE_WRITE_DATA (appending alone does not do), as on Windows. */
BOOL WINAPI SetEndOfFile(HANDLE hFile)
{
    if (winsim::EnterFails("SetEndOfFile"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> file = winsim::FileOf("SetEndOfFile", hFile);
    if (!file)
        return FALSE;
    if ((file->access & FILE_WRITE_DATA) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    off_t at = lseek(file->fd, 0, SEEK_CUR);
    if (at < 0 || ftruncate(file->fd, at) != 0) {
        SetLastError(winsim::ErrorOf(errno));
        return FALSE;
    }
    return TRUE;
}

/* A rename on one file system (another is ERROR_NOT_SAME_DEVICE, even with
 * MOVEFILE_COPY_ALLOWED: no copy is simulated). An existing target fails with
 * ERROR_ALREADY_EXISTS unless MOVEFILE_REPLACE_EXISTING is given; a folder
 * target, or a target open through a handle, is never replaced
 * (ERROR_ACCESS_DENIED). */
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    if (winsim::EnterFails("MoveFileExA"))
        return FALSE;
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr || lpExistingFileName[0] == '\0' ||
        lpNewFileName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat source, target;
    if (lstat(lpExistingFileName, &source) != 0) {
        SetLastError(winsim::PathError(errno, lpExistingFileName));
        return FALSE;
    }
    bool replace = (dwFlags & MOVEFILE_REPLACE_EXISTING) != 0;
    bool targetExists = lstat(lpNewFileName, &target) == 0;
    bool sameFile = targetExists && target.st_dev == source.st_dev && target.st_ino == source.st_ino;
    std::lock_guard<std::mutex> guard(ioMutex);
    winsim::FileKey key;
    winsim::ShareState *moving = winsim::OpenStateOf(lpExistingFileName, &key);
    if (moving != nullptr && moving->deletePending) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (moving != nullptr && !winsim::SharingAllows(*moving, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (targetExists && !sameFile) {
        if (!replace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        winsim::FileKey targetKey;
        if (S_ISDIR(target.st_mode) || winsim::OpenStateOf(lpNewFileName, &targetKey) != nullptr) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    int moved = replace || sameFile ? rename(lpExistingFileName, lpNewFileName)
                                    : renameat2(AT_FDCWD, lpExistingFileName, AT_FDCWD, lpNewFileName, RENAME_NOREPLACE);
    if (moved != 0) {
        int error = errno;
        SetLastError(error == EEXIST ? ERROR_ALREADY_EXISTS : winsim::PathError(error, lpNewFileName));
        return FALSE;
    }
    return TRUE;
}

/* A file open through handles that all share delete is delete-pending (see
 * the top of this file); a folder is ERROR_ACCESS_DENIED. */
BOOL WINAPI DeleteFileA(LPCSTR lpFileName)
{
    if (winsim::EnterFails("DeleteFileA"))
        return FALSE;
    if (lpFileName == nullptr || lpFileName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(ioMutex);
    winsim::FileKey key;
    winsim::ShareState *open = winsim::OpenStateOf(lpFileName, &key);
    if (open != nullptr) {
        if (open->deletePending) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (!winsim::SharingAllows(*open, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
        open->deletePending = true;
        open->pendingPath = lpFileName;
        return TRUE;
    }
    if (unlink(lpFileName) != 0) {
        SetLastError(winsim::PathError(errno, lpFileName));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)lpSecurityAttributes;
    if (winsim::EnterFails("CreateDirectoryA"))
        return FALSE;
    if (lpPathName == nullptr || lpPathName[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(lpPathName, 0777) != 0) {
        int error = errno;
        SetLastError(error == EEXIST ? ERROR_ALREADY_EXISTS : error == ENOENT ? ERROR_PATH_NOT_FOUND : winsim::ErrorOf(error));
        return FALSE;
    }
    return TRUE;
}

bool winsim_thread_waits_on_descriptor(DWORD threadId)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%lu/syscall", static_cast<unsigned long>(threadId));
    FILE *file = fopen(path, "r");
    if (file == nullptr)
        return false;
    long number = -1;
    int got = fscanf(file, "%ld", &number);  /* a running thread reads "running": nothing */
    fclose(file);
    if (got != 1)
        return false;
#ifdef SYS_poll
    if (number == SYS_poll || number == SYS_select)
        return true;
#endif
    return number == SYS_read || number == SYS_readv || number == SYS_ppoll || number == SYS_pselect6;
}

void winsim_std_descriptors_follow(bool follow)
{
    std::lock_guard<std::mutex> guard(ioMutex);
    winsim::descriptorsFollow = follow;
}

int winsim_idle_pipe_readers()
{
    std::lock_guard<std::mutex> guard(winsim::waitingMutex);
    int idle = 0;
    for (int fd : winsim::waitingPipes)
        if (winsim::BytesIn(fd) == 0)
            idle++;
    return idle;
}

/* An empty folder only, as the platform's call. */
BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName)
{
    if (winsim::EnterFails("RemoveDirectoryA"))
        return FALSE;
    if (lpPathName == nullptr || rmdir(lpPathName) != 0) {
        int error = lpPathName == nullptr ? ENOENT : errno;
        SetLastError(error == ENOTEMPTY || error == EEXIST ? ERROR_DIR_NOT_EMPTY
                     : error == ENOENT ? ERROR_FILE_NOT_FOUND : winsim::ErrorOf(error));
        return FALSE;
    }
    return TRUE;
}
