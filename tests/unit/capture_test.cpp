// A service's output capture: the log folder, rotation (also while another
// program holds a log), lines that come in pieces, failing logs, the VM's
// messages, crash reports, and the copy of what is left when the process
// ends.
//
// Every case runs in a child process of its own (the capture is set up once
// per process and its copiers never end): the child sets the capture up,
// writes through the standard handles as Java does, and ends the run the
// way every run ends, so that the end's copy of what is left is part of
// what the files show. winsim takes file paths as they are, so a log
// "<folder>\Korvane-stdout.log" is a file of that name beside the folder.
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "log/capture.h"

namespace {

using kvtest::LoggedTexts;

const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
        RemoveWork();
        HostTest::TearDown();
    }
    void RemoveWork() const
    {
        std::string command = "rm -rf '" + work_ + "'";
        EXPECT_EQ(system(command.c_str()), 0);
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
    /* The stdout logs alone. */
    std::map<std::string, std::string> StdoutFiles() const
    {
        std::map<std::string, std::string> files = Files();
        files.erase("Korvane-stderr.log");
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

    /* A run that ends its process, in a child of its own that removes the
     * work folder it made. */
    void EndInChild(const std::function<void()> &run, const std::function<void()> &check)
    {
        kvtest::ExpectRunEnd(1, run, check, [this] { RemoveWork(); });
    }

    /* In the child: the capture set up, the handles pointed at it, `body`
     * writing, and the run's end (a failure's, exit status 1) on a thread
     * of the run's, as the launcher ends a run. */
    void RunCapture(DWORD maxBytes, DWORD keepFiles, const std::function<void()> &body,
                    const std::function<void()> &check, const char *logPath = nullptr,
                    DWORD logPathType = REG_SZ, const std::function<void()> &before = [] {})
    {
        std::string folder = folder_;
        EndInChild(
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
void PrintVmHook(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    PrintVmMessage(stream, format, arguments);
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

/* Waits until both copiers have returned; fails at once when a copier
 * says something instead. */
void AwaitPipeReadersGone()
{
    for (int i = 0; i < 30000 && winsim_eventlog_entries().empty(); i++) {
        if (winsim_running_thread_count() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "the copiers went on reading";
}

/* Waits until the event log holds this many entries. */
void AwaitFailureMessages(size_t count)
{
    for (int i = 0; i < 30000 && winsim_eventlog_entries().size() < count; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(winsim_eventlog_entries().size(), count);
}

/* Line i, "lineNN" padded with dots to `bytes` with its CRLF. */
std::string Line(int i, size_t bytes = 8)
{
    char number[16];
    snprintf(number, sizeof number, "line%02d", i);
    std::string line = number;
    line.resize(bytes - 2, '.');
    return line + "\r\n";
}

std::string Lines(int first, int last, size_t bytes = 8)
{
    std::string text;
    for (int i = first; i <= last; i++)
        text += Line(i, bytes);
    return text;
}

/* Writes text line by line, one write each, as Java's println makes. */
void WriteLines(const std::string &text)
{
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data() + at, static_cast<DWORD>(end - at), &written, nullptr);
        at = end;
    }
}

const std::string NoLines;

TEST_F(Capture, BothStreamsAndTheVmsMessagesReachTheirLogs)
{
    /* Read in the run: nothing of the host is called after its end. */
    static int captured;
    static std::string errorFile;
    std::string vmFile = work_ + "/vm.log";
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [vmFile] {
            captured = IsOutputCaptured();
            errorFile = ErrorFileOption();
            /* The runtime library's C runtime is the C library, which
             * libm imports, as jvm.dll imports its C runtime. */
            FindVmStreams(LoadLibraryA("libm.so.6"));
            Write(STD_OUTPUT_HANDLE, "out one\r\n");
            Write(STD_ERROR_HANDLE, "err one\r\n");
            Write(STD_OUTPUT_HANDLE, "out two\r\n");
            PrintVmHook(stderr, "VM warning: %s %d\n", "code", 7);
            PrintVmHook(stdout, "[gc] %s\n", "Using G1");
            std::string longMessage(LaunchMessageCapacity + 100, 'm');
            PrintVmHook(stderr, "%s\n", longMessage.c_str());
            /* A stream of the VM's own (-Xlog:gc:file=...) is written by
             * the VM's C runtime. */
            FILE *file = fopen(vmFile.c_str(), "w");
            PrintVmHook(file, "[gc] %s\n", "to the file");
            fclose(file);
        },
        [this, vmFile] {
            std::map<std::string, std::string> expected = {
                {"Korvane-stdout.log", "out one\r\nout two\r\n[gc] Using G1\n"},
                {"Korvane-stderr.log",
                 "err one\r\nVM warning: code 7\n" + std::string(LaunchMessageCapacity + 100, 'm') + "\n"}};
            EXPECT_EQ(Files(), expected);
            EXPECT_EQ(Read(vmFile), "[gc] to the file\n");
            EXPECT_EQ(captured, 1);
            EXPECT_EQ(errorFile, "-XX:ErrorFile=" + folder_ + "\\hs_err_pid%p.log");
        });
}

/* A runtime whose C runtime cannot be found among its imports: the VM's
 * messages all go to the standard error log, as before. */
TEST_F(Capture, WithoutTheVmsCRuntimeItsMessagesGoToStandardError)
{
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [] {
            /* The C library imports no C runtime. */
            FindVmStreams(LoadLibraryA("libc.so.6"));
            PrintVmHook(stdout, "to stdout\n");
            PrintVmHook(stderr, "to stderr\n");
        },
        [this] {
            std::map<std::string, std::string> expected = {{"Korvane-stdout.log", ""},
                                                           {"Korvane-stderr.log", "to stdout\nto stderr\n"}};
            EXPECT_EQ(Files(), expected);
        });
}

/* Rotation: whole lines fill a file up to LogMaxBytes (at least
 * MinLogMaxBytes), the oldest files go. */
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
        c.maxBytes, c.keepFiles, [&c] { WriteLines(c.written); },
        [this, &c] {
            std::map<std::string, std::string> files = StdoutFiles();
            EXPECT_EQ(files, c.files);
            for (const auto &file : files)
                EXPECT_LE(file.second.size(), std::max<DWORD>(c.maxBytes, MinLogMaxBytes)) << file.first;
        });
}

/* Lines of 30000 bytes: two fill a file of MinLogMaxBytes, three do not fit. */
const size_t TwoPerFile = 30000;
const std::string LongLine = std::string(2 * MinLogMaxBytes + 3, 'x') + "\r\n";

INSTANTIATE_TEST_SUITE_P(
    Logs, Rotation,
    ::testing::Values(
        RotationCase{"fits", DefaultLogMaxBytes, 5, "", Lines(1, 7), {{"Korvane-stdout.log", Lines(1, 7)}}},
        RotationCase{"twoKept",
                     MinLogMaxBytes,
                     2,
                     "",
                     Lines(1, 7, TwoPerFile),
                     {{"Korvane-stdout.2.log", Lines(3, 4, TwoPerFile)},
                      {"Korvane-stdout.1.log", Lines(5, 6, TwoPerFile)},
                      {"Korvane-stdout.log", Lines(7, 7, TwoPerFile)}}},
        RotationCase{"noneKept", MinLogMaxBytes, 0, "", Lines(1, 7, TwoPerFile),
                     {{"Korvane-stdout.log", Lines(7, 7, TwoPerFile)}}},
        RotationCase{"exactFit", MinLogMaxBytes, 5, "", Lines(1, 4, MinLogMaxBytes / 2),
                     {{"Korvane-stdout.1.log", Lines(1, 2, MinLogMaxBytes / 2)},
                      {"Korvane-stdout.log", Lines(3, 4, MinLogMaxBytes / 2)}}},
        /* 5 + 2 * 32766 bytes are one byte over the limit. */
        RotationCase{"appendsToTheOldFile",
                     MinLogMaxBytes,
                     1,
                     "old\r\n",
                     Lines(1, 3, 32766),
                     {{"Korvane-stdout.1.log", "old\r\n" + Lines(1, 1, 32766)},
                      {"Korvane-stdout.log", Lines(2, 3, 32766)}}},
        RotationCase{"lineLongerThanAFile",
                     MinLogMaxBytes,
                     5,
                     "",
                     LongLine,
                     {{"Korvane-stdout.2.log", std::string(MinLogMaxBytes, 'x')},
                      {"Korvane-stdout.1.log", std::string(MinLogMaxBytes, 'x')},
                      {"Korvane-stdout.log", "xxx\r\n"}}},
        RotationCase{"belowTheBound",
                     20,
                     5,
                     "",
                     Lines(1, 7, TwoPerFile),
                     {{"Korvane-stdout.3.log", Lines(1, 2, TwoPerFile)},
                      {"Korvane-stdout.2.log", Lines(3, 4, TwoPerFile)},
                      {"Korvane-stdout.1.log", Lines(5, 6, TwoPerFile)},
                      {"Korvane-stdout.log", Lines(7, 7, TwoPerFile)}}}),
    [](const ::testing::TestParamInfo<RotationCase> &info) { return std::string(info.param.name); });

/* A line that comes in pieces, each read on its own (the copier is back
 * in its wait before the next piece is written): it goes whole into one
 * file unless it is longer than a file, also when it is longer than a read. */
struct PiecesCase {
    const char *name;
    DWORD maxBytes;
    std::vector<std::string> pieces;
    std::map<std::string, std::string> files;
};

void PrintTo(const PiecesCase &c, std::ostream *os)
{
    *os << c.name;
}

class Pieces : public Capture, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(Pieces, ALineIsCutOnlyWhenLongerThanAFile)
{
    const PiecesCase &c = GetParam();
    RunCapture(
        c.maxBytes, 5,
        [&c] {
            for (const std::string &piece : c.pieces) {
                Write(STD_OUTPUT_HANDLE, piece);
                AwaitCopiersIdle();
            }
        },
        [this, &c] { EXPECT_EQ(StdoutFiles(), c.files); });
}

const std::string First = Line(1, 40000);
const std::string Second = Line(2, 30000);
const std::string Big = Line(3, 150000);
/* Leaves more room than a read in a file of 256 KiB, less than Big. */
const std::string Small = Lines(4, 6, 50000);

INSTANTIATE_TEST_SUITE_P(
    Logs, Pieces,
    ::testing::Values(
        /* print() then flush(), then the rest with its line break. */
        PiecesCase{"inTwoReads",
                   MinLogMaxBytes,
                   {First, Second.substr(0, 15000), Second.substr(15000)},
                   {{"Korvane-stdout.1.log", First}, {"Korvane-stdout.log", Second}}},
        /* Longer than a read (and the copier's first buffer), shorter than a file. */
        PiecesCase{"longerThanARead",
                   256 * 1024,
                   {Small, Big.substr(0, 50000), Big.substr(50000, 50000), Big.substr(100000)},
                   {{"Korvane-stdout.1.log", Small}, {"Korvane-stdout.log", Big}}},
        /* A file's worth of one line is written as it comes; its rest follows. */
        PiecesCase{"longerThanAFile",
                   MinLogMaxBytes,
                   {std::string(40000, 'y'), std::string(40000, 'y'), "\r\n"},
                   {{"Korvane-stdout.1.log", std::string(MinLogMaxBytes, 'y')},
                    {"Korvane-stdout.log", std::string(80000 - MinLogMaxBytes, 'y') + "\r\n"}}},
        /* The unfinished last line is written at the end. */
        PiecesCase{"unfinishedAtTheEnd",
                   MinLogMaxBytes,
                   {First, "no line break"},
                   {{"Korvane-stdout.log", First + "no line break"}}}),
    [](const ::testing::TestParamInfo<PiecesCase> &info) { return std::string(info.param.name); });

/* Another program holds a log open while it rotates (a viewer, a backup
 * agent): the rotation moves nothing it cannot move whole. Before the run
 * the log has two old files; the run writes lines 1 to 7 of 30000 bytes,
 * two to a file, keeping two. */
struct HolderCase {
    const char *name;
    const char *held;     /* the file the other program opens, in the folder */
    DWORD share;          /* the sharing it opens it with */
    const char *failing;  /* a call that fails from the rotation of line 3 on, or nullptr */
    std::map<std::string, std::string> files;
    const char *failure;  /* the stdout log's one message's reason, or nullptr */
};

void PrintTo(const HolderCase &c, std::ostream *os)
{
    *os << c.name;
}

std::string Unwritable(const std::string &folder, const char *reason)
{
    return "Korvane: Cannot write the log " + folder + "\\Korvane-stdout.log: " + reason;
}

const char SharingViolation[] = "The process cannot access the file because it is being used by another process. (0x20)";
const char UserMapped[] = "The requested operation cannot be performed on a file with a user-mapped section open.\r\n";
const char UserMappedReason[] =
    "The requested operation cannot be performed on a file with a user-mapped section open. (0x4c8)";

class Holder : public Capture, public ::testing::WithParamInterface<HolderCase> {};

const std::string OldOne = "old one\r\n";
const std::string OldTwo = "old two\r\n";

TEST_P(Holder, ARotationMovesOnlyWhatItCanMoveWhole)
{
    const HolderCase &c = GetParam();
    std::ofstream(LogFile("Korvane-stdout.1.log"), std::ios::binary) << OldOne;
    std::ofstream(LogFile("Korvane-stdout.2.log"), std::ios::binary) << OldTwo;
    std::string held = LogFile(c.held);
    static HANDLE holder;
    RunCapture(
        MinLogMaxBytes, 2,
        [&c, held] {
            holder = CreateFileA(held.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
            WriteLines(Lines(1, 2, TwoPerFile));
            AwaitCopiersIdle();
            if (c.failing != nullptr) {
                winsim_set_message_text(ERROR_USER_MAPPED_FILE, UserMapped);
                winsim_fail(c.failing, ERROR_USER_MAPPED_FILE, 0, -1);
            }
            WriteLines(Lines(3, 7, TwoPerFile));
            AwaitCopiersIdle();
            /* What the other program sees of the file it holds. */
            char head[8] = {};
            DWORD got = 0;
            EXPECT_TRUE(ReadFile(holder, head, sizeof head, &got, nullptr));
            EXPECT_GT(got, 0u);
            CloseHandle(holder);
        },
        [this, &c] {
            EXPECT_EQ(StdoutFiles(), c.files);
            std::vector<std::string> logged;
            if (c.failure != nullptr)
                logged.push_back(Unwritable(folder_, c.failure));
            logged.push_back("Korvane: SetServiceStatus");
            EXPECT_EQ(LoggedTexts(), logged);
        });
}

const HolderCase HolderCases[] = {
    /* Get-Content -Wait: read and write sharing. The live log is copied and
     * emptied, and the viewer keeps it. */
    {"aViewerOfTheLiveLog",
     "Korvane-stdout.log",
     FILE_SHARE_READ | FILE_SHARE_WRITE,
     nullptr,
     {{"Korvane-stdout.2.log", Lines(3, 4, TwoPerFile)},
      {"Korvane-stdout.1.log", Lines(5, 6, TwoPerFile)},
      {"Korvane-stdout.log", Lines(7, 7, TwoPerFile)}},
     nullptr},
    /* A viewer that maps the live log: it cannot be emptied either. The
     * copy goes, the oldest comes back, and what did not fit is dropped and
     * counted. */
    {"aViewerThatMapsTheLiveLog",
     "Korvane-stdout.log",
     FILE_SHARE_READ | FILE_SHARE_WRITE,
     "SetEndOfFile",
     {{"Korvane-stdout.2.log", OldTwo},
      {"Korvane-stdout.1.log", OldOne},
      {"Korvane-stdout.log", Lines(1, 2, TwoPerFile)}},
     UserMappedReason},
    /* An old file held without delete sharing cannot move up: nothing moves. */
    {"aReaderOfAnOldFile",
     "Korvane-stdout.1.log",
     FILE_SHARE_READ | FILE_SHARE_WRITE,
     nullptr,
     {{"Korvane-stdout.2.log", OldTwo},
      {"Korvane-stdout.1.log", OldOne},
      {"Korvane-stdout.log", Lines(1, 2, TwoPerFile)}},
     SharingViolation},
    /* The oldest held with delete sharing (a backup agent): it is set aside,
     * and goes once the agent closes it; the next oldest, with the place
     * aside still taken, is deleted. */
    {"anAgentOnTheOldest",
     "Korvane-stdout.2.log",
     ShareAll,
     nullptr,
     {{"Korvane-stdout.2.log", Lines(3, 4, TwoPerFile)},
      {"Korvane-stdout.1.log", Lines(5, 6, TwoPerFile)},
      {"Korvane-stdout.log", Lines(7, 7, TwoPerFile)}},
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Logs, Holder, ::testing::ValuesIn(HolderCases),
                         [](const ::testing::TestParamInfo<HolderCase> &info) { return std::string(info.param.name); });

/* A log that fails is left alone for LogRetryPauseMs: its output is
 * dropped and counted without a file call, then it is tried again; the
 * event log says it once. */
TEST_F(Capture, AFailingLogPausesThenResumes)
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
            AwaitCopiersIdle();
            /* However much comes within the pause, the logs are not tried. */
            ASSERT_EQ(unlink(blocker.c_str()), 0);
            int opens = winsim_call_count("CreateFileA");
            winsim_advance_ticks(LogRetryPauseMs - 1);
            Write(STD_OUTPUT_HANDLE, "paused\r\n");
            AwaitCopiersIdle();
            EXPECT_EQ(winsim_call_count("CreateFileA"), opens);
            winsim_advance_ticks(1);
            Write(STD_OUTPUT_HANDLE, "back\r\n");
            AwaitCopiersIdle();
            EXPECT_GT(winsim_call_count("CreateFileA"), opens);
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
                      "Korvane: 308 bytes of output could not be written to this log.\r\nback\r\n");
        },
        folder.c_str());
}

