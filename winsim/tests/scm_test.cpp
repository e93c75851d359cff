// The service control manager: registrations, and the in-process dispatcher.
#include <gtest/gtest.h>
#include <winsim.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Must name the same service as the "Korvane" that Install passes, since the tests look under this
// key for what CreateServiceA and DeleteService did to the registry.
const char ServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane";

// Every test starts from a reset simulator, so the tests can expect absolute values, such as a
// misuse count of 1 or exactly two status reports. The globals in the namespaces below belong to
// this file, and a test that needs them fresh has to set them itself.
class Scm : public ::testing::Test {
protected:
    void SetUp() override { winsim_reset(); }
};

// Returns CreateServiceA's result unchecked, because some tests call this to see creation refused.
// A non-null handle belongs to the caller, and leaving it open keeps the name occupied after a
// DeleteService.
SC_HANDLE Install(SC_HANDLE manager)
{
    // The registry test compares these arguments byte for byte, so a change here needs the same
    // change in its table. The account argument is left null, and that test expects ObjectName to
    // read LocalSystem for it.
    return CreateServiceA(manager, "Korvane", "Korvane Server", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "\"/opt/korvane\" -s", nullptr, nullptr,
                          nullptr, nullptr, nullptr);
}

TEST_F(Scm, CreateStoresTheServiceInTheRegistry)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = Install(manager);
    ASSERT_NE(service, nullptr);

    // Values are compared as raw registry bytes. A DWORD is little-endian, so
    // SERVICE_WIN32_OWN_PROCESS (0x10) is 10 00 00 00; the explicit length 4 is needed because a
    // std::string built from the literal alone would stop at the first zero byte. Texts include
    // their terminator: the 17 characters of the image path make 18 bytes.
    struct Expected {
        const char *name;
        DWORD type;
        std::string bytes;
    } values[] = {
        {"Type", REG_DWORD, std::string("\x10\0\0\0", 4)},
        {"Start", REG_DWORD, std::string("\x03\0\0\0", 4)},
        {"ErrorControl", REG_DWORD, std::string("\x01\0\0\0", 4)},
        {"ImagePath", REG_EXPAND_SZ, std::string("\"/opt/korvane\" -s") + '\0'},
        {"DisplayName", REG_SZ, std::string("Korvane Server") + '\0'},
        {"ObjectName", REG_SZ, std::string("LocalSystem") + '\0'},
    };
    for (const Expected &value : values) {
        DWORD type = 0;
        std::vector<BYTE> data;
        // A missing value ends the test here, since type and data would have nothing meaningful to
        // compare.
        ASSERT_TRUE(winsim_registry_get(ServiceKey, value.name, &type, &data)) << value.name;
        EXPECT_EQ(type, value.type) << value.name;
        EXPECT_EQ(std::string(data.begin(), data.end()), value.bytes) << value.name;
    }

    // The odd last-error value is a marker: if the refused call forgot to set an error, the check
    // would see 0xdeadbeef and not a plausible code left by an earlier call. The other tests use
    // it the same way.
    SetLastError(0xdeadbeef);
    EXPECT_EQ(Install(manager), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

    // The service was created but never started, so its state is STOPPED, and a stop request fails
    // for want of a running service and not for want of rights.
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    /* Shutdown notices come from the service manager alone, running or not. */
    for (DWORD control : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_PRESHUTDOWN}) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(ControlService(service, control, &status)) << control;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << control;
    }
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
    // Closing the manager a second time is deliberate. It has to fail and be counted, and the
    // exact count of 1 also shows that none of the earlier calls, refused ones included, was taken
    // for handle misuse.
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
}

