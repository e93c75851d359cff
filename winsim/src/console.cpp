/* Console: AllocConsole, the control handler chain, real signals mapped to
 * console events, and console writes through the standard handles
 * (GetStdHandle and WriteFile are in io.cpp).
 *
 * When no handler returns TRUE, the default action ends the process as
 * Windows does: for an event that came from a signal, the action that was
 * installed before ours runs (a handler function is called; for SIG_DFL the
 * default is restored and the signal raised again; SIG_IGN does nothing);
 * for an event fired by a test, the process exits with status 0x3A, the low
 * byte of the "terminated by Ctrl+C" exit code 0xC000013A.
 *
 * A Java VM registers a console handler of its own while it is created; on
 * Windows into the same chain (HotSpot calls SetConsoleCtrlHandler, and its
 * C runtime's signal does), so that it runs before every handler registered
 * earlier and after every one registered later. Here HotSpot installs
 * sigaction handlers for SIGINT, SIGTERM and SIGHUP instead, which take the
 * signal from ours. Such a handler found in place of ours takes the place in
 * the chain that a handler registered at that moment would have: it is
 * adopted as an entry of the chain, for its own signal, when a handler is
 * registered or an event comes, and ours is installed again. Until then a
 * real signal reaches it first, as the newest handler. */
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
#include <string>
#include <thread>
#include <unistd.h>

namespace winsim {
namespace {

constexpr int CtrlCExitStatus = 0xC000013A & 0xff;
const int ForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

/* One entry of the chain: a handler function, or (routine null) a signal
 * handler of someone else's for one signal, adopted as described above. */
struct ChainEntry {
    PHANDLER_ROUTINE routine;
    int signal;
    struct sigaction foreign;
};

/* consoleMutex guards every field below. */
std::mutex consoleMutex;
std::condition_variable &chainsChanged = *new std::condition_variable;
std::vector<ChainEntry> &handlers = *new std::vector<ChainEntry>;  /* in registration order; the last runs first */
bool ignoreCtrlC = false;                /* SetConsoleCtrlHandler(NULL, TRUE) */
bool attached = true;
WinsimConsoleDefault defaultAction = WinsimDefaultExit;
std::vector<WinsimConsoleRecord> &records = *new std::vector<WinsimConsoleRecord>;
int runningChains = 0;
int stdConsole[3] = {-1, -1, -1};        /* per descriptor: 1 console, 0 file, -1 isatty */
std::u16string &consoleText = *new std::u16string;  /* every unit WriteConsoleW wrote */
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

/* The signal that stands for an event here; 0 for one that none does. */
int SignalForEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT: return SIGINT;
    case CTRL_CLOSE_EVENT: return SIGHUP;
    case CTRL_SHUTDOWN_EVENT: return SIGTERM;
    default: return 0;
    }
}

void OnSignal(int signal);

/* Calls a signal handler as the kernel would, from this thread. Returns
 * false for SIG_DFL, which is no handler. */
bool CallSignalHandler(const struct sigaction &action, int signal)
{
    if (action.sa_flags & SA_SIGINFO) {
        siginfo_t info{};
        info.si_signo = signal;
        info.si_code = SI_USER;
        info.si_pid = getpid();
        action.sa_sigaction(signal, &info, nullptr);
        return true;
    }
    if (action.sa_handler == SIG_DFL)
        return false;
    if (action.sa_handler != SIG_IGN)
        action.sa_handler(signal);
    return true;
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
    if (!CallSignalHandler(previous, signal)) {
        fflush(nullptr);
        sigaction(signal, &previous, nullptr);
        raise(signal);
    }
}

/* Adopts the signal handlers that others installed in place of ours into
 * the chain, newest first from here on, and installs ours again. Nothing
 * before ours are installed. The caller holds consoleMutex. */
void AdoptForeignHandlersLocked()
{
    if (signalPipeWrite.load() < 0)
        return;
    struct sigaction ours {};
    ours.sa_handler = OnSignal;
    ours.sa_flags = SA_RESTART;
    sigemptyset(&ours.sa_mask);
    for (int signal : ForwardedSignals) {
        struct sigaction current {};
        sigaction(signal, nullptr, &current);
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == OnSignal)
            continue;
        handlers.push_back(ChainEntry{nullptr, signal, current});
        sigaction(signal, &ours, nullptr);
    }
}

