/* An in-process service control manager: service records in the registry,
 * and a dispatcher that runs one service of this process. */
#include "internal.h"
#include "winsim.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace winsim {
namespace {

// Ends in a backslash so that a service name can be appended directly: "Foo" gives
// SYSTEM\CurrentControlSet\Services\Foo.
const char ServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

/* How long ControlService waits for the service's handler to return, as
 * Windows' service control manager does before it gives up with
 * ERROR_SERVICE_REQUEST_TIMEOUT. */
constexpr DWORD ControlTimeoutMs = 30000;

// FindLocked compares the kind, so a manager handle given to a service call is refused as an
// invalid handle, and the other way round.
enum class ScKind { Manager, Service };

// What an open handle stands for. The handle itself is just the number under which scHandles
// stores this record; for a manager the name is empty and access is 0.
struct ScObject {
    ScKind kind;
    std::string name;  /* service name as opened */
    DWORD access;      /* the rights asked for when opened (generic rights are not mapped) */
};

/* A queued control; done once the handler returned or the control was dropped. */
struct Ticket {
    // Set under scmMutex, and the condition that waiters test. Done without delivered means that
    // the control was dropped and the handler did not run to its end for it.
    bool done = false;
    bool delivered = false;
};

// The ticket is shared between the queue and the waiting caller: a caller that times out can go
// away while the dispatcher still marks the ticket later.
struct Control {
    DWORD code;
    std::shared_ptr<Ticket> ticket;
};

/* The service running in this process under StartServiceCtrlDispatcherA. */
struct Dispatcher {
    // True from the moment StartServiceCtrlDispatcherA accepts the start until its clean-up; a
    // service that has reported stopped can therefore still be active for a short time.
    bool active = false;
    std::string name;
    // Null until the service registers one. Controls queued before that stay in the queue.
    LPHANDLER_FUNCTION handler = nullptr;
    // The number SetServiceStatus must be given; 0 while no dispatcher is active.
    uintptr_t statusHandle = 0;
    // The latest status reported. It is kept after the dispatcher ends and is replaced when the
    // next one starts.
    SERVICE_STATUS last{};
    // First in, first out. A control being handled has already been taken off, so clearing the
    // queue does not touch its ticket.
    std::deque<Control> queue;
};

// The start announced by winsim_scm_expect_start. StartServiceCtrlDispatcherA uses it up, so one
// announcement allows one start.
struct Expectation {
    bool set = false;
    std::string name;
    std::vector<std::string> arguments;
};

/* scmMutex guards every field below; scmChanged is notified on every change. */
std::mutex scmMutex;
// These objects are allocated and not freed on purpose: a detached ServiceMain thread may still
// use them while the process runs its static destructors.
std::condition_variable &scmChanged = *new std::condition_variable;
// A map keeps its elements in place when others are added or removed, so a pointer from FindLocked
// stays good until that handle itself is erased, which happens under scmMutex.
std::map<uintptr_t, ScObject> &scHandles = *new std::map<uintptr_t, ScObject>;
std::set<std::string> &markedForDelete = *new std::set<std::string>;  /* lower-case names deleted while handles stay open */
Dispatcher &dispatcher = *new Dispatcher;
Expectation &expectation = *new Expectation;
// Grows with each accepted SetServiceStatus and is emptied by ResetScm, not by a new dispatcher;
// it can hold the reports of several runs.
std::vector<WinsimStatusReport> &reports = *new std::vector<WinsimStatusReport>;
DWORD serviceMainThreadId = 0;

std::string ServiceKey(const std::string &name)
{
    return ServicesKey + name;
}

/* A key below Services is a service once it has its Type value. */
bool ServiceRegistered(const std::string &name)
{
    // The data pointer is null because only the presence and the type of the value matter here.
    DWORD type = 0;
    return RegistryGetAt(ServiceKey(name), "Type", &type, nullptr) && type == REG_DWORD;
}

// Reads the dispatcher, so the caller must hold scmMutex. Service names are compared without
// regard to case.
bool RunsHere(const std::string &name)
{
    return dispatcher.active && EqualsNoCase(dispatcher.name, name);
}

// Looks up a handle for a caller that holds scmMutex. The pointer leads into scHandles and must
// not be used after the lock is released, since another thread may then close the handle. On
// failure the last error is already set, and callers just return.
const ScObject *FindLocked(const char *function, SC_HANDLE handle, ScKind kind)
{
    auto it = scHandles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == scHandles.end() || it->second.kind != kind) {
        RecordMisuse(function, handle);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// Stores the name as the caller spelled it; code that compares names lowers them first. The caller
// must hold scmMutex.
SC_HANDLE NewScHandleLocked(ScKind kind, const std::string &name, DWORD access = 0)
{
    uintptr_t value = NewHandleValue();
    scHandles[value] = ScObject{kind, name, access};
    return reinterpret_cast<SC_HANDLE>(value);
}

void SetDword(const std::string &key, const char *name, DWORD value)
{
    // Least significant byte first, whatever the byte order of the host: 0x110 is stored as 10 01
    // 00 00. GetDword reads the same order back.
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)};
    RegistrySetAt(key, name, REG_DWORD, bytes, sizeof bytes);
}

void SetText(const std::string &key, const char *name, DWORD type, const char *text)
{
    // The stored size counts the terminator, as usual for registry strings; StoredText takes it
    // off again.
    RegistrySetAt(key, name, type, text, strlen(text) + 1);
}

/* Marks every queued control as dropped. */
void DropQueueLocked()
{
    // Sets done but leaves delivered false, which makes ControlService fail with
    // ERROR_SERVICE_NOT_ACTIVE. Nothing is notified here: the caller must notify scmChanged
    // afterwards, or the waiters sleep until their timeout.
    for (Control &control : dispatcher.queue)
        control.ticket->done = true;
    dispatcher.queue.clear();
}

bool StoppedLocked()
{
    // A fresh record has state 0, which is not SERVICE_STOPPED, and an ended run leaves
    // SERVICE_STOPPED behind if the service reported it. Outside the dispatcher's own loop this
    // answer means something only together with the active flag.
    return dispatcher.last.dwCurrentState == SERVICE_STOPPED;
}

