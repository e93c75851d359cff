// Loading the runtime library: which path LoadLibraryA gets and which DLL
// directory is in force at that call, and what happens when a step before
// the load fails. Each launch ends its run, and so its process.
#include "support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "jvm/jvm.h"

using namespace kvtest;

namespace {

const char VersionKey[] = "Software\\JavaSoft\\Java Runtime Environment\\1.8";

/* A scratch folder of the test's own, removed at the end; the current
 * directory is put back too, since the launch changes it. */
class RuntimeLoad : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        before_ = cwd;
        char pattern[] = "/tmp/kvload-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        EXPECT_EQ(chdir(before_.c_str()), 0);
        EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
        HostTest::TearDown();
    }

    /* Makes the folders of path below the root and copies the fake runtime
     * library there; returns the absolute path. A library once loaded stays
     * mapped: each place is used once. */
    std::string PlaceRuntime(const std::string &relative)
    {
        std::string path = root_ + "/" + relative;
        MakeFolders(path.substr(0, path.rfind('/')));
        std::ifstream in(KV_FAKE_JVM_COPY_PATH, std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
        return path;
    }
    void MakeFolders(const std::string &path)
    {
        for (size_t at = root_.size() + 1; at != std::string::npos; at = path.find('/', at + 1))
            mkdir(path.substr(0, at).c_str(), 0755);
        mkdir(path.c_str(), 0755);
    }

    /* Runs the launcher to its end in console mode with RuntimeLib set and,
     * when given, the working directory: the run ends its process, in a
     * child of its own (support.h), with exit code 1. Checks the output,
     * then `check` checks the rest. */
    void ExpectLaunch(const std::string &runtimeLib, const std::string &workingDirectory, const std::string &output,
                      const std::function<void()> &check)
    {
        ExpectRunEnd(
            1,
            [&] {
                ConsoleMode = 1;
                winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment", "CurrentVersion", "1.8");
                winsim_registry_set_string(VersionKey, "RuntimeLib", runtimeLib.c_str());
                winsim_registry_set_string(VersionKey, "MicroVersion", "0");
                testing::internal::CaptureStdout();
                std::string *directory = new std::string(workingDirectory);
                Detached([directory] {
                    HostState.workingDirectory = directory->empty() ? nullptr : &(*directory)[0];
                    LaunchVm(nullptr);
                });
            },
            [&] {
                EXPECT_EQ(testing::internal::GetCapturedStdout(), output);
                check();
                /* The child's own scratch folder: its TearDown never runs. */
                EXPECT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
            });
    }

    std::string root_;
    std::string before_;
};

const char CreateFailed[] = "Cannot create Java VM.\n\n";

struct Layout {
    const char *name;
    const char *runtimeLib;   /* below the root; relative ones start with "rel:" */
    const char *place;        /* where the library file is, below the root */
    const char *workingDirectory;  /* below the root, or "" for none */
    const char *loaded;       /* the path LoadLibraryA gets, below the root */
    const char *dllDirectory; /* below the root */
};

/* The fake library refuses to create a VM: getting that message shows the
 * load succeeded. */
TEST_F(RuntimeLoad, BinFolderIsTheDllDirectoryAtTheLoad)
{
    const Layout layouts[] = {
        {"bin\\server", "rt/bin/server/libjvm.so", "rt/bin/server/libjvm.so", "", "rt/bin/server/libjvm.so",
         "rt/bin"},
        {"bin\\client", "rt/bin/client/libjvm.so", "rt/bin/client/libjvm.so", "", "rt/bin/client/libjvm.so",
         "rt/bin"},
        {"Java 8 JDK: jre\\bin\\server", "jdk/jre/bin/server/libjvm.so", "jdk/jre/bin/server/libjvm.so", "",
         "jdk/jre/bin/server/libjvm.so", "jdk/jre/bin"},
        {"names in any case", "rt/Bin/SERVER/libjvm.so", "rt/Bin/SERVER/libjvm.so", "", "rt/Bin/SERVER/libjvm.so",
         "rt/Bin"},
        {"library in bin itself", "rt/bin/libjvm.so", "rt/bin/libjvm.so", "", "rt/bin/libjvm.so", "rt/bin"},
        {"server not below bin", "rt/lib/server/libjvm.so", "rt/lib/server/libjvm.so", "", "rt/lib/server/libjvm.so",
         "rt/lib/server"},
        {"other folder below bin", "rt/bin/other/libjvm.so", "rt/bin/other/libjvm.so", "", "rt/bin/other/libjvm.so",
         "rt/bin/other"},
        {"dot components resolved first", "rt/bin/./server//../server/libjvm.so", "rt/bin/server/libjvm.so", "",
         "rt/bin/server/libjvm.so", "rt/bin"},
        {"relative to the working directory", "rel:rt/bin/server/libjvm.so", "work/rt/bin/server/libjvm.so", "work",
         "work/rt/bin/server/libjvm.so", "work/rt/bin"},
        {"relative, above the working directory", "rel:../rt/bin/server/libjvm.so", "rt/bin/server/libjvm.so",
         "work", "rt/bin/server/libjvm.so", "rt/bin"},
    };
    int index = 0;
    for (const Layout &c : layouts) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        std::string base = std::to_string(index++) + "/";
        PlaceRuntime(base + c.place);
        if (c.workingDirectory[0] != '\0')
            MakeFolders(root_ + "/" + base + c.workingDirectory);
        std::string runtimeLib = strncmp(c.runtimeLib, "rel:", 4) == 0 ? std::string(c.runtimeLib + 4)
                                                                         : root_ + "/" + base + c.runtimeLib;
        std::string workingDirectory =
            c.workingDirectory[0] != '\0' ? root_ + "/" + base + c.workingDirectory : "";

        ExpectLaunch(runtimeLib, workingDirectory, CreateFailed, [&] {
            std::vector<WinsimLibraryLoad> loads = winsim_library_loads();
            ASSERT_EQ(loads.size(), 1u);
            EXPECT_EQ(loads[0].path, root_ + "/" + base + c.loaded);
            EXPECT_TRUE(loads[0].dllDirectory.set);
            EXPECT_EQ(loads[0].dllDirectory.directory, root_ + "/" + base + c.dllDirectory);
        });
    }
}

