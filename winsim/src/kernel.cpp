/* Kernel objects over the C++ standard library: locks, events, threads,
 * the handle table, and module, library and directory calls. */
#include "internal.h"
#include "winsim.h"

#include <direct.h>
#include <process.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace winsim {
namespace {

/* A waitable object: an event, or a thread (manual-reset, set when it ends). */
struct Waitable {
    std::mutex mutex;              /* guards signaled and waiters */
    std::condition_variable changed;
    bool manualReset = true;
    bool signaled = false;
    int waiters = 0;               /* threads inside WaitForSingleObject on it */
};

enum class ObjectKind { Event, Thread, Pipe, File };

/* An event or thread has a waitable, a pipe end or file an io object
 * (io.cpp). A thread from _beginthreadex has its I/O cancel, and its handle
 * is the caller's (`owned`): it stays valid until CloseHandle. */
struct KernelObject {
    // Entries are built by position, as in KernelObject{kind, waitable, io, cancel, owned}, so a
    // new field belongs at the end with a default value.
    ObjectKind kind;
    std::shared_ptr<Waitable> waitable;
    std::shared_ptr<IoObject> io;
    std::shared_ptr<IoCancel> cancel = nullptr;
    bool owned = false;
};

/* handleMutex guards handles, runningThreads and the module fields below. */
std::mutex handleMutex;
// Held by reference to a heap object that is never freed, like the others below, so no destructor
// runs at exit while a detached thread may still be using it.
std::condition_variable &threadsChanged = *new std::condition_variable;
std::map<uintptr_t, KernelObject> &handles = *new std::map<uintptr_t, KernelObject>;
int runningThreads = 0;
std::map<void *, int> &loadedModules = *new std::map<void *, int>;  /* dlopen handle -> LoadLibraryA count */
std::string &lastDlError = *new std::string;
bool modulePathSet = false;
std::string &modulePath = *new std::string;
WinsimDllDirectory &dllDirectory = *new WinsimDllDirectory{false, ""};
std::vector<WinsimLibraryLoad> &libraryLoads = *new std::vector<WinsimLibraryLoad>;

/* sleepMutex guards the fields below: Sleep under the test's control. */
std::mutex sleepMutex;
std::condition_variable &sleepsChanged = *new std::condition_variable;
bool sleepsHeld = false;
int heldSleeps = 0;     /* Sleep calls waiting for a release */
int sleepReleases = 0;  /* releases not yet taken by a held Sleep */

/* The tick count under the test's control: while held, GetTickCount gives
 * heldTicks, which only winsim_advance_ticks moves. */
std::atomic<bool> ticksHeld{false};
std::atomic<DWORD> heldTicks{0};

/* Threads that called Sleep(INFINITE): each waits for the process's end. */
std::atomic<int> parkedThreads{0};

// The cast keeps the low 32 bits of the millisecond count, so the value wraps to 0 about every
// 49.7 days. Callers should compare ticks by unsigned subtraction.
DWORD RealTicks()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

/* Looks up a handle; records the misuse and sets the last error when it is unknown. */
std::shared_ptr<Waitable> FindObject(const char *function, HANDLE handle, bool eventOnly)
{
    // The returned shared_ptr keeps the waitable alive after the lock is gone, so a CloseHandle
    // from another thread cannot free it under a waiter. A pipe or file handle has no waitable and
    // is refused like an unknown one.
    std::unique_lock<std::mutex> lock(handleMutex);
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles.end() || !it->second.waitable || (eventOnly && it->second.kind != ObjectKind::Event)) {
        // The failure is reported without handleMutex, which is not recursive and so must not be
        // held across calls that could need it.
        lock.unlock();
        RecordMisuse(function, handle);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.waitable;
}

/* multiWaitMutex guards multiWaiters: the eventfd of each thread inside a
 * wait for several objects (or for a pending overlapped read), which every
 * signal wakes. A waiter enters its eventfd before it looks at the objects,
 * so that a signal that comes after its look wakes its poll. */
std::mutex multiWaitMutex;
std::vector<int> &multiWaiters = *new std::vector<int>;

void WakeMultiWaiters()
{
    std::lock_guard<std::mutex> guard(multiWaitMutex);
    uint64_t one = 1;
    for (int fd : multiWaiters)
        if (write(fd, &one, sizeof one) < 0) {
            /* A full count wakes the waiter all the same. */
        }
}

void Signal(Waitable &object, bool state)
{
    {
        std::lock_guard<std::mutex> guard(object.mutex);
        object.signaled = state;
        if (state)
            object.changed.notify_all();
    }
    if (state)
        WakeMultiWaiters();
}

/* The calling thread's eventfd for waits on several objects, made at its
 * first such wait and kept for the thread's life. */
struct MultiWaitFd {
    int fd = -1;
    ~MultiWaitFd()
    {
        if (fd >= 0)
            close(fd);
    }
};
thread_local MultiWaitFd multiWaitFd;

/* Enters the calling thread as a multi-waiter while it lives. */
struct MultiWaiter {
    int fd;
    MultiWaiter()
    {
        if (multiWaitFd.fd < 0)
            multiWaitFd.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        fd = multiWaitFd.fd;
        std::lock_guard<std::mutex> guard(multiWaitMutex);
        multiWaiters.push_back(fd);
    }
    ~MultiWaiter()
    {
        std::lock_guard<std::mutex> guard(multiWaitMutex);
        multiWaiters.erase(std::find(multiWaiters.begin(), multiWaiters.end(), fd));
    }
};

// Exactly one of start and startEx is set, and RunThread uses startEx to tell the two kinds of
// thread apart. StartThread fills in handle and done.
struct ThreadStart {
    void (*start)(void *);
    void *arg;
    uintptr_t handle;
    std::shared_ptr<Waitable> done;
    unsigned (*startEx)(void *) = nullptr;
    std::shared_ptr<IoCancel> cancel = nullptr;
};

// Points into the shared_ptr held by RunThread's own parameter, so it is valid for as long as the
// thread's function runs. It stays null on threads that _beginthread or other code started.
thread_local IoCancel *currentCancel = nullptr;

/* threadStartMutex guards threadsHeld: threads under the test's control. */
std::mutex threadStartMutex;
std::condition_variable &threadStartChanged = *new std::condition_variable;
bool threadsHeld = false;

// Body of every simulated thread. The parameter is taken by value, which gives the thread its own
// share of done and cancel even if its handle is closed at once.
void RunThread(ThreadStart start)
{
    {
        std::unique_lock<std::mutex> lock(threadStartMutex);
        // A held thread already has its handle and is already counted in runningThreads, so
        // winsim_wait_threads waits for it too.
        threadStartChanged.wait(lock, [] { return !threadsHeld; });
    }
    currentCancel = start.cancel.get();
    if (start.startEx != nullptr)
        start.startEx(start.arg);
    else
        start.start(start.arg);
    if (start.startEx == nullptr) {
        /* As the CRT does, _beginthread's handle is closed when the thread ends. */
        std::lock_guard<std::mutex> guard(handleMutex);
        handles.erase(start.handle);
    }
    // Works even though the handle may just have been erased: threads already waiting hold their
    // own pointer to the same waitable.
    Signal(*start.done, true);
    // The count drops last, so when winsim_wait_threads sees 0, each thread's handle has been
    // dealt with and its waitable signaled.
    std::lock_guard<std::mutex> guard(handleMutex);
    runningThreads--;
    threadsChanged.notify_all();
}

}  // namespace