// Hands a control to the loop in StartServiceCtrlDispatcherA, which calls the handler on its own
// thread. The returned ticket is for callers that want to wait; others may drop it.
std::shared_ptr<Ticket> QueueLocked(DWORD code)
{
    auto ticket = std::make_shared<Ticket>();
    dispatcher.queue.push_back(Control{code, ticket});
    scmChanged.notify_all();
    return ticket;
}

// Waits until ready holds and tells whether it did. The mutex is released during the wait, so
// whatever was looked up before, such as an ScObject pointer, must not be used afterwards. The
// predicate itself runs with the mutex held.
bool WaitLocked(std::unique_lock<std::mutex> &lock, DWORD timeoutMs, const std::function<bool()> &ready)
{
    // INFINITE is 0xFFFFFFFF and would otherwise be taken as a real timeout of about 49.7 days.
    if (timeoutMs == INFINITE) {
        scmChanged.wait(lock, ready);
        return true;
    }
    return scmChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}


/* The optional configuration is kept in the service's key, as Windows keeps
 * it, so it goes with the service: FailureActions (REG_BINARY: the reset
 * period, three unused 32-bit fields, the action count, then Type and Delay
 * of each action), RebootMessage, FailureCommand,
 * FailureActionsOnNonCrashFailures and PreshutdownTimeout. */
const char FailureActionsValue[] = "FailureActions";
const char RebootMessageValue[] = "RebootMessage";
const char FailureCommandValue[] = "FailureCommand";
const char NonCrashFailuresValue[] = "FailureActionsOnNonCrashFailures";
const char PreshutdownTimeoutValue[] = "PreshutdownTimeout";
// Kept in the same key as the values above, as a DWORD of 1 or 0; when it is absent the query
// answers FALSE.
const char DelayedAutostartValue[] = "DelayedAutostart";

/* What a service has that never had its preshutdown timeout set. */
constexpr DWORD DefaultPreshutdownTimeoutMs = 180000;

// Five 32-bit fields make 20 bytes. The action count sits at offset 12 and the first action at
// offset 20; each action adds 8 bytes, so two actions make a value of 36 bytes.
constexpr size_t FailureActionsHeaderBytes = 5 * 4;

// Appends the lowest byte first: 60000, which is 0xEA60, becomes 60 EA 00 00.
void PutDword(std::vector<BYTE> *bytes, DWORD value)
{
    for (int shift = 0; shift < 32; shift += 8)
        bytes->push_back(static_cast<BYTE>(value >> shift));
}

DWORD GetDword(const std::vector<BYTE> &bytes, size_t offset)
{
    // A read that would pass the end gives 0, so a short value needs no separate check by the
    // caller.
    if (offset + 4 > bytes.size())
        return 0;
    // Each byte is widened to DWORD before the shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<DWORD>(bytes[offset]) | static_cast<DWORD>(bytes[offset + 1]) << 8 |
           static_cast<DWORD>(bytes[offset + 2]) << 16 | static_cast<DWORD>(bytes[offset + 3]) << 24;
}

/* A stored DWORD value, or fallback when it is absent or of another type. */
DWORD StoredDword(const std::string &key, const char *name, DWORD fallback)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    // The size is checked too, since a value can carry the REG_DWORD type and still hold some
    // other number of bytes.
    if (!RegistryGetAt(key, name, &type, &data) || type != REG_DWORD || data.size() != 4)
        return fallback;
    return GetDword(data, 0);
}

/* A stored text without its terminator; false when absent. */
bool StoredText(const std::string &key, const char *name, std::string *text)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!RegistryGetAt(key, name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // Values stored with one terminator, several or none read the same. A text that is present but
    // empty still returns true, which lets FailureActionsInto tell an empty text from one that was
    // not set.
    while (!data.empty() && data.back() == 0)
        data.pop_back();
    text->assign(data.begin(), data.end());
    return true;
}

/* NULL leaves the text as it is, "" removes it. */
void ChangeText(const std::string &key, const char *name, const char *text)
{
    // The three cases follow the failure-action texts of ChangeServiceConfig2A: null keeps, empty
    // deletes the value, anything else replaces it.
    if (text == nullptr)
        return;
    if (*text == '\0')
        RegistryDeleteValueAt(key, name);
    else
        SetText(key, name, REG_SZ, text);
}

/* The checks both configuration calls make; the service's object, or NULL
 * with the last error set. */
const ScObject *ConfigurableLocked(const char *function, SC_HANDLE handle, DWORD access)
{
    // The order decides which error a caller sees when several apply: first the handle, then the
    // rights, then the deletion mark.
    const ScObject *service = FindLocked(function, handle, ScKind::Service);
    if (service == nullptr)
        return nullptr;
    // Each requested bit must be present in what the handle was opened with; having some of them
    // is not enough.
    if ((service->access & access) != access) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // DeleteService has already removed the key. Without this check a write through a handle that
    // is still open could create part of it again, since setting a value is also how
    // CreateServiceA makes a new key.
    if (markedForDelete.count(Lower(service->name))) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    return service;
}

/* The checks of the configuration queries: the service's object, or NULL
 * with the last error set. */
const ScObject *QueriedLocked(const char *function, SC_HANDLE handle, LPDWORD bytesNeeded)
{
    const ScObject *service = ConfigurableLocked(function, handle, SERVICE_QUERY_CONFIG);
    // Tested last, so a bad handle or a missing right is reported before the null pointer.
    if (service != nullptr && bytesNeeded == nullptr) {
        SetLastError(RPC_X_NULL_REF_POINTER);
        return nullptr;
    }
    return service;
}

/* An action's type as the caller stored it: read as its bytes, since a
 * caller may put any number there and the enumeration cannot hold them all. */
DWORD ActionType(const SC_ACTION &action)
{
    static_assert(sizeof action.Type == sizeof(DWORD), "SC_ACTION_TYPE is 32 bits");
    DWORD type;
    memcpy(&type, &action.Type, sizeof type);
    return type;
}

