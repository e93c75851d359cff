// The install and remove commands against winsim's service control manager.
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <tuple>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <aclapi.h>
#include <winsim.h>

#include "install/install.h"

using namespace kvtest;

namespace {

typedef std::vector<std::string> Strings;

const char ModulePath[] = "C:\\Program Files\\Korvane Server\\korvane.exe";

/* Runs the command; its output, and its result in *code when given. */
std::string Install(Strings arguments, DWORD *code = nullptr)
{
    Strings argv = {ModulePath, "-i"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Vector vector(argv);
    testing::internal::CaptureStdout();
    DWORD result = InstallService(static_cast<int>(vector.count()), vector.data());
    if (code != nullptr)
        *code = result;
    return testing::internal::GetCapturedStdout();
}

std::string Remove(DWORD *code = nullptr)
{
    testing::internal::CaptureStdout();
    DWORD result = RemoveService();
    if (code != nullptr)
        *code = result;
    return testing::internal::GetCapturedStdout();
}

/* One level of the service's optional configuration, as the service
 * manager gives it back; empty when the query fails. */
std::vector<BYTE> ServiceConfig(DWORD level)
{
    std::vector<BYTE> bytes;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, "Korvane", SERVICE_QUERY_CONFIG);
    DWORD needed = 0;
    if (service != nullptr && !QueryServiceConfig2A(service, level, nullptr, 0, &needed) && needed > 0) {
        bytes.resize(needed);
        if (!QueryServiceConfig2A(service, level, bytes.data(), needed, &needed))
            bytes.clear();
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return bytes;
}

/* The failure actions as "reset/reboot/command/type:delay,...", "-" for none. */
std::string FailureActions()
{
    std::vector<BYTE> bytes = ServiceConfig(SERVICE_CONFIG_FAILURE_ACTIONS);
    if (bytes.size() < sizeof(SERVICE_FAILURE_ACTIONSA))
        return "no answer";
    SERVICE_FAILURE_ACTIONSA info;
    memcpy(&info, bytes.data(), sizeof info);
    std::string text = std::to_string(info.dwResetPeriod) + "/" + (info.lpRebootMsg ? info.lpRebootMsg : "-") + "/" +
                       (info.lpCommand ? info.lpCommand : "-") + "/";
    for (DWORD i = 0; i < info.cActions; i++)
        text += (i > 0 ? "," : "") + std::to_string(info.lpsaActions[i].Type) + ":" +
                std::to_string(info.lpsaActions[i].Delay);
    return text;
}

DWORD ConfigDword(DWORD level)
{
    std::vector<BYTE> bytes = ServiceConfig(level);
    DWORD value = 0xdeadbeef;
    if (bytes.size() == sizeof value)
        memcpy(&value, bytes.data(), sizeof value);
    return value;
}

/* What a fresh install sets: restart after 10 s, 30 s, then 60 s, the count
 * reset after a day, non-crash failures counted, 60 s before shutdown. */
const char InstalledRecovery[] = "86400/-/-/1:10000,1:30000,1:60000";

bool HasValue(const char *key, const char *name)
{
    return winsim_registry_get(key, name, nullptr, nullptr);
}

DWORD Dword(const char *key, const char *name)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_TRUE(winsim_registry_get(key, name, &type, &data)) << name;
    EXPECT_EQ(type, REG_DWORD) << name;
    EXPECT_EQ(data.size(), 4u) << name;
    if (data.size() != 4)
        return 0xdeadbeef;
    return data[0] | data[1] << 8 | data[2] << 16 | static_cast<DWORD>(data[3]) << 24;
}

/* A string value with its type; the data must end in exactly one NUL. */
std::string Text(const char *key, const char *name, DWORD expectedType = REG_SZ)
{
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_TRUE(winsim_registry_get(key, name, &type, &data)) << name;
    EXPECT_EQ(type, expectedType) << name;
    if (data.empty() || data.back() != 0) {
        ADD_FAILURE() << name << " stored without its terminator";
        return std::string(data.begin(), data.end());
    }
    return std::string(data.begin(), data.end() - 1);
}

/* Every value the install command writes, for comparing registry states. */
Strings Snapshot()
{
    Strings values;
    struct {
        const char *key;
        const char *name;
    } names[] = {{ServicesKey, "Type"},          {ServicesKey, "Start"},
                 {ServicesKey, "ErrorControl"},  {ServicesKey, "ImagePath"},
                 {ServicesKey, "ObjectName"},    {ServicesKey, "DisplayName"},
                 {EventSourceKey, "EventMessageFile"}, {EventSourceKey, "TypesSupported"},
                 {ParametersKey, "AppParameters"}};
    for (const auto &n : names) {
        DWORD type = 0;
        std::vector<BYTE> data;
        if (winsim_registry_get(n.key, n.name, &type, &data))
            values.push_back(std::string(n.name) + "=" + std::to_string(type) + ":" +
                             std::string(data.begin(), data.end()));
        else
            values.push_back(std::string(n.name) + " missing");
    }
    return values;
}

class InstallCommand : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        winsim_set_module_path(ModulePath);
    }
};