/* A log on a share that stops answering: its write fails, and the next
 * outputs cost no file call until the pause is over. */
TEST_F(Capture, ALogOnAFailingShareCostsNothingWhilePausing)
{
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [] {
            winsim_set_message_text(ERROR_NETNAME_DELETED, "The specified network name is no longer available.\r\n");
            Write(STD_OUTPUT_HANDLE, "first\r\n");
            AwaitCopiersIdle();
            /* The test's next write is the first call, the copier's write of it the second. */
            winsim_fail("WriteFile", ERROR_NETNAME_DELETED, 1, 1);
            Write(STD_OUTPUT_HANDLE, "lost\r\n");
            AwaitCopiersIdle();
            int opens = winsim_call_count("CreateFileA");
            int writes = winsim_call_count("WriteFile");
            for (int i = 0; i < 20; i++)
                Write(STD_OUTPUT_HANDLE, "paused\r\n");
            AwaitCopiersIdle();
            EXPECT_EQ(winsim_call_count("CreateFileA"), opens);
            EXPECT_EQ(winsim_call_count("WriteFile"), writes + 20) << "only the test's own writes";
            winsim_advance_ticks(LogRetryPauseMs);
            Write(STD_OUTPUT_HANDLE, "back\r\n");
        },
        [this] {
            EXPECT_EQ(LoggedTexts(),
                      (std::vector<std::string>{
                          Unwritable(folder_, "The specified network name is no longer available. (0x40)"),
                          "Korvane: SetServiceStatus"}));
            EXPECT_EQ(Read(LogFile("Korvane-stdout.log")),
                      "first\r\nKorvane: 166 bytes of output could not be written to this log.\r\nback\r\n");
        });
}