// Applies a SERVICE_FAILURE_ACTIONSA to the service's key. The two texts are handled independently
// of the actions; the reset period is stored together with the actions, so it changes only when an
// action array is given.
BOOL ChangeFailureActionsLocked(const ScObject &service, const SERVICE_FAILURE_ACTIONSA &info)
{
    std::string key = ServiceKey(service.name);
    /* Everything is checked before anything changes. */
    if (info.lpsaActions != nullptr) {
        for (DWORD i = 0; i < info.cActions; i++) {
            DWORD type = ActionType(info.lpsaActions[i]);
            if (type != SC_ACTION_NONE && type != SC_ACTION_RESTART && type != SC_ACTION_REBOOT &&
                type != SC_ACTION_RUN_COMMAND) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            // Restarting needs the right to start the service, on top of the SERVICE_CHANGE_CONFIG
            // that the caller of this function has already checked.
            if (type == SC_ACTION_RESTART && !(service.access & SERVICE_START)) {
                SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
        }
    }
    ChangeText(key, RebootMessageValue, info.lpRebootMsg);
    ChangeText(key, FailureCommandValue, info.lpCommand);
    if (info.lpsaActions == nullptr)
        return TRUE;  /* the reset period and the actions stay as they are */
    // An array pointer with a count of zero clears the actions. The reset period lives in the same
    // value and goes with it, so a later query answers 0 for both.
    if (info.cActions == 0) {
        RegistryDeleteValueAt(key, FailureActionsValue);
        return TRUE;
    }
    std::vector<BYTE> bytes;
    // The order of these calls is the storage format and must match the offsets in
    // FailureActionsInto. A period of 60 with one restart after 5000 ms is written as 60, 0, 0, 1,
    // 0, 1, 5000: seven fields, 28 bytes.
    PutDword(&bytes, info.dwResetPeriod);
    PutDword(&bytes, 0);
    PutDword(&bytes, 0);
    PutDword(&bytes, info.cActions);
    PutDword(&bytes, 0);
    for (DWORD i = 0; i < info.cActions; i++) {
        PutDword(&bytes, ActionType(info.lpsaActions[i]));
        PutDword(&bytes, info.lpsaActions[i].Delay);
    }
    RegistrySetAt(key, FailureActionsValue, REG_BINARY, bytes.data(), bytes.size());
    return TRUE;
}

/* Writes the failure actions into buffer as one block: the structure, the
 * actions after it, then the texts; NULL for what is not set. Returns the
 * bytes needed; writes only when they fit in size. */
DWORD FailureActionsInto(const std::string &key, LPBYTE buffer, DWORD size)
{
    DWORD type = 0;
    std::vector<BYTE> stored;
    DWORD count = 0;
    DWORD resetPeriod = 0;
    // A value that is missing, of another type or shorter than the header counts as no actions and
    // a reset period of 0.
    if (RegistryGetAt(key, FailureActionsValue, &type, &stored) && type == REG_BINARY &&
        stored.size() >= FailureActionsHeaderBytes) {
        resetPeriod = GetDword(stored, 0);
        count = GetDword(stored, 12);
        // The stored count is limited to the actions that are really there. A value of 36 bytes
        // that claims five actions yields (36 - 20) / 8 = 2. This also bounds the sizes computed
        // below.
        if (count > (stored.size() - FailureActionsHeaderBytes) / 8)
            count = static_cast<DWORD>((stored.size() - FailureActionsHeaderBytes) / 8);
    }
    std::string reboot;
    std::string command;
    bool hasReboot = StoredText(key, RebootMessageValue, &reboot);
    bool hasCommand = StoredText(key, FailureCommandValue, &command);

    // The offsets of the texts are fixed while the size is added up. With 8-byte pointers the
    // structure takes 40 bytes; one action brings that to 48, so a reboot message "bye" starts at
    // 48 and the total becomes 52.
    size_t needed = sizeof(SERVICE_FAILURE_ACTIONSA) + count * sizeof(SC_ACTION);
    size_t rebootAt = needed;
    if (hasReboot)
        needed += reboot.size() + 1;
    size_t commandAt = needed;
    if (hasCommand)
        needed += command.size() + 1;
    // Nothing has been written at this point. The caller compares the returned size with its
    // buffer and sets the error.
    if (buffer == nullptr || needed > size)
        return static_cast<DWORD>(needed);

    SERVICE_FAILURE_ACTIONSA info{};
    info.dwResetPeriod = resetPeriod;
    info.cActions = count;
    if (count > 0) {
        /* Copied, not assigned: the caller's buffer need not be aligned. */
        for (DWORD i = 0; i < count; i++) {
            /* Type and Delay as the two 32-bit fields of an SC_ACTION; a type
             * stored by hand may be no value of the enumeration. */
            DWORD fields[2] = {GetDword(stored, FailureActionsHeaderBytes + 8 * i),
                               GetDword(stored, FailureActionsHeaderBytes + 8 * i + 4)};
            static_assert(sizeof fields == sizeof(SC_ACTION), "SC_ACTION is two 32-bit fields");
            memcpy(buffer + sizeof info + i * sizeof(SC_ACTION), fields, sizeof fields);
        }
        // This and the text pointers lead into the caller's own buffer, so the block is usable
        // only at that address; a plain copy of it elsewhere would still point back here.
        info.lpsaActions = reinterpret_cast<SC_ACTION *>(buffer + sizeof info);
    }
    if (hasReboot) {
        memcpy(buffer + rebootAt, reboot.c_str(), reboot.size() + 1);
        info.lpRebootMsg = reinterpret_cast<LPSTR>(buffer + rebootAt);
    }
    if (hasCommand) {
        memcpy(buffer + commandAt, command.c_str(), command.size() + 1);
        info.lpCommand = reinterpret_cast<LPSTR>(buffer + commandAt);
    }
    // The structure goes in last because its pointers are filled in while the parts behind it are
    // written; memcpy again serves a buffer that is not aligned.
    memcpy(buffer, &info, sizeof info);
    return static_cast<DWORD>(needed);
}

}  // namespace