TEST_F(InstallCommand, RegistersServiceEventSourceAndParameters)
{
    for (const char *path : {ModulePath, "C:\\korvane\\korvane.exe"}) {
        SCOPED_TRACE(path);
        winsim_reset();
        winsim_set_module_path(path);
        Vector argv{path, "-i", "-Xmx64m", "wrkdir=C:\\srv", "mode=fast"};
        testing::internal::CaptureStdout();
        EXPECT_EQ(InstallService(static_cast<int>(argv.count()), argv.data()), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Korvane Server installed.\n");

        EXPECT_EQ(Dword(ServicesKey, "Type"), 0x10u);
        EXPECT_EQ(Dword(ServicesKey, "Start"), 3u);
        EXPECT_EQ(Dword(ServicesKey, "ErrorControl"), 1u);
        EXPECT_EQ(Text(ServicesKey, "ImagePath", REG_EXPAND_SZ), std::string("\"") + path + "\"");
        EXPECT_EQ(Text(ServicesKey, "ObjectName"), "LocalSystem");
        EXPECT_EQ(Text(ServicesKey, "DisplayName"), "Korvane Server");
        EXPECT_FALSE(HasValue(ServicesKey, "DependOnService"));
        EXPECT_FALSE(HasValue(ServicesKey, "Group"));

        EXPECT_EQ(Text(EventSourceKey, "EventMessageFile"), path);
        EXPECT_EQ(Dword(EventSourceKey, "TypesSupported"), 7u);
        EXPECT_EQ(Text(ParametersKey, "AppParameters"), "-Xmx64m\twrkdir=C:\\srv\tmode=fast");
        /* The service handle and the manager handle. */
        EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 2);
        EXPECT_EQ(winsim_call_count("FormatMessageA"), 0);
        EXPECT_EQ(winsim_call_count("ChangeServiceConfig2A"), 3);
        EXPECT_EQ(FailureActions(), InstalledRecovery);
        EXPECT_EQ(ConfigDword(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), 1u);
        EXPECT_EQ(ConfigDword(SERVICE_CONFIG_PRESHUTDOWN_INFO), 60000u);
    }
}

TEST_F(InstallCommand, ModulePathProblems)
{
    struct Case {
        const char *name;
        std::string path;
        const char *fault;
        const char *output;
    } cases[] = {
        {"path fills the buffer", "C:\\" + std::string(509, 'p'), nullptr,
         "Unable to install Korvane Server - The data area passed to a system call is too small. (0x7a)\n"},
        {"longer path", "C:\\" + std::string(700, 'p'), nullptr,
         "Unable to install Korvane Server - The data area passed to a system call is too small. (0x7a)\n"},
        {"GetModuleFileNameA fails", ModulePath, "GetModuleFileNameA",
         "Unable to install Korvane Server - The system cannot find the file specified. (0x2)\n"},
        {"OpenSCManagerA fails", ModulePath, "OpenSCManagerA", "OpenSCManager failed - Access is denied. (0x5)\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        winsim_set_module_path(c.path.c_str());
        if (c.fault != nullptr)
            winsim_fail(c.fault, strcmp(c.fault, "OpenSCManagerA") == 0 ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(Install({"-Xmx64m"}), c.output);
        EXPECT_FALSE(winsim_registry_key_exists(ServicesKey));
        EXPECT_FALSE(winsim_registry_key_exists(EventSourceKey));
        EXPECT_EQ(winsim_call_count("CreateServiceA"), 0);
        EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 0);
    }

    /* 511 characters and the terminator still fit. */
    winsim_reset();
    std::string longest = "C:\\" + std::string(508, 'p');
    winsim_set_module_path(longest.c_str());
    EXPECT_EQ(Install({"run"}), "Korvane Server installed.\n");
    EXPECT_EQ(Text(ServicesKey, "ImagePath", REG_EXPAND_SZ), "\"" + longest + "\"");
    EXPECT_EQ(Text(EventSourceKey, "EventMessageFile"), longest);
}

TEST_F(InstallCommand, SecondInstallChangesNothing)
{
    ASSERT_EQ(Install({"-Xmx64m", "run"}), "Korvane Server installed.\n");
    Strings before = Snapshot();
    winsim_set_module_path("D:\\elsewhere\\korvane.exe");
    SetLastError(0xdeadbeef);
    EXPECT_EQ(Install({"-Xmx1g", "other"}),
              "CreateService failed - The specified service already exists. (0x431)\n");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 3);
}

TEST_F(InstallCommand, ParameterStringThatCannotBeMade)
{
    struct Case {
        const char *name;
        Strings arguments;
        bool stored;
    } cases[] = {
        {"no arguments", {}, false},
        {"8192 characters", {std::string(4095, 'a'), std::string(4096, 'b')}, false},
        {"one argument of 9000 characters", {std::string(9000, 'c')}, false},
        {"8191 characters", {std::string(4095, 'a'), std::string(4095, 'b')}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        winsim_set_module_path(ModulePath);
        std::string output = Install(c.arguments);
        if (c.stored) {
            EXPECT_EQ(output, "Korvane Server installed.\n");
            EXPECT_EQ(Text(ParametersKey, "AppParameters").size(), 8191u);
        } else {
            EXPECT_EQ(output, "Korvane Server installed.\nCould not create AppParameters string.\n");
            EXPECT_FALSE(HasValue(ParametersKey, "AppParameters"));
        }
        /* The service and its event source are registered all the same. */
        EXPECT_TRUE(winsim_registry_key_exists(ParametersKey));
        EXPECT_EQ(Dword(EventSourceKey, "TypesSupported"), 7u);
    }
}

TEST_F(InstallCommand, RegistryFailuresArePrintedAndTheLaterStepsStillRun)
{
    struct Case {
        const char *function;
        int after;
        const char *messages;  /* after the "installed" line */
        bool eventMessageFile, typesSupported, appParameters;
    } cases[] = {
        {"RegCreateKeyExA", 0,
         "The EventLog subkey could not be created.\n"
         "The Message File value could\nnot be assigned.\n"
         "The Types Supported value could\nnot be assigned.\n",
         false, false, true},
        {"RegOpenKeyExA", 0, "The Message File value could\nnot be assigned.\n", false, true, true},
        {"RegSetValueExA", 0, "The Message File value could\nnot be assigned.\n", false, true, true},
        {"RegOpenKeyExA", 1, "The Types Supported value could\nnot be assigned.\n", true, false, true},
        {"RegSetValueExA", 1, "The Types Supported value could\nnot be assigned.\n", true, false, true},
        {"RegCreateKeyExA", 1, "Could not create Parameters subkey.\n", true, true, false},
        {"RegOpenKeyExA", 2, "Could not save AppParameters value.\n", true, true, false},
        {"RegSetValueExA", 2, "Could not save AppParameters value.\n", true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " call " + std::to_string(c.after + 1) + " fails");
        winsim_reset();
        winsim_set_module_path(ModulePath);
        winsim_fail(c.function, ERROR_ACCESS_DENIED, c.after, 1);
        EXPECT_EQ(Install({"-Xmx64m", "run"}), std::string("Korvane Server installed.\n") + c.messages);
        EXPECT_EQ(HasValue(EventSourceKey, "EventMessageFile"), c.eventMessageFile);
        EXPECT_EQ(HasValue(EventSourceKey, "TypesSupported"), c.typesSupported);
        EXPECT_EQ(HasValue(ParametersKey, "AppParameters"), c.appParameters);
        EXPECT_TRUE(HasValue(ServicesKey, "Type"));  /* nothing is undone */
        EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 2);
    }
}