TEST_F(Scm, DeleteRemovesTheWholeKeyAndHoldsTheNameUntilClosed)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SetLastError(0xdeadbeef);
    EXPECT_EQ(OpenServiceA(manager, "Korvane", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    // A Parameters key written before the service exists does not make it a service.
    ASSERT_TRUE(winsim_registry_set_string("SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters",
                                           "AppParameters", "x"));
    // The creating handle is closed at once, so that the handle opened next is the only one
    // holding the service. Otherwise the name would still be taken after that one is closed below.
    CloseServiceHandle(Install(manager));
    // The upper-case spelling checks that a service is found whatever the case of its name.
    SC_HANDLE service = OpenServiceA(manager, "KORVANE", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(DeleteService(service));
    // The Parameters subkey written above must not keep the service's key alive, so deletion has
    // to take the whole tree.
    EXPECT_FALSE(winsim_registry_key_exists(ServiceKey));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The registry key is gone by now, but the open handle still reserves the name. The error
    // therefore has to be the marked-for-delete one and not ERROR_SERVICE_EXISTS.
    EXPECT_EQ(Install(manager), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // Closing the last handle completes the deletion, and only then can the same name be created
    // again.
    CloseServiceHandle(service);
    SC_HANDLE fresh = Install(manager);
    EXPECT_NE(fresh, nullptr);
    CloseServiceHandle(fresh);
    CloseServiceHandle(manager);
}

/* QueryServiceConfig2A of one level into a buffer of exactly the size it
 * asks for, checking the size query first; the bytes, or empty on failure. */
std::vector<BYTE> QueryConfig(SC_HANDLE service, DWORD level)
{
    // Starts as a marker so that a call which never writes the size can be told from one that
    // does. The check below turns that case, and a size above 4096, into an empty answer before
    // the size is used for an allocation.
    DWORD needed = 0xdeadbeef;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(QueryServiceConfig2A(service, level, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    if (needed == 0xdeadbeef || needed > 4096)
        return {};
    /* One byte short fails the same way; the pattern past the end stays. */
    std::vector<BYTE> buffer(needed + 16, 0xAB);
    DWORD again = 0;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(QueryServiceConfig2A(service, level, buffer.data(), needed - 1, &again));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(again, needed);
    // The check starts at the first byte the call was not given. With needed at 4, the buffer has
    // 20 bytes, the call may touch bytes 0 to 2, and bytes 3 to 19 must still hold the pattern.
    for (size_t i = needed - 1; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], 0xAB) << "byte " << i << " written by a call given " << needed - 1;
    // Exactly the size asked for must be enough; with needed at 4, the loop after this checks
    // bytes 4 to 19.
    EXPECT_TRUE(QueryServiceConfig2A(service, level, buffer.data(), needed, &again));
    for (size_t i = needed; i < buffer.size(); i++)
        EXPECT_EQ(buffer[i], 0xAB) << "byte " << i << " past the " << needed << " asked for";
    // Drops the 16 guard bytes. Shrinking a vector does not move its storage, and neither does
    // returning it, so pointers that the call wrote into the answer still point into the caller's
    // vector. FailureActions depends on that.
    buffer.resize(needed);
    return buffer;
}

/* The failure actions as the service manager gives them back, as text:
 * "reset/reboot/command/type:delay,...", "-" for a NULL text. Pointers
 * must point into the answer. */
std::string FailureActions(SC_HANDLE service)
{
    std::vector<BYTE> bytes = QueryConfig(service, SERVICE_CONFIG_FAILURE_ACTIONS);
    // A failed QueryConfig gives an empty vector and ends here too, so the caller's comparison
    // fails with readable text and no bytes are read.
    if (bytes.size() < sizeof(SERVICE_FAILURE_ACTIONSA))
        return "too short";
    SERVICE_FAILURE_ACTIONSA info;
    // Only the structure is copied out; its pointers still refer to the bytes in the vector, which
    // has to live until the text is built.
    memcpy(&info, bytes.data(), sizeof info);
    const BYTE *begin = bytes.data();
    const BYTE *end = begin + bytes.size();
    // True when the whole range from p, size bytes long, lies within the answer. The end is
    // exclusive, so a range that finishes on the last byte is accepted.
    auto inside = [&](const void *p, size_t size) {
        return static_cast<const BYTE *>(p) >= begin && static_cast<const BYTE *>(p) + size <= end;
    };
    auto text = [&](const char *p) -> std::string {
        if (p == nullptr)
            return "-";
        // The terminator must also be found before the end of the answer, since the conversion to
        // std::string below reads up to it. A pointer into the last byte passes only if that byte
        // is zero.
        if (!inside(p, 1) || memchr(p, 0, static_cast<size_t>(end - reinterpret_cast<const BYTE *>(p))) == nullptr)
            return "outside";
        return p;
    };
    std::string result = std::to_string(info.dwResetPeriod) + "/" + text(info.lpRebootMsg) + "/" +
                         text(info.lpCommand) + "/";
    // Checked for the full array before any element is read, so a wrong count or pointer shows up
    // as text in the comparison and not as a stray read.
    if (info.cActions > 0 && !inside(info.lpsaActions, info.cActions * sizeof(SC_ACTION)))
        return result + "actions outside";
    // With no actions the pointer must be null as well. A leftover pointer changes the text, so it
    // no longer equals the "0/-/-/" expected of a service without actions.
    if (info.cActions == 0 && info.lpsaActions != nullptr)
        return result + "actions without a count";
    for (DWORD i = 0; i < info.cActions; i++) {
        SC_ACTION action;
        memcpy(&action, &info.lpsaActions[i], sizeof action);
        // An SC_ACTION_RESTART after 10000 ms becomes "1:10000", and each later action is preceded
        // by a comma.
        result += (i > 0 ? "," : "") + std::to_string(action.Type) + ":" + std::to_string(action.Delay);
    }
    return result;
}

// Reads a level whose structure is a single DWORD, which holds for the failure actions flag and
// the preshutdown timeout. An answer of another size fails the size check and gives 0xdeadbeef,
// which none of the callers expects.
DWORD ConfigDword(SC_HANDLE service, DWORD level)
{
    std::vector<BYTE> bytes = QueryConfig(service, level);
    DWORD value = 0xdeadbeef;
    EXPECT_EQ(bytes.size(), sizeof value);
    if (bytes.size() == sizeof value)
        memcpy(&value, bytes.data(), sizeof value);
    return value;
}

/* Failure actions, their flag and the preshutdown timeout are kept per
 * service, read back exactly, checked before anything changes, and go with
 * the service. */
TEST_F(Scm, OptionalConfigurationIsKeptPerService)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = Install(manager);
    // A second service that is never configured. It is read back after the first is changed, to
    // show that settings do not leak from one service to another.
    SC_HANDLE other = CreateServiceA(manager, "Other", "Other", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "other.exe", nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    ASSERT_NE(other, nullptr);
    /* What a new service has. */
    EXPECT_EQ(FailureActions(service), "0/-/-/");
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), 0u);
    // The default preshutdown timeout is in milliseconds, so this is three minutes.
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_PRESHUTDOWN_INFO), 180000u);

    SC_ACTION actions[] = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RUN_COMMAND, 30000}, {SC_ACTION_NONE, 0}};
    char reboot[] = "going down";
    char command[] = "notify.exe";
    SERVICE_FAILURE_ACTIONSA set = {86400, reboot, command, 3, actions};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &set));
    SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag));
    SERVICE_PRESHUTDOWN_INFO preshutdown = {60000};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown));
    // The settings above as FailureActions prints them: a reset period of 86400 seconds (one day),
    // both texts, then restart (1), run command (3) and none (0), each with its delay. The refused
    // calls below are measured against this text.
    const std::string full = "86400/going down/notify.exe/1:10000,3:30000,0:0";
    EXPECT_EQ(FailureActions(service), full);
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), 1u);
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_PRESHUTDOWN_INFO), 60000u);
    EXPECT_EQ(FailureActions(other), "0/-/-/");
    EXPECT_EQ(ConfigDword(other, SERVICE_CONFIG_PRESHUTDOWN_INFO), 180000u);

    /* Refused calls change nothing. */
    char empty[] = "";
    // The first entry is valid and the second gets its type overwritten below. A structure that
    // counts two actions is therefore invalid, while one that counts only the first is well formed
    // and can fail only for other reasons, such as missing rights.
    SC_ACTION bad[] = {{SC_ACTION_RESTART, 1}, {SC_ACTION_NONE, 1}};
    const DWORD unknownType = 9;  /* written as bytes: the enumeration has no such value */
    memcpy(&bad[1].Type, &unknownType, sizeof unknownType);
    SERVICE_FAILURE_ACTIONSA invalid = {1, empty, empty, 2, bad};
    // Two more handles to the same service, each with a single right, so that a refusal can be
    // traced to the right that is absent. Both must be closed before the name can be used again
    // after the deletion.
    SC_HANDLE changeOnly = OpenServiceA(manager, "Korvane", SERVICE_CHANGE_CONFIG);
    SC_HANDLE queryOnly = OpenServiceA(manager, "Korvane", SERVICE_QUERY_CONFIG);
    SERVICE_FAILURE_ACTIONSA restart = {1, empty, empty, 1, bad};
    DWORD needed = 0;
    BYTE buffer[64];
    // Each call is held as a function and made inside the loop, so the last-error marker is set
    // just before it and the stored settings are read just after it. The lambdas capture by
    // reference and rely on the locals above outliving the loop.
    struct Refused {
        const char *what;
        std::function<BOOL()> call;
        DWORD error;
    } refused[] = {
        {"unknown action", [&] { return ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &invalid); },
         ERROR_INVALID_PARAMETER},
        {"restart without SERVICE_START",
         [&] { return ChangeServiceConfig2A(changeOnly, SERVICE_CONFIG_FAILURE_ACTIONS, &restart); }, ERROR_ACCESS_DENIED},
        {"change without SERVICE_CHANGE_CONFIG",
         [&] { return ChangeServiceConfig2A(queryOnly, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown); },
         ERROR_ACCESS_DENIED},
        {"query without SERVICE_QUERY_CONFIG",
         [&] { return QueryServiceConfig2A(changeOnly, SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer, sizeof buffer, &needed); },
         ERROR_ACCESS_DENIED},
        {"change of another level", [&] { return ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &flag); },
         ERROR_INVALID_LEVEL},
        {"query of another level",
         [&] { return QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, buffer, sizeof buffer, &needed); },
         ERROR_INVALID_LEVEL},
        {"no size pointer",
         [&] { return QueryServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer, sizeof buffer, nullptr); },
         RPC_X_NULL_REF_POINTER},
        {"manager handle", [&] { return ChangeServiceConfig2A(manager, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown); },
         ERROR_INVALID_HANDLE},
        {"injected change fault",
         [&] {
             // The fault is armed right before its own call. Arming it while the table is built
             // would let another call run into it first.
             winsim_fail("ChangeServiceConfig2A", ERROR_SERVICE_REQUEST_TIMEOUT);
             return ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &restart);
         },
         ERROR_SERVICE_REQUEST_TIMEOUT},
        {"injected query fault",
         [&] {
             // This fault has to be used up by the one call that follows, because the checks after
             // each refused call read the settings through QueryServiceConfig2A too and must
             // succeed.
             winsim_fail("QueryServiceConfig2A", ERROR_SERVICE_REQUEST_TIMEOUT);
             return QueryServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer, sizeof buffer, &needed);
         },
         ERROR_SERVICE_REQUEST_TIMEOUT},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.what);
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(r.call());
        EXPECT_EQ(GetLastError(), r.error);
        // Reading both settings back after each refusal catches a call that stores part of its
        // input before it fails. The invalid structure, for example, would show as a reset period
        // of 1.
        EXPECT_EQ(FailureActions(service), full);
        EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_PRESHUTDOWN_INFO), 60000u);
    }
    EXPECT_EQ(winsim_handle_misuse_count(), 1);  /* the manager handle */

    /* NULL leaves a text or the actions as they are, "" removes a text, no
     * actions remove them (and their reset period). */
    SERVICE_FAILURE_ACTIONSA textsOnly = {5, empty, nullptr, 0, nullptr};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &textsOnly));
    // The reset period of 5 was not taken, because a null actions pointer leaves both the actions
    // and their period alone. Only the reboot text, given as "", is gone.
    EXPECT_EQ(FailureActions(service), "86400/-/notify.exe/1:10000,3:30000,0:0");
    // Here the count is 0 but the pointer is not null, which is what asks for removal. The empty
    // command removes the last text, and the period of 5 is not stored either, so everything reads
    // as on a new service.
    SERVICE_FAILURE_ACTIONSA noActions = {5, nullptr, empty, 0, actions};
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &noActions));
    EXPECT_EQ(FailureActions(service), "0/-/-/");
    // A null structure is accepted and changes nothing, so the timeout stays at 60000.
    ASSERT_TRUE(ChangeServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, nullptr));
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_PRESHUTDOWN_INFO), 60000u);

    /* Deleted, the service answers no more; made again, it has nothing of the old one. */
    ASSERT_TRUE(DeleteService(service));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(QueryServiceConfig2A(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer, sizeof buffer, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // All three handles refer to the deleted service, and any one left open would make the Install
    // below fail.
    for (SC_HANDLE handle : {service, changeOnly, queryOnly})
        CloseServiceHandle(handle);
    service = Install(manager);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_PRESHUTDOWN_INFO), 180000u);
    EXPECT_EQ(ConfigDword(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), 0u);
    CloseServiceHandle(service);
    CloseServiceHandle(other);
    CloseServiceHandle(manager);
}