IoCancel *CurrentIoCancel()
{
    return currentCancel;
}

HANDLE AddIoHandle(std::shared_ptr<IoObject> object)
{
    uintptr_t value = NewHandleValue();
    // The kind has to be read before std::move below leaves object empty.
    ObjectKind kind = object->pipe ? ObjectKind::Pipe : ObjectKind::File;
    std::lock_guard<std::mutex> guard(handleMutex);
    handles[value] = KernelObject{kind, nullptr, std::move(object)};
    return reinterpret_cast<HANDLE>(value);
}

// Gives null both for an unknown handle and for an event or thread. Unlike FindObject it neither
// records a misuse nor sets the last error, so that is left to the caller.
std::shared_ptr<IoObject> FindIo(HANDLE handle)
{
    std::lock_guard<std::mutex> guard(handleMutex);
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    return it != handles.end() ? it->second.io : nullptr;
}

// Puts settings and recorded data back to their defaults and lets held threads go on. Handles,
// loaded modules and the running and parked thread counts are kept, since live threads and callers
// may still depend on them.
void ResetKernel()
{
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        lastDlError.clear();
        modulePathSet = false;
        modulePath.clear();
        dllDirectory = WinsimDllDirectory{false, ""};
        libraryLoads.clear();
    }
    // Called after handleMutex is released. Turning the holds off also wakes the threads that wait
    // in Sleep or before their start.
    winsim_hold_sleeps(false);
    winsim_hold_ticks(false);
    winsim_hold_thread_starts(false);
}

}  // namespace winsim

using winsim::handleMutex;

