/* Benchmark driver: one service stop of the host with the real VM. Runs the
 * host's ServiceMain under winsim's dispatcher with the stored arguments
 * given, waits until the service reports running and the server accepts a
 * connection on the loopback port, says "ready", and on a line from
 * standard input sends the stop control. winsim's exit handler then prints
 * the time from the control to ExitProcess and ends the process with the
 * host's code.
 *
 *   kvbench_svcstop <port> <argument>...
 *
 * The registry (the runtime's keys) comes from WINSIM_REGISTRY. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <windows.h>
#include <winsim.h>

#include "service/service.h"
#include "settings.h"

namespace {

const DWORD StartLimitMs = 60000;       /* VM creation and Jetty's start */
const int ConnectAttempts = 3000;       /* 10 ms apart: 30 s */
const useconds_t ConnectPauseUs = 10000;

struct timespec stopSent;

long ElapsedUs(const struct timespec &from, const struct timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000000L + (to.tv_nsec - from.tv_nsec) / 1000L;
}

void OnExit(UINT code)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("stop_us=%ld code=%u\n", ElapsedUs(stopSent, now), code);
    fflush(stdout);
    _exit(static_cast<int>(code));
}

bool Accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

int Fail(const char *what)
{
    fprintf(stderr, "kvbench_svcstop: %s\n", what);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return Fail("usage: kvbench_svcstop <port> <argument>...");
    int port = atoi(argv[1]);
    std::string parameters;
    for (int i = 2; i < argc; i++)
        parameters += (i == 2 ? "" : "\t") + std::string(argv[i]);
    std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + ServiceName + "\\Parameters";
    if (!winsim_registry_set_string(key.c_str(), "AppParameters", parameters.c_str()))
        return Fail("cannot store AppParameters");

    winsim_set_exit_handler(OnExit);
    winsim_scm_expect_start(ServiceName);
    std::thread dispatcher([] {
        char name[sizeof ServiceName];
        memcpy(name, ServiceName, sizeof name);
        SERVICE_TABLE_ENTRYA table[2] = {{name, ServiceEntry}, {nullptr, nullptr}};
        StartServiceCtrlDispatcherA(table);
    });
    dispatcher.detach();

    if (!winsim_scm_wait_for_state(SERVICE_RUNNING, StartLimitMs))
        return Fail("the service did not report running");
    int attempt = 0;
    while (!Accepts(port)) {
        if (++attempt == ConnectAttempts)
            return Fail("the server does not accept connections");
        usleep(ConnectPauseUs);
    }
    printf("ready\n");
    fflush(stdout);

    char line[16];
    if (fgets(line, sizeof line, stdin) == nullptr)
        return Fail("no stop line");
    clock_gettime(CLOCK_MONOTONIC, &stopSent);
    if (!winsim_scm_control(SERVICE_CONTROL_STOP))
        return Fail("no dispatcher for the stop control");
    for (;;)
        pause();
}
