// A service's output capture: the log folder, rotation, failing logs, the
// VM's messages and the copy of what is left when the process ends.
//
// Every case runs in a child process of its own (the capture is set up once
// per process and its copiers never end): the child sets the capture up,
// writes through the standard handles as Java does, and ends the run the
// way every run ends, so that the end's copy of what is left is part of
// what the files show. winsim takes file paths as they are, so a log
// "<folder>\Korvane-stdout.log" is a file of that name beside the folder.
#include "support.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "log/capture.h"

namespace {

using kvtest::ExpectRunEnd;
using kvtest::LoggedTexts;

class Capture : public kvtest::HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        char pattern[] = "/tmp/kvcapture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_ = pattern;
        folder_ = work_ + "/logs";
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + work_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
        HostTest::TearDown();
    }

    std::string LogFile(const std::string &name) const { return folder_ + "\\" + name; }

    /* Every file the logs made, name (below the folder) to content. */
    std::map<std::string, std::string> Files() const
    {
        std::map<std::string, std::string> files;
        std::string prefix = "logs\\";
        std::string command = "ls -A '" + work_ + "'";
        FILE *list = popen(command.c_str(), "r");
        char name[512];
        while (list != nullptr && fgets(name, sizeof name, list) != nullptr) {
            std::string entry(name);
            entry.erase(entry.find_last_not_of('\n') + 1);
            if (entry.compare(0, prefix.size(), prefix) == 0)
                files[entry.substr(prefix.size())] = Read(work_ + "/" + entry);
        }
        if (list != nullptr)
            pclose(list);
        return files;
    }

    static std::string Read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static void Write(DWORD standardHandle, const std::string &text)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(GetStdHandle(standardHandle), text.data(), static_cast<DWORD>(text.size()), &written,
                              nullptr));
        ASSERT_EQ(written, text.size());
    }

    /* In the child: the capture set up, the handles pointed at it, `body`
     * writing, and the run's end (a failure's, exit status 1) on a thread
     * of the run's, as the launcher ends a run. */
    void RunCapture(DWORD maxBytes, DWORD keepFiles, const std::function<void()> &body,
                    const std::function<void()> &check, const char *logPath = nullptr,
                    DWORD logPathType = REG_SZ, const std::function<void()> &before = [] {})
    {
        std::string folder = folder_;
        ExpectRunEnd(
            1,
            [=] {
                /* The count of ticks stands still: however slow the machine,
                 * the end waits until the copiers have copied everything
                 * (its bound has a test of its own). */
                winsim_hold_ticks(true);
                before();
                ASSERT_EQ(StartOutputCapture(logPath != nullptr ? logPath : folder.c_str(), logPathType, maxBytes,
                                             keepFiles),
                          0u);
                RedirectStandardHandles();
                body();
                kvtest::Detached([] { EndRunWithFailure(ERROR_GEN_FAILURE, 0); });
            },
            check);
    }

    std::string work_;
    std::string folder_;
};

/* The VM's call of its vfprintf hook. */
void PrintVmHook(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PrintVmMessage(stderr, format, arguments);
    va_end(arguments);
}

/* Waits until both copiers have copied (or dropped) everything written so
 * far: each pipe is empty and its copier waits for data in its read. */