TEST_F(Scm, DispatcherNeedsTheScm)
{
    // The table ends with a null entry, and its names need a const_cast because the structure
    // takes a non-const string. No start is announced with winsim_scm_expect_start, so the
    // dispatcher has to fail at once and can be called on the test's own thread.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Korvane"), [](DWORD, LPSTR *) {}}, {nullptr, nullptr}};
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Korvane", [](DWORD) {}), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_RUNNING;
    EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// A minimal service: reports RUNNING from ServiceMain, stops from its handler.
namespace service {
// Set by Main on the service's thread and read by Report, also when Handler calls it on the
// dispatcher's thread. Main therefore registers before it reports RUNNING, and the tests send
// controls only after that report.
SERVICE_STATUS_HANDLE handle;
std::vector<std::string> arguments;
std::vector<DWORD> controls;
// The test has to create this event before it starts the dispatcher, because Main waits on it and
// Handler sets it.
HANDLE stopped;

// The result of SetServiceStatus is ignored on purpose: with a failed RUNNING report Main still
// goes on to wait for its stop, which FailedStatusReportIsNotRecorded needs.
void Report(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(handle, &status);
}

void WINAPI Handler(DWORD code)
{
    controls.push_back(code);  // handler calls are serialised by the dispatcher
    if (code == SERVICE_CONTROL_STOP) {
        // STOPPED is reported before the handler returns, so a ControlService caller gets that
        // state back. Other controls are only recorded and leave the service RUNNING.
        Report(SERVICE_STOPPED);
        SetEvent(stopped);
    }
}

void WINAPI Main(DWORD argc, LPSTR *argv)
{
    // The arguments are copied into strings, so the test can compare them after the service has
    // ended without relying on argv.
    arguments.assign(argv, argv + argc);
    handle = RegisterServiceCtrlHandlerA("Korvane", Handler);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(stopped, INFINITE);
}
}  // namespace service

/* ControlService returns once the handler has returned, with the status as
 * the handler left it: a report made just before the handler returns is
 * the one the caller gets. */
namespace lateservice {
SERVICE_STATUS_HANDLE handle;
HANDLE stopped;

void Report(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(handle, &status);
}

void WINAPI Handler(DWORD code)
{
    if (code == SERVICE_CONTROL_STOP) {
        // Only STOP_PENDING is reported here; waking Main makes it report STOPPED from its own
        // thread. The caller of ControlService may thus see either state, depending on which
        // thread is quicker.
        Report(SERVICE_STOP_PENDING);
        SetEvent(stopped);
    }
}

void WINAPI Main(DWORD, LPSTR *)
{
    handle = RegisterServiceCtrlHandlerA("Korvane", Handler);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(stopped, INFINITE);
    Report(SERVICE_STOPPED);
}
}  // namespace lateservice

TEST_F(Scm, ControlServiceWaitsForTheHandler)
{
    lateservice::stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE registered = Install(manager);
    winsim_scm_expect_start("Korvane");
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Korvane"), lateservice::Main}, {nullptr, nullptr}};
    // The dispatcher blocks until the service has stopped, so it needs a thread of its own while
    // the test plays the client.
    std::thread dispatcher([&] { StartServiceCtrlDispatcherA(table); });
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 5000));

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(registered, SERVICE_CONTROL_STOP, &status));
    /* STOPPED may follow at once on the service thread; RUNNING would mean
     * the call returned before the handler's report. */
    EXPECT_NE(status.dwCurrentState, SERVICE_RUNNING);
    dispatcher.join();
    CloseServiceHandle(registered);
    CloseServiceHandle(manager);
    CloseHandle(lateservice::stopped);
}

