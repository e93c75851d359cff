/* Console: AllocConsole, the control handler chain, real signals mapped to
 * console events, and writes through the standard handles.
 *
 * When no handler returns TRUE, the default action ends the process as
 * Windows does: for an event that came from a signal, the action that was
 * installed before ours runs (a handler function is called; for SIG_DFL the
 * default is restored and the signal raised again; SIG_IGN does nothing);
 * for an event fired by a test, the process exits with status 0x3A, the low
 * byte of the "terminated by Ctrl+C" exit code 0xC000013A. */
#include "internal.h"
#include "winsim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace winsim {
namespace {

constexpr int CtrlCExitStatus = 0xC000013A & 0xff;
const int ForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

/* consoleMutex guards every field below. */
std::mutex consoleMutex;
std::condition_variable &chainsChanged = *new std::condition_variable;
std::vector<PHANDLER_ROUTINE> &handlers = *new std::vector<PHANDLER_ROUTINE>;  /* in registration order; the last runs first */
bool ignoreCtrlC = false;                /* SetConsoleCtrlHandler(NULL, TRUE) */
bool attached = true;
WinsimConsoleDefault defaultAction = WinsimDefaultExit;
std::vector<WinsimConsoleRecord> &records = *new std::vector<WinsimConsoleRecord>;
int runningChains = 0;
struct sigaction savedActions[NSIG];

/* Written once before the signal handlers are installed; read by them. */
std::atomic<int> signalPipeWrite{-1};
std::once_flag signalsInstalled;

DWORD EventForSignal(int signal)
{
    switch (signal) {
    case SIGINT: return CTRL_C_EVENT;
    case SIGHUP: return CTRL_CLOSE_EVENT;
    default: return CTRL_SHUTDOWN_EVENT;
    }
}

void DefaultActionFor(int signal)
{
    if (signal == 0) {
        fflush(nullptr);
        _exit(CtrlCExitStatus);
    }
    struct sigaction previous;
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        previous = savedActions[signal];
    }
    if (previous.sa_flags & SA_SIGINFO) {
        siginfo_t info{};
        info.si_signo = signal;
        info.si_code = SI_USER;
        info.si_pid = getpid();
        previous.sa_sigaction(signal, &info, nullptr);
    } else if (previous.sa_handler == SIG_DFL) {
        fflush(nullptr);
        sigaction(signal, &previous, nullptr);
        raise(signal);
    } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    }
}

/* Runs the handler chain for one event; returns whether a handler took it. */
bool RunChain(DWORD type, int signal)
{
    std::vector<PHANDLER_ROUTINE> chain;
    bool handled = false;
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        chain.assign(handlers.rbegin(), handlers.rend());
        handled = type == CTRL_C_EVENT && ignoreCtrlC;
    }
    for (size_t i = 0; i < chain.size() && !handled; i++)
        handled = chain[i](type) != FALSE;
    WinsimConsoleDefault action;
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        records.push_back(WinsimConsoleRecord{type, handled, signal});
        action = defaultAction;
    }
    if (!handled && action == WinsimDefaultExit)
        DefaultActionFor(signal);
    return handled;
}

/* Runs the chain on a fresh thread, as Windows does; the result goes to *handled when given. */
std::thread StartChain(DWORD type, int signal, bool *handled)
{
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        runningChains++;
    }
    return std::thread([type, signal, handled] {
        bool result = RunChain(type, signal);
        if (handled != nullptr)
            *handled = result;
        std::lock_guard<std::mutex> guard(consoleMutex);
        runningChains--;
        chainsChanged.notify_all();
    });
}

void OnSignal(int signal)
{
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    int fd = signalPipeWrite.load();
    if (fd >= 0) {
        ssize_t written = write(fd, &number, 1);
        (void)written;
    }
    errno = saved;
}

/* The dedicated thread that turns signal numbers from the pipe into events. */
void ReadSignals(int fd)
{
    for (;;) {
        unsigned char number;
        ssize_t got = read(fd, &number, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        StartChain(EventForSignal(number), number, nullptr).detach();
    }
}

void InstallSignals()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    signalPipeWrite.store(fds[1]);
    std::thread(ReadSignals, fds[0]).detach();
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : ForwardedSignals) {
        struct sigaction previous {};
        sigaction(signal, &action, &previous);
        std::lock_guard<std::mutex> guard(consoleMutex);
        savedActions[signal] = previous;
    }
}

}  // namespace

