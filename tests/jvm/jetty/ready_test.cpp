/* Jetty, a server nobody here wrote, as a service of the host whose main
 * class (Korvane.ReadyJetty) starts it from jetty.xml and then calls
 * ready(). At the very report of running (inside SetServiceStatus, before
 * the reporting call returns) a request is sent: with ReadyWhen
 * application Jetty answers it; with ReadyWhen main, where running is
 * reported before main is called, the same request finds no server. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "harness.h"
#include "winsim.h"

using namespace kvtest;

namespace {

const char Body[] = "served by Jetty under test\n";

/* What the request at the running report got; guarded by resultMutex. */
std::mutex resultMutex;
std::string &result = *new std::string;
int port = 0;

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        abort();
    close(fd);
    return ntohs(address.sin_port);
}

/* "<status line>|<body>" of a GET of /hello.txt, or "refused". */
std::string Get()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{WaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return "refused";
    }
    const char request[] = "GET /hello.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    std::string response;
    if (send(fd, request, sizeof request - 1, 0) == static_cast<ssize_t>(sizeof request - 1)) {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            response.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    size_t lineEnd = response.find("\r\n");
    size_t bodyAt = response.find("\r\n\r\n");
    if (lineEnd == std::string::npos || bodyAt == std::string::npos)
        return "no response: " + response;
    return response.substr(0, lineEnd) + "|" + response.substr(bodyAt + 4);
}

/* Whether Jetty answers within WaitMs. */
bool Serves()
{
    for (int i = 0; i < static_cast<int>(WaitMs / 10); i++) {
        if (Get() == std::string("HTTP/1.1 200 OK|") + Body)
            return true;
        usleep(10000);
    }
    return false;
}

void OnReport(const SERVICE_STATUS &status)
{
    if (status.dwCurrentState != SERVICE_RUNNING)
        return;
    std::string got = Get();
    std::lock_guard<std::mutex> guard(resultMutex);
    result = got;
}

struct ReadyCase {
    const char *readyWhen;
    std::string atRunning;
};

class JettyReady : public testing::TestWithParam<ReadyCase> {};

TEST_P(JettyReady, AnswersTheMomentRunningIsReported)
{
    const ReadyCase &c = GetParam();
    std::string www = TempDir() + "/www";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    std::ofstream(www + "/hello.txt") << Body;
    port = FreePort();
    RegisterRuntime(JvmLibraryPath());
    SetHostSetting("ReadyWhen", c.readyWhen);
    SetHostSetting("LogPath", LogFolder().c_str());
    winsim_scm_set_report_hook(OnReport);
    HostRun run(HostRun::Service, {"-Djava.class.path=" KV_JETTY_CLASS_PATH, "-Djetty.port=" + std::to_string(port),
                                   "-Djetty.www=" + www, KV_JETTY_CONFIG});

    ASSERT_TRUE(winsim_scm_wait_for_state(SERVICE_RUNNING, WaitMs));
    /* Stopped once it serves: Jetty's start is not cut short. */
    ASSERT_TRUE(Serves());
    run.RequestStop();

    ASSERT_TRUE(run.WaitEnded());
    EXPECT_EQ(run.ExitCode(), 0u);
    {
        std::lock_guard<std::mutex> guard(resultMutex);
        EXPECT_EQ(result, c.atRunning);
    }
    EXPECT_EQ(ReportShape(), (std::vector<std::string>{StartPendingLine, RunningLine, StopPendingLine,
                                                       StoppedLine(0, 0)}));
    EXPECT_EQ(LoggedEntries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, JettyReady,
                         testing::Values(ReadyCase{"application", std::string("HTTP/1.1 200 OK|") + Body},
                                         ReadyCase{"main", "refused"}),
                         [](const testing::TestParamInfo<ReadyCase> &info) {
                             return std::string(info.param.readyWhen);
                         });

}  // namespace
