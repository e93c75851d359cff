// The service control manager: registrations, and the in-process dispatcher.
#include <gtest/gtest.h>
#include <winsim.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

const char ServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane";

class Scm : public ::testing::Test {
protected:
    void SetUp() override { winsim_reset(); }
};

SC_HANDLE Install(SC_HANDLE manager)
{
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
        ASSERT_TRUE(winsim_registry_get(ServiceKey, value.name, &type, &data)) << value.name;
        EXPECT_EQ(type, value.type) << value.name;
        EXPECT_EQ(std::string(data.begin(), data.end()), value.bytes) << value.name;
    }

    SetLastError(0xdeadbeef);
    EXPECT_EQ(Install(manager), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_EXISTS));

    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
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
    CloseServiceHandle(Install(manager));
    SC_HANDLE service = OpenServiceA(manager, "KORVANE", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(DeleteService(service));
    EXPECT_FALSE(winsim_registry_key_exists(ServiceKey));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_EQ(Install(manager), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    CloseServiceHandle(service);
    SC_HANDLE fresh = Install(manager);
    EXPECT_NE(fresh, nullptr);
    CloseServiceHandle(fresh);
    CloseServiceHandle(manager);
}

TEST_F(Scm, DispatcherNeedsTheScm)
{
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
SERVICE_STATUS_HANDLE handle;
std::vector<std::string> arguments;
std::vector<DWORD> controls;
HANDLE stopped;

void Report(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(handle, &status);
}

void WINAPI Handler(DWORD code)
{
    controls.push_back(code);  // handler calls are serialised by the dispatcher
    if (code == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOPPED);
        SetEvent(stopped);
    }
}

void WINAPI Main(DWORD argc, LPSTR *argv)
{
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
    service::controls.clear();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE registered = Install(manager);

    const char *parameters[] = {"-Dx=1", "arg"};
    winsim_scm_expect_start("Korvane", 2, parameters);
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Other"), [](DWORD, LPSTR *) {}},
                                    {const_cast<LPSTR>("Korvane"), service::Main},
                                    {nullptr, nullptr}};
    std::atomic<BOOL> result{FALSE};
    DWORD dispatcherThread = 0;
    std::thread dispatcher([&] {
        dispatcherThread = GetCurrentThreadId();
        result = StartServiceCtrlDispatcherA(table);
    });
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 5000));
    EXPECT_TRUE(winsim_scm_control_sync(SERVICE_CONTROL_INTERROGATE, 5000));

    SERVICE_STATUS status{};
    ASSERT_TRUE(QueryServiceStatus(registered, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
    ASSERT_TRUE(ControlService(registered, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);  // the state once the handler returned
    dispatcher.join();
    EXPECT_TRUE(result);
    EXPECT_FALSE(winsim_scm_dispatcher_running());
    EXPECT_FALSE(winsim_scm_control(SERVICE_CONTROL_STOP));

    EXPECT_EQ(service::arguments, (std::vector<std::string>{"Korvane", "-Dx=1", "arg"}));
    EXPECT_EQ(service::controls, (std::vector<DWORD>{SERVICE_CONTROL_INTERROGATE, SERVICE_CONTROL_STOP}));
    std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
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

TEST_F(Scm, FailedStatusReportIsNotRecorded)
{
    service::stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    winsim_fail("SetServiceStatus", ERROR_INVALID_DATA);  // the RUNNING report fails
    winsim_scm_expect_start("Korvane");
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Korvane"), service::Main}, {nullptr, nullptr}};
    std::thread dispatcher([&] { StartServiceCtrlDispatcherA(table); });
    while (winsim_call_count("SetServiceStatus") == 0)
        Sleep(1);
    EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    dispatcher.join();
    std::vector<WinsimStatusReport> reports = winsim_scm_status_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].status.dwCurrentState, SERVICE_STOPPED);
    CloseHandle(service::stopped);
}

}  // namespace
