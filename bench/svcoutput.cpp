/* Benchmark driver: one service run of the host with the real VM and Java's
 * output captured. Stores the log settings and the stored arguments, makes
 * winsim point descriptors 1 and 2 at the handles that SetStdHandle gets
 * (so that the VM's System.out, which writes descriptor 1, goes into the
 * host's pipe, as a Windows VM's C runtime takes the new standard handles),
 * and runs the host's ServiceEntry under winsim's dispatcher. The run ends
 * when the host ends the process: winsim's exit handler writes one
 * "event: <text>" line per event-log entry, "calls: WriteFile=<n>
 * ReadFile=<n>" (winsim's counts) and "code=<n>" to the standard error the
 * driver started with, then ends the process with the host's code.
 *
 *   kvbench_svcoutput <LogPath> <LogMaxBytes> <LogKeepFiles> <argument>...
 *
 * The registry (the runtime's keys) comes from WINSIM_REGISTRY. */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>
#include <winsim.h>

#include "service/service.h"
#include "settings.h"

namespace {

/* The driver's own standard error, kept before the descriptors follow the
 * host's handles; written by the exit handler alone. */
int reportFd = -1;

void Report(const std::string &line)
{
    std::string text = line + "\n";
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(reportFd, data, left);
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void OnExit(UINT code)
{
    for (const WinsimEventLogEntry &entry : winsim_eventlog_entries()) {
        std::string line = "event:";
        for (const std::string &text : entry.strings)
            line += " " + text;
        Report(line);
    }
    /* The copiers' work: their log writes and pipe reads (the host's few
     * other calls of these are counted too). */
    Report("calls: WriteFile=" + std::to_string(winsim_call_count("WriteFile")) +
           " ReadFile=" + std::to_string(winsim_call_count("ReadFile")));
    Report("code=" + std::to_string(code));
    _exit(static_cast<int>(code));
}

int Fail(const char *what)
{
    fprintf(stderr, "kvbench_svcoutput: %s\n", what);
    return 2;
}

bool ParseDword(const char *text, DWORD *value)
{
    char *end = nullptr;
    unsigned long parsed = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || parsed > 0xFFFFFFFFUL)
        return false;
    *value = static_cast<DWORD>(parsed);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    DWORD maxBytes = 0;
    DWORD keepFiles = 0;
    if (argc < 5 || !ParseDword(argv[2], &maxBytes) || !ParseDword(argv[3], &keepFiles))
        return Fail("usage: kvbench_svcoutput <LogPath> <LogMaxBytes> <LogKeepFiles> <argument>...");
    std::string parameters;
    for (int i = 4; i < argc; i++)
        parameters += (i == 4 ? "" : "\t") + std::string(argv[i]);
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + ServiceName + "\\Parameters";
    if (!winsim_registry_set_string(key.c_str(), "AppParameters", parameters.c_str()) ||
        !winsim_registry_set_string(key.c_str(), "LogPath", argv[1]) ||
        !winsim_registry_set_dword(key.c_str(), "LogMaxBytes", maxBytes) ||
        !winsim_registry_set_dword(key.c_str(), "LogKeepFiles", keepFiles))
        return Fail("cannot store the service's parameters");

    fflush(stdout);
    fflush(stderr);
    reportFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (reportFd < 0)
        return Fail("cannot keep standard error");
    winsim_set_exit_handler(OnExit);
    winsim_std_descriptors_follow(true);
    winsim_scm_expect_start(ServiceName);
    char name[sizeof ServiceName];
    memcpy(name, ServiceName, sizeof name);
    SERVICE_TABLE_ENTRYA table[2] = {{name, ServiceEntry}, {nullptr, nullptr}};
    StartServiceCtrlDispatcherA(table);
    /* The dispatcher returns once the service has reported stopped, and the
     * thread that reported it ends the process, as the host's main leaves
     * it to; a dispatcher that returns with no run begun is no run. */
    AwaitEndOfRun();
    Report("kvbench_svcoutput: the dispatcher returned");
    return 2;
}
