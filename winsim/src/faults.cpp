/* Fault injection, call counters, the last error, handle misuse records and the global reset. */
#include "internal.h"
#include "winsim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace winsim {
namespace {

// One injected failure rule for a function name. Enter uses up passLeft first, then failLeft, and
// a spent rule stays in the map with failLeft 0, where it lets calls through. With passLeft 2 and
// failLeft 1, calls one and two pass, the third fails and the fourth passes again.
struct Fault {
    DWORD error;
    int passLeft;   /* calls that still pass before the failures start */
    int failLeft;   /* failures still to come; -1 for always */
};

/* faultMutex guards faults and calls. */
std::mutex faultMutex;
std::map<std::string, Fault> &faults = *new std::map<std::string, Fault>;
std::map<std::string, int> &calls = *new std::map<std::string, int>;

/* misuseMutex guards misuses. */
std::mutex misuseMutex;
std::vector<std::string> &misuses = *new std::vector<std::string>;

/* holdMutex guards held and heldWaiting; holdChanged is notified at every
 * change of them. holdCount is held.size(), for a look without the lock. */
std::mutex holdMutex;
std::condition_variable &holdChanged = *new std::condition_variable;
std::set<std::string> &held = *new std::set<std::string>;
std::map<std::string, int> &heldWaiting = *new std::map<std::string, int>;
std::atomic<int> holdCount{0};

/* A call of a held function waits here until the test lets it go. */
void AwaitRelease(const char *name)
{
    // Keeps the usual case, with nothing held, free of the lock; held itself is read only under
    // holdMutex below.
    if (holdCount.load() == 0)
        return;
    std::unique_lock<std::mutex> lock(holdMutex);
    if (held.count(name) == 0)
        return;
    // Raised before the notify, so that a thread in winsim_wait_held_call wakes to a count above
    // zero.
    heldWaiting[name]++;
    holdChanged.notify_all();
    // The wait gives up holdMutex, which lets winsim_hold_calls in. All names share one condition
    // variable, so each wakeup checks this name again.
    holdChanged.wait(lock, [&] { return held.count(name) == 0; });
    heldWaiting[name]--;
    holdChanged.notify_all();
}

std::atomic<uintptr_t> nextHandle{0x1000};

thread_local DWORD lastError = 0;

}  // namespace

// Returns true when the call must fail, and writes *error only then. A held call is counted after
// its release, not while it waits.
bool Enter(const char *name, DWORD *error)
{
    FreezeIfEnded();
    AwaitRelease(name);
    // Asked again because the wait above has no time limit, so the first answer may be out of
    // date.
    FreezeIfEnded();
    std::lock_guard<std::mutex> guard(faultMutex);
    calls[name]++;
    auto it = faults.find(name);
    if (it == faults.end())
        return false;
    Fault &fault = it->second;
    if (fault.passLeft > 0) {
        fault.passLeft--;
        return false;
    }
    if (fault.failLeft == 0)
        return false;
    // A failLeft of -1 passes both tests unchanged, so the failures never run out.
    if (fault.failLeft > 0)
        fault.failLeft--;
    *error = fault.error;
    return true;
}

// Leaves the caller's last error untouched when no failure is due.
bool EnterFails(const char *name)
{
    DWORD error = 0;
    if (!Enter(name, &error))
        return false;
    SetLastError(error);
    return true;
}

uintptr_t NewHandleValue()
{
    return nextHandle.fetch_add(4);
}

void RecordMisuse(const char *function, const void *handle)
{
    char line[160];
    snprintf(line, sizeof line, "%s: unknown or closed handle %p", function, handle);
    std::lock_guard<std::mutex> guard(misuseMutex);
    misuses.push_back(line);
}

bool EqualsNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && _strnicmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Changes ASCII letters only, whatever the locale; bytes of multibyte characters stay as they are.
std::string Lower(const std::string &text)
{
    std::string result(text);
    for (char &c : result)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return result;
}

// heldWaiting is not cleared: each call woken here lowers its own count, which would otherwise end
// at -1.
void ResetFaults()
{
    {
        std::lock_guard<std::mutex> guard(holdMutex);
        held.clear();
        holdCount.store(0);
        holdChanged.notify_all();
    }
    std::lock_guard<std::mutex> guard(faultMutex);
    faults.clear();
    calls.clear();
}

void ResetMisuse()
{
    std::lock_guard<std::mutex> guard(misuseMutex);
    misuses.clear();
}

}  // namespace winsim

DWORD WINAPI GetLastError(void)
{
    return winsim::lastError;
}

void WINAPI SetLastError(DWORD dwErrCode)
{
    winsim::lastError = dwErrCode;
}

void winsim_fail(const char *functionName, DWORD errorCode, int afterNCalls, int times)
{
    if (functionName == nullptr)
        return;
    std::lock_guard<std::mutex> guard(winsim::faultMutex);
    // Replaces an earlier rule for the same name, including its remaining counts. A times of 0
    // stores a rule that never fails.
    winsim::faults[functionName] = winsim::Fault{errorCode, afterNCalls < 0 ? 0 : afterNCalls, times < -1 ? -1 : times};
}

int winsim_call_count(const char *functionName)
{
    if (functionName == nullptr)
        return 0;
    std::lock_guard<std::mutex> guard(winsim::faultMutex);
    auto it = winsim::calls.find(functionName);
    return it == winsim::calls.end() ? 0 : it->second;
}

void winsim_hold_calls(const char *functionName, bool hold)
{
    if (functionName == nullptr)
        return;
    std::lock_guard<std::mutex> guard(winsim::holdMutex);
    if (hold)
        winsim::held.insert(functionName);
    else
        winsim::held.erase(functionName);
    // Taken from the set's size, so holding one name twice still counts once.
    winsim::holdCount.store(static_cast<int>(winsim::held.size()));
    winsim::holdChanged.notify_all();
}

// Returns true at once if such a call is already waiting, and false on timeout.
bool winsim_wait_held_call(const char *functionName, DWORD timeoutMs)
{
    if (functionName == nullptr)
        return false;
    std::unique_lock<std::mutex> lock(winsim::holdMutex);
    return winsim::holdChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [&] { return winsim::heldWaiting[functionName] > 0; });
}

int winsim_handle_misuse_count()
{
    std::lock_guard<std::mutex> guard(winsim::misuseMutex);
    return static_cast<int>(winsim::misuses.size());
}

std::vector<std::string> winsim_handle_misuses()
{
    std::lock_guard<std::mutex> guard(winsim::misuseMutex);
    return winsim::misuses;
}

// Handle numbering is not restarted, so a handle kept from before the reset does not match a newly
// issued one.
void winsim_reset()
{
    winsim::ResetFaults();
    winsim::ResetMisuse();
    winsim::ResetMemory();
    winsim::ResetMessages();
    winsim::ResetKernel();
    winsim::ResetRegistry();
    winsim::ResetEventLog();
    winsim::ResetScm();
    winsim::ResetSecurity();
    winsim::ResetConsole();
    winsim::ResetIo();
}