TEST_F(Scm, DispatcherRunsMainAndDeliversControlsInOrder)
{
    service::stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The vector is shared with the other tests that run service::Main, and their stop controls
    // would otherwise appear in the exact list compared below.
    service::controls.clear();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE registered = Install(manager);

    const char *parameters[] = {"-Dx=1", "arg"};
    winsim_scm_expect_start("Korvane", 2, parameters);
    // The started service is second in the table, so a dispatcher that simply ran the first entry
    // would never report RUNNING and the wait below would fail.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Other"), [](DWORD, LPSTR *) {}},
                                    {const_cast<LPSTR>("Korvane"), service::Main},
                                    {nullptr, nullptr}};
    std::atomic<BOOL> result{FALSE};
    // A plain variable is enough, since it is written on the dispatcher's thread and read only
    // after the join.
    DWORD dispatcherThread = 0;
    std::thread dispatcher([&] {
        dispatcherThread = GetCurrentThreadId();
        result = StartServiceCtrlDispatcherA(table);
    });
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 5000));
    EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 5000));

    /* A client cannot send a shutdown notice to a running service; the
     * service manager's own path delivers it. */
    SERVICE_STATUS status{};
    for (DWORD control : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_PRESHUTDOWN}) {
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(ControlService(registered, control, &status)) << control;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << control;
    }
    EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_SHUTDOWN, 5000));

    // Handler did nothing but record the shutdown notice, so the service is still RUNNING and can
    // take the stop that follows.
    ASSERT_TRUE(QueryServiceStatus(registered, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(registered, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);  // the state once the handler returned
    dispatcher.join();
    EXPECT_TRUE(result);
    EXPECT_FALSE(winsim_scm_dispatcher_running());
    // With the dispatcher gone there is nobody to deliver a control to, and sending one must fail.
    EXPECT_FALSE(winsim_scm_control(SERVICE_CONTROL_STOP));

    EXPECT_EQ(service::arguments, (std::vector<std::string>{"Korvane", "-Dx=1", "arg"}));
    // The single SHUTDOWN is the one from winsim_scm_control_sync. It proves that the refused
    // ControlService calls never reached the handler, and PRESHUTDOWN is absent for the same
    // reason.
    EXPECT_EQ(service::controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_SHUTDOWN,
                                                     SERVICE_CONTROL_STOP}));
    std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
    // Only Main's RUNNING and the handler's STOPPED are expected, as INTERROGATE and SHUTDOWN
    // cause no report from this service.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].status.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(reports[0].threadId, winsim_scm_service_main_thread_id());
    EXPECT_EQ(reports[1].status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(reports[1].threadId, dispatcherThread);  // handlers run on the dispatcher's thread

    // The status handle died with the dispatcher.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(SetServiceStatus(service::handle, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(service::stopped);
    CloseServiceHandle(registered);
    CloseServiceHandle(manager);
}

