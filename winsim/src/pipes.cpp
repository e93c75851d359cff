/* Named pipes and their overlapped reads, over Linux pipes.
 *
 * A named pipe here is what the host makes of one: a single instance in byte
 * mode, inbound, whose server end reads and whose one client end writes.
 * CreateNamedPipeA makes a Linux pipe; its read end is the server's handle,
 * and its write end waits in the name's entry until CreateFileA opens the
 * name, which connects the pipe: a second open finds it busy, as a pipe of
 * one instance is on Windows. Once every client handle is closed, a read
 * that finds the pipe empty fails with ERROR_BROKEN_PIPE.
 *
 * A server end made with FILE_FLAG_OVERLAPPED reads overlapped. ReadFile
 * resets the OVERLAPPED's event; when the pipe holds data it reads at once,
 * up to the size asked for, fills the OVERLAPPED, sets the event and returns
 * TRUE; when it is empty and no writer is left, it fails with
 * ERROR_BROKEN_PIPE; otherwise the read is pending (ERROR_IO_PENDING, the
 * OVERLAPPED's Internal STATUS_PENDING). One read may be pending per handle.
 * A pending read completes when a thread looks at it (see internal.h):
 * Windows completes it once data arrives, and nobody can tell the
 * difference without looking. Its status goes to Internal, its count to
 * InternalHigh, and its event is set; GetOverlappedResult reports them.
 * CancelIoEx of a pending read that the pipe cannot complete ends it with
 * ERROR_OPERATION_ABORTED and nothing read, as Windows ends a pipe read that
 * has not taken data; closing the handle does the same. */
#include "internal.h"
#include "winsim.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>