/* A failing recovery call prints one line, once, whichever of the two
 * fails; a failing preshutdown call a line of its own. Neither undoes the
 * install, skips a later step or changes the result. */
TEST_F(InstallCommand, ConfigurationFailuresArePrintedOnce)
{
    const std::string recoveryLine = "Could not set the recovery actions of Korvane Server: Access is denied. (0x5)\n";
    const std::string preshutdownLine =
        "Could not set the preshutdown timeout of Korvane Server: Access is denied. (0x5)\n";
    struct Case {
        const char *name;
        int after, times;  /* of the ChangeServiceConfig2A calls: actions, flag, preshutdown */
        std::string lines;
        const char *actions;
        DWORD flag, preshutdown;
    } cases[] = {
        {"failure actions", 0, 1, recoveryLine, "0/-/-/", 1, 60000},
        {"flag", 1, 1, recoveryLine, InstalledRecovery, 0, 60000},
        {"both", 0, 2, recoveryLine, "0/-/-/", 0, 60000},
        {"preshutdown", 2, 1, preshutdownLine, InstalledRecovery, 1, 180000},
        {"all three", 0, 3, recoveryLine + preshutdownLine, "0/-/-/", 0, 180000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        winsim_set_module_path(ModulePath);
        winsim_fail("ChangeServiceConfig2A", ERROR_ACCESS_DENIED, c.after, c.times);
        DWORD code = 0xdeadbeef;
        EXPECT_EQ(Install({"-Xmx64m"}, &code), "Korvane Server installed.\n" + c.lines);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(winsim_call_count("ChangeServiceConfig2A"), 3);
        EXPECT_EQ(Text(ParametersKey, "AppParameters"), "-Xmx64m");
        EXPECT_EQ(Dword(EventSourceKey, "TypesSupported"), 7u);
        EXPECT_EQ(FailureActions(), c.actions);
        EXPECT_EQ(ConfigDword(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), c.flag);
        EXPECT_EQ(ConfigDword(SERVICE_CONFIG_PRESHUTDOWN_INFO), c.preshutdown);
    }

    /* Each failure keeps its own error: the first call's when both fail. */
    winsim_reset();
    winsim_set_module_path(ModulePath);
    winsim_fail("ChangeServiceConfig2A", ERROR_INVALID_PARAMETER, 1, 1);
    EXPECT_EQ(Install({"run"}), "Korvane Server installed.\n"
                                "Could not set the recovery actions of Korvane Server: The parameter is incorrect. (0x57)\n");
}

/* The result of the install command: 0 when it did all its work, else the
 * error of the first step that failed, also when later steps ran. */
TEST_F(InstallCommand, ResultIsTheFirstFailuresError)
{
    struct Fault {
        const char *function;
        DWORD error;
        int after;
    };
    struct Case {
        const char *name;
        std::vector<Fault> faults;
        Strings arguments;
        DWORD code;
    } cases[] = {
        {"all done", {}, {"run"}, 0},
        {"no arguments to store", {}, {}, 0},
        {"arguments too long", {}, {std::string(9000, 'c')}, ERROR_INSUFFICIENT_BUFFER},
        {"module path", {{"GetModuleFileNameA", ERROR_FILE_NOT_FOUND, 0}}, {"run"}, ERROR_FILE_NOT_FOUND},
        {"no administrator", {{"OpenSCManagerA", ERROR_ACCESS_DENIED, 0}}, {"run"}, ERROR_ACCESS_DENIED},
        {"service exists", {{"CreateServiceA", ERROR_SERVICE_EXISTS, 0}}, {"run"}, ERROR_SERVICE_EXISTS},
        {"event-source key", {{"RegCreateKeyExA", ERROR_ACCESS_DENIED, 0}}, {"run"}, ERROR_ACCESS_DENIED},
        {"message file value", {{"RegSetValueExA", ERROR_NOT_ENOUGH_MEMORY, 0}}, {"run"}, ERROR_NOT_ENOUGH_MEMORY},
        {"types value, then the parameters key",
         {{"RegOpenKeyExA", ERROR_ACCESS_DENIED, 1}, {"RegCreateKeyExA", ERROR_NOT_ENOUGH_MEMORY, 1}},
         {"run"},
         ERROR_ACCESS_DENIED},
        {"parameters value", {{"RegSetValueExA", ERROR_INVALID_HANDLE, 2}}, {"run"}, ERROR_INVALID_HANDLE},
        {"recovery and preshutdown", {{"ChangeServiceConfig2A", ERROR_ACCESS_DENIED, 0}}, {"run"}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        winsim_set_module_path(ModulePath);
        for (const Fault &f : c.faults)
            winsim_fail(f.function, f.error, f.after, f.function == std::string("ChangeServiceConfig2A") ? 3 : 1);
        DWORD code = 0xdeadbeef;
        Install(c.arguments, &code);
        EXPECT_EQ(code, c.code);
    }

    /* The real second install, not an injected one. */
    winsim_reset();
    winsim_set_module_path(ModulePath);
    DWORD code = 0xdeadbeef;
    Install({"run"}, &code);
    EXPECT_EQ(code, 0u);
    Install({"run"}, &code);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SERVICE_EXISTS));
}