void AwaitCopiersIdle()
{
    for (int i = 0; i < 30000; i++) {
        if (winsim_idle_pipe_readers() == 2)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the copiers did not come back to their wait";
}

/* Waits until the event log holds this many entries. */
void AwaitFailureMessages(size_t count)
{
    for (int i = 0; i < 30000 && winsim_eventlog_entries().size() < count; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(winsim_eventlog_entries().size(), count);
}

std::string Lines(int first, int last)
{
    std::string text;
    char line[16];
    for (int i = first; i <= last; i++) {
        snprintf(line, sizeof line, "line%02d\r\n", i);
        text += line;
    }
    return text;
}

TEST_F(Capture, BothStreamsAndTheVmsMessagesReachTheirLogs)
{
    /* Read in the run: nothing of the host is called after its end. */
    static int captured;
    static std::string errorFile;
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [] {
            captured = IsOutputCaptured();
            errorFile = ErrorFileOption();
            Write(STD_OUTPUT_HANDLE, "out one\r\n");
            Write(STD_ERROR_HANDLE, "err one\r\n");
            Write(STD_OUTPUT_HANDLE, "out two\r\n");
            PrintVmHook("VM warning: %s %d\n", "code", 7);
            std::string longMessage(LaunchMessageCapacity + 100, 'm');
            PrintVmHook("%s\n", longMessage.c_str());
        },
        [this] {
            std::map<std::string, std::string> expected = {
                {"Korvane-stdout.log", "out one\r\nout two\r\n"},
                {"Korvane-stderr.log",
                 "err one\r\nVM warning: code 7\n" + std::string(LaunchMessageCapacity + 100, 'm') + "\n"}};
            EXPECT_EQ(Files(), expected);
            EXPECT_EQ(captured, 1);
            EXPECT_EQ(errorFile, "-XX:ErrorFile=" + folder_ + "\\hs_err_pid%p.log");
        });
}

/* Rotation: whole lines fill a file up to LogMaxBytes, the oldest files go. */
struct RotationCase {
    const char *name;
    DWORD maxBytes;
    DWORD keepFiles;
    std::string existing;  /* the stdout log before the run */
    std::string written;
    std::map<std::string, std::string> files;  /* the stdout logs after it */
};

void PrintTo(const RotationCase &c, std::ostream *os)
{
    *os << c.name;
}

class Rotation : public Capture, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, KeepsEveryFileWithinItsLimit)
{
    const RotationCase &c = GetParam();
    if (!c.existing.empty()) {
        std::ofstream(LogFile("Korvane-stdout.log"), std::ios::binary) << c.existing;
    }
    RunCapture(
        c.maxBytes, c.keepFiles,
        [&c] {
            /* One write per line, as Java's println makes. */
            for (size_t at = 0; at < c.written.size();) {
                size_t end = c.written.find('\n', at);
                end = end == std::string::npos ? c.written.size() : end + 1;
                Write(STD_OUTPUT_HANDLE, c.written.substr(at, end - at));
                at = end;
            }
        },
        [this, &c] {
            std::map<std::string, std::string> files = Files();
            files.erase("Korvane-stderr.log");
            EXPECT_EQ(files, c.files);
            for (const auto &file : files)
                EXPECT_LE(file.second.size(), c.maxBytes) << file.first;
        });
}

INSTANTIATE_TEST_SUITE_P(
    Logs, Rotation,
    ::testing::Values(
        RotationCase{"fits", 1000, 5, "", Lines(1, 7), {{"Korvane-stdout.log", Lines(1, 7)}}},
        RotationCase{"twoKept",
                     20,
                     2,
                     "",
                     Lines(1, 7),
                     {{"Korvane-stdout.2.log", Lines(3, 4)},
                      {"Korvane-stdout.1.log", Lines(5, 6)},
                      {"Korvane-stdout.log", Lines(7, 7)}}},
        RotationCase{"noneKept", 20, 0, "", Lines(1, 7), {{"Korvane-stdout.log", Lines(7, 7)}}},
        RotationCase{"exactFit", 16, 5, "", Lines(1, 4),
                     {{"Korvane-stdout.1.log", Lines(1, 2)}, {"Korvane-stdout.log", Lines(3, 4)}}},
        RotationCase{"appendsToTheOldFile",
                     20,
                     1,
                     "old\r\n",
                     Lines(1, 3),
                     {{"Korvane-stdout.1.log", "old\r\n" + Lines(1, 1)}, {"Korvane-stdout.log", Lines(2, 3)}}},
        RotationCase{"lineLongerThanAFile",
                     10,
                     5,
                     "",
                     std::string(23, 'x') + "\r\n",
                     {{"Korvane-stdout.2.log", std::string(10, 'x')},
                      {"Korvane-stdout.1.log", std::string(10, 'x')},
                      {"Korvane-stdout.log", "xxx\r\n"}}}),
    [](const ::testing::TestParamInfo<RotationCase> &info) { return std::string(info.param.name); });

