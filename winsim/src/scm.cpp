/* An in-process service control manager: service records in the registry,
 * and a dispatcher that runs one service of this process. */
#include "internal.h"
#include "winsim.h"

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

const char ServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

/* How long ControlService waits for the service's handler to return, as
 * Windows' service control manager does before it gives up with
 * ERROR_SERVICE_REQUEST_TIMEOUT. */
constexpr DWORD ControlTimeoutMs = 30000;

enum class ScKind { Manager, Service };

struct ScObject {
    ScKind kind;
    std::string name;  /* service name as opened */
};

/* A queued control; done once the handler returned or the control was dropped. */
struct Ticket {
    bool done = false;
    bool delivered = false;
};

struct Control {
    DWORD code;
    std::shared_ptr<Ticket> ticket;
};

/* The service running in this process under StartServiceCtrlDispatcherA. */
struct Dispatcher {
    bool active = false;
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    uintptr_t statusHandle = 0;
    SERVICE_STATUS last{};
    bool mainReturned = false;
    std::deque<Control> queue;
};

struct Expectation {
    bool set = false;
    std::string name;
    std::vector<std::string> arguments;
};

/* scmMutex guards every field below; scmChanged is notified on every change. */
std::mutex scmMutex;
std::condition_variable &scmChanged = *new std::condition_variable;
std::map<uintptr_t, ScObject> &scHandles = *new std::map<uintptr_t, ScObject>;
std::set<std::string> &markedForDelete = *new std::set<std::string>;  /* lower-case names deleted while handles stay open */
Dispatcher &dispatcher = *new Dispatcher;
Expectation &expectation = *new Expectation;
std::vector<WinsimStatusReport> &reports = *new std::vector<WinsimStatusReport>;
DWORD serviceMainThreadId = 0;

std::string ServiceKey(const std::string &name)
{
    return ServicesKey + name;
}

/* A key below Services is a service once it has its Type value. */
bool ServiceRegistered(const std::string &name)
{
    DWORD type = 0;
    return RegistryGetAt(ServiceKey(name), "Type", &type, nullptr) && type == REG_DWORD;
}

bool RunsHere(const std::string &name)
{
    return dispatcher.active && EqualsNoCase(dispatcher.name, name);
}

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

SC_HANDLE NewScHandleLocked(ScKind kind, const std::string &name)
{
    uintptr_t value = NewHandleValue();
    scHandles[value] = ScObject{kind, name};
    return reinterpret_cast<SC_HANDLE>(value);
}

void SetDword(const std::string &key, const char *name, DWORD value)
{
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)};
    RegistrySetAt(key, name, REG_DWORD, bytes, sizeof bytes);
}

void SetText(const std::string &key, const char *name, DWORD type, const char *text)
{
    RegistrySetAt(key, name, type, text, strlen(text) + 1);
}

/* Marks every queued control as dropped. */
void DropQueueLocked()
{
    for (Control &control : dispatcher.queue)
        control.ticket->done = true;
    dispatcher.queue.clear();
}

bool StoppedLocked()
{
    return dispatcher.last.dwCurrentState == SERVICE_STOPPED;
}

std::shared_ptr<Ticket> QueueLocked(DWORD code)
{
    auto ticket = std::make_shared<Ticket>();
    dispatcher.queue.push_back(Control{code, ticket});
    scmChanged.notify_all();
    return ticket;
}