TEST_F(InstallCommand, ExistingEventSourceIsOverwritten)
{
    winsim_registry_set_string(EventSourceKey, "EventMessageFile", "C:\\old\\korvane.exe");
    winsim_registry_set_dword(EventSourceKey, "TypesSupported", 4);
    winsim_registry_set_string(EventSourceKey, "CategoryCount", "kept");
    EXPECT_EQ(Install({"run"}), "Korvane Server installed.\n");
    EXPECT_EQ(Text(EventSourceKey, "EventMessageFile"), ModulePath);
    EXPECT_EQ(Dword(EventSourceKey, "TypesSupported"), 7u);
    EXPECT_TRUE(HasValue(EventSourceKey, "CategoryCount"));
}

class RemoveCommand : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        winsim_set_module_path(ModulePath);
    }
    /* What the install command leaves, written directly so that the call
     * counters start with the removal. */
    static void Installed()
    {
        winsim_registry_set_dword(ServicesKey, "Type", SERVICE_WIN32_OWN_PROCESS);
        winsim_registry_set_dword(ServicesKey, "Start", SERVICE_DEMAND_START);
        winsim_registry_set_string(ServicesKey, "ImagePath", "\"C:\\korvane.exe\"");
        winsim_registry_set_string(EventSourceKey, "EventMessageFile", "C:\\korvane.exe");
        winsim_registry_set_dword(EventSourceKey, "TypesSupported", 7);
        winsim_registry_set_string(ParametersKey, "AppParameters", "-Xmx64m\trun");
    }
};

TEST_F(RemoveCommand, NoSuchService)
{
    DWORD code = 0;
    EXPECT_EQ(Remove(&code), "OpenService failed - The specified service does not exist as an installed service. (0x424)\n");
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 1);
    EXPECT_EQ(winsim_call_count("ControlService"), 0);
    EXPECT_EQ(winsim_call_count("DeleteService"), 0);
    EXPECT_EQ(winsim_call_count("RegDeleteKeyA"), 0);
}

TEST_F(RemoveCommand, OpenSCManagerFails)
{
    Installed();
    winsim_fail("OpenSCManagerA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Remove(), "OpenSCManager failed - Access is denied. (0x5)\n");
    EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 0);
    EXPECT_TRUE(HasValue(ServicesKey, "Type"));
}

TEST_F(RemoveCommand, InstalledButNotRunning)
{
    Installed();
    EXPECT_EQ(Remove(), "Korvane Server removed.\n");
    EXPECT_FALSE(winsim_registry_key_exists(EventSourceKey));
    EXPECT_FALSE(winsim_registry_key_exists(ServicesKey));
    /* The parameters key goes with the service, not by a deletion of its own. */
    EXPECT_EQ(winsim_call_count("RegDeleteKeyA"), 1);
    EXPECT_EQ(winsim_call_count("Sleep"), 0);
    EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 2);
}

TEST_F(RemoveCommand, DeleteServiceFails)
{
    Installed();
    winsim_fail("DeleteService", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Remove(), "DeleteService failed - Access is denied. (0x5)\n");
    EXPECT_TRUE(winsim_registry_key_exists(EventSourceKey));
    EXPECT_EQ(winsim_call_count("RegDeleteKeyA"), 0);
    EXPECT_EQ(winsim_call_count("CloseServiceHandle"), 2);
}

/* The result of the remove command for a service that is not running: 0
 * when it is gone with its event source, else the error of the first step
 * that failed; a stop request the service could not take (other than "not
 * running") counts, and the service is deleted all the same. */
