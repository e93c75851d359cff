/* The JvmOptions setting against the real Java VM: options that only the
 * setting can pass (--add-opens in its name=value form, -javaagent) reach
 * HotSpot and act there. Host built without an event manager. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "winsim.h"

using namespace kvtest;

namespace {

const char ParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters";

/* Stores the JvmOptions value as the registry holds a REG_MULTI_SZ. */
void SetJvmOptions(const std::vector<std::string> &options)
{
    std::string data;
    for (const std::string &option : options)
        data += option + '\0';
    data += '\0';
    ASSERT_TRUE(winsim_registry_set(ParametersKey, "JvmOptions", REG_MULTI_SZ, data.data(),
                                    static_cast<DWORD>(data.size())));
}

/* Runs the service with the variant's arguments to its own end (main
 * returns) and gives the record as it was then. */
std::vector<std::string> RunToItsEnd(const JavaRun &java)
{
    HostRun run(HostRun::Service, java.arguments);
    EXPECT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"The Java application ended with exit code 0."});
    return java.RecordAtExit();
}

}  // namespace

TEST(JvmOptionsSetting, AddOpensLetsReflectionIntoJavaLang)
{
    RegisterRuntime(JvmLibraryPath());
    SetJvmOptions({"--add-opens=java.base/java.lang=ALL-UNNAMED"});
    JavaRun java("reflector");
    EXPECT_EQ(RunToItsEnd(java), (std::vector<std::string>{"reflect=opened byte[]", "main-returned"}));
}

/* The same fixture without the setting: the module system refuses. */
TEST(JvmOptionsSetting, WithoutAddOpensReflectionIsDenied)
{
    RegisterRuntime(JvmLibraryPath());
    JavaRun java("reflector");
    EXPECT_EQ(RunToItsEnd(java),
              (std::vector<std::string>{"reflect=denied InaccessibleObjectException", "main-returned"}));
}

/* -javaagent:<jar>=<argument>: the VM runs the agent's premain before main. */
TEST(JvmOptionsSetting, JavaAgentRunsBeforeMain)
{
    RegisterRuntime(JvmLibraryPath());
    SetJvmOptions({"-ea", std::string("-javaagent:") + KV_JAVA_AGENT_JAR + "=from-setting", "-verbose:gc"});
    JavaRun java("reflector");
    EXPECT_EQ(RunToItsEnd(java), (std::vector<std::string>{"agent=premain from-setting redefine=false",
                                                           "reflect=denied InaccessibleObjectException",
                                                           "main-returned"}));
}

/* A service's VM that crashes writes its report into the log folder: the
 * host names it there with -XX:ErrorFile, and the VM's abort ends the run. */
TEST(LogFolder, CrashReportLandsThere)
{
    RegisterRuntime(JvmLibraryPath());
    std::string folder = TempDir() + "/logs";
    ASSERT_TRUE(winsim_registry_set_string(ParametersKey, "LogPath", folder.c_str()));
    SetJvmOptions({"-Xmx32m", "-XX:+CrashOnOutOfMemoryError", "-XX:-CreateCoredumpOnCrash"});
    JavaRun java("ender", {"fill"});
    HostRun run(HostRun::Service, java.arguments);
    ASSERT_TRUE(run.WaitEnded()) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(run.ExitCode(), static_cast<UINT>(ERROR_PROCESS_ABORTED));
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"The Java VM aborted."});
    /* winsim takes paths as they are: "<folder>\\hs_err_pid<pid>.log" is a
     * file of that name beside the folder. */
    std::vector<std::string> report = ReadLines(folder + "\\hs_err_pid" + std::to_string(getpid()) + ".log");
    ASSERT_FALSE(report.empty()) << "no crash report in the log folder";
    EXPECT_EQ(IndexOf(report, "# A fatal error has been detected by the Java Runtime Environment:"), 1)
        << testing::PrintToString(report);
    EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const std::string &line) {
        return line.find("OutOfMemory") != std::string::npos;
    })) << testing::PrintToString(report);
}