/* The dispatcher returns once the service has reported stopped, as
 * Windows's does, while ServiceMain still runs: a process must not take
 * the dispatcher's return for the end of its service's threads. */
namespace stoppedearly {
// Keeps Main from returning until the test allows it, so that the dispatcher's return can be
// observed while Main is certain to be running.
HANDLE goOn;
std::atomic<bool> mainReturned{false};

void WINAPI Handler(DWORD) {}

void WINAPI Main(DWORD, LPSTR *)
{
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("Korvane", Handler);
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
    SetServiceStatus(handle, &status);
    WaitForSingleObject(goOn, INFINITE);
    mainReturned = true;
}
}  // namespace stoppedearly

TEST_F(Scm, DispatcherReturnsOnceStoppedIsReported)
{
    stoppedearly::goOn = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    winsim_scm_expect_start("Korvane");
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Korvane"), stoppedearly::Main}, {nullptr, nullptr}};
    // Called directly on the test's thread: Main reports STOPPED without any control being sent,
    // and that report alone must end the call. If the dispatcher waited for Main instead, the test
    // would hang here.
    EXPECT_TRUE(StartServiceCtrlDispatcherA(table));
    EXPECT_FALSE(stoppedearly::mainReturned.load());
    EXPECT_FALSE(winsim_scm_dispatcher_running());
    SetEvent(stoppedearly::goOn);
    // Nothing joins the ServiceMain thread, so the test polls until Main has finished its wait,
    // and only then closes the event.
    while (!stoppedearly::mainReturned.load())
        Sleep(1);
    CloseHandle(stoppedearly::goOn);
}