void WINAPI InitializeSRWLock(PSRWLOCK SRWLock)
{
    pthread_mutex_init(&SRWLock->mutex, nullptr);
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    winsim::FreezeIfEnded();
    pthread_mutex_lock(&SRWLock->mutex);
    // Checked a second time because the process's state may have changed while this thread was
    // blocked on the mutex.
    winsim::FreezeIfEnded();
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock)
{
    pthread_mutex_unlock(&SRWLock->mutex);
}

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    pthread_cond_init(&ConditionVariable->cond, nullptr);
}

namespace winsim {
namespace {
/* conditionMutex guards conditionWaiters: threads inside a condition wait, by variable. */
std::mutex conditionMutex;
// Keyed by the variable's address. An entry exists only while at least one thread waits, so the
// address can be reused later without an old count.
std::map<const void *, int> &conditionWaiters = *new std::map<const void *, int>;

/* Counts the calling thread as waiting on the variable while it lives. */
struct ConditionWaiter {
    const void *variable;
    explicit ConditionWaiter(const void *waitedOn) : variable(waitedOn)
    {
        std::lock_guard<std::mutex> guard(conditionMutex);
        conditionWaiters[variable]++;
    }
    ~ConditionWaiter()
    {
        std::lock_guard<std::mutex> guard(conditionMutex);
        // Dropping the entry at 0 keeps the map to variables that are being waited on now.
        if (--conditionWaiters[variable] == 0)
            conditionWaiters.erase(variable);
    }
};
}  // namespace
}  // namespace winsim

// The caller can go on to take the SRW lock: a waiter is counted while it still holds that lock,
// so once the lock is obtained the counted thread has really entered its wait.
int winsim_condition_wait_count(const CONDITION_VARIABLE *conditionVariable)
{
    std::lock_guard<std::mutex> guard(winsim::conditionMutex);
    auto it = winsim::conditionWaiters.find(conditionVariable);
    return it != winsim::conditionWaiters.end() ? it->second : 0;
}

/* The SRW lock is a plain mutex here, so only exclusive holders may sleep. */
BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE ConditionVariable, PSRWLOCK SRWLock, DWORD dwMilliseconds,
                                      ULONG Flags)
{
    (void)Flags;
    if (dwMilliseconds == INFINITE) {
        {
            // The inner block ends the count as soon as the wait returns, so a thread stopped in
            // FreezeIfEnded is not reported as waiting.
            winsim::ConditionWaiter waiter(ConditionVariable);
            pthread_cond_wait(&ConditionVariable->cond, &SRWLock->mutex);
        }
        winsim::FreezeIfEnded();
        // A pthread wait may also return without a wake, and that gives TRUE as well, so callers
        // must test their condition again in a loop.
        return TRUE;
    }
    struct timespec deadline;
    // pthread_cond_timedwait takes an absolute time, and a variable initialised with default
    // attributes measures it on CLOCK_REALTIME.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += dwMilliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // tv_nsec must stay below one second. Both addends are below it, so one carry is enough: 2500
    // ms from 10.7 s gives 12 s and 1200000000 ns, which becomes 13 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int waited;
    {
        winsim::ConditionWaiter waiter(ConditionVariable);
        waited = pthread_cond_timedwait(&ConditionVariable->cond, &SRWLock->mutex, &deadline);
    }
    winsim::FreezeIfEnded();
    // The SRW lock is held again on this path too, so the caller must release it after a timeout
    // just as after a wake.
    if (waited == ETIMEDOUT) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE ConditionVariable)
{
    pthread_cond_broadcast(&ConditionVariable->cond);
}

// The name is ignored, so two calls with the same name give two unrelated events. The event is
// filled in completely before it enters the table, where other threads can find it.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCSTR lpName)
{
    (void)lpEventAttributes;
    (void)lpName;
    if (winsim::EnterFails("CreateEventA"))
        return nullptr;
    auto object = std::make_shared<winsim::Waitable>();
    object->manualReset = bManualReset != FALSE;
    object->signaled = bInitialState != FALSE;
    uintptr_t value = winsim::NewHandleValue();
    std::lock_guard<std::mutex> guard(handleMutex);
    winsim::handles[value] = winsim::KernelObject{winsim::ObjectKind::Event, object, nullptr};
    return reinterpret_cast<HANDLE>(value);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    if (winsim::EnterFails("SetEvent"))
        return FALSE;
    // Passing true for eventOnly refuses a thread handle, so only RunThread can signal a thread's
    // waitable.
    auto object = winsim::FindObject("SetEvent", hEvent, true);
    if (!object)
        return FALSE;
    winsim::Signal(*object, true);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    if (winsim::EnterFails("ResetEvent"))
        return FALSE;
    auto object = winsim::FindObject("ResetEvent", hEvent, true);
    if (!object)
        return FALSE;
    winsim::Signal(*object, false);
    return TRUE;
}