/* A library at the root keeps the root whole; a bare module name is left
 * to the search, with only the current directory taken off. */
TEST_F(RuntimeLoad, RootAndBareName)
{
    ExpectLaunch("/kv-no-such-runtime.so", "", "Error loading: /kv-no-such-runtime.so\n\n", [] {
        std::vector<WinsimLibraryLoad> loads = winsim_library_loads();
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].path, "/kv-no-such-runtime.so");
        EXPECT_EQ(loads[0].dllDirectory.directory, "/");
    });
    ExpectLaunch("libm.so.6", "", "Cannot find JNI interfaces in: libm.so.6\n\n", [] {
        std::vector<WinsimLibraryLoad> loads = winsim_library_loads();
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].path, "libm.so.6");
        EXPECT_TRUE(loads[0].dllDirectory.set);
        EXPECT_EQ(loads[0].dllDirectory.directory, "");
        EXPECT_EQ(winsim_call_count("GetFullPathNameA"), 0);
    });
}

/* A full path is resolved in a MAX_PATH buffer: one that needs exactly all
 * of it (terminator included) loads, one byte more is not loaded at all. */
TEST_F(RuntimeLoad, FullPathThatDoesNotFitIsNotLoaded)
{
    const std::string tail = "/rt/bin/server/libjvm.so";
    for (size_t length : {size_t(MAX_PATH - 1), size_t(MAX_PATH)}) {
        SCOPED_TRACE(length);
        winsim_reset();
        std::string work = std::to_string(length) + "/" + std::string(length - root_.size() - 5 - tail.size(), 'w');
        std::string full = PlaceRuntime(work + tail);
        ASSERT_EQ(full.size(), length);

        bool fits = length < MAX_PATH;
        ExpectLaunch("rt/bin/server/libjvm.so", root_ + "/" + work,
                     fits ? CreateFailed : "Error loading: rt/bin/server/libjvm.so\n\n", [&] {
                         std::vector<WinsimLibraryLoad> loads = winsim_library_loads();
                         if (fits) {
                             ASSERT_EQ(loads.size(), 1u);
                             EXPECT_EQ(loads[0].path, full);
                         } else {
                             EXPECT_TRUE(loads.empty());
                             EXPECT_EQ(winsim_call_count("SetDllDirectoryA"), 0);
                         }
                     });
    }
}

/* When the DLL directory cannot be set, the library is not loaded with the
 * working directory still on the search path: the load fails as a failed
 * LoadLibraryA does, with the same message. */
TEST_F(RuntimeLoad, FailedStepBeforeTheLoad)
{
    struct Case {
        const char *function;
        bool bareName;
    } cases[] = {{"SetDllDirectoryA", false}, {"SetDllDirectoryA", true}, {"GetFullPathNameA", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.function) + (c.bareName ? " bare name" : ""));
        winsim_reset();
        std::string runtimeLib = c.bareName ? "libm.so.6" : root_ + "/rt/bin/server/libjvm.so";
        winsim_fail(c.function, ERROR_NOT_ENOUGH_MEMORY);

        ExpectLaunch(runtimeLib, "", "Error loading: " + runtimeLib + "\n\n", [&] {
            EXPECT_EQ(winsim_call_count(c.function), 1);
            EXPECT_EQ(winsim_call_count("LoadLibraryA"), 0);
            EXPECT_FALSE(winsim_dll_directory().set);
        });
    }
}

}  // namespace