TEST_F(Scm, FailedStatusReportIsNotRecorded)
{
    service::stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    winsim_fail("SetServiceStatus", ERROR_INVALID_DATA);  // the RUNNING report fails
    winsim_scm_expect_start("Korvane");
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Korvane"), service::Main}, {nullptr, nullptr}};
    std::thread dispatcher([&] { StartServiceCtrlDispatcherA(table); });
    // Waits for the call and not for the state, because the failed report never makes the service
    // RUNNING. Main registers its handler before it reports, so once the call is counted a stop
    // can be delivered.
    while (winsim_call_count("SetServiceStatus") == 0)
        Sleep(1);
    EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    dispatcher.join();
    std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
    // Only the handler's STOPPED is left: the fault was used up by the RUNNING report, which must
    // leave no entry.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status.dwCurrentState, SERVICE_STOPPED);
    CloseHandle(service::stopped);
}

/* The report hook runs inside each recorded SetServiceStatus, with the
 * report recorded already; a reset removes it. */
namespace hooked {
std::vector<DWORD> states;
std::vector<size_t> recordedAtCall;

void Hook(const SERVICE_STATUS &status)
{
    states.push_back(status.dwCurrentState);
    // Asks winsim for the reports from inside the hook, so the count shows whether the current
    // report was stored before the hook ran, and the hook must be able to call back without
    // blocking.
    recordedAtCall.push_back(winsim_scm_status_reports().size());
}
}  // namespace hooked

TEST_F(Scm, ReportHookRunsInsideEachRecordedReport)
{
    service::stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Set after the fixture's reset, which would have removed it, and before the start, so that
    // the RUNNING report is not missed.
    winsim_scm_set_report_hook(hooked::Hook);
    winsim_scm_expect_start("Korvane");
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Korvane"), service::Main}, {nullptr, nullptr}};
    std::thread dispatcher([&] { StartServiceCtrlDispatcherA(table); });
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
    EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    dispatcher.join();
    EXPECT_EQ(hooked::states, (std::vector<DWORD>{SERVICE_RUNNING, SERVICE_STOPPED}));
    // The first call sees one stored report and the second sees two, so each report counts itself.
    // A hook that ran before the recording would give 0 and 1.
    EXPECT_EQ(hooked::recordedAtCall, (std::vector<size_t>{1, 2}));
    winsim_reset();
    SERVICE_STATUS status{};
    status.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234), &status);
    EXPECT_EQ(hooked::states.size(), 2u);
    CloseHandle(service::stopped);
}

}  // namespace