namespace winsim {

namespace {

/* Whether the wait is over: for one object, the lowest index that is
 * signalled; for all, every one of them at once. What it takes (an
 * auto-reset event's signal) it takes at once. WAIT_TIMEOUT when not over. */
DWORD TakeSignals(const std::vector<std::shared_ptr<Waitable>> &objects, bool all)
{
    if (!all) {
        for (size_t i = 0; i < objects.size(); i++) {
            std::lock_guard<std::mutex> guard(objects[i]->mutex);
            if (objects[i]->signaled) {
                if (!objects[i]->manualReset)
                    objects[i]->signaled = false;
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    }
    std::vector<Waitable *> order;
    for (const auto &object : objects)
        order.push_back(object.get());
    std::sort(order.begin(), order.end());
    order.erase(std::unique(order.begin(), order.end()), order.end());
    for (Waitable *object : order)
        object->mutex.lock();
    bool every = std::all_of(order.begin(), order.end(), [](Waitable *object) { return object->signaled; });
    for (Waitable *object : order) {
        if (every && !object->manualReset)
            object->signaled = false;
        object->mutex.unlock();
    }
    return every ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

}  // namespace

DWORD WaitForObjects(const char *function, const HANDLE *handles, DWORD count, bool all, DWORD milliseconds)
{
    std::vector<std::shared_ptr<Waitable>> objects;
    for (DWORD i = 0; i < count; i++) {
        objects.push_back(FindObject(function, handles[i], false));
        if (!objects.back())
            return WAIT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    MultiWaiter waiter;
    for (;;) {
        /* A pending read whose pipe has data (or no writer left) completes
         * here, as it would have on its own on Windows, and sets its event. */
        std::vector<struct pollfd> polled;
        for (DWORD i = 0; i < count; i++) {
            int fd = SettleReadOf(handles[i]);
            if (fd >= 0)
                polled.push_back({fd, POLLIN, 0});
        }
        DWORD taken = TakeSignals(objects, all);
        if (taken != WAIT_TIMEOUT)
            return taken;
        int timeout = -1;
        if (milliseconds != INFINITE) {
            /* Whole milliseconds, rounded up: a wait lasts at least what it asked for. */
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return WAIT_TIMEOUT;
            timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        polled.push_back({waiter.fd, POLLIN, 0});
        {
            PipeWaitMarks marks(polled.data(), polled.size() - 1);
            poll(polled.data(), polled.size(), timeout);
        }
        uint64_t count64;
        if (read(waiter.fd, &count64, sizeof count64) < 0) {
            /* Nothing was counted: a pipe woke the poll, or its time ran out. */
        }
        FreezeIfEnded();
    }
}

}  // namespace winsim

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (winsim::EnterFails("WaitForMultipleObjects"))
        return WAIT_FAILED;
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return winsim::WaitForObjects("WaitForMultipleObjects", lpHandles, nCount, bWaitAll != FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    if (winsim::EnterFails("WaitForSingleObject"))
        return WAIT_FAILED;
    /* The event of a pending overlapped read is waited on with its pipe. */
    if (winsim::SettleReadOf(hHandle) >= 0)
        return winsim::WaitForObjects("WaitForSingleObject", &hHandle, 1, false, dwMilliseconds);
    auto object = winsim::FindObject("WaitForSingleObject", hHandle, false);
    if (!object)
        return WAIT_FAILED;
    std::unique_lock<std::mutex> lock(object->mutex);
    auto ready = [&] { return object->signaled; };
    object->waiters++;
    bool ended = true;
    if (dwMilliseconds == INFINITE)
        object->changed.wait(lock, ready);
    else
        ended = object->changed.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), ready);
    object->waiters--;
    lock.unlock();
    winsim::FreezeIfEnded();
    lock.lock();
    if (!ended)
        return WAIT_TIMEOUT;
    if (!object->manualReset)
        object->signaled = false;
    return WAIT_OBJECT_0;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (winsim::EnterFails("CloseHandle"))
        return FALSE;
    std::shared_ptr<winsim::IoObject> io;  /* let go of after the lock: it may close a descriptor */
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        auto it = winsim::handles.find(reinterpret_cast<uintptr_t>(hObject));
        /* A thread handle from _beginthread belongs to the CRT. */
        if (it != winsim::handles.end() && (it->second.kind != winsim::ObjectKind::Thread || it->second.owned)) {
            io = std::move(it->second.io);
            winsim::handles.erase(it);
            closed = true;
        }
    }
    if (!closed) {
        winsim::RecordMisuse("CloseHandle", hObject);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    /* As on Windows, closing a handle cancels the overlapped read under way on it. */
    if (io)
        winsim::CancelReadsOf(io.get());
    return TRUE;
}

HANDLE WINAPI GetCurrentProcess(void)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    (void)dwDesiredAccess;
    (void)bInheritHandle;
    if (winsim::EnterFails("DuplicateHandle"))
        return FALSE;
    if (hSourceProcessHandle != GetCurrentProcess() || hTargetProcessHandle != GetCurrentProcess() ||
        lpTargetHandle == nullptr || dwOptions != DUPLICATE_SAME_ACCESS) {
        winsim::RecordMisuse("DuplicateHandle", hSourceHandle);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(winsim::handleMutex);
        auto it = winsim::handles.find(reinterpret_cast<uintptr_t>(hSourceHandle));
        if (it != winsim::handles.end()) {
            uintptr_t value = winsim::NewHandleValue();
            winsim::KernelObject copy = it->second;
            /* A duplicate is always its caller's to close. */
            copy.owned = true;
            winsim::handles[value] = copy;
            *lpTargetHandle = reinterpret_cast<HANDLE>(value);
            return TRUE;
        }
    }
    winsim::RecordMisuse("DuplicateHandle", hSourceHandle);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    DWORD unused;
    // Sleep has no way to report failure, so the result and the error code are dropped.
    winsim::Enter("Sleep", &unused);
    /* A sleep without end is no pause for a test to hold or release: the
     * thread waits for the process to end. */
    if (dwMilliseconds == INFINITE) {
        // Counted before Freeze so that winsim_parked_thread_count can see the thread. Nothing
        // lowers this count again.
        winsim::parkedThreads++;
        winsim::Freeze();
    }
    {
        std::unique_lock<std::mutex> lock(winsim::sleepMutex);
        // While sleeps are held the requested duration is ignored: the call lasts until a release
        // or until the hold ends.
        if (winsim::sleepsHeld) {
            winsim::heldSleeps++;
            // Wakes winsim_wait_held_sleep, which shares this condition variable with the
            // sleepers. That is why notify_all is needed throughout: notify_one could pick the
            // wrong kind of waiter.
            winsim::sleepsChanged.notify_all();
            winsim::sleepsChanged.wait(lock, [] { return winsim::sleepReleases > 0 || !winsim::sleepsHeld; });
            // Each release lets one Sleep go. With two sleepers and one release both wake, the
            // first takes it (releases 1 to 0, held 2 to 1), and the other finds nothing and waits
            // on.
            if (winsim::sleepReleases > 0)
                winsim::sleepReleases--;
            winsim::heldSleeps--;
            winsim::sleepsChanged.notify_all();
            lock.unlock();
            winsim::FreezeIfEnded();
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
    winsim::FreezeIfEnded();
}

DWORD WINAPI GetTickCount(void)
{
    DWORD unused;
    winsim::Enter("GetTickCount", &unused);
    return winsim::ticksHeld ? winsim::heldTicks.load() : winsim::RealTicks();
}

DWORD WINAPI GetCurrentThreadId(void)
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}

DWORD WINAPI GetCurrentProcessId(void)
{
    return static_cast<DWORD>(getpid());
}

void winsim::SignalEvent(HANDLE event, bool state)
{
    std::shared_ptr<Waitable> object;
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        auto it = handles.find(reinterpret_cast<uintptr_t>(event));
        if (it != handles.end() && it->second.kind == ObjectKind::Event)
            object = it->second.waitable;
    }
    if (object)
        Signal(*object, state);
}

namespace winsim {
namespace {

/* Enters a thread's handle and starts it; the handle value, or 0 with
 * errno and the last error set. `begin` has its handle and done filled in
 * here. */
uintptr_t StartThread(ThreadStart begin, bool owned)
{
    // done and the handle are set before RunThread gets its copy of begin, since later changes
    // would not reach the thread.
    begin.done = std::make_shared<Waitable>();
    begin.handle = NewHandleValue();
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        // The entry and the count come before the thread starts. A short thread could otherwise
        // end first, find no handle to erase and take runningThreads below 0.
        handles[begin.handle] = KernelObject{ObjectKind::Thread, begin.done, nullptr, begin.cancel, owned};
        runningThreads++;
    }
    try {
        // The constructor throws when no thread can be created. The handler then undoes both steps
        // above, so a failed start leaves no handle and no count behind.
        std::thread(RunThread, begin).detach();
    } catch (const std::system_error &) {
        std::lock_guard<std::mutex> guard(handleMutex);
        handles.erase(begin.handle);
        runningThreads--;
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return begin.handle;
}

}  // namespace
}  // namespace winsim

// Failure is -1 here but 0 in _beginthreadex, so StartThread's 0 is translated. The handle may
// already be closed when the caller gets it, if the function ended quickly.
uintptr_t _beginthread(void (__cdecl *start)(void *), unsigned stackSize, void *arg)
{
    (void)stackSize;
    DWORD error = 0;
    if (winsim::Enter("_beginthread", &error) || start == nullptr) {
        // A null start function takes precedence over a failure from Enter, whose error code is
        // used only when the arguments are valid.
        errno = start == nullptr ? EINVAL : EAGAIN;
        SetLastError(start == nullptr ? ERROR_INVALID_PARAMETER : error);
        return static_cast<uintptr_t>(-1);
    }
    uintptr_t value = winsim::StartThread(winsim::ThreadStart{start, arg, 0, nullptr}, false);
    return value != 0 ? value : static_cast<uintptr_t>(-1);
}

uintptr_t _beginthreadex(void *security, unsigned stackSize, unsigned (__stdcall *start)(void *), void *arg,
                         unsigned initFlag, unsigned *threadId)
{
    (void)security;
    (void)stackSize;
    DWORD error = 0;
    // Only threads that start at once are supported, so any initFlag other than 0 is refused as an
    // invalid parameter.
    if (winsim::Enter("_beginthreadex", &error) || start == nullptr || initFlag != 0) {
        errno = start == nullptr || initFlag != 0 ? EINVAL : EAGAIN;
        SetLastError(start == nullptr || initFlag != 0 ? ERROR_INVALID_PARAMETER : error);
        return 0;
    }
    auto cancel = std::make_shared<winsim::IoCancel>();
    // Starts with a count of 0. CancelSynchronousIo writes to it to make it readable, and being
    // non-blocking it cannot hang either side.
    cancel->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel->fd < 0) {
        errno = EAGAIN;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // The handle's entry and the running thread share cancel, so it outlives whichever of the two
    // goes first.
    uintptr_t value = winsim::StartThread(winsim::ThreadStart{nullptr, arg, 0, nullptr, start, cancel}, true);
    if (value != 0 && threadId != nullptr)
        *threadId = 0;
    return value;
}

BOOL WINAPI CancelSynchronousIo(HANDLE hThread)
{
    if (winsim::EnterFails("CancelSynchronousIo"))
        return FALSE;
    std::shared_ptr<winsim::IoCancel> cancel;
    bool thread = false;
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        auto it = winsim::handles.find(reinterpret_cast<uintptr_t>(hThread));
        if (it != winsim::handles.end() && it->second.kind == winsim::ObjectKind::Thread) {
            thread = true;
            // Copied so that handleMutex is released before cancel->mutex is taken. A _beginthread
            // thread has a null cancel and ends in ERROR_NOT_FOUND, not ERROR_INVALID_HANDLE.
            cancel = it->second.cancel;
        }
    }
    if (!thread) {
        winsim::RecordMisuse("CancelSynchronousIo", hThread);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    /* Only I/O that is under way is cancelled, as on Windows: a cancel
     * that finds none is ERROR_NOT_FOUND and leaves nothing behind. */
    if (cancel) {
        // inIo is tested and the eventfd written under one lock, so a thread that changes inIo
        // under the same mutex cannot leave its I/O between the two steps.
        std::lock_guard<std::mutex> guard(cancel->mutex);
        if (cancel->inIo) {
            uint64_t one = 1;
            // An eventfd takes writes of exactly 8 bytes. If the write fails, the call goes on to
            // report ERROR_NOT_FOUND.
            if (write(cancel->fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one))
                return TRUE;
        }
    }
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

int _chdir(const char *path)
{
    DWORD error = 0;
    if (winsim::Enter("_chdir", &error)) {
        errno = ENOENT;
        SetLastError(error);
        return -1;
    }
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // This changes the directory of the whole process, which GetFullPathNameA uses for relative
    // paths. On failure errno is the one chdir set.
    return chdir(path) == 0 ? 0 : -1;
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    if (winsim::EnterFails("GetModuleFileNameA"))
        return 0;
    // Only the program's own path is available, so a module handle other than null is refused.
    if (hModule != nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::string path;
    bool overridden;
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        overridden = winsim::modulePathSet;
        path = winsim::modulePath;
    }
    if (!overridden) {
        char link[4096];
        ssize_t length = readlink("/proc/self/exe", link, sizeof link - 1);
        if (length < 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        // readlink adds no terminator, so the length it returned decides where the path ends.
        path.assign(link, static_cast<size_t>(length));
    }
    if (nSize == 0 || lpFilename == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // With path "/bin/app" (8 characters) and nSize 5, the buffer gets "/bin" and a terminator and
    // the result is 5. With nSize 9 it fits and the result is 8, without the terminator.
    if (path.size() + 1 > nSize) {
        /* Cut and terminated; the full size says it did not fit. */
        memcpy(lpFilename, path.data(), nSize - 1);
        lpFilename[nSize - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    memcpy(lpFilename, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    if (winsim::EnterFails("LoadLibraryA"))
        return nullptr;
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *module = dlopen(lpLibFileName, RTLD_NOW | RTLD_LOCAL);
    std::lock_guard<std::mutex> guard(handleMutex);
    winsim::libraryLoads.push_back(WinsimLibraryLoad{lpLibFileName, winsim::dllDirectory});
    if (module == nullptr) {
        const char *text = dlerror();
        winsim::lastDlError = text != nullptr ? text : "";
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    winsim::loadedModules[module]++;
    return winsim::ImageOf(module);
}

/* As Windows: the string is copied, NULL restores the default search, and ""
 * only takes the current directory off it. The folder need not exist. */
BOOL WINAPI SetDllDirectoryA(LPCSTR lpPathName)
{
    if (winsim::EnterFails("SetDllDirectoryA"))
        return FALSE;
    std::lock_guard<std::mutex> guard(handleMutex);
    // Only recorded here: winsim_dll_directory returns it and later LoadLibraryA records copy it,
    // but dlopen's search does not change.
    winsim::dllDirectory = lpPathName == nullptr ? WinsimDllDirectory{false, ""}
                                                 : WinsimDllDirectory{true, lpPathName};
    return TRUE;
}

/* As Windows for the paths of this build ('/' separated): a relative path is
 * taken against the current directory, "." and ".." components are resolved
 * as text, a trailing separator stays. Returns the length without the
 * terminator; when the buffer is too small, the size it needs with the
 * terminator, and the buffer is left alone. The file part is NULL when the
 * path ends in a separator. */
DWORD WINAPI GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR *lpFilePart)
{
    if (winsim::EnterFails("GetFullPathNameA"))
        return 0;
    if (lpFileName == nullptr || lpFileName[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string input = lpFileName;
    if (input[0] != '/') {
        char directory[4096];
        if (getcwd(directory, sizeof directory) == nullptr) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        // With current directory "/home/a", the name "../b/./c" becomes "/home/a/../b/./c". The
        // loop below keeps home, b and c, which gives "/home/b/c" and a result of 9.
        input = std::string(directory) + "/" + input;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    // A start equal to the size is allowed and yields one last empty part, which is dropped. The
    // final start = end + 1 then passes the size and ends the loop.
    while (start <= input.size()) {
        size_t end = input.find('/', start);
        if (end == std::string::npos)
            end = input.size();
        std::string part = input.substr(start, end - start);
        if (part == "..") {
            // A ".." at the root has nothing to remove and is ignored, so "/../a" gives "/a".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string full;
    for (const std::string &part : parts)
        full += "/" + part;
    // No parts left means the root, as for "/a/..", which needs its "/" because the loop above
    // added none.
    bool folderOnly = input.back() == '/' || parts.empty();
    if (folderOnly)
        full += "/";
    // For "/home/b/c" a buffer of 9 gives 10 and nothing is written, not even lpFilePart, while a
    // buffer of 10 gives 9. A result not below the buffer's size therefore means it was too small.
    if (lpBuffer == nullptr || full.size() + 1 > nBufferLength)
        return static_cast<DWORD>(full.size() + 1);
    memcpy(lpBuffer, full.c_str(), full.size() + 1);
    if (lpFilePart != nullptr)
        *lpFilePart = folderOnly ? nullptr : lpBuffer + full.rfind('/') + 1;
    return static_cast<DWORD>(full.size());
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (winsim::EnterFails("GetProcAddress"))
        return nullptr;
    /* A module that GetModuleHandleA found counts, as one that LoadLibraryA loaded does. */
    void *object = winsim::ObjectOf(hModule);
    if (object == nullptr) {
        winsim::RecordMisuse("GetProcAddress", hModule);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (lpProcName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FARPROC runtime = winsim::RuntimeProc(object, lpProcName);
    if (runtime != nullptr)
        return runtime;
    dlerror();
    void *symbol = dlsym(object, lpProcName);
    if (symbol == nullptr) {
        const char *text = dlerror();
        std::lock_guard<std::mutex> guard(handleMutex);
        winsim::lastDlError = text != nullptr ? text : "";
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (winsim::EnterFails("FreeLibrary"))
        return FALSE;
    void *object = winsim::ObjectOf(hLibModule);
    {
        std::lock_guard<std::mutex> guard(handleMutex);
        auto it = winsim::loadedModules.find(object);
        if (object != nullptr && it != winsim::loadedModules.end()) {
            if (--it->second == 0)
                winsim::loadedModules.erase(it);
            dlclose(object);
            return TRUE;
        }
    }
    winsim::RecordMisuse("FreeLibrary", hLibModule);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// Counts events, threads, pipes and files alike. A _beginthread handle leaves by itself when its
// thread ends, the others only through CloseHandle.
int winsim_open_handle_count()
{
    std::lock_guard<std::mutex> guard(handleMutex);
    return static_cast<int>(winsim::handles.size());
}

int winsim_running_thread_count()
{
    std::lock_guard<std::mutex> guard(handleMutex);
    return winsim::runningThreads;
}

int winsim_blocked_wait_count()
{
    std::lock_guard<std::mutex> guard(handleMutex);
    int blocked = 0;
    for (auto &entry : winsim::handles) {
        if (!entry.second.waitable)
            continue;
        winsim::Waitable &object = *entry.second.waitable;
        // Lock order is handleMutex first, then the object's mutex. Code that holds an object's
        // mutex must therefore not take handleMutex, or the two could deadlock.
        std::lock_guard<std::mutex> objectGuard(object.mutex);
        // Waiters on a signaled object are about to return and are left out: two threads on an
        // unsignaled event and one on a signaled event give 2.
        if (!object.signaled)
            blocked += object.waiters;
    }
    return blocked;
}

bool winsim_wait_threads(DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(handleMutex);
    auto idle = [] { return winsim::runningThreads == 0; };
    if (timeoutMs == INFINITE) {
        // The wait gives up handleMutex, which ending threads need to lower the count.
        winsim::threadsChanged.wait(lock, idle);
        return true;
    }
    return winsim::threadsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle);
}

void winsim_hold_sleeps(bool hold)
{
    std::lock_guard<std::mutex> guard(winsim::sleepMutex);
    winsim::sleepsHeld = hold;
    // Drops releases nobody took, so they do not let a Sleep through in the next hold.
    if (!hold)
        winsim::sleepReleases = 0;
    winsim::sleepsChanged.notify_all();
}

bool winsim_wait_held_sleep(DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(winsim::sleepMutex);
    // Compares the two counts so that a sleeper already promised a release is not reported again.
    // After one release for one sleeper 1 > 1 is false, and it becomes true only when another
    // Sleep arrives.
    return winsim::sleepsChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [] { return winsim::heldSleeps > winsim::sleepReleases; });
}

void winsim_release_sleep()
{
    std::lock_guard<std::mutex> guard(winsim::sleepMutex);
    // A release made before any Sleep is kept, and the next held Sleep takes it and returns
    // without waiting.
    winsim::sleepReleases++;
    winsim::sleepsChanged.notify_all();
}

void winsim_set_module_path(const char *path)
{
    std::lock_guard<std::mutex> guard(handleMutex);
    // Null brings back the lookup of the real program path, while an empty string counts as an
    // override.
    winsim::modulePathSet = path != nullptr;
    winsim::modulePath = path != nullptr ? path : "";
}

std::string winsim_last_dlerror()
{
    std::lock_guard<std::mutex> guard(handleMutex);
    return winsim::lastDlError;
}

WinsimDllDirectory winsim_dll_directory()
{
    std::lock_guard<std::mutex> guard(handleMutex);
    return winsim::dllDirectory;
}

std::vector<WinsimLibraryLoad> winsim_library_loads()
{
    std::lock_guard<std::mutex> guard(handleMutex);
    // Returns a copy made under the lock, so the caller can walk it while other threads load
    // libraries.
    return winsim::libraryLoads;
}

void winsim_hold_ticks(bool hold)
{
    // Set before ticksHeld, so a GetTickCount that sees the hold also sees a current value. Held
    // time thus goes on from the real tick count.
    winsim::heldTicks = winsim::RealTicks();
    winsim::ticksHeld = hold;
}

void winsim_advance_ticks(DWORD milliseconds)
{
    // Wraps past 32 bits as the real count does. It has no lasting effect without a hold, since
    // the next winsim_hold_ticks overwrites the value.
    winsim::heldTicks += milliseconds;
}

int winsim_parked_thread_count()
{
    return winsim::parkedThreads.load();
}

void winsim_hold_thread_starts(bool hold)
{
    std::lock_guard<std::mutex> guard(winsim::threadStartMutex);
    // Affects only threads that have not yet passed the wait in RunThread; those already running
    // their function go on.
    winsim::threadsHeld = hold;
    winsim::threadStartChanged.notify_all();
}
