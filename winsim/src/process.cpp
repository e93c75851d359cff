/* The end of the process: ExitProcess, and every host thread frozen once it has been called. */
#include "internal.h"
#include "winsim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unistd.h>

namespace winsim {
namespace {

/* exitMutex guards the fields below. A process ends once: a test process
 * whose host has ended stays ended, winsim_reset does not undo it. */
std::mutex exitMutex;
std::condition_variable &exitChanged = *new std::condition_variable;
std::atomic<bool> ended{false};
UINT exitCode = 0;
void (*exitHandler)(UINT) = nullptr;
int frozenThreads = 0;
std::set<DWORD> &frozenIds = *new std::set<DWORD>;

}  // namespace

[[noreturn]] void Freeze()
{
    DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(exitMutex);
    frozenThreads++;
    frozenIds.insert(self);
    exitChanged.notify_all();
    for (;;)
        exitChanged.wait(lock);
}

void FreezeIfEnded()
{
    if (ended.load())
        Freeze();
}

}  // namespace winsim

/* On Windows nothing of the process runs once ExitProcess has been called.
 * Here the caller runs the test's exit handler, if there is one, and then
 * stays in this call for ever; every other thread stops at its next call
 * into winsim (or when a wait of its own ends). Without a handler the
 * process ends with the code, as it would on Windows: without static
 * destructors or the C runtime's exit handlers. */
void WINAPI ExitProcess(UINT uExitCode)
{
    void (*handler)(UINT);
    {
        std::lock_guard<std::mutex> guard(winsim::exitMutex);
        if (winsim::ended.load())
            goto frozen;
        winsim::ended.store(true);
        winsim::exitCode = uExitCode;
        handler = winsim::exitHandler;
        winsim::exitChanged.notify_all();
    }
    if (handler == nullptr)
        _exit(static_cast<int>(uExitCode));
    handler(uExitCode);
frozen:
    winsim::Freeze();
}

void winsim_set_exit_handler(void (*handler)(UINT code))
{
    std::lock_guard<std::mutex> guard(winsim::exitMutex);
    winsim::exitHandler = handler;
}

bool winsim_wait_exit(DWORD timeoutMs, UINT *code)
{
    std::unique_lock<std::mutex> lock(winsim::exitMutex);
    if (!winsim::exitChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return winsim::ended.load(); }))
        return false;
    if (code != nullptr)
        *code = winsim::exitCode;
    return true;
}

bool winsim_process_ended()
{
    return winsim::ended.load();
}

int winsim_frozen_thread_count()
{
    std::lock_guard<std::mutex> guard(winsim::exitMutex);
    return winsim::frozenThreads;
}

bool winsim_thread_kept(DWORD threadId)
{
    std::lock_guard<std::mutex> guard(winsim::exitMutex);
    return winsim::frozenIds.count(threadId) != 0;
}