TEST_F(RemoveCommand, ResultIsTheFirstFailuresError)
{
    struct Fault {
        const char *function;
        DWORD error;
    };
    struct Case {
        const char *name;
        bool installed, eventSource;
        std::vector<Fault> faults;
        DWORD code;
        bool removed;
    } cases[] = {
        {"all done", true, true, {}, 0, true},
        {"no event source to delete", true, false, {}, 0, true},
        {"no such service", false, false, {}, ERROR_SERVICE_DOES_NOT_EXIST, false},
        {"no administrator", true, true, {{"OpenSCManagerA", ERROR_ACCESS_DENIED}}, ERROR_ACCESS_DENIED, false},
        {"service cannot be opened", true, true, {{"OpenServiceA", ERROR_ACCESS_DENIED}}, ERROR_ACCESS_DENIED, false},
        {"stop request refused", true, true, {{"ControlService", ERROR_SERVICE_CANNOT_ACCEPT_CTRL}},
         ERROR_SERVICE_CANNOT_ACCEPT_CTRL, true},
        {"stop request refused, then not deleted", true, true,
         {{"ControlService", ERROR_SERVICE_CANNOT_ACCEPT_CTRL}, {"DeleteService", ERROR_ACCESS_DENIED}},
         ERROR_SERVICE_CANNOT_ACCEPT_CTRL, false},
        {"not deleted", true, true, {{"DeleteService", ERROR_ACCESS_DENIED}}, ERROR_ACCESS_DENIED, false},
        {"event source kept", true, true, {{"RegDeleteKeyA", ERROR_ACCESS_DENIED}}, ERROR_ACCESS_DENIED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        if (c.installed)
            Installed();
        if (!c.eventSource)
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, EventSourceKey);
        for (const Fault &f : c.faults)
            winsim_fail(f.function, f.error);
        DWORD code = 0xdeadbeef;
        Remove(&code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(winsim_registry_key_exists(ServicesKey), !c.removed && c.installed);
    }
}

/* A service that takes the stop request and then goes back to running. */
namespace comeback {
SERVICE_STATUS_HANDLE handle;
HANDLE stopped;
int stops;

void Report(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(handle, &status);
}

void WINAPI Handler(DWORD code)
{
    if (code != SERVICE_CONTROL_STOP)
        return;
    /* The first stop is only begun; the second ends the service. */
    if (++stops == 1) {
        Report(SERVICE_STOP_PENDING);
    } else {
        Report(SERVICE_STOPPED);
        SetEvent(stopped);
    }
}

void WINAPI Main(DWORD, LPSTR *)
{
    handle = RegisterServiceCtrlHandlerA("Korvane", Handler);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(stopped, INFINITE);
}
}  // namespace comeback

/* Deleted while it keeps running, the service goes only once it stops:
 * the result says so. */
TEST_F(RemoveCommand, ServiceThatGoesBackToRunning)
{
    Installed();
    comeback::stopped = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    comeback::stops = 0;
    winsim_hold_sleeps(true);
    std::thread dispatcher([] { EXPECT_TRUE(RunDispatcher(comeback::Main)); });
    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
    std::string output;
    DWORD code = 0xdeadbeef;
    std::thread remover([&] { output = Remove(&code); });
    EXPECT_TRUE(winsim_wait_held_sleep(20000));  /* the pause after the stop request */
    comeback::Report(SERVICE_RUNNING);
    winsim_release_sleep();
    remover.join();
    EXPECT_EQ(output, "Stopping Korvane Server.\nKorvane Server failed to stop.\nKorvane Server removed.\n");
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    winsim_hold_sleeps(false);
    EXPECT_TRUE(winsim_scm_control(SERVICE_CONTROL_STOP));
    dispatcher.join();
    CloseHandle(comeback::stopped);
}

/* The service beside the removal: the host's control handler and status
 * reporter, with a stand-in for the run that waits for the stop event and
 * then reports stopped and returns. The host's own run ends its process
 * once stopped, and with it the removal that runs in the same process here;
 * on Windows the service is a process of its own. */
void WINAPI StandInServiceMain(DWORD, LPSTR *)
{
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerA("Korvane", OnServiceControl);
    ASSERT_NE(handle, nullptr);
    BeginServiceStatus(handle);
    HANDLE stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stopEvent, nullptr);
    AcquireSRWLockExclusive(&HostState.lock);
    HostState.stopEvent = stopEvent;
    ReleaseSRWLockExclusive(&HostState.lock);
    AcquireSRWLockExclusive(&RunState.lock);
    EXPECT_TRUE(ReportServiceState(SERVICE_START_PENDING, 0, 0, 3000));
    ReleaseSRWLockExclusive(&RunState.lock);
    EXPECT_EQ(MarkRunning(), 1);
    EXPECT_EQ(WaitForSingleObject(stopEvent, INFINITE), WAIT_OBJECT_0);
    AcquireSRWLockExclusive(&RunState.lock);
    EXPECT_TRUE(ReportServiceState(SERVICE_STOPPED, 0, 0, 0));
    ReleaseSRWLockExclusive(&RunState.lock);
}

/* Runs the stand-in service under a dispatcher on a thread of its own, as
 * the service process would, until the dispatcher returns. */
class RunningService {
public:
    RunningService()
        : thread_([] { EXPECT_TRUE(RunDispatcher(StandInServiceMain)); })
    {
        EXPECT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, 10000));
    }
    ~RunningService()
    {
        /* A removal that went wrong must not leave the service running. */
        EndRun();
        thread_.join();
        EXPECT_TRUE(CloseHandle(HostState.stopEvent));
        HostState.stopEvent = nullptr;
    }
    /* Ends the service's run as its stop would, had the stop request's
     * signal not been lost. */
    static void EndRun()
    {
        AcquireSRWLockExclusive(&HostState.lock);
        EXPECT_TRUE(SetEvent(HostState.stopEvent));
        ReleaseSRWLockExclusive(&HostState.lock);
    }

private:
    std::thread thread_;
};

TEST_F(RemoveCommand, RunningServiceIsStoppedFirst)
{
    Installed();
    /* The pause after the stop request ends once the service has stopped. */
    winsim_hold_sleeps(true);
    std::string output;
    DWORD code = 0xdeadbeef;
    {
        RunningService service;
        std::thread remover([&] { output = Remove(&code); });
        EXPECT_TRUE(winsim_wait_held_sleep(20000));
        EXPECT_TRUE(winsim_scm_wait_for_state(SERVICE_STOPPED, 20000));
        winsim_release_sleep();
        remover.join();
    }
    EXPECT_EQ(output, "Stopping Korvane Server.\nKorvane Server stopped.\nKorvane Server removed.\n");
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(winsim_registry_key_exists(EventSourceKey));
    EXPECT_EQ(winsim_call_count("Sleep"), 1);
}