/* Runs the handler chain for one event; returns whether a handler took it. */
bool RunChain(DWORD type, int signal)
{
    std::vector<ChainEntry> chain;
    bool handled = false;
    int eventSignal = signal != 0 ? signal : SignalForEvent(type);
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        AdoptForeignHandlersLocked();
        chain.assign(handlers.rbegin(), handlers.rend());
        handled = type == CTRL_C_EVENT && ignoreCtrlC;
    }
    for (size_t i = 0; i < chain.size() && !handled; i++) {
        if (chain[i].routine != nullptr)
            handled = chain[i].routine(type) != FALSE;
        else if (chain[i].signal == eventSignal)
            handled = CallSignalHandler(chain[i].foreign, eventSignal);
    }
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
    for (int &state : stdConsole)
        state = -1;
    consoleText.clear();
}

/* The number (0, 1 or 2) of a standard handle value, or -1: a pipe or file
 * handle (no console), or an unknown one (a misuse is recorded). */
int StdDescriptor(const char *function, HANDLE handle)
{
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value < StdHandleBase || (value - StdHandleBase) % StdHandleStep != 0 ||
        (value - StdHandleBase) / StdHandleStep > 2) {
        if (!FindIo(handle))
            RecordMisuse(function, handle);
        return -1;
    }
    return static_cast<int>((value - StdHandleBase) / StdHandleStep);
}

bool IsConsoleDescriptor(int index)
{
    int state;
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        state = stdConsole[index];
    }
    return state < 0 ? isatty(StdTarget(index)) == 1 : state == 1;
}

/* UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, as a console shows it. */
std::string Utf8Of(const char16_t *units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        uint32_t point = units[i];
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = 0xFFFD;
        }
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return out;
}

}  // namespace winsim

using winsim::consoleMutex;

void winsim_console_set_std_console(int fd, int console)
{
    if (fd < 0 || fd > 2)
        return;
    std::lock_guard<std::mutex> guard(consoleMutex);
    winsim::stdConsole[fd] = console < 0 ? -1 : console != 0;
}

std::u16string winsim_console_written()
{
    std::lock_guard<std::mutex> guard(consoleMutex);
    return winsim::consoleText;
}

/* A file or pipe is no console: the call fails with ERROR_INVALID_HANDLE, as
 * Windows's does. */
BOOL WINAPI GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode)
{
    if (winsim::EnterFails("GetConsoleMode"))
        return FALSE;
    int fd = winsim::StdDescriptor("GetConsoleMode", hConsoleHandle);
    if (fd < 0 || !winsim::IsConsoleDescriptor(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpMode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpMode = fd == 0 ? ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT
                      : ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
    return TRUE;
}

BOOL WINAPI WriteConsoleW(HANDLE hConsoleOutput, const void *lpBuffer, DWORD nNumberOfCharsToWrite,
                          LPDWORD lpNumberOfCharsWritten, LPVOID lpReserved)
{
    if (lpNumberOfCharsWritten != nullptr)
        *lpNumberOfCharsWritten = 0;
    if (winsim::EnterFails("WriteConsoleW"))
        return FALSE;
    int fd = winsim::StdDescriptor("WriteConsoleW", hConsoleOutput);
    if (fd < 0 || fd == 0 || !winsim::IsConsoleDescriptor(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpReserved != nullptr || (lpBuffer == nullptr && nNumberOfCharsToWrite > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char16_t *units = static_cast<const char16_t *>(lpBuffer);
    std::string bytes = winsim::Utf8Of(units, nNumberOfCharsToWrite);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = write(winsim::StdTarget(fd), bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        done += static_cast<size_t>(written);
    }
    {
        std::lock_guard<std::mutex> guard(consoleMutex);
        winsim::consoleText.append(units, nNumberOfCharsToWrite);
    }
    if (lpNumberOfCharsWritten != nullptr)
        *lpNumberOfCharsWritten = nNumberOfCharsToWrite;
    return TRUE;
}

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
        winsim::AdoptForeignHandlersLocked();
        winsim::handlers.push_back(winsim::ChainEntry{HandlerRoutine, 0, {}});
        return TRUE;
    }
    auto found = std::find_if(winsim::handlers.rbegin(), winsim::handlers.rend(),
                              [&](const winsim::ChainEntry &entry) { return entry.routine == HandlerRoutine; });
    if (found == winsim::handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    winsim::handlers.erase(std::next(found).base());
    return TRUE;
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
    return static_cast<int>(std::count_if(winsim::handlers.begin(), winsim::handlers.end(),
                                          [](const winsim::ChainEntry &entry) { return entry.routine != nullptr; }));
}