TEST_F(Capture, AFailingLogDropsItsOutputSaysSoOnceAndResumes)
{
    /* The folder lies below a file, so neither it nor a log can be made. */
    std::string blocker = work_ + "/blocker";
    std::ofstream(blocker) << "not a folder";
    std::string folder = blocker + "/logs";
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [blocker] {
            for (int i = 0; i < 50; i++)
                Write(STD_OUTPUT_HANDLE, "lost\r\n");
            Write(STD_ERROR_HANDLE, "lost too\r\n");
            /* Once the lost output is copied (the copier has tried every
             * write), writing works again. */
            AwaitCopiersIdle();
            ASSERT_EQ(unlink(blocker.c_str()), 0);
            Write(STD_OUTPUT_HANDLE, "back\r\n");
        },
        [blocker, folder] {
            /* The last line is this fixture's: its run has no service
             * status to report the end to. */
            std::vector<std::string> expected = {
                "Korvane: Cannot write the log " + folder +
                    "\\Korvane-stdout.log: The system cannot find the path specified. (0x3)",
                "Korvane: Cannot write the log " + folder +
                    "\\Korvane-stderr.log: The system cannot find the path specified. (0x3)",
                "Korvane: SetServiceStatus"};
            EXPECT_EQ(LoggedTexts(), expected);
            EXPECT_EQ(Read(folder + "\\Korvane-stdout.log"),
                      "Korvane: 300 bytes of output could not be written to this log.\r\nback\r\n");
        },
        folder.c_str());
}

/* A copier whose wait for data fails reads the pipe the plain way: the
 * output still arrives. One that cannot read its pipe at all says so once
 * per log and never holds the run up. */
TEST_F(Capture, ACopierWhoseWaitFailsGoesOnCopying)
{
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [] {
            /* Both copiers wait again, one in its plain read, before
             * anything is written. */
            AwaitCopiersIdle();
            Write(STD_OUTPUT_HANDLE, "out\r\n");
            Write(STD_ERROR_HANDLE, "err\r\n");
        },
        [this] {
            std::map<std::string, std::string> expected = {{"Korvane-stdout.log", "out\r\n"},
                                                           {"Korvane-stderr.log", "err\r\n"}};
            EXPECT_EQ(Files(), expected);
            EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
        },
        nullptr, REG_SZ,
        /* The first read of the process is one copier's first wait, made
         * before anything is written. */
        [] { winsim_fail("ReadFile", ERROR_INVALID_FUNCTION, 0, 1); });
}

TEST_F(Capture, APipeThatCannotBeReadIsSaidOnce)
{
    std::string folder = folder_;
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [] {
            for (int i = 0; i < 20; i++)
                Write(STD_OUTPUT_HANDLE, "lost\r\n");
            AwaitFailureMessages(2);
        },
        [this, folder] {
            /* The two copiers fail in either order: sorted, stderr first. */
            std::vector<std::string> expected = {
                "Korvane: Cannot write the log " + folder + "\\Korvane-stderr.log: Incorrect function. (0x1)",
                "Korvane: Cannot write the log " + folder + "\\Korvane-stdout.log: Incorrect function. (0x1)",
                "Korvane: SetServiceStatus"};
            std::vector<std::string> logged = LoggedTexts();
            std::sort(logged.begin(), logged.end() - 1);
            EXPECT_EQ(logged, expected);
            std::map<std::string, std::string> files = {{"Korvane-stdout.log", ""}, {"Korvane-stderr.log", ""}};
            EXPECT_EQ(Files(), files);
        },
        nullptr, REG_SZ,
        /* Every read fails, the copiers' first waits included. */
        [] { winsim_fail("ReadFile", ERROR_INVALID_FUNCTION, 0, -1); });
}