TEST_F(RemoveCommand, DotsWhileTheServiceIsStopping)
{
    Installed();
    /* The first stop leaves the service stop-pending: its event is not signalled. */
    winsim_fail("SetEvent", ERROR_INVALID_HANDLE);
    winsim_hold_sleeps(true);
    std::string output;
    {
        RunningService service;
        std::thread remover([&] { output = Remove(); });
        /* Pauses: after the stop request, then after each of two queries
         * that see stop-pending; the run ends during the third. */
        for (int pause = 1; pause <= 3; pause++) {
            EXPECT_TRUE(winsim_wait_held_sleep(20000)) << "pause " << pause;
            if (pause == 3) {
                RunningService::EndRun();
                EXPECT_TRUE(winsim_scm_wait_for_state(SERVICE_STOPPED, 20000));
            }
            winsim_release_sleep();
        }
        remover.join();
    }
    EXPECT_EQ(output, "Stopping Korvane Server...\nKorvane Server stopped.\nKorvane Server removed.\n");
    EXPECT_EQ(winsim_call_count("Sleep"), 3);
    EXPECT_EQ(winsim_call_count("QueryServiceStatus"), 3);
}

TEST_F(RemoveCommand, ServiceThatFailsToStop)
{
    Installed();
    winsim_fail("SetEvent", ERROR_INVALID_HANDLE);
    /* Two queries see stop-pending; the third fails and ends the wait. */
    winsim_fail("QueryServiceStatus", ERROR_ACCESS_DENIED, 2, -1);
    std::string output;
    DWORD code = 0;
    {
        RunningService service;
        output = Remove(&code);
    }
    EXPECT_EQ(output, "Stopping Korvane Server...\nKorvane Server failed to stop.\nKorvane Server removed.\n");
    /* Deleted, but still running: the error of the query that ended the wait. */
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(winsim_registry_key_exists(EventSourceKey));
}

}  // namespace