namespace winsim {
namespace {

/* What Windows puts in an OVERLAPPED's Internal field. */
constexpr ULONG_PTR StatusSuccess = 0;
constexpr ULONG_PTR StatusCancelled = 0xC0000120u;
constexpr ULONG_PTR StatusPipeBroken = 0xC000014Bu;

constexpr char PipePrefix[] = "\\\\.\\pipe\\";

/* One name's pipe: the server end, and the write end until a client takes it. */
struct NamedPipe {
    std::weak_ptr<IoObject> server;
    int writeEnd = -1;
    bool connected = false;
};

/* A read under way: the host's buffer and OVERLAPPED stay the host's until it completes. */
struct PendingRead {
    std::shared_ptr<IoObject> pipe;
    void *buffer;
    DWORD size;
    OVERLAPPED *overlapped;
    HANDLE event;
};

/* pipeMutex guards the names and the pending reads; a completion reads the
 * pipe under it (a pipe that holds data gives it without waiting). */
std::mutex pipeMutex;
std::map<std::string, NamedPipe> &names = *new std::map<std::string, NamedPipe>;
std::map<IoObject *, PendingRead> &pendingReads = *new std::map<IoObject *, PendingRead>;

std::string NameKey(const char *name)
{
    return Lower(name);
}

/* Under pipeMutex: ends the read with status and count, and sets its event. */
void Complete(std::map<IoObject *, PendingRead>::iterator read, ULONG_PTR status, DWORD count)
{
    read->second.overlapped->InternalHigh = count;
    read->second.overlapped->Internal = status;
    HANDLE event = read->second.event;
    pendingReads.erase(read);
    SignalEvent(event, true);
}

/* Under pipeMutex: completes the read when its pipe has data or no writer
 * left. Returns whether it did. */
bool TrySettle(std::map<IoObject *, PendingRead>::iterator read)
{
    int fd = read->second.pipe->fd;
    int available = PipeBytes(fd);
    if (available > 0) {
        ssize_t got;
        do
            got = ::read(fd, read->second.buffer, read->second.size);
        while (got < 0 && errno == EINTR);
        Complete(read, got > 0 ? StatusSuccess : StatusPipeBroken, got > 0 ? static_cast<DWORD>(got) : 0);
        return true;
    }
    if (available == 0 && PipeWritersGone(fd)) {
        Complete(read, StatusPipeBroken, 0);
        return true;
    }
    return false;
}

/* The error of a completed read's status. */
DWORD StatusError(ULONG_PTR status)
{
    switch (status) {
    case StatusSuccess: return ERROR_SUCCESS;
    case StatusCancelled: return ERROR_OPERATION_ABORTED;
    case StatusPipeBroken: return ERROR_BROKEN_PIPE;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

bool IsPipeName(const char *path)
{
    return strncasecmp(path, PipePrefix, sizeof PipePrefix - 1) == 0;
}

HANDLE OpenPipeClient(const char *name, DWORD access, LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                      DWORD flags)
{
    if (disposition != OPEN_EXISTING || (flags & FILE_FLAG_OVERLAPPED) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    /* An inbound pipe's client can only write. */
    if ((access & (GENERIC_READ | FILE_READ_DATA)) != 0 || (access & (GENERIC_WRITE | FILE_WRITE_DATA)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(pipeMutex);
    auto it = names.find(NameKey(name));
    if (it == names.end() || it->second.server.expired()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (it->second.connected) {
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    if (attributes != nullptr && attributes->bInheritHandle)
        fcntl(it->second.writeEnd, F_SETFD, 0);
    auto client = std::make_shared<IoObject>();
    client->fd = it->second.writeEnd;
    client->pipe = true;
    client->writable = true;
    it->second.writeEnd = -1;
    it->second.connected = true;
    return AddIoHandle(std::move(client));
}

BOOL ReadOverlapped(const std::shared_ptr<IoObject> &pipe, void *buffer, DWORD size, DWORD *done,
                    OVERLAPPED *overlapped)
{
    if (overlapped->hEvent == nullptr) {
        /* A wait on the file handle itself is not simulated. */
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(pipeMutex);
    auto name = names.find(pipe->pipeName);
    if (name != names.end() && !name->second.connected) {
        SetLastError(ERROR_PIPE_LISTENING);
        return FALSE;
    }
    if (pendingReads.count(pipe.get()) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SignalEvent(overlapped->hEvent, false);
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    auto read = pendingReads.emplace(pipe.get(), PendingRead{pipe, buffer, size, overlapped, overlapped->hEvent}).first;
    if (!TrySettle(read)) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (overlapped->Internal != StatusSuccess) {
        SetLastError(StatusError(overlapped->Internal));
        return FALSE;
    }
    if (done != nullptr)
        *done = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
}

int SettleReadOf(HANDLE event)
{
    std::lock_guard<std::mutex> guard(pipeMutex);
    for (auto read = pendingReads.begin(); read != pendingReads.end(); ++read)
        if (read->second.event == event)
            return TrySettle(read) ? -1 : read->second.pipe->fd;
    return -1;
}

void SettleReadsOf(IoObject *pipe)
{
    std::lock_guard<std::mutex> guard(pipeMutex);
    auto read = pendingReads.find(pipe);
    if (read != pendingReads.end())
        TrySettle(read);
}

void CancelReadsOf(IoObject *pipe)
{
    std::lock_guard<std::mutex> guard(pipeMutex);
    auto read = pendingReads.find(pipe);
    if (read != pendingReads.end() && !TrySettle(read))
        Complete(read, StatusCancelled, 0);
    for (auto it = names.begin(); it != names.end();) {
        if (it->second.server.expired() || it->second.server.lock().get() == pipe) {
            if (it->second.writeEnd >= 0)
                close(it->second.writeEnd);
            it = names.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace winsim

/* dwOpenMode: PIPE_ACCESS_INBOUND, with FILE_FLAG_OVERLAPPED and
 * FILE_FLAG_FIRST_PIPE_INSTANCE; dwPipeMode: byte mode, PIPE_WAIT,
 * PIPE_REJECT_REMOTE_CLIENTS; nMaxInstances 1. A name in use fails with
 * ERROR_ACCESS_DENIED when the first instance is asked for, else with
 * ERROR_PIPE_BUSY. nInBufferSize, when not 0, asks the kernel for that
 * capacity (Windows takes it as advice too). */
HANDLE WINAPI CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                               DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                               LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    (void)nOutBufferSize;
    (void)nDefaultTimeOut;
    if (winsim::EnterFails("CreateNamedPipeA"))
        return INVALID_HANDLE_VALUE;
    const DWORD openFlags = FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    if (lpName == nullptr || !winsim::IsPipeName(lpName) || lpName[sizeof winsim::PipePrefix - 1] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwOpenMode & ~openFlags) != PIPE_ACCESS_INBOUND || (dwPipeMode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0 ||
        nMaxInstances != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string key = winsim::NameKey(lpName);
    std::lock_guard<std::mutex> guard(winsim::pipeMutex);
    auto existing = winsim::names.find(key);
    if (existing != winsim::names.end() && !existing->second.server.expired()) {
        SetLastError((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    bool inherit = lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(winsim::ErrnoError(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (inherit)
        fcntl(fds[0], F_SETFD, 0);
    if (nInBufferSize > 0)
        fcntl(fds[1], F_SETPIPE_SZ, nInBufferSize > INT_MAX ? INT_MAX : static_cast<int>(nInBufferSize));
    auto server = std::make_shared<winsim::IoObject>();
    server->fd = fds[0];
    server->pipe = true;
    server->readable = true;
    server->overlapped = (dwOpenMode & FILE_FLAG_OVERLAPPED) != 0;
    server->pipeName = key;
    if (existing != winsim::names.end()) {
        if (existing->second.writeEnd >= 0)
            close(existing->second.writeEnd);
        winsim::names.erase(existing);
    }
    winsim::names[key] = winsim::NamedPipe{server, fds[1], false};
    return winsim::AddIoHandle(std::move(server));
}

/* Reports the OVERLAPPED's read; with bWait, waits on its event until the
 * read has completed. A read still pending without bWait is
 * ERROR_IO_INCOMPLETE. */
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait)
{
    if (winsim::EnterFails("GetOverlappedResult"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> pipe = winsim::FindIo(hFile);
    if (!pipe) {
        winsim::RecordMisuse("GetOverlappedResult", hFile);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr || lpOverlapped->hEvent == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    winsim::SettleReadsOf(pipe.get());
    if (lpOverlapped->Internal == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        HANDLE event = lpOverlapped->hEvent;
        if (winsim::WaitForObjects("GetOverlappedResult", &event, 1, false, INFINITE) == WAIT_FAILED)
            return FALSE;
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    DWORD error = winsim::StatusError(lpOverlapped->Internal);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    if (winsim::EnterFails("CancelIoEx"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> pipe = winsim::FindIo(hFile);
    if (!pipe) {
        winsim::RecordMisuse("CancelIoEx", hFile);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(winsim::pipeMutex);
    auto read = winsim::pendingReads.find(pipe.get());
    /* A read that the pipe completes has nothing left to cancel. */
    if (read == winsim::pendingReads.end() || (lpOverlapped != nullptr && read->second.overlapped != lpOverlapped) ||
        winsim::TrySettle(read)) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    winsim::Complete(read, winsim::StatusCancelled, 0);
    return TRUE;
}