/* A service's System.out and System.err reach their logs whole, line for
 * line, when the VM ends with System.exit right after the last line (the
 * unit tests hold the copiers back to show the end's copy itself). winsim
 * points the descriptors the VM writes to at the host's pipes, as a VM's C
 * runtime takes the standard handles it finds. */
TEST(LogFolder, JavaOutputReachesTheLogs)
{
    RegisterRuntime(JvmLibraryPath());
    std::string folder = TempDir() + "/logs";
    ASSERT_TRUE(winsim_registry_set_string(ParametersKey, "LogPath", folder.c_str()));
    JavaRun java("ender", {"print", "2000"});
    fflush(stdout);
    fflush(stderr);
    int savedOut = dup(1);
    int savedErr = dup(2);
    winsim_std_descriptors_follow(true);
    /* The end's copy waits as long as the copiers need, however slow the
     * machine: its bound has a unit test of its own. */
    winsim_hold_ticks(true);
    bool ended;
    UINT code;
    {
        HostRun run(HostRun::Service, java.arguments);
        ended = run.WaitEnded();
        code = ended ? run.ExitCode() : 0;
    }
    /* The test's own output is its own again before anything is checked. */
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    ASSERT_TRUE(ended) << testing::PrintToString(LoggedMessages());
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(LoggedMessages(), std::vector<std::string>{"The Java application ended with exit code 0."});
    std::vector<std::string> out, err;
    for (int i = 1; i <= 2000; i++) {
        out.push_back("out " + std::to_string(i));
        err.push_back("err " + std::to_string(i));
    }
    EXPECT_EQ(ReadLines(folder + "\\Korvane-stdout.log"), out);
    EXPECT_EQ(ReadLines(folder + "\\Korvane-stderr.log"), err);
}

/* The VM's own output goes where the VM sends it, as with java: its
 * unified logging to standard output reaches the stdout log, to standard
 * error the stderr log, and to a file that file, written by the VM's own C
 * runtime. */
TEST(LogFolder, TheVmsOwnOutputGoesWhereTheVmSendsIt)
{
    RegisterRuntime(JvmLibraryPath());
    std::string folder = TempDir() + "/logs";
    std::string gcFile = TempDir() + "/gc.log";
    ASSERT_TRUE(winsim_registry_set_string(ParametersKey, "LogPath", folder.c_str()));
    SetJvmOptions({"-Xlog:gc+init=info:stdout", "-Xlog:gc+heap+exit=info:stderr", "-Xlog:gc=info:file=" + gcFile});
    /* The end's copy waits as long as the copiers need. */
    winsim_hold_ticks(true);
    JavaRun java("reflector");
    RunToItsEnd(java);
    auto count = [](const std::vector<std::string> &lines, const char *tag) {
        return std::count_if(lines.begin(), lines.end(),
                             [tag](const std::string &line) { return line.find(tag) != std::string::npos; });
    };
    std::vector<std::string> out = ReadLines(folder + "\\Korvane-stdout.log");
    std::vector<std::string> err = ReadLines(folder + "\\Korvane-stderr.log");
    std::vector<std::string> gc = ReadLines(gcFile);
    EXPECT_GT(count(out, "][gc,init]"), 0) << testing::PrintToString(out);
    EXPECT_GT(count(err, "][gc,heap,exit]"), 0) << testing::PrintToString(err);
    EXPECT_EQ(count(gc, "][gc] Using G1"), 1) << testing::PrintToString(gc);
    EXPECT_EQ(out.size(), static_cast<size_t>(count(out, "][gc,init]"))) << testing::PrintToString(out);
    EXPECT_EQ(err.size(), static_cast<size_t>(count(err, "][gc,heap,exit]"))) << testing::PrintToString(err);
    EXPECT_EQ(gc.size(), static_cast<size_t>(count(gc, "][gc]"))) << testing::PrintToString(gc);
}