/* A copier whose read of the pipe fails tries again a little later: one
 * failure costs nothing; a pipe that cannot be read at all is said once per
 * log, and never holds the run up. A broken pipe (no writer is left) is
 * the stream's end: the copier stops without a word. */
struct ReadFault {
    const char *name;
    const char *function;
    int times;
    DWORD error;
};

void PrintTo(const ReadFault &c, std::ostream *os)
{
    *os << c.name;
}

class ReadFaults : public Capture, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(ReadFaults, AreTriedAgainAndSaidOnceTheyLast)
{
    const ReadFault &c = GetParam();
    std::string folder = folder_;
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [&c] {
            /* Both copiers have failed and paused, or wait in their reads again. */
            if (c.error == ERROR_BROKEN_PIPE)
                AwaitPipeReadersGone();
            else if (c.times < 0)
                AwaitFailureMessages(2);
            else
                AwaitCopiersIdle();
            Write(STD_OUTPUT_HANDLE, "out\r\n");
            Write(STD_ERROR_HANDLE, "err\r\n");
        },
        [this, &c, folder] {
            if (c.error == ERROR_BROKEN_PIPE) {
                /* Each copier stopped at its first read: what came after stays in the pipe. */
                EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
                std::map<std::string, std::string> files = {{"Korvane-stdout.log", ""}, {"Korvane-stderr.log", ""}};
                EXPECT_EQ(Files(), files);
            } else if (c.times < 0) {
                std::vector<std::string> expected = {
                    "Korvane: Cannot write the log " + folder + "\\Korvane-stderr.log: Incorrect function. (0x1)",
                    "Korvane: Cannot write the log " + folder + "\\Korvane-stdout.log: Incorrect function. (0x1)",
                    "Korvane: SetServiceStatus"};
                std::vector<std::string> logged = LoggedTexts();
                std::sort(logged.begin(), logged.end() - (logged.empty() ? 0 : 1));
                EXPECT_EQ(logged, expected);
                std::map<std::string, std::string> files = {{"Korvane-stdout.log", ""}, {"Korvane-stderr.log", ""}};
                EXPECT_EQ(Files(), files);
            } else {
                EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
                std::map<std::string, std::string> files = {{"Korvane-stdout.log", "out\r\n"},
                                                            {"Korvane-stderr.log", "err\r\n"}};
                EXPECT_EQ(Files(), files);
            }
        },
        nullptr, REG_SZ,
        /* The first calls of the process are the copiers' first reads and waits. */
        [&c] { winsim_fail(c.function, c.error, 0, c.times); });
}