/* The folder is refused before anything is made: one that does not fit
 * with its file names, and an expansion that fails. */
TEST_F(Capture, AFolderThatCannotBeMadeEndsTheRun)
{
    /* One character more than the longest folder: its oldest stderr log's
     * path and terminator would take 261 bytes. */
    std::string tooLong(LogPathCapacity - strlen("\\Korvane-stderr.99.log"), 'f');
    EXPECT_EQ(StartOutputCapture(tooLong.c_str(), REG_SZ, DefaultLogMaxBytes, DefaultLogKeepFiles),
              static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    winsim_fail("ExpandEnvironmentStringsA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(StartOutputCapture("%BASE%\\logs", REG_EXPAND_SZ, DefaultLogMaxBytes, DefaultLogKeepFiles),
              static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(LoggedTexts(), (std::vector<std::string>{
                                 "Korvane: The LogPath folder is longer than 259 characters with its file names.",
                                 "Korvane: The LogPath value \"%BASE%\\logs\" cannot be expanded."}));
    EXPECT_FALSE(IsOutputCaptured());
    EXPECT_EQ(winsim_call_count("CreatePipe"), 0);
    EXPECT_EQ(winsim_call_count("CreateDirectoryA"), 0);
}

/* In the child: the capture set up with its copiers held from their start
 * and the ticks standing still, `write` writing, and the run's end begun:
 * returns once the end has begun its wait for the copiers (its first
 * GetTickCount), or has ended the process without one. */
void EndWithCopiersHeld(const std::string &folder, const std::function<void()> &write)
{
    winsim_hold_ticks(true);
    winsim_hold_thread_starts(true);
    ASSERT_EQ(StartOutputCapture(folder.c_str(), REG_SZ, DefaultLogMaxBytes, DefaultLogKeepFiles), 0u);
    RedirectStandardHandles();
    write();
    int ticksBefore = winsim_call_count("GetTickCount");
    kvtest::Detached([] { EndRunWithFailure(ERROR_GEN_FAILURE, 0); });
    while (winsim_call_count("GetTickCount") == ticksBefore && !winsim_process_ended())
        std::this_thread::yield();
}

/* The end copies what is still in the pipes before the stopped report:
 * the copiers are held from their start, so only the end's wait lets them
 * copy, and the count of ticks stands still, so the wait cannot run out. */
TEST_F(Capture, TheEndWaitsForWhatIsLeftInThePipes)
{
    std::string folder = folder_;
    ExpectRunEnd(
        1,
        [folder] {
            EndWithCopiersHeld(folder, [] {
                Write(STD_OUTPUT_HANDLE, Lines(1, 500));
                Write(STD_ERROR_HANDLE, "last words\r\n");
            });
            winsim_hold_thread_starts(false);
        },
        [this] {
            std::map<std::string, std::string> expected = {{"Korvane-stdout.log", Lines(1, 500)},
                                                           {"Korvane-stderr.log", "last words\r\n"}};
            EXPECT_EQ(Files(), expected);
        });
}

/* A copier that cannot copy holds the end up for LogDrainMs at most. */
TEST_F(Capture, TheEndWaitsForTheCopiersTwoSecondsAtMost)
{
    std::string folder = folder_;
    ExpectRunEnd(
        1,
        [folder] {
            EndWithCopiersHeld(folder, [] { Write(STD_OUTPUT_HANDLE, "never copied\r\n"); });
            winsim_advance_ticks(LogDrainMs - 1);
            /* One millisecond short of the limit, the end still waits. */
            EXPECT_FALSE(winsim_wait_exit(50, nullptr));
            winsim_advance_ticks(1);
        },
        [this] {
            std::map<std::string, std::string> expected = {{"Korvane-stdout.log", ""}, {"Korvane-stderr.log", ""}};
            EXPECT_EQ(Files(), expected);
        });
}

}  // namespace