bool WaitLocked(std::unique_lock<std::mutex> &lock, DWORD timeoutMs, const std::function<bool()> &ready)
{
    if (timeoutMs == INFINITE) {
        scmChanged.wait(lock, ready);
        return true;
    }
    return scmChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace

void ResetScm()
{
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
    if (lpMachineName != nullptr || (lpDatabaseName != nullptr && strcmp(lpDatabaseName, "ServicesActive") != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(scmMutex);
    return winsim::NewScHandleLocked(winsim::ScKind::Manager, std::string());
}

SC_HANDLE WINAPI CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
                                DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                                DWORD dwErrorControl, LPCSTR lpBinaryPathName, LPCSTR lpLoadOrderGroup,
                                LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
                                LPCSTR lpPassword)
{
    (void)dwDesiredAccess;
    (void)lpdwTagId;
    (void)lpPassword;
    if (winsim::EnterFails("CreateServiceA"))
        return nullptr;
    std::lock_guard<std::mutex> guard(scmMutex);
    if (winsim::FindLocked("CreateServiceA", hSCManager, winsim::ScKind::Manager) == nullptr)
        return nullptr;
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
    if (winsim::markedForDelete.count(winsim::Lower(name))) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return nullptr;
    }
    if (winsim::ServiceRegistered(name)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    std::string key = winsim::ServiceKey(name);
    winsim::SetDword(key, "Type", dwServiceType);
    winsim::SetDword(key, "Start", dwStartType);
    winsim::SetDword(key, "ErrorControl", dwErrorControl);
    winsim::SetText(key, "ImagePath", REG_EXPAND_SZ, lpBinaryPathName);
    winsim::SetText(key, "DisplayName", REG_SZ, lpDisplayName != nullptr ? lpDisplayName : lpServiceName);
    winsim::SetText(key, "ObjectName", REG_SZ, lpServiceStartName != nullptr ? lpServiceStartName : "LocalSystem");
    if (lpLoadOrderGroup != nullptr && *lpLoadOrderGroup != '\0')
        winsim::SetText(key, "Group", REG_SZ, lpLoadOrderGroup);
    if (lpDependencies != nullptr && *lpDependencies != '\0') {
        /* A list of NUL-terminated names ended by an empty one. */
        size_t size = 0;
        while (lpDependencies[size] != '\0')
            size += strlen(lpDependencies + size) + 1;
        winsim::RegistrySetAt(key, "DependOnService", REG_MULTI_SZ, lpDependencies, size + 1);
    }
    return winsim::NewScHandleLocked(winsim::ScKind::Service, name);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    (void)dwDesiredAccess;
    if (winsim::EnterFails("OpenServiceA"))
        return nullptr;
    std::lock_guard<std::mutex> guard(scmMutex);
    if (winsim::FindLocked("OpenServiceA", hSCManager, winsim::ScKind::Manager) == nullptr)
        return nullptr;
    if (lpServiceName == nullptr || *lpServiceName == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (!winsim::ServiceRegistered(lpServiceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return winsim::NewScHandleLocked(winsim::ScKind::Service, lpServiceName);
}

BOOL WINAPI DeleteService(SC_HANDLE hService)
{
    if (winsim::EnterFails("DeleteService"))
        return FALSE;
    std::lock_guard<std::mutex> guard(scmMutex);
    const winsim::ScObject *service = winsim::FindLocked("DeleteService", hService, winsim::ScKind::Service);
    if (service == nullptr)
        return FALSE;
    std::string lower = winsim::Lower(service->name);
    if (winsim::markedForDelete.count(lower)) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    /* The registration goes at once; the name stays taken until the last handle closes. */
    winsim::RegistryDeleteTree(winsim::ServiceKey(service->name));
    winsim::markedForDelete.insert(lower);
    return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    if (winsim::EnterFails("ControlService"))
        return FALSE;
    std::unique_lock<std::mutex> lock(scmMutex);
    const winsim::ScObject *service = winsim::FindLocked("ControlService", hService, winsim::ScKind::Service);
    if (service == nullptr)
        return FALSE;
    if (lpServiceStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!winsim::RunsHere(service->name) || winsim::StoppedLocked()) {
        SetLastError(ERROR_SERVICE_NOT_ACTIVE);
        return FALSE;
    }
    DWORD state = winsim::dispatcher.last.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
        SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
        return FALSE;
    }
    if (dwControl == SERVICE_CONTROL_STOP && !(winsim::dispatcher.last.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    /* As on Windows, the call returns once the handler has returned, with
     * the status as it stands then. */
    std::shared_ptr<winsim::Ticket> ticket = winsim::QueueLocked(dwControl);
    if (!winsim::WaitLocked(lock, winsim::ControlTimeoutMs, [&] { return ticket->done; })) {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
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
    std::string lower = winsim::Lower(it->second.name);
    winsim::scHandles.erase(it);
    if (winsim::markedForDelete.count(lower)) {
        bool stillOpen = false;
        for (const auto &entry : winsim::scHandles)
            if (entry.second.kind == winsim::ScKind::Service && winsim::Lower(entry.second.name) == lower)
                stillOpen = true;
        if (!stillOpen)
            winsim::markedForDelete.erase(lower);
    }
    return TRUE;
}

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
    winsim::Expectation start = winsim::expectation;
    winsim::expectation = winsim::Expectation();
    const SERVICE_TABLE_ENTRYA *entry = lpServiceStartTable;
    while (entry->lpServiceName != nullptr && !winsim::EqualsNoCase(entry->lpServiceName, start.name))
        entry++;
    if (entry->lpServiceName == nullptr || entry->lpServiceProc == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return FALSE;
    }

    winsim::dispatcher = winsim::Dispatcher();
    winsim::dispatcher.active = true;
    winsim::dispatcher.name = start.name;
    winsim::dispatcher.statusHandle = winsim::NewHandleValue();
    winsim::dispatcher.last.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    winsim::dispatcher.last.dwCurrentState = SERVICE_START_PENDING;

    /* The start parameters live until the dispatcher returns, as on Windows. */
    std::vector<std::string> strings;
    strings.push_back(entry->lpServiceName);
    strings.insert(strings.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char *> vector;
    for (std::string &text : strings)
        vector.push_back(&text[0]);
    vector.push_back(nullptr);
    LPSERVICE_MAIN_FUNCTIONA serviceMain = entry->lpServiceProc;
    std::thread mainThread([&] {
        {
            std::lock_guard<std::mutex> guard(scmMutex);
            winsim::serviceMainThreadId = GetCurrentThreadId();
        }
        serviceMain(static_cast<DWORD>(strings.size()), vector.data());
        std::lock_guard<std::mutex> guard(scmMutex);
        winsim::dispatcher.mainReturned = true;
        winsim::scmChanged.notify_all();
    });

    /* Deliver controls one at a time until the service stopped and its main
     * returned. A main that returned without ever registering a handler can
     * never be stopped: rather than hang as Windows would, the dispatcher ends. */
    auto finished = [] {
        return winsim::dispatcher.mainReturned && (winsim::StoppedLocked() || winsim::dispatcher.handler == nullptr);
    };
    for (;;) {
        winsim::scmChanged.wait(lock, [&] {
            return finished() || (!winsim::StoppedLocked() && winsim::dispatcher.handler != nullptr &&
                                  !winsim::dispatcher.queue.empty());
        });
        if (finished())
            break;
        winsim::Control control = winsim::dispatcher.queue.front();
        winsim::dispatcher.queue.pop_front();
        LPHANDLER_FUNCTION handler = winsim::dispatcher.handler;
        lock.unlock();
        handler(control.code);
        lock.lock();
        control.ticket->delivered = true;
        control.ticket->done = true;
        winsim::scmChanged.notify_all();
    }
    lock.unlock();
    mainThread.join();
    lock.lock();
    winsim::DropQueueLocked();
    winsim::dispatcher.active = false;
    winsim::dispatcher.handler = nullptr;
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
    winsim::dispatcher.handler = lpHandlerProc;
    winsim::scmChanged.notify_all();
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(winsim::dispatcher.statusHandle);
}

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
    if (lpServiceStatus->dwCurrentState < SERVICE_STOPPED || lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    winsim::dispatcher.last = *lpServiceStatus;
    winsim::reports.push_back(WinsimStatusReport{*lpServiceStatus, GetCurrentThreadId()});
    if (winsim::StoppedLocked())
        winsim::DropQueueLocked();  /* no control reaches a stopped service */
    winsim::scmChanged.notify_all();
    return TRUE;
}

void winsim_scm_expect_start(const char *name, int argc, const char *const *argv)
{
    std::lock_guard<std::mutex> guard(scmMutex);
    winsim::expectation = winsim::Expectation();
    winsim::expectation.set = true;
    winsim::expectation.name = name != nullptr ? name : "";
    for (int i = 0; i < argc && argv != nullptr; i++)
        winsim::expectation.arguments.push_back(argv[i] != nullptr ? argv[i] : "");
}

bool winsim_scm_control(DWORD code)
{
    std::lock_guard<std::mutex> guard(scmMutex);
    if (!winsim::dispatcher.active || winsim::StoppedLocked())
        return false;
    winsim::QueueLocked(code);
    return true;
}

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
    return winsim::reports;
}

bool winsim_scm_wait_for_state(DWORD state, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(scmMutex);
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
    return winsim::dispatcher.active;
}

DWORD winsim_scm_service_main_thread_id()
{
    std::lock_guard<std::mutex> guard(scmMutex);
    return winsim::serviceMainThreadId;
}