namespace {

/* The configure command on the service that Install made. */
class ConfigureCommand : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        winsim_set_module_path(ModulePath);
        ASSERT_NE(mkdtemp(folder_), nullptr);
    }
    void TearDown() override
    {
        std::string command = std::string("rm -rf '") + folder_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        HostTest::TearDown();
    }

    static void Installed()
    {
        DWORD code = 1;
        Install({"run"}, &code);
        ASSERT_EQ(code, 0u);
    }

    static std::string Configure(Strings settings, DWORD *code)
    {
        Strings argv = {ModulePath, "-s"};
        argv.insert(argv.end(), settings.begin(), settings.end());
        Vector vector(argv);
        testing::internal::CaptureStdout();
        *code = ConfigureService(static_cast<int>(vector.count()), vector.data());
        return testing::internal::GetCapturedStdout();
    }

    /* A folder of this test's own, removed with what it holds. */
    std::string Folder() const { return folder_; }

    /* The names in a folder, sorted. */
    static Strings Listing(const std::string &path)
    {
        Strings names;
        if (DIR *dir = opendir(path.c_str())) {
            while (dirent *entry = readdir(dir))
                if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static BOOL DelayedFlag()
    {
        std::vector<BYTE> bytes = ServiceConfig(SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
        SERVICE_DELAYED_AUTO_START_INFO info{0x7eadbeef};
        if (bytes.size() == sizeof info)
            memcpy(&info, bytes.data(), sizeof info);
        return info.fDelayedAutostart;
    }

private:
    char folder_[32] = "/tmp/kv-configure-XXXXXX";
};

/* Every setting is checked before the command changes anything: a bad one
 * is said, ends the command with ERROR_INVALID_PARAMETER and leaves the
 * service and its values as they were, even with good ones beside it. */
TEST_F(ConfigureCommand, RefusedSettingsChangeNothing)
{
    const std::string timeout = "The StopTimeout setting is not a number of seconds from 1 to 86400.\n";
    const std::string emptyEntry = "The JvmOptions setting has an empty entry.\n";
    std::string manyEntries = "JvmOptions=a";
    for (int i = 1; i < MaxListEntries + 1; i++)
        manyEntries += "[~]a";
    struct Case {
        Strings settings;
        std::string output;
    } cases[] = {
        {{"Colour=blue"}, "Unknown setting: Colour=blue\n"},
        {{"StopTimeout"}, "Unknown setting: StopTimeout\n"},
        {{"StopTimeout=5", "stoptimeout=6"}, "The StopTimeout setting is given twice.\n"},
        {{"StartType=auto", "STARTTYPE=auto"}, "The StartType setting is given twice.\n"},
        {{"Account=LocalSystem", "Account=LocalSystem"}, "The Account setting is given twice.\n"},
        {{"StartType=sometimes"}, "The StartType setting is not demand, auto, delayed or disabled.\n"},
        {{"StartType=auto", "Account=NT SERVICE\\Other"},
         "The Account setting is not LocalSystem, NT AUTHORITY\\LocalService, NT AUTHORITY\\NetworkService or "
         "NT SERVICE\\Korvane.\n"},
        {{"Account=Administrator"},
         "The Account setting is not LocalSystem, NT AUTHORITY\\LocalService, NT AUTHORITY\\NetworkService or "
         "NT SERVICE\\Korvane.\n"},
        {{"StopTimeout=0"}, timeout},
        {{"StopTimeout=86401"}, timeout},
        {{"StopTimeout=99999999999999999999"}, timeout},
        {{"StopTimeout=12s"}, timeout},
        {{"StopTimeout=-1"}, timeout},
        {{"RuntimeLib=C:\\" + std::string(LogPathCapacity - 3, 'j')},
         "The RuntimeLib setting is longer than " + std::to_string(LogPathCapacity - 1) + " characters.\n"},
        {{"JvmOptions=-ea[~][~]-Xss1m"}, emptyEntry},
        {{"JvmOptions=[~]-ea"}, emptyEntry},
        {{"JvmOptions=-ea[~]"}, emptyEntry},
        {{manyEntries}, "The JvmOptions setting has more than 1024 entries.\n"},
        {{"JvmOptions=" + std::string(ListEntryCapacity, 'x')},
         "The JvmOptions setting has an entry longer than 8191 characters.\n"},
        {{"Environment=KV_A=1[~]KV_B"}, "The Environment entry \"KV_B\" has no '='.\n"},
        {{"Environment==1"}, "The Environment entry \"=1\" has an empty name.\n"},
    };
    Installed();
    Strings before = Snapshot();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.settings.back().substr(0, 40));
        Strings settings = c.settings;
        settings.insert(settings.begin(), "StartTimeout=60");
        settings.insert(settings.end(), {"--", "other"});
        int opens = winsim_call_count("OpenSCManagerA");
        DWORD code = 0xdeadbeef;
        EXPECT_EQ(Configure(settings, &code), c.output);
        EXPECT_EQ(code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(winsim_call_count("OpenSCManagerA"), opens);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_FALSE(HasValue(ParametersKey, "StartTimeout"));
        EXPECT_EQ(LiveBlocks(), 0);
    }
}

/* The start types, and the delayed-start flag that goes with them: set by
 * delayed, cleared by auto, left by the others (Windows heeds it only on
 * an automatic start). A refused flag is said once and changes nothing
 * else. */
TEST_F(ConfigureCommand, StartTypes)
{
    struct Case {
        const char *startType;
        DWORD start;
        BOOL delayed;
    } cases[] = {
        {"delayed", SERVICE_AUTO_START, TRUE}, {"demand", SERVICE_DEMAND_START, TRUE},
        {"DELAYED", SERVICE_AUTO_START, TRUE}, {"auto", SERVICE_AUTO_START, FALSE},
        {"disabled", SERVICE_DISABLED, FALSE}, {"Demand", SERVICE_DEMAND_START, FALSE},
    };
    Installed();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.startType);
        DWORD code = 0xdeadbeef;
        EXPECT_EQ(Configure({std::string("StartType=") + c.startType, "LogPath="}, &code),
                  "Korvane Server configured.\n");
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(Dword(ServicesKey, "Start"), c.start);
        EXPECT_EQ(DelayedFlag(), c.delayed);
    }

    /* The platform refuses the flag: said, the service starts automatically,
     * the rest is done and the result is 0. */
    winsim_fail("ChangeServiceConfig2A", ERROR_INVALID_PARAMETER, 0, 1);
    DWORD code = 0xdeadbeef;
    EXPECT_EQ(Configure({"StartType=delayed", "StopTimeout=45"}, &code),
              "Could not set the delayed start of Korvane Server: The parameter is incorrect. (0x57)\n"
              "Korvane Server configured.\n");
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Dword(ServicesKey, "Start"), static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_FALSE(DelayedFlag());
    EXPECT_EQ(Dword(ParametersKey, "StopTimeout"), 45u);
    EXPECT_EQ(FailureActions(), InstalledRecovery);
}

/* The result: 0 when the command did all its work, else the error of the
 * first step that failed; the start type, the account and the values are
 * each still tried, the log folder only when all before it worked. */