/* winsim_scm_set_report_hook's hook, or null. */
std::atomic<void (*)(const SERVICE_STATUS &)> reportHook{nullptr};

// Returns the handles, marks, announced start, reports and hook to their initial state. The
// dispatcher record is not touched: StartServiceCtrlDispatcherA replaces it when it next starts a
// service.
void ResetScm()
{
    reportHook = nullptr;
    std::lock_guard<std::mutex> guard(scmMutex);
    scHandles.clear();
    markedForDelete.clear();
    expectation = Expectation();
    reports.clear();
    serviceMainThreadId = 0;
}

}  // namespace winsim

using winsim::scmMutex;

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    (void)dwDesiredAccess;
    if (winsim::EnterFails("OpenSCManagerA"))
        return nullptr;
    // Only the local machine and the active database are simulated: the machine must be NULL, the
    // database NULL or exactly "ServicesActive".
    if (lpMachineName != nullptr || (lpDatabaseName != nullptr && strcmp(lpDatabaseName, "ServicesActive") != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(scmMutex);
    // The requested rights are not kept for a manager; CreateServiceA and OpenServiceA check just
    // that the handle is a manager's.
    return winsim::NewScHandleLocked(winsim::ScKind::Manager, std::string());
}

// Registers a service by writing its values below the services key, then opens a handle to it. The
// checks come before the first write, so a refused call leaves the registry as it was. The tag and
// the password are ignored.
SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                LPCSTR lpPassword)
{
    (void)lpdwTagId;
    (void)lpPassword;
    if (winsim::EnterFails("CreateServiceA"))
        return nullptr;
    std::lock_guard<std::mutex> guard(scmMutex);
    if (winsim::FindLocked("CreateServiceA", hSCManager, winsim::ScKind::Manager) == nullptr)
        return nullptr;
    // A backslash separates registry keys, so a name such as A\B would land in a subkey of service
    // A. The forward slash is not allowed in service names either.
    if (lpServiceName == nullptr || *lpServiceName == '\0' || strchr(lpServiceName, '\\') != nullptr ||
        strchr(lpServiceName, '/') != nullptr) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (lpBinaryPathName == nullptr || *lpBinaryPathName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = lpServiceName;
    // A deleted service has no registration left, so ServiceRegistered would let the name through;
    // the mark keeps it taken while a handle to the old service is open.
    if (winsim::markedForDelete.count(winsim::Lower(name))) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    if (winsim::ServiceRegistered(name)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    std::string key = winsim::ServiceKey(name);
    // Type is the value ServiceRegistered looks for, so from here on the service exists for
    // OpenServiceA.
    winsim::SetDword(key, "Type", dwServiceType);
    winsim::SetDword(key, "Start", dwStartType);
    winsim::SetDword(key, "ErrorControl", dwErrorControl);
    winsim::SetText(key, "ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    winsim::SetText(key, "DisplayName", REG_SZ, lpDisplayName != nullptr ? lpDisplayName : lpServiceName);
    winsim::SetText(key, "ObjectName", REG_SZ, lpServiceStartName != nullptr ? lpServiceStartName : "LocalSystem");
    if (lpLoadOrderGroup != nullptr && *lpLoadOrderGroup != '\0')
        winsim::SetText(key, "Group", REG_SZ, lpLoadOrderGroup);
    // For the bytes A, 0, B, 0, 0 the loop moves size from 0 to 2 to 4 and stops at the empty
    // name; size + 1 = 5 bytes are stored, the closing zero included.
    if (lpDependencies != nullptr && *lpDependencies != '\0') {
        /* A list of NUL-terminated names ended by an empty one. */
        size_t size = 0;
        while (lpDependencies[size] != '\0')
            size += strlen(lpDependencies + size) + 1;
        winsim::RegistrySetAt(key, "DependOnService", REG_MULTI_SZ, lpDependencies, size + 1);
    }
    // The rights are stored exactly as asked for; the configuration calls test them later.
    return winsim::NewScHandleLocked(winsim::ScKind::Service, name, dwDesiredAccess);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    if (winsim::EnterFails("OpenServiceA"))
        return nullptr;
    std::lock_guard<std::mutex> guard(scmMutex);
    if (winsim::FindLocked("OpenServiceA", hSCManager, winsim::ScKind::Manager) == nullptr)
        return nullptr;
    if (lpServiceName == nullptr || *lpServiceName == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // A service that was deleted while handles remain open fails here as well, because
    // DeleteService removes the registration at once.
    if (!winsim::ServiceRegistered(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return winsim::NewScHandleLocked(winsim::ScKind::Service, lpServiceName, dwDesiredAccess);
}

BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    if (winsim::EnterFails("DeleteService"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service = winsim::FindLocked("DeleteService", hService, winsim::ScKind::Service);
    if (service == nullptr)
        return FALSE;
    // Marks are kept in lower case, so handles opened as "Foo" and "foo" count as the same
    // service.
    std::string lower = winsim::Lower(service->name);
    if (winsim::markedForDelete.count(lower)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    /* The registration goes at once; the name stays taken until the last handle closes. */
    winsim::RegistryDeleteTree(winsim::ServiceKey(service->name));
    // The handle used for this call is still open, so there is at least one later
    // CloseServiceHandle that can lift the mark.
    winsim::markedForDelete.insert(lower);
    return TRUE;
}

// Sends a control to the service running in this process and waits for its handler. The handler
// runs on the dispatcher's thread, so a handler that controls its own service this way waits for
// itself until the timeout.
BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    if (winsim::EnterFails("ControlService"))
        return FALSE;
    std::unique_lock<std::mutex> lock(scmMutex);
    const winsim::ScObject *service = winsim::FindLocked("ControlService", hService, winsim::ScKind::Service);
    if (service == nullptr)
        return FALSE;
    /* Only the service control manager itself sends these (winsim_scm_control). */
    if (dwControl == SERVICE_CONTROL_SHUTDOWN || dwControl == SERVICE_CONTROL_PRESHUTDOWN) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A service can be registered without running here; that, and one that has reported stopped,
    // both count as not active.
    if (!winsim::RunsHere(service->name) || winsim::StoppedLocked()) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    DWORD state = winsim::dispatcher.last.dwCurrentState;
    // The dispatcher sets SERVICE_START_PENDING itself, so controls are refused from the start
    // until the service reports another state.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
        SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return FALSE;
    }
    // The accepted controls are consulted for a stop only; other codes are queued and left to the
    // handler.
    if (dwControl == SERVICE_CONTROL_STOP && !(winsim::dispatcher.last.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    /* As on Windows, the call returns once the handler has returned, with
     * the status as it stands then. */
    std::shared_ptr<winsim::Ticket> ticket = winsim::QueueLocked(dwControl);
    // The mutex is released while waiting, which lets the dispatcher take the control and the
    // handler report its status. After a timeout the control stays queued and may still reach the
    // handler.
    if (!winsim::WaitLocked(lock, winsim::ControlTimeoutMs, [&] { return ticket->done; })) {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    // Done but not delivered: the service stopped or the dispatcher ended before the control's
    // turn came.
    if (!ticket->delivered) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    *lpServiceStatus = winsim::dispatcher.last;
    return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    if (winsim::EnterFails("QueryServiceStatus"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service = winsim::FindLocked("QueryServiceStatus", hService, winsim::ScKind::Service);
    if (service == nullptr)
        return FALSE;
    if (lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the service of the active dispatcher has a live status. For any other, and after the
    // dispatcher has ended, a stopped status is made up below, with the remaining fields 0.
    if (winsim::RunsHere(service->name)) {
        *lpServiceStatus = winsim::dispatcher.last;
        return TRUE;
    }
    SERVICE_STATUS stopped{};
    stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    stopped.dwCurrentState = SERVICE_STOPPED;
    *lpServiceStatus = stopped;
    return TRUE;
}

// Closes manager and service handles alike, and lifts the deletion mark of a service when its last
// handle goes.
BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject)
{
    if (winsim::EnterFails("CloseServiceHandle"))
        return FALSE;
    std::unique_lock<std::mutex> lock(scmMutex);
    auto it = winsim::scHandles.find(reinterpret_cast<uintptr_t>(hSCObject));
    if (it == winsim::scHandles.end()) {
        lock.unlock();
        winsim::RecordMisuse("CloseServiceHandle", hSCObject);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Copied before the erase, which destroys the record. For a manager the name is empty and
    // matches no mark, since services need a name.
    std::string lower = winsim::Lower(it->second.name);
    winsim::scHandles.erase(it);
    if (winsim::markedForDelete.count(lower)) {
        bool stillOpen = false;
        // If "Foo" and "foo" are both open on a deleted service, closing the first finds the other
        // and keeps the mark; closing the second finds none and frees the name for CreateServiceA.
        for (const auto &entry : winsim::scHandles)
            if (entry.second.kind == winsim::ScKind::Service && winsim::Lower(entry.second.name) == lower)
                stillOpen = true;
        if (!stillOpen)
            winsim::markedForDelete.erase(lower);
    }
    return TRUE;
}

BOOL WINAPI ChangeServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo)
{
    if (winsim::EnterFails("ChangeServiceConfig2A"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service =
        winsim::ConfigurableLocked("ChangeServiceConfig2A", hService, SERVICE_CHANGE_CONFIG);
    if (service == nullptr)
        return FALSE;
    // The level is checked before the null test below, so an unknown level fails even when there
    // is nothing to change.
    if (dwInfoLevel != SERVICE_CONFIG_FAILURE_ACTIONS && dwInfoLevel != SERVICE_CONFIG_FAILURE_ACTIONS_FLAG &&
        dwInfoLevel != SERVICE_CONFIG_PRESHUTDOWN_INFO && dwInfoLevel != SERVICE_CONFIG_DELAYED_AUTO_START_INFO) {
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    if (lpInfo == nullptr)
        return TRUE;  /* nothing changes */
    std::string key = winsim::ServiceKey(service->name);
    switch (dwInfoLevel) {
    // A BOOL may hold any nonzero number; it is stored as 1 so that queries answer TRUE or FALSE.
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
        winsim::SetDword(key, winsim::DelayedAutostartValue,
                         static_cast<SERVICE_DELAYED_AUTO_START_INFO *>(lpInfo)->fDelayedAutostart ? 1 : 0);
        return TRUE;
    case SERVICE_CONFIG_FAILURE_ACTIONS:
        return winsim::ChangeFailureActionsLocked(*service, *static_cast<SERVICE_FAILURE_ACTIONSA *>(lpInfo));
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
        winsim::SetDword(key, winsim::NonCrashFailuresValue,
                         static_cast<SERVICE_FAILURE_ACTIONS_FLAG *>(lpInfo)->fFailureActionsOnNonCrashFailures ? 1 : 0);
        return TRUE;
    // Only SERVICE_CONFIG_PRESHUTDOWN_INFO gets here, because the check above let four levels pass
    // and three have their own case. A new level needs both an entry there and a case here.
    default:
        winsim::SetDword(key, winsim::PreshutdownTimeoutValue,
                         static_cast<SERVICE_PRESHUTDOWN_INFO *>(lpInfo)->dwPreshutdownTimeout);
        return TRUE;
    }
}

// Each level computes the size it needs and fills the buffer if that fits; the common end reports
// the size and the error. A caller can thus ask with a NULL buffer first and call again with
// enough room.
BOOL WINAPI QueryServiceConfig2A(SC_HANDLE hService, DWORD dwInfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded)
{
    if (winsim::EnterFails("QueryServiceConfig2A"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service = winsim::QueriedLocked("QueryServiceConfig2A", hService, pcbBytesNeeded);
    if (service == nullptr)
        return FALSE;
    std::string key = winsim::ServiceKey(service->name);
    DWORD needed;
    DWORD value;
    switch (dwInfoLevel) {
    case SERVICE_CONFIG_FAILURE_ACTIONS:
        needed = winsim::FailureActionsInto(key, lpBuffer, cbBufSize);
        break;
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
        needed = sizeof(SERVICE_FAILURE_ACTIONS_FLAG);
        value = winsim::StoredDword(key, winsim::NonCrashFailuresValue, FALSE);
        // Must stay the same condition as the test after the switch: otherwise the call could
        // succeed without having written anything.
        if (lpBuffer != nullptr && cbBufSize >= needed) {
            SERVICE_FAILURE_ACTIONS_FLAG flag{static_cast<BOOL>(value)};
            memcpy(lpBuffer, &flag, sizeof flag);
        }
        break;
    case SERVICE_CONFIG_DELAYED_AUTO_START_INFO:
        needed = sizeof(SERVICE_DELAYED_AUTO_START_INFO);
        value = winsim::StoredDword(key, winsim::DelayedAutostartValue, FALSE);
        if (lpBuffer != nullptr && cbBufSize >= needed) {
            SERVICE_DELAYED_AUTO_START_INFO info{static_cast<BOOL>(value)};
            memcpy(lpBuffer, &info, sizeof info);
        }
        break;
    case SERVICE_CONFIG_PRESHUTDOWN_INFO:
        needed = sizeof(SERVICE_PRESHUTDOWN_INFO);
        // A service that never stored a timeout answers 180000 ms, not 0.
        value = winsim::StoredDword(key, winsim::PreshutdownTimeoutValue, winsim::DefaultPreshutdownTimeoutMs);
        if (lpBuffer != nullptr && cbBufSize >= needed) {
            SERVICE_PRESHUTDOWN_INFO info{value};
            memcpy(lpBuffer, &info, sizeof info);
        }
        break;
    default:
        // Leaves before the size is stored, so the caller's count is unchanged for an unknown
        // level.
        SetLastError(ERROR_INVALID_LEVEL);
        return FALSE;
    }
    *pcbBytesNeeded = needed;
    if (lpBuffer == nullptr || cbBufSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

// Collects the texts first, since the needed size must be known before the caller's buffer is
// touched, then lays them out behind the record in one block.
BOOL WINAPI QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
                                LPDWORD pcbBytesNeeded)
{
    if (winsim::EnterFails("QueryServiceConfigA"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service = winsim::QueriedLocked("QueryServiceConfigA", hService, pcbBytesNeeded);
    if (service == nullptr)
        return FALSE;
    std::string key = winsim::ServiceKey(service->name);
    /* The texts follow the record, each terminated; the dependencies are a
     * list that ends with an empty string. */
    std::string texts[5];
    // The positions match the fields array further down and must be changed together with it.
    // Position 2 is the dependency list, which is not plain text and is built separately. An
    // absent value leaves an empty string.
    const char *names[5] = {"ImagePath", "Group", nullptr, "ObjectName", "DisplayName"};
    for (int i = 0; i < 5; i++)
        if (names[i] != nullptr)
            winsim::StoredText(key, names[i], &texts[i]);
    DWORD type = 0;
    std::vector<BYTE> depends;
    if (!winsim::RegistryGetAt(key, "DependOnService", &type, &depends) || type != REG_MULTI_SZ)
        depends.clear();
    // Brings the stored list to one form, however many zeros end it. A, 0, B, 0, 0 loses one zero
    // here and gets it back below; an empty value becomes two zeros, a list with no names.
    while (depends.size() >= 2 && depends[depends.size() - 1] == 0 && depends[depends.size() - 2] == 0)
        depends.pop_back();
    if (depends.empty() || depends.back() != 0)
        depends.push_back(0);
    depends.push_back(0);
    // The last zero is left out because the copy loop adds one behind each text; for A, 0, B, 0, 0
    // four bytes are kept and the fifth comes from the loop.
    texts[2].assign(depends.begin(), depends.end() - 1);
    DWORD needed = sizeof(QUERY_SERVICE_CONFIGA);
    for (const std::string &text : texts)
        needed += static_cast<DWORD>(text.size() + 1);
    *pcbBytesNeeded = needed;
    if (lpServiceConfig == nullptr || cbBufSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The first text starts right after the record, so the returned pointers are valid only as
    // long as the caller's buffer.
    char *at = reinterpret_cast<char *>(lpServiceConfig + 1);
    LPSTR *fields[5] = {&lpServiceConfig->lpBinaryPathName, &lpServiceConfig->lpLoadOrderGroup,
                        &lpServiceConfig->lpDependencies, &lpServiceConfig->lpServiceStartName,
                        &lpServiceConfig->lpDisplayName};
    for (int i = 0; i < 5; i++) {
        // Copied by length, because the dependency list has zeros inside it and a string copy
        // would stop at the first.
        memcpy(at, texts[i].data(), texts[i].size());
        at[texts[i].size()] = '\0';
        *fields[i] = at;
        at += texts[i].size() + 1;
    }
    lpServiceConfig->dwServiceType = winsim::StoredDword(key, "Type", 0);
    lpServiceConfig->dwStartType = winsim::StoredDword(key, "Start", 0);
    lpServiceConfig->dwErrorControl = winsim::StoredDword(key, "ErrorControl", 0);
    // No tag is stored when a service is created, so there is none to report.
    lpServiceConfig->dwTagId = 0;
    return TRUE;
}

/* Changes what is given: SERVICE_NO_CHANGE and NULL leave a field as it is. */
BOOL WINAPI ChangeServiceConfigA(SC_HANDLE hService, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl,
                                 LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId,
                                 LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR lpPassword,
                                 LPCSTR lpDisplayName)
{
    (void)lpPassword;
    if (winsim::EnterFails("ChangeServiceConfigA"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service =
        winsim::ConfigurableLocked("ChangeServiceConfigA", hService, SERVICE_CHANGE_CONFIG);
    if (service == nullptr)
        return FALSE;
    // Changes of the tag, the load order group and the dependencies are not supported and are
    // refused. SERVICE_NO_CHANGE is 0xFFFFFFFF and has to be excluded before the range test. All
    // this precedes the first write, so a refused call changes nothing.
    if (lpdwTagId != nullptr || lpLoadOrderGroup != nullptr || lpDependencies != nullptr ||
        (dwStartType != SERVICE_NO_CHANGE && dwStartType > SERVICE_DISABLED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string key = winsim::ServiceKey(service->name);
    if (dwServiceType != SERVICE_NO_CHANGE)
        winsim::SetDword(key, "Type", dwServiceType);
    if (dwStartType != SERVICE_NO_CHANGE)
        winsim::SetDword(key, "Start", dwStartType);
    if (dwErrorControl != SERVICE_NO_CHANGE)
        winsim::SetDword(key, "ErrorControl", dwErrorControl);
    if (lpBinaryPathName != nullptr)
        winsim::SetText(key, "ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    if (lpServiceStartName != nullptr)
        winsim::SetText(key, "ObjectName", REG_SZ, lpServiceStartName);
    if (lpDisplayName != nullptr)
        winsim::SetText(key, "DisplayName", REG_SZ, lpDisplayName);
    return TRUE;
}

// Runs the announced service: ServiceMain gets a thread of its own, while the calling thread stays
// here and delivers controls until the service is finished. The state it shares with the other
// calls is the dispatcher record under scmMutex.
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA *lpServiceStartTable)
{
    if (winsim::EnterFails("StartServiceCtrlDispatcherA"))
        return FALSE;
    std::unique_lock<std::mutex> lock(scmMutex);
    if (!winsim::expectation.set) {
        /* Not started by the service control manager. */
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    if (winsim::dispatcher.active) {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    if (lpServiceStartTable == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The announcement is used up before the table is searched, so a failed lookup spends it too,
    // and a second call needs a new winsim_scm_expect_start.
    winsim::Expectation start = winsim::expectation;
    winsim::expectation = winsim::Expectation();
    const SERVICE_TABLE_ENTRYA *entry = lpServiceStartTable;
    // The table ends with an entry whose name is NULL, and the first name that matches wins.
    while (entry->lpServiceName != nullptr && !winsim::EqualsNoCase(entry->lpServiceName, start.name))
        entry++;
    if (entry->lpServiceName == nullptr || entry->lpServiceProc == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }

    // Starts from an empty record, so the handler, the queue and the stopped status of an earlier
    // run cannot affect this one.
    winsim::dispatcher = winsim::Dispatcher();
    winsim::dispatcher.active = true;
    winsim::dispatcher.name = start.name;
    winsim::dispatcher.statusHandle = winsim::NewHandleValue();
    winsim::dispatcher.last.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    winsim::dispatcher.last.dwCurrentState = SERVICE_START_PENDING;

    /* The start parameters live until the dispatcher returns, as on Windows. */
    std::vector<std::string> strings;
    // argv[0] is the name as the table spells it. With "Foo" in the table and one announced
    // argument "-x", ServiceMain gets argc 2 and argv {"Foo", "-x", null}.
    strings.push_back(entry->lpServiceName);
    strings.insert(strings.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char *> vector;
    // The pointers are taken once the list is complete; adding a string afterwards could move the
    // others and leave these pointers dangling.
    for (std::string &text : strings)
        vector.push_back(&text[0]);
    vector.push_back(nullptr);
    LPSERVICE_MAIN_FUNCTIONA serviceMain = entry->lpServiceProc;
    DWORD argc = static_cast<DWORD>(strings.size());
    char **argv = vector.data();
    /* Set when ServiceMain has returned; its own, since that thread may
     * outlive this dispatcher. */
    auto mainReturned = std::make_shared<bool>(false);
    // Everything is captured by value, because the thread may run on after this function's locals
    // are gone. It first waits for scmMutex, which is held here until the loop below starts
    // waiting.
    std::thread mainThread([serviceMain, argc, argv, mainReturned] {
        {
            // The inner block releases the mutex before ServiceMain is called;
            // RegisterServiceCtrlHandlerA and SetServiceStatus lock it again, and the mutex is not
            // recursive.
            std::lock_guard<std::mutex> guard(scmMutex);
            winsim::serviceMainThreadId = GetCurrentThreadId();
        }
        serviceMain(argc, argv);
        std::lock_guard<std::mutex> guard(scmMutex);
        *mainReturned = true;
        winsim::scmChanged.notify_all();
    });

    /* Deliver controls one at a time until the service has reported
     * stopped: then the dispatcher returns, as on Windows, whether or not
     * ServiceMain has returned (a thread of the service may still end the
     * process). A main that returned without ever registering a handler can
     * never be stopped: rather than hang as Windows would, the dispatcher
     * ends. */
    auto finished = [&] { return winsim::StoppedLocked() || (*mainReturned && winsim::dispatcher.handler == nullptr); };
    for (;;) {
        // Wakes for the end of the service or for a control that can be delivered. While there is
        // no handler a queued control does not count, and registering one notifies this wait.
        winsim::scmChanged.wait(lock, [&] {
            return finished() || (winsim::dispatcher.handler != nullptr && !winsim::dispatcher.queue.empty());
        });
        // Tested before the queue is read, since the wait may have ended for this reason with an
        // empty queue.
        if (finished())
            break;
        // The control is taken off before the handler runs. If the handler reports
        // SERVICE_STOPPED, SetServiceStatus drops the whole queue, and the control being handled
        // must not be marked as dropped with it.
        winsim::Control control = winsim::dispatcher.queue.front();
        winsim::dispatcher.queue.pop_front();
        // Copied while locked, because the service may register another handler while this one
        // runs.
        LPHANDLER_FUNCTION handler = winsim::dispatcher.handler;
        // The handler normally calls SetServiceStatus, which takes the same mutex; holding it here
        // would deadlock.
        lock.unlock();
        handler(control.code);
        lock.lock();
        // Both are set in one locked step after the handler has returned, so a waiter that sees
        // done also sees delivered, and the status it reads includes what the handler reported.
        control.ticket->delivered = true;
        control.ticket->done = true;
        winsim::scmChanged.notify_all();
    }
    if (*mainReturned) {
        // The thread has only its exit left to do; other callers can use the mutex while it is
        // awaited.
        lock.unlock();
        mainThread.join();
        lock.lock();
    } else {
        // Destroying a std::thread that is neither joined nor detached terminates the process.
        mainThread.detach();
    }
    // Catches controls queued for a service that never registered a handler. The notification
    // below wakes their waiters, who then see a dropped control.
    winsim::DropQueueLocked();
    winsim::dispatcher.active = false;
    winsim::dispatcher.handler = nullptr;
    // From now on a status report from a ServiceMain thread that is still running is refused as an
    // invalid handle.
    winsim::dispatcher.statusHandle = 0;
    winsim::scmChanged.notify_all();
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc)
{
    if (winsim::EnterFails("RegisterServiceCtrlHandlerA"))
        return nullptr;
    std::lock_guard<std::mutex> guard(scmMutex);
    if (lpServiceName == nullptr || !winsim::RunsHere(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    if (lpHandlerProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A later call replaces the earlier handler; a control already being handled finishes with the
    // old one.
    winsim::dispatcher.handler = lpHandlerProc;
    // Controls may have been queued before the handler existed; this lets the dispatcher loop
    // deliver them.
    winsim::scmChanged.notify_all();
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(winsim::dispatcher.statusHandle);
}

// Records the service's new state, wakes whoever waits for it and then calls the report hook. Any
// thread may call it, including the dispatcher's own from within the handler.
BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus)
{
    if (winsim::EnterFails("SetServiceStatus"))
        return FALSE;
    std::unique_lock<std::mutex> lock(scmMutex);
    if (!winsim::dispatcher.active || hServiceStatus == nullptr ||
        reinterpret_cast<uintptr_t>(hServiceStatus) != winsim::dispatcher.statusHandle) {
        lock.unlock();
        winsim::RecordMisuse("SetServiceStatus", hServiceStatus);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The states run from SERVICE_STOPPED, 1, to SERVICE_PAUSED, 7; a zeroed structure is
    // therefore refused.
    if (lpServiceStatus->dwCurrentState < SERVICE_STOPPED || lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    winsim::dispatcher.last = *lpServiceStatus;
    winsim::reports.push_back(WinsimStatusReport{*lpServiceStatus, GetCurrentThreadId()});
    // Dropped before the notification, so ControlService callers that are still queued return at
    // once and do not wait for their timeout.
    if (winsim::StoppedLocked())
        winsim::DropQueueLocked();  /* no control reaches a stopped service */
    winsim::scmChanged.notify_all();
    // Taken while locked, so the hook gets a copy of its own and does not depend on the caller's
    // structure.
    SERVICE_STATUS sent = *lpServiceStatus;
    lock.unlock();
    // Called without the mutex, so the hook may use the functions of this simulator. The pointer
    // is loaded once, because it could be cleared between a test and a second load. After a
    // stopped report the dispatcher may already have returned when the hook runs.
    if (void (*hook)(const SERVICE_STATUS &) = winsim::reportHook.load())
        hook(sent);
    return TRUE;
}

// Null removes the hook. The pointer is atomic, so no lock is needed, but a hook that was already
// loaded may still be running when this returns.
void winsim_scm_set_report_hook(void (*hook)(const SERVICE_STATUS &status))
{
    winsim::reportHook = hook;
}

// Announces the service that the next StartServiceCtrlDispatcherA is to run, replacing an
// announcement not yet used. The arguments do not include the service name, which the dispatcher
// puts in front. A null name or argument becomes an empty string.
void winsim_scm_expect_start(const char *name, int argc, const char *const *argv)
{
    std::lock_guard<std::mutex> guard(scmMutex);
    winsim::expectation = winsim::Expectation();
    winsim::expectation.set = true;
    winsim::expectation.name = name != nullptr ? name : "";
    for (int i = 0; i < argc && argv != nullptr; i++)
        winsim::expectation.arguments.push_back(argv[i] != nullptr ? argv[i] : "");
}

// Queues a control as the service control manager would: the checks of ControlService for pending
// states, accepted controls and shutdown codes do not apply. True means queued, not that the
// handler has seen it.
bool winsim_scm_control(DWORD code)
{
    std::lock_guard<std::mutex> guard(scmMutex);
    if (!winsim::dispatcher.active || winsim::StoppedLocked())
        return false;
    winsim::QueueLocked(code);
    return true;
}

// Like winsim_scm_control, but true only once the handler has returned. False covers no running
// service, a dropped control and a timeout; after a timeout the control may still be delivered.
bool winsim_scm_control_sync(DWORD code, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(scmMutex);
    if (!winsim::dispatcher.active || winsim::StoppedLocked())
        return false;
    std::shared_ptr<winsim::Ticket> ticket = winsim::QueueLocked(code);
    if (!winsim::WaitLocked(lock, timeoutMs, [&] { return ticket->done; }))
        return false;
    return ticket->delivered;
}

std::vector<WinsimStatusReport> winsim_scm_status_reports()
{
    std::lock_guard<std::mutex> guard(scmMutex);
    // Returns a copy, so the caller can go through it while the service goes on reporting.
    return winsim::reports;
}

bool winsim_scm_wait_for_state(DWORD state, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(scmMutex);
    // Searches the whole history since the last ResetScm, so a state that was reported and left
    // again still counts, and one from an earlier run does too. The start-pending state that the
    // dispatcher sets itself is not a report.
    return winsim::WaitLocked(lock, timeoutMs, [&] {
        for (const WinsimStatusReport &report : winsim::reports)
            if (report.status.dwCurrentState == state)
                return true;
        return false;
    });
}

bool winsim_scm_dispatcher_running()
{
    std::lock_guard<std::mutex> guard(scmMutex);
    // Stays true for a moment after the stopped report, until the dispatcher has cleaned up;
    // waiting for SERVICE_STOPPED alone does not show that it has returned.
    return winsim::dispatcher.active;
}

DWORD winsim_scm_service_main_thread_id()
{
    std::lock_guard<std::mutex> guard(scmMutex);
    // 0 until a ServiceMain thread has started; afterwards the id remains, even when that thread
    // has ended, until the next start or ResetScm.
    return winsim::serviceMainThreadId;
}