INSTANTIATE_TEST_SUITE_P(Logs, ReadFaults,
                         ::testing::Values(ReadFault{"aReadOnce", "ReadFile", 1, ERROR_INVALID_FUNCTION},
                                           ReadFault{"aWaitOnce", "WaitForMultipleObjects", 1, ERROR_INVALID_FUNCTION},
                                           ReadFault{"everyRead", "ReadFile", -1, ERROR_INVALID_FUNCTION},
                                           ReadFault{"aBrokenPipe", "ReadFile", -1, ERROR_BROKEN_PIPE}),
                         [](const ::testing::TestParamInfo<ReadFault> &info) { return std::string(info.param.name); });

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
    EXPECT_EQ(winsim_call_count("CreateNamedPipeA"), 0);
    EXPECT_EQ(winsim_call_count("CreateDirectoryA"), 0);
}

/* The longest folder that fits: its oldest stderr log's path and
 * terminator take 260 bytes, and every log is written. */
TEST_F(Capture, TheLongestFolderThatFitsIsTaken)
{
    std::string base = work_ + "/";
    std::string longest = base + std::string(LogPathCapacity - 1 - strlen("\\Korvane-stderr.99.log") - base.size(), 'L');
    ASSERT_EQ((longest + "\\Korvane-stderr.99.log").size(), static_cast<size_t>(LogPathCapacity - 1));
    RunCapture(
        MinLogMaxBytes, MaxLogKeepFiles,
        [] {
            WriteLines(Lines(1, 3, TwoPerFile));
            Write(STD_ERROR_HANDLE, "err\r\n");
        },
        [longest] {
            EXPECT_EQ(Read(longest + "\\Korvane-stdout.1.log"), Lines(1, 2, TwoPerFile));
            EXPECT_EQ(Read(longest + "\\Korvane-stdout.log"), Lines(3, 3, TwoPerFile));
            EXPECT_EQ(Read(longest + "\\Korvane-stderr.log"), "err\r\n");
            EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
        },
        longest.c_str());
}