TEST_F(ConfigureCommand, ResultIsTheFirstFailuresError)
{
    struct Fault {
        const char *function;
        DWORD error;
        int after;
    };
    struct Case {
        const char *name;
        bool installed;
        std::vector<Fault> faults;
        DWORD code;
        const char *firstLine;
        bool valuesWritten, folderMade;
    } cases[] = {
        {"all done", true, {}, 0, "Korvane Server configured.\n", true, true},
        {"no service", false, {}, ERROR_SERVICE_DOES_NOT_EXIST,
         "OpenService failed - The specified service does not exist as an installed service. (0x424)\n", false, false},
        {"no administrator", true, {{"OpenSCManagerA", ERROR_ACCESS_DENIED, 0}}, ERROR_ACCESS_DENIED,
         "OpenSCManager failed - Access is denied. (0x5)\n", false, false},
        {"start type", true, {{"ChangeServiceConfigA", ERROR_ACCESS_DENIED, 0}}, ERROR_ACCESS_DENIED,
         "Could not set the start type of Korvane Server: Access is denied. (0x5)\n", true, false},
        {"account, after the start type", true, {{"ChangeServiceConfigA", ERROR_INVALID_PARAMETER, 1}},
         ERROR_INVALID_PARAMETER, "Could not set the account of Korvane Server: The parameter is incorrect. (0x57)\n",
         true, false},
        {"a value, the others still written", true, {{"RegSetValueExA", ERROR_ACCESS_DENIED, 0}}, ERROR_ACCESS_DENIED,
         "Could not save LogPath value.\n", true, false},
        {"recovery refused", true, {{"ChangeServiceConfig2A", ERROR_ACCESS_DENIED, 0}}, 0,
         "Could not set the recovery actions of Korvane Server: Access is denied. (0x5)\n", true, true},
        {"the folder", true, {{"CreateDirectoryA", ERROR_ACCESS_DENIED, 2}}, ERROR_ACCESS_DENIED,
         "Could not make the log folder of Korvane Server: Access is denied. (0x5)\n", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        winsim_set_module_path(ModulePath);
        if (c.installed)
            Installed();
        std::string logs = Folder() + "/" + c.name;
        for (const Fault &f : c.faults)
            winsim_fail(f.function, f.error, f.after, 1);
        DWORD code = 0xdeadbeef;
        std::string output =
            Configure({"StartType=auto", "Account=LocalSystem", "LogPath=" + logs, "StopTimeout=45", "--", "x"}, &code);
        EXPECT_EQ(code, c.code) << output;
        EXPECT_EQ(output.substr(0, output.find('\n') + 1), c.firstLine);
        EXPECT_EQ(HasValue(ParametersKey, "StopTimeout"), c.valuesWritten);
        EXPECT_EQ(HasValue(ParametersKey, "AppParameters") && Text(ParametersKey, "AppParameters") == "x",
                  c.valuesWritten);
        EXPECT_EQ(access(logs.c_str(), F_OK) == 0, c.folderMade);
        EXPECT_EQ(LiveBlocks(), 0);
    }
}

/* The configure command on a service that runs as its virtual account: the
 * account set by name in any case, the log folder made with its levels and
 * its DACL as Windows would enforce it. The account's SID is NT
 * SERVICE\Korvane's as winsim derives it (the derivation is checked against
 * a published SID). */
TEST_F(ConfigureCommand, VirtualAccountGetsItsLogFolder)
{
    std::string logs = Folder() + "/a/logs";
    Installed();
    DWORD code = 0xdeadbeef;
    std::string output =
        Configure({"StartType=delayed", "Account=nt service\\KORVANE", "JvmOptions=-ea[~]-Xss1m", "LogPath=" + logs},
                  &code);
    EXPECT_EQ(code, 0u) << output;
    EXPECT_EQ(output, "Korvane Server configured.\n");
    EXPECT_TRUE(DelayedFlag());
    EXPECT_EQ(Text(ServicesKey, "ObjectName"), "NT SERVICE\\Korvane");
    EXPECT_EQ(Text(ParametersKey, "JvmOptions", REG_MULTI_SZ), std::string("-ea\0-Xss1m\0", 11));
    WinsimDacl dacl = winsim_file_dacl(logs.c_str());
    ASSERT_TRUE(dacl.set);
    EXPECT_TRUE(dacl.protectedDacl);
    const DWORD inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    std::vector<std::tuple<std::string, DWORD, DWORD, DWORD>> aces;
    for (const WinsimAce &ace : dacl.aces)
        aces.emplace_back(ace.sid, ace.type, ace.flags, ace.mask);
    EXPECT_EQ(aces, (std::vector<std::tuple<std::string, DWORD, DWORD, DWORD>>{
                        {"S-1-5-18", ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS},
                        {"S-1-5-32-544", ACCESS_ALLOWED_ACE_TYPE, inherit, FILE_ALL_ACCESS},
                        {"S-1-5-80-2426335645-3172413631-3516507590-4193479277-2715722800", ACCESS_ALLOWED_ACE_TYPE,
                         inherit, 0x1301bfu}}));
    EXPECT_FALSE(winsim_file_dacl((Folder() + "/a").c_str()).set);
}

/* The accounts of the NT authority have SIDs of their own; LocalSystem
 * leaves the folder's access as it is. */
TEST_F(ConfigureCommand, AccountsOfTheLogFolder)
{
    struct Case {
        const char *account;
        const char *sid; /* nullptr: no DACL given */
    } cases[] = {
        {"NT AUTHORITY\\LocalService", "S-1-5-19"},
        {"nt authority\\networkservice", "S-1-5-20"},
        {"localsystem", nullptr},
    };
    Installed();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.account);
        std::string logs = Folder() + "/" + std::to_string(&c - cases);
        DWORD code = 0xdeadbeef;
        EXPECT_EQ(Configure({std::string("Account=") + c.account, "LogPath=" + logs}, &code),
                  "Korvane Server configured.\n");
        EXPECT_EQ(code, 0u);
        WinsimDacl dacl = winsim_file_dacl(logs.c_str());
        EXPECT_EQ(dacl.set, c.sid != nullptr);
        if (c.sid != nullptr) {
            EXPECT_EQ(dacl.aces.size() == 3 ? dacl.aces[2].sid : "", c.sid);
        }
    }
}

/* A folder that cannot be given to the account goes again with every level
 * the command made; a level that was there stays. */
TEST_F(ConfigureCommand, FolderThatCannotBeGivenToTheAccountIsRemoved)
{
    Installed();
    mkdir((Folder() + "/kept").c_str(), 0777);
    for (const char *fault : {"LookupAccountNameA", "SetNamedSecurityInfoA"}) {
        SCOPED_TRACE(fault);
        std::string logs = Folder() + "/kept/a/b/logs";
        winsim_fail(fault, ERROR_ACCESS_DENIED, 0, 1);
        DWORD code = 0xdeadbeef;
        EXPECT_EQ(Configure({"Account=NT SERVICE\\Korvane", "LogPath=" + logs}, &code),
                  "Could not give the log folder " + logs +
                      " to the account of Korvane Server: Access is denied. (0x5)\n");
        EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(Listing(Folder()), Strings{"kept"});
        EXPECT_EQ(Listing(Folder() + "/kept"), Strings{});
    }
}

}  // namespace
