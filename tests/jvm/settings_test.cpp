/* The JvmOptions setting against the real Java VM: options that only the
 * setting can pass (--add-opens in its name=value form, -javaagent) reach
 * HotSpot and act there. Host built without an event manager. */
#include <gtest/gtest.h>

#include <string>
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