void ResetConsole()
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    handlers.clear();
    ignoreCtrlC = false;
    attached = true;
    defaultAction = WinsimDefaultExit;
    records.clear();
}

}  // namespace winsim

using winsim::consoleMutex;

BOOL WINAPI AllocConsole(void)
{
    if (winsim::EnterFails("AllocConsole"))
        return FALSE;
    std::lock_guard<std::mutex> guard(consoleMutex);
    if (winsim::attached) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    winsim::attached = true;
    return TRUE;
}

BOOL WINAPI SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    if (winsim::EnterFails("SetConsoleCtrlHandler"))
        return FALSE;
    if (Add)
        std::call_once(winsim::signalsInstalled, winsim::InstallSignals);
    std::lock_guard<std::mutex> guard(consoleMutex);
    if (HandlerRoutine == nullptr) {
        winsim::ignoreCtrlC = Add != FALSE;
        return TRUE;
    }
    if (Add) {
        winsim::handlers.push_back(HandlerRoutine);
        return TRUE;
    }
    auto found = std::find(winsim::handlers.rbegin(), winsim::handlers.rend(), HandlerRoutine);
    if (found == winsim::handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    winsim::handlers.erase(std::next(found).base());
    return TRUE;
}

/* The standard handles are fixed values below the handle table's range;
 * each stands for the file descriptor of the same number. */
HANDLE WINAPI GetStdHandle(DWORD nStdHandle)
{
    if (winsim::EnterFails("GetStdHandle"))
        return INVALID_HANDLE_VALUE;
    switch (nStdHandle) {
    case STD_INPUT_HANDLE: return reinterpret_cast<HANDLE>(winsim::StdHandleBase);
    case STD_OUTPUT_HANDLE: return reinterpret_cast<HANDLE>(winsim::StdHandleBase + winsim::StdHandleStep);
    case STD_ERROR_HANDLE: return reinterpret_cast<HANDLE>(winsim::StdHandleBase + 2 * winsim::StdHandleStep);
    default:
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
}

/* A synchronous write: as on Windows, it returns once every byte is written
 * or the write has failed. */
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (winsim::EnterFails("WriteFile"))
        return FALSE;
    uintptr_t value = reinterpret_cast<uintptr_t>(hFile);
    int fd = static_cast<int>((value - winsim::StdHandleBase) / winsim::StdHandleStep);
    if (value < winsim::StdHandleBase || (value - winsim::StdHandleBase) % winsim::StdHandleStep != 0 || fd > 2) {
        winsim::RecordMisuse("WriteFile", hFile);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char *bytes = static_cast<const char *>(lpBuffer);
    DWORD done = 0;
    while (done < nNumberOfBytesToWrite) {
        ssize_t written = write(fd, bytes + done, nNumberOfBytesToWrite - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            break;
        }
        done += static_cast<DWORD>(written);
    }
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = done;
    return done == nNumberOfBytesToWrite;
}

void winsim_console_set_default_action(WinsimConsoleDefault action)
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    winsim::defaultAction = action;
}

void winsim_console_set_attached(bool attached)
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    winsim::attached = attached;
}

void winsim_console_event(DWORD type)
{
    winsim::StartChain(type, 0, nullptr).detach();
}

bool winsim_console_event_wait(DWORD type)
{
    bool handled = false;
    winsim::StartChain(type, 0, &handled).join();
    return handled;
}

std::vector<WinsimConsoleRecord> winsim_console_events()
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    return winsim::records;
}

bool winsim_console_wait_idle(DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(consoleMutex);
    auto idle = [] { return winsim::runningChains == 0; };
    if (timeoutMs == INFINITE) {
        winsim::chainsChanged.wait(lock, idle);
        return true;
    }
    return winsim::chainsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle);
}

int winsim_console_handler_count()
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    return static_cast<int>(winsim::handlers.size());
}