/* A crash loop: of the folder's crash reports the KeptCrashReports newest
 * stay; other files stay too, also one the search's pattern matches but
 * whose name is no VM's. */
TEST_F(Capture, TheNewestCrashReportsAreKept)
{
    std::vector<std::string> reports;
    for (int i = 0; i < KeptCrashReports + 3; i++) {
        std::string name = "hs_err_pid" + std::to_string(100 + i) + ".log";
        reports.push_back(name);
        std::ofstream(LogFile(name)) << "report " << i;
        /* Older for a lower i, a second apart. */
        struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + i, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, LogFile(name).c_str(), times, 0), 0);
    }
    const std::vector<std::string> others = {"hs_err_pid1.log1", "hs_err_pidx.log", "replay_pid7.log",
                                             "Korvane-stdout.1.log"};
    for (const std::string &name : others)
        std::ofstream(LogFile(name)) << "other";
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles, [] {},
        [this, reports, others] {
            std::map<std::string, std::string> files = Files();
            for (size_t i = 0; i < reports.size(); i++)
                EXPECT_EQ(files.count(reports[i]), i < 3 ? 0u : 1u) << reports[i];
            for (const std::string &name : others)
                EXPECT_EQ(files.count(name), 1u) << name;
        });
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
    EndInChild(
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

/* The end comes while a copier is inside a log write that takes its time
 * (the log is a FIFO that the test reads only later): the end never cuts
 * the write, and every byte arrives. */
TEST_F(Capture, TheEndLetsALogWriteUnderWayFinish)
{
    std::string fifo = LogFile("Korvane-stdout.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    static std::string written;
    static std::string got;
    static std::thread reader;
    static int readEnd;
    written = Lines(1, 3, 100000);
    RunCapture(
        DefaultLogMaxBytes, DefaultLogKeepFiles,
        [] {
            /* The FIFO holds far less than this: the copier is inside its
             * write when the end begins, and the FIFO is read only then. */
            Write(STD_OUTPUT_HANDLE, written);
            int sets = winsim_call_count("SetEvent");
            reader = std::thread([sets] {
                /* The end's first step sets the copiers' end event. */
                while (winsim_call_count("SetEvent") == sets)
                    std::this_thread::yield();
                char chunk[65536];
                ssize_t n;
                while (got.size() < written.size() && (n = read(readEnd, chunk, sizeof chunk)) > 0)
                    got.append(chunk, static_cast<size_t>(n));
            });
        },
        [] {
            reader.join();
            EXPECT_EQ(got, written);
            EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: SetServiceStatus"});
        },
        nullptr, REG_SZ,
        /* A reader is there before the log is opened, so that its open does not wait. */
        [fifo] {
            readEnd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(readEnd, 0);
            fcntl(readEnd, F_SETFL, 0);
        });
}

/* A copier that cannot copy holds the end up for LogDrainMs at most. */
TEST_F(Capture, TheEndWaitsForTheCopiersTwoSecondsAtMost)
{
    std::string folder = folder_;
    EndInChild(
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
