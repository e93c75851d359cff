// Pipes, files and the standard handles over real descriptors.
#include <gtest/gtest.h>
#include <winsim.h>
#include <process.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Exercises simulated Win32 calls on pipes, files and standard handles against real Linux
// descriptors, checking the result, the last error and what is left in the file or pipe. The
// fixture gives a test a reset simulator and a fresh temporary directory, and keeps the open
// handle count from before the body as a baseline. Reads that must sleep run on a second thread,
// and polling the simulator for that thread's state replaces fixed delays. Poison is put in last
// errors and output counts before a call, so that a leftover value cannot pass for one the call
// wrote.
const DWORD Poison = 0xdeadbeef;
// Handles opened with this refuse no other handle's access, so a test about something else does
// not trip over the sharing check. The delete bit matters too: without it an open file can be
// neither deleted nor renamed.
const DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Polls cond and gives up after ten seconds with false, so that a broken wait becomes a failed
// test. cond runs again and again on the caller's thread, so whatever it reads from another thread
// must be atomic. It must not block itself, because the deadline is looked at only between two
// calls.
template <class Condition>
bool WaitUntil(Condition cond)
{
    // A steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

/* A ReadFile on its own thread, and what it gave. A read that never ends
 * (a fault under test) is left behind, so that the test fails instead of
 * hanging; it owns what it writes to. */
struct Reader {
    // Shared by the test and the reading thread. Only tid and returned are atomic; the plain
    // fields are written before returned becomes true, so the test may read them only after it has
    // seen that flag set, which Returns ensures.
    struct Result {
        std::atomic<DWORD> tid{0};
        std::atomic<bool> returned{false};
        BOOL result = FALSE;
        DWORD got = Poison;
        DWORD error = Poison;
        char buffer[16] = {};
    };
    // The reading thread holds a second reference to this, so the buffer and the results outlive
    // the Reader when the thread is detached while still inside ReadFile.
    std::shared_ptr<Result> state = std::make_shared<Result>();
    std::thread thread;

    // Starts the read at once. size must not exceed the 16 bytes of the buffer; the tests pass 0
    // and 8.
    Reader(HANDLE pipe, DWORD size)
    {
        // The lambda copies the shared pointer instead of capturing this, since the Reader may be
        // gone before a stuck read ends.
        thread = std::thread([pipe, size, state = state] {
            // Stored before the read begins, because Blocks needs the id to ask the simulator
            // about this thread; 0 means that the thread has not come this far.
            state->tid = GetCurrentThreadId();
            SetLastError(Poison);
            state->result = ReadFile(pipe, state->buffer, size, &state->got, nullptr);
            // The last error belongs to the thread that made the call, so it has to be fetched
            // here; the test's own thread could not see it.
            state->error = GetLastError();
            // Must stay the last store: it tells the test that result, got, error and buffer are
            // complete.
            state->returned = true;
        });
    }
    /* True once the read sleeps in the kernel; false when it returned first. */
    bool Blocks()
    {
        // The wait ends for either of two reasons, the read returned or it sleeps, and the check
        // after it tells them apart. Ending on a return as well lets a read that wrongly does not
        // wait fail the test at once instead of after ten seconds.
        return WaitUntil([this] {
            return state->returned || (state->tid != 0 && winsim_thread_waits_on_descriptor(state->tid));
        }) && !state->returned;
    }
    /* Waits for the read to return; false when it does not. */
    bool Returns()
    {
        // Once the flag is set only the end of the lambda remains, so the join is short. Call this
        // at most once with success: a second join on the same thread would throw.
        if (!WaitUntil([this] { return state->returned.load(); }))
            return false;
        thread.join();
        return true;
    }
    ~Reader()
    {
        // Destroying a std::thread that is still joinable ends the process, so a read that has not
        // been joined is let go here. After a successful Returns there is nothing left to do.
        if (thread.joinable())
            thread.detach();
    }
};

// Reads the file through the host's library, so no simulated handle or sharing check is involved.
// A missing file gives an empty string just as an empty one does; tests that must tell them apart
// ask Exists as well.
std::string Contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is in the file when the function returns, and no simulated handle is opened that could
// affect a count or a sharing check.
void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Asks the host directly, so it sees a name that is still there while its deletion is pending.
// Directories count as existing, and so does a symbolic link whose target is missing.
bool Exists(const std::string &path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Succeeds only when the whole text was taken; a short write counts as a failure. Because written
// starts as Poison, a call that reports success without setting the count fails here too.
BOOL Write(HANDLE handle, const std::string &text)
{
    DWORD written = Poison;
    BOOL ok = WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return ok && written == text.size();
}

class Io : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        winsim_reset();
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/winsim-io-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Taken after the reset and before the test body opens anything, so tests compare with
        // this number instead of assuming that the count starts at zero.
        handlesBefore = winsim_open_handle_count();
    }
    void TearDown() override
    {
        // GoogleTest runs this even when an ASSERT has left the body early, so handles and
        // redirections from a failed test are not carried into the next one.
        winsim_reset();
        std::filesystem::remove_all(dir);
    }
    std::string At(const char *name) const { return dir + "/" + name; }
    // Passes no security attributes and no template. Failure is INVALID_HANDLE_VALUE, not null,
    // and that is what callers must compare with.
    HANDLE Open(const std::string &path, DWORD access, DWORD share, DWORD disposition)
    {
        return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    int handlesBefore = 0;
};

/* The copier's wait: a zero-byte read sleeps until the pipe holds data and
 * then takes none of it; a read of n takes what is there, up to n. */
TEST_F(Io, ZeroByteReadWaitsForDataAndTakesNone)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    {
        Reader reader(readEnd, 0);
        // The write below may come only after the read is known to sleep. Otherwise the read could
        // find the data already there and the test would prove nothing about waiting.
        ASSERT_TRUE(reader.Blocks());
        ASSERT_TRUE(Write(writeEnd, "abcdef"));
        ASSERT_TRUE(reader.Returns());
        EXPECT_TRUE(reader.state->result);
        EXPECT_EQ(reader.state->got, 0u);
    }
    DWORD avail = Poison;
    // Without a buffer the peek just reports the count. All six bytes of \"abcdef\" must still be
    // there, although the zero-byte read was woken by them.
    EXPECT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
    ASSERT_EQ(avail, 6u);

    /* With data there, a zero-byte read returns at once. */
    DWORD got = Poison;
    char buffer[16] = {};
    EXPECT_TRUE(ReadFile(readEnd, buffer, 0, &got, nullptr));
    EXPECT_EQ(got, 0u);
    // Four of the six bytes are taken, which leaves the 2 that the next peek reports. The read
    // after that asks for 16 and returns with \"ef\" instead of waiting for the buffer to fill.
    EXPECT_TRUE(ReadFile(readEnd, buffer, 4, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "abcd");
    ASSERT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
    ASSERT_EQ(avail, 2u);
    EXPECT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "ef");

    /* An empty pipe: a read of n sleeps too, until a byte comes. */
    {
        Reader reader(readEnd, 8);
        ASSERT_TRUE(reader.Blocks());
        ASSERT_TRUE(Write(writeEnd, "g"));
        ASSERT_TRUE(reader.Returns());
        EXPECT_TRUE(reader.state->result);
        EXPECT_EQ(std::string(reader.state->buffer, reader.state->got), "g");
    }
    EXPECT_TRUE(CloseHandle(readEnd));
    EXPECT_TRUE(CloseHandle(writeEnd));
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore);
    EXPECT_EQ(winsim_handle_misuse_count(), 0);
}

/* PeekNamedPipe counts what is in the pipe and copies some of it, taking
 * nothing; bytes left in the message are 0 for a byte pipe. */
TEST_F(Io, PeekCountsAndCopiesWithoutTaking)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 4096));
    DWORD avail = Poison, read = Poison, left = Poison;
    char peeked[8];
    // The filler shows exactly which bytes the peek wrote: with a limit of 4, \"hell\" is copied
    // and the other four places keep their marks.
    memset(peeked, '#', sizeof peeked);
    // On an empty pipe a peek succeeds with zero counts, where a read would sleep.
    EXPECT_TRUE(PeekNamedPipe(readEnd, peeked, 4, &read, &avail, &left));
    EXPECT_EQ(avail, 0u);
    EXPECT_EQ(read, 0u);
    ASSERT_TRUE(Write(writeEnd, "hello, pipe"));
    EXPECT_TRUE(PeekNamedPipe(readEnd, peeked, 4, &read, &avail, &left));
    EXPECT_EQ(avail, 11u);
    EXPECT_EQ(read, 4u);
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(std::string(peeked, sizeof peeked), "hell####");

    char buffer[32];
    DWORD got = Poison;
    // All 11 bytes arrive from the start, which shows that the peek before took nothing.
    EXPECT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "hello, pipe");

    /* Each end does only its own half. */
    SetLastError(Poison);
    EXPECT_FALSE(PeekNamedPipe(writeEnd, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(Poison);
    EXPECT_FALSE(ReadFile(writeEnd, buffer, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(Poison);
    EXPECT_FALSE(WriteFile(readEnd, "x", 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    OVERLAPPED *overlapped = reinterpret_cast<OVERLAPPED *>(buffer);
    SetLastError(Poison);
    // A non-null overlapped pointer is refused with ERROR_INVALID_PARAMETER. The read end and the
    // size are fine here, so the pointer is the one thing the call can object to.
    EXPECT_FALSE(ReadFile(readEnd, buffer, 1, &got, overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

/* Once every write end is closed, what is left can still be read; then
 * reads and peeks fail with ERROR_BROKEN_PIPE, and a read that was waiting
 * wakes with it. A write with no read end left fails with ERROR_NO_DATA and
 * raises no SIGPIPE. */
TEST_F(Io, BrokenPipeBothWays)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    ASSERT_TRUE(Write(writeEnd, "end"));
    ASSERT_TRUE(CloseHandle(writeEnd));
    DWORD avail = Poison, got = Poison;
    char buffer[8];
    EXPECT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 3u);
    // With three bytes left, a zero-byte read still succeeds although there is no writer any more;
    // the pipe counts as broken only once it is empty.
    EXPECT_TRUE(ReadFile(readEnd, buffer, 0, &got, nullptr));
    EXPECT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "end");
    // Both sizes must report the end: code that waits with zero-byte reads would otherwise not
    // learn that the writer is gone. Setting got to Poison again in each round shows that the
    // failing call itself stores the 0.
    for (DWORD size : {0u, 8u}) {
        SetLastError(Poison);
        got = Poison;
        EXPECT_FALSE(ReadFile(readEnd, buffer, size, &got, nullptr)) << size;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << size;
        EXPECT_EQ(got, 0u) << size;
    }
    SetLastError(Poison);
    EXPECT_FALSE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(readEnd);

    for (DWORD size : {0u, 8u}) {
        ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
        Reader reader(readEnd, size);
        // The read has to be asleep before the write end is closed, so that this covers waking a
        // waiting read and not starting one on a broken pipe, which the loop above covers.
        ASSERT_TRUE(reader.Blocks()) << size;
        ASSERT_TRUE(CloseHandle(writeEnd));
        ASSERT_TRUE(reader.Returns()) << size;
        EXPECT_FALSE(reader.state->result) << size;
        EXPECT_EQ(reader.state->error, static_cast<DWORD>(ERROR_BROKEN_PIPE)) << size;
        CloseHandle(readEnd);
    }

    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    ASSERT_TRUE(CloseHandle(readEnd));
    DWORD written = Poison;
    SetLastError(Poison);
    EXPECT_FALSE(WriteFile(writeEnd, "lost", 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(written, 0u);
    sigset_t pending;
    // An unblocked SIGPIPE with its default action would have ended the process already. This
    // check covers the other case, a signal that was blocked during the write and left pending.
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    CloseHandle(writeEnd);
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore);
}

/* A closed pipe or file handle is a misuse, as any closed handle, and its
 * value is never handed out again. */
TEST_F(Io, ClosedHandlesAreMisuses)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    HANDLE file = Open(At("f"), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Three handles: the two pipe ends and the file.
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore + 3);
    for (HANDLE handle : {readEnd, writeEnd, file})
        ASSERT_TRUE(CloseHandle(handle));
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore);

    DWORD count = Poison;
    LARGE_INTEGER size;
    char buffer[4];
    // One entry for each use of a closed handle. The loop calls an entry once and each call must
    // add one misuse, so the expected count is simply the size of this list and follows when a
    // line is added.
    std::vector<std::function<BOOL()>> uses = {
        [&] { return ReadFile(readEnd, buffer, 1, &count, nullptr); },
        [&] { return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &count, nullptr); },
        [&] { return WriteFile(writeEnd, "x", 1, &count, nullptr); },
        [&] { return WriteFile(file, "x", 1, &count, nullptr); },
        [&] { return GetFileSizeEx(file, &size); },
        [&] { return CloseHandle(file); },
    };
    for (size_t i = 0; i < uses.size(); i++) {
        SetLastError(Poison);
        EXPECT_FALSE(uses[i]()) << i;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << i;
    }
    EXPECT_EQ(winsim_handle_misuse_count(), static_cast<int>(uses.size()));

    // New handles are made right after the old ones were closed, when a reused value would be most
    // likely to show.
    HANDLE again[2] = {};
    ASSERT_TRUE(CreatePipe(&again[0], &again[1], nullptr, 0));
    for (HANDLE fresh : again) {
        EXPECT_NE(fresh, readEnd);
        EXPECT_NE(fresh, writeEnd);
        EXPECT_NE(fresh, file);
        CloseHandle(fresh);
    }
}

/* FILE_APPEND_DATA writes go to the end whatever another handle wrote;
 * GENERIC_WRITE writes at the handle's own position. Sizes follow. */
TEST_F(Io, AppendWritesAtTheEndAndSizesFollow)
{
    std::string path = At("out.log");
    SetLastError(Poison);
    HANDLE first = Open(path, FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Creating the file replaces Poison with ERROR_SUCCESS. For OPEN_ALWAYS the last error matters
    // after a success too: the second open below gives a valid handle and ERROR_ALREADY_EXISTS,
    // which is how a caller tells the two apart.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    SetLastError(Poison);
    HANDLE second = Open(path, FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    LARGE_INTEGER size;
    size.QuadPart = -1;
    EXPECT_TRUE(GetFileSizeEx(first, &size));
    EXPECT_EQ(size.QuadPart, 0);
    EXPECT_TRUE(Write(first, "abc"));
    EXPECT_TRUE(Write(second, "de"));
    // This is the write that tells appending from positioned writing. The first handle has written
    // 3 bytes, so at its own position it would overwrite \"de\"; at the end it gives 3 + 2 + 3 = 8
    // bytes.
    EXPECT_TRUE(Write(first, "f\r\n"));
    EXPECT_TRUE(GetFileSizeEx(second, &size));
    EXPECT_EQ(size.QuadPart, 8);
    EXPECT_EQ(size.LowPart, 8u);
    EXPECT_EQ(Contents(path), "abcdef\r\n");

    DWORD got = Poison;
    char buffer[16];
    SetLastError(Poison);
    EXPECT_FALSE(ReadFile(first, buffer, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HANDLE overwrite = Open(path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
    ASSERT_NE(overwrite, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(overwrite, "XY"));
    // Reads and writes share the handle's one position. After writing \"XY\" at 0 it stands at 2,
    // so four bytes from there are \"cdef\", and the next read starts at 6 and gets the line end.
    EXPECT_TRUE(ReadFile(overwrite, buffer, 4, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "cdef");
    EXPECT_TRUE(ReadFile(overwrite, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "\r\n");
    // The end of a file is a success with zero bytes, unlike a pipe without writers, where the
    // read fails.
    EXPECT_TRUE(ReadFile(overwrite, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(Contents(path), "XYcdef\r\n");
    for (HANDLE handle : {first, second, overwrite})
        CloseHandle(handle);
}

/* Every disposition on a file that exists and on one that does not. */
TEST_F(Io, DispositionsCreateOpenAndTruncate)
{
    // Failure is not the only case with an error: CREATE_ALWAYS and OPEN_ALWAYS on an existing
    // file open it and still set ERROR_ALREADY_EXISTS, while CREATE_NEW uses ERROR_FILE_EXISTS and
    // opens nothing.
    struct Case {
        DWORD disposition;
        bool exists;
        DWORD error;        /* the last error after the call, success or not */
        bool opened;
        const char *after;  /* the file's content afterwards; nullptr: no file */
    } cases[] = {
        {CREATE_NEW, false, ERROR_SUCCESS, true, ""},
        {CREATE_NEW, true, ERROR_FILE_EXISTS, false, "old"},
        {CREATE_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS, true, ""},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, false, nullptr},
        {OPEN_EXISTING, true, ERROR_SUCCESS, true, "old"},
        {OPEN_ALWAYS, false, ERROR_SUCCESS, true, ""},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS, true, "old"},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, false, nullptr},
        {TRUNCATE_EXISTING, true, ERROR_SUCCESS, true, ""},
    };
    for (const Case &c : cases) {
        std::string path = At("d");
        // The rounds share one path, so what the round before left is removed first; removing a
        // missing file is no error.
        std::filesystem::remove(path);
        if (c.exists)
            WriteText(path, "old");
        SetLastError(Poison);
        HANDLE handle = Open(path, GENERIC_WRITE, 0, c.disposition);
        std::string label = std::to_string(c.disposition) + (c.exists ? " existing" : " missing");
        EXPECT_EQ(GetLastError(), c.error) << label;
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opened) << label;
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        // Needed besides the content check, because Contents gives an empty string for a missing
        // file as well.
        EXPECT_EQ(Exists(path), c.after != nullptr) << label;
        if (c.after != nullptr) {
            EXPECT_EQ(Contents(path), c.after) << label;
        }
    }
    /* CREATE_ALWAYS empties the file for a handle that only reads, too. */
    WriteText(At("d"), "old");
    // POSIX leaves truncation by a read-only open unspecified, so this does not follow from the
    // rows above, which open for writing.
    HANDLE reader = Open(At("d"), GENERIC_READ, 0, CREATE_ALWAYS);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Contents(At("d")), "");
    CloseHandle(reader);
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore);
}

/* What a name that cannot be opened as a file gives. */
TEST_F(Io, OpenErrorsAsWindowsGivesThem)
{
    WriteText(At("file"), "x");
    ASSERT_TRUE(CreateDirectoryA(At("sub").c_str(), nullptr));
    // A file used as a folder, as in file/f, counts as a missing path, and a directory opened as a
    // file is denied. The dispositions 0 and 6 lie just outside the valid range, CREATE_NEW (1) to
    // TRUNCATE_EXISTING (5).
    struct Case {
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD error;
    } cases[] = {
        {At("missing/f"), GENERIC_WRITE, OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
        {At("missing/f"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {At("file/f"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {At("sub"), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {At("sub"), FILE_APPEND_DATA, OPEN_ALWAYS, ERROR_ACCESS_DENIED},
        {"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {At("file"), GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
        {At("file"), GENERIC_READ, 6, ERROR_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        SetLastError(Poison);
        EXPECT_EQ(Open(c.path, c.access, ShareAll, c.disposition), INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path << " " << c.disposition;
    }
    EXPECT_EQ(winsim_open_handle_count(), handlesBefore);
}

/* A write that the disk cannot take fails with ERROR_DISK_FULL. */
TEST_F(Io, FullDiskIsDiskFull)
{
    // On Linux this device accepts an open, but a write to it fails as on a disk without space, so
    // the error can be had without filling one.
    HANDLE full = Open("/dev/full", FILE_APPEND_DATA, ShareAll, OPEN_EXISTING);
    ASSERT_NE(full, INVALID_HANDLE_VALUE);
    DWORD written = Poison;
    SetLastError(Poison);
    EXPECT_FALSE(WriteFile(full, "data", 4, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    EXPECT_EQ(written, 0u);
    CloseHandle(full);
}

/* Sharing as Windows checks it among this process's handles: a refused
 * open changes nothing (no truncation); delete and rename need every handle
 * to share delete; a deleted open file keeps its name until its last
 * handle is closed. */
TEST_F(Io, SharingAndDeletePending)
{
    std::string path = At("shared");
    WriteText(path, "keep");
    // Shares reading but neither writing nor deleting; the refusals below, up to its close, come
    // from this one handle.
    HANDLE writer = Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    // The check goes both ways: the new access must be in the writer's share mode, and the
    // writer's write access must be in the new share mode. The first row passes both, as it reads
    // and shares writing. The CREATE_ALWAYS row would empty the file if truncation came before the
    // check, which the content check after the loop would show.
    struct Case {
        DWORD access;
        DWORD share;
        DWORD disposition;
        bool opens;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, true},
        {GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, false},   /* does not share the writer's write */
        {GENERIC_WRITE, ShareAll, OPEN_EXISTING, false},          /* the writer does not share write */
        {GENERIC_WRITE, ShareAll, CREATE_ALWAYS, false},
        {FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS, false},
        {0, 0, OPEN_EXISTING, true},                              /* no data access: no sharing check */
    };
    for (const Case &c : cases) {
        SetLastError(Poison);
        HANDLE handle = Open(path, c.access, c.share, c.disposition);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.opens) << c.access << " " << c.share;
        if (!c.opens) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << c.access << " " << c.share;
        }
        // Closed before the next row, so that each row meets the writer alone.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    EXPECT_EQ(Contents(path), "keep");
    SetLastError(Poison);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    SetLastError(Poison);
    EXPECT_FALSE(MoveFileExA(path.c_str(), At("moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(Exists(path));
    CloseHandle(writer);

    // This handle shares deletion, so the delete below succeeds, yet the name stays because the
    // handle is open.
    HANDLE open = Open(path, FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS);
    ASSERT_NE(open, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeleteFileA(path.c_str()));
    EXPECT_TRUE(Exists(path));
    SetLastError(Poison);
    // The sharing modes would allow this open; it is the pending deletion that refuses it, hence
    // ERROR_ACCESS_DENIED and not a sharing violation.
    EXPECT_EQ(Open(path, FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(Poison);
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(open));
    EXPECT_FALSE(Exists(path));
    // Closing the last handle has freed the name, so OPEN_ALWAYS can create a new file under it.
    HANDLE fresh = Open(path, FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS);
    EXPECT_NE(fresh, INVALID_HANDLE_VALUE);
    CloseHandle(fresh);
}

/* Rename with and without replace; a file open with FILE_SHARE_DELETE can
 * be renamed and its handle writes on under the new name (a log rotated
 * while open). */
TEST_F(Io, MoveFileWithAndWithoutReplace)
{
    std::string from = At("a.log"), to = At("a.1.log");
    WriteText(from, "new");
    WriteText(to, "old");
    SetLastError(Poison);
    EXPECT_FALSE(MoveFileExA(from.c_str(), to.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(Contents(from), "new");
    EXPECT_EQ(Contents(to), "old");

    // Sharing deletion lets an open file be renamed or deleted, but not replaced: even with
    // ShareAll on the target the move is denied until this handle is closed.
    HANDLE target = Open(to, GENERIC_READ, ShareAll, OPEN_EXISTING);
    SetLastError(Poison);
    EXPECT_FALSE(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(target);

    HANDLE log = Open(from, FILE_APPEND_DATA, ShareAll, OPEN_ALWAYS);
    ASSERT_NE(log, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(Exists(from));
    // The handle belongs to the file and not to its name, so the plus sign lands in the renamed
    // file: \"new\" becomes \"new+\" under the target name.
    EXPECT_TRUE(Write(log, "+"));
    EXPECT_EQ(Contents(to), "new+");
    CloseHandle(log);

    EXPECT_TRUE(MoveFileExA(to.c_str(), from.c_str(), 0));
    EXPECT_EQ(Contents(from), "new+");
    ASSERT_TRUE(CreateDirectoryA(At("sub").c_str(), nullptr));
    // A missing source and a missing folder on either side give different errors. A directory as
    // the target is refused with and without the replace flag, but with a different error for
    // each.
    struct Case {
        std::string from, to;
        DWORD flags;
        DWORD error;
    } cases[] = {
        {At("missing"), At("x"), 0, ERROR_FILE_NOT_FOUND},
        {At("none/missing"), At("x"), 0, ERROR_PATH_NOT_FOUND},
        {from, At("none/x"), 0, ERROR_PATH_NOT_FOUND},
        {from, At("none/x"), MOVEFILE_REPLACE_EXISTING, ERROR_PATH_NOT_FOUND},
        {from, At("sub"), 0, ERROR_ALREADY_EXISTS},
        {from, At("sub"), MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SetLastError(Poison);
        EXPECT_FALSE(MoveFileExA(c.from.c_str(), c.to.c_str(), c.flags)) << c.from << " " << c.to;
        EXPECT_EQ(GetLastError(), c.error) << c.from << " " << c.to << " " << c.flags;
    }
    EXPECT_EQ(Contents(from), "new+");
}

/* CreateDirectoryA and DeleteFileA on names that are not what they expect. */
TEST_F(Io, DirectoryAndDeleteErrors)
{
    std::string sub = At("logs");
    EXPECT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    WriteText(At("file"), "x");
    // The lambdas capture nothing and so convert to plain function pointers, which lets one table
    // hold both calls. Creating a directory fails the same way whether a directory or a file has
    // the name, and deleting a directory as a file is denied.
    struct Case {
        BOOL (*call)(const std::string &);
        std::string path;
        DWORD error;
    } cases[] = {
        {[](const std::string &p) { return CreateDirectoryA(p.c_str(), nullptr); }, sub, ERROR_ALREADY_EXISTS},
        {[](const std::string &p) { return CreateDirectoryA(p.c_str(), nullptr); }, At("file"), ERROR_ALREADY_EXISTS},
        {[](const std::string &p) { return CreateDirectoryA(p.c_str(), nullptr); }, At("a/b"), ERROR_PATH_NOT_FOUND},
        {[](const std::string &p) { return CreateDirectoryA(p.c_str(), nullptr); }, At("file/b"), ERROR_PATH_NOT_FOUND},
        {[](const std::string &p) { return DeleteFileA(p.c_str()); }, sub, ERROR_ACCESS_DENIED},
        {[](const std::string &p) { return DeleteFileA(p.c_str()); }, At("missing"), ERROR_FILE_NOT_FOUND},
        {[](const std::string &p) { return DeleteFileA(p.c_str()); }, At("a/missing"), ERROR_PATH_NOT_FOUND},
    };
    for (const Case &c : cases) {
        SetLastError(Poison);
        EXPECT_FALSE(c.call(c.path)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    EXPECT_TRUE(DeleteFileA(At("file").c_str()));
    EXPECT_FALSE(Exists(At("file")));
}

/* SetStdHandle points the descriptor at the pipe, so that write(1) lands
 * there as WriteFile does; the original handle value keeps writing where
 * fd 1 went before; the descriptor holds the pipe open after the handle is
 * closed, and winsim_reset puts the original back. Nothing is checked while
 * fd 1 is redirected, so that a failure report is not lost in the pipe. */
TEST_F(Io, SetStdHandleRedirectsTheDescriptorUntilReset)
{
    // Must come before SetStdHandle; without it the handle changes but fd 1 stays where it is.
    winsim_std_descriptors_follow(true);
    /* fd 1 goes to a file of the test's own for the length of the test. */
    fflush(stdout);
    // The copy is the way back to the real output. Text still in the stdio buffer is flushed
    // before, or it would land in the test's file.
    int realStdout = dup(1);
    ASSERT_GE(realStdout, 0);
    std::string before = At("stdout-before");
    int file = open(before.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    dup2(file, 1);
    close(file);

    // Fetched while fd 1 points at the test's file, so writes through this value are expected in
    // that file even after the redirection.
    HANDLE original = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    BOOL created = CreatePipe(&readEnd, &writeEnd, nullptr, 0);
    BOOL set = SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    HANDLE now = GetStdHandle(STD_OUTPUT_HANDLE);
    ssize_t direct = write(1, "direct;", 7);
    BOOL viaHandle = Write(now, "handle;");
    BOOL viaOriginal = Write(original, "original;");
    DWORD mode = Poison;
    SetLastError(Poison);
    BOOL console = GetConsoleMode(now, &mode);
    DWORD consoleError = GetLastError();
    BOOL closed = CloseHandle(writeEnd);
    DWORD avail = Poison;
    // The write handle is closed by now, so the peek can only see a pipe with a writer because fd
    // 1 refers to it.
    BOOL peekedWhileHeld = PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr);
    // Read before the reset, which could otherwise wipe out a misuse made during the redirection.
    int misuses = winsim_handle_misuse_count();
    winsim_reset();
    HANDLE afterReset = GetStdHandle(STD_OUTPUT_HANDLE);
    ssize_t directAfter = write(1, "after;", 6);

    struct stat restored, expected;
    fstat(1, &restored);
    stat(before.c_str(), &expected);
    // From here on fd 1 is the real output again, so the results collected above can be checked
    // and failures are visible.
    dup2(realStdout, 1);
    close(realStdout);

    ASSERT_TRUE(created);
    EXPECT_TRUE(set);
    EXPECT_EQ(now, writeEnd);
    EXPECT_EQ(direct, 7);
    EXPECT_TRUE(viaHandle);
    EXPECT_TRUE(viaOriginal);
    EXPECT_FALSE(console);
    EXPECT_EQ(consoleError, static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(closed);
    EXPECT_EQ(misuses, 0);
    EXPECT_TRUE(peekedWhileHeld);
    // \"direct;\" and \"handle;\" are 7 bytes each; the text written through the original handle
    // must not be among them.
    ASSERT_EQ(avail, 14u);
    EXPECT_EQ(afterReset, original);
    EXPECT_EQ(directAfter, 6);
    // The inode shows that fd 1 was back on the very file it had before, not merely on something
    // that accepts writes.
    EXPECT_EQ(restored.st_ino, expected.st_ino);
    // The file was not opened for appending, so the two texts stand one after the other only if
    // both writes moved the same file offset.
    EXPECT_EQ(Contents(before), "original;after;");
    char buffer[32];
    DWORD got = Poison;
    EXPECT_TRUE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(std::string(buffer, got), "direct;handle;");
    SetLastError(Poison);
    // An ASSERT and not an EXPECT: if some descriptor still held the write end, the ReadFile below
    // would sleep on the empty pipe for good.
    ASSERT_FALSE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr)) << "fd 1 still holds the pipe";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(readEnd);
    EXPECT_EQ(winsim_handle_misuse_count(), 0);
}

/* Standard error and input the same way: fd 2 writes into the pipe, fd 0
 * reads from it. */
TEST_F(Io, SetStdHandleForErrorAndInput)
{
    winsim_std_descriptors_follow(true);
    HANDLE originalError = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    fflush(stderr);
    BOOL errorSet = SetStdHandle(STD_ERROR_HANDLE, writeEnd);
    ssize_t direct = write(2, "err;", 4);
    int misuses = winsim_handle_misuse_count();
    // The reset gives fd 2 back before the first check, so that failure messages do not go into
    // the pipe.
    winsim_reset();
    EXPECT_EQ(misuses, 0);
    ASSERT_TRUE(errorSet);
    EXPECT_EQ(direct, 4);
    EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), originalError);

    // Asked for again because a winsim_reset lies between this and the first request.
    winsim_std_descriptors_follow(true);
    ASSERT_TRUE(SetStdHandle(STD_INPUT_HANDLE, readEnd));
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), readEnd);
    char buffer[8] = {};
    struct pollfd input = {0, POLLIN, 0};
    // The poll with no timeout guards the read: if fd 0 were not the pipe, a plain read could wait
    // for input that does not come. In that case got is -1 and the comparison below fails.
    ssize_t got = poll(&input, 1, 0) == 1 ? read(0, buffer, sizeof buffer) : -1;  /* the data is there already */
    winsim_reset();
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "err;");
    EXPECT_EQ(winsim_handle_misuse_count(), 0);

    SetLastError(Poison);
    // The standard handle numbers are -10, -11 and -12, so this is the first value past them.
    EXPECT_FALSE(SetStdHandle(static_cast<DWORD>(-13), writeEnd));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

/* By default the descriptors stay the test program's: GetStdHandle gives
 * the pipe, while write(1) goes where it went. */
TEST_F(Io, SetStdHandleLeavesTheDescriptorsUnlessTheyFollow)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    std::string file = At("stdout");
    fflush(stdout);
    int realStdout = dup(1);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    BOOL set = SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    ssize_t direct = write(1, "direct;", 7);
    // The two writes go different ways: the handle leads into the pipe, which then holds the 6
    // bytes of \"piped;\", while the direct write above stays in the file.
    BOOL written = Write(GetStdHandle(STD_OUTPUT_HANDLE), "piped;");
    dup2(realStdout, 1);
    close(realStdout);
    ASSERT_TRUE(set);
    EXPECT_EQ(direct, 7);
    EXPECT_TRUE(written);
    EXPECT_EQ(Contents(file), "direct;");
    DWORD avail = Poison;
    EXPECT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
    EXPECT_EQ(avail, 6u);
    winsim_reset();
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

/* CancelSynchronousIo ends a pipe wait of a thread from _beginthreadex with
 * ERROR_OPERATION_ABORTED; with no I/O under way it is ERROR_NOT_FOUND and
 * leaves nothing that could cancel the thread's next wait. The handle stays
 * the caller's after the thread has ended. */
struct CancelledRead {
    HANDLE pipe;
    std::atomic<DWORD> tid{0};
    // Counts finished reads. It is stored after the result and the error, so once it is 1 the test
    // may read entry 0 of both arrays.
    std::atomic<int> reads{0};
    // Holds the thread before its first read, so that a cancel with no I/O under way can be tried
    // at a known moment.
    std::atomic<bool> go{false};
    // Starts as TRUE so that the FALSE expected from the cancelled read must have been stored by
    // it.
    BOOL results[2] = {TRUE, TRUE};
    DWORD errors[2] = {Poison, Poison};
};

// Publishes its id, waits for go and then reads twice on the same pipe. The first read is the one
// to be cancelled; the second shows that the cancel does not carry over, since it must wait and
// then succeed.
unsigned __stdcall ReadTwice(void *argument)
{
    auto *state = static_cast<CancelledRead *>(argument);
    state->tid = GetCurrentThreadId();
    while (!state->go)
        std::this_thread::yield();
    char buffer[4];
    DWORD got = 0;
    for (int i = 0; i < 2; i++) {
        SetLastError(Poison);
        // Zero bytes in the first round, a pure wait, and up to four in the second, so that both
        // kinds of read are covered.
        state->results[i] = ReadFile(state->pipe, buffer, i == 0 ? 0 : sizeof buffer, &got, nullptr);
        state->errors[i] = GetLastError();
        state->reads = i + 1;
    }
    return 0;
}

TEST_F(Io, CancelSynchronousIoEndsAPipeWait)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    CancelledRead state;
    state.pipe = readEnd;
    uintptr_t thread = _beginthreadex(nullptr, 0, ReadTwice, &state, 0, nullptr);
    // _beginthreadex reports failure as 0, not as INVALID_HANDLE_VALUE.
    ASSERT_NE(thread, 0u);
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    ASSERT_TRUE(WaitUntil([&] { return state.tid != 0; }));
    /* Not in I/O yet: nothing to cancel, and nothing is kept for later. */
    SetLastError(Poison);
    EXPECT_FALSE(CancelSynchronousIo(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    state.go = true;
    ASSERT_TRUE(WaitUntil([&] { return winsim_thread_waits_on_descriptor(state.tid); }));
    // No read has ended yet, so the sleeping one that the cancel is about to hit is the first. If
    // the cancel tried earlier had been kept, that read would have been aborted already.
    EXPECT_EQ(state.reads, 0);
    EXPECT_TRUE(CancelSynchronousIo(handle));
    /* The second read waits again, until data comes. */
    ASSERT_TRUE(WaitUntil([&] { return state.reads == 1 && winsim_thread_waits_on_descriptor(state.tid); }));
    EXPECT_FALSE(state.results[0]);
    EXPECT_EQ(state.errors[0], static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    ASSERT_TRUE(Write(writeEnd, "ab"));
    // Waiting for the thread to end also makes its second result ready to be read.
    ASSERT_EQ(WaitForSingleObject(handle, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(state.results[1]);
    SetLastError(Poison);
    // The thread is gone but its handle is still open, so this is just a cancel with nothing to
    // do. The same call after CloseHandle counts as a misuse.
    EXPECT_FALSE(CancelSynchronousIo(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_EQ(winsim_handle_misuse_count(), 0);
    EXPECT_FALSE(CancelSynchronousIo(handle));
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

/* Every call goes through the gate: counted, and failing with the injected
 * error without doing its work. */
/* A file ends where its handle's offset is; that needs the right to write
 * data, which appending alone does not give. */
TEST_F(Io, SetEndOfFileCutsAtTheOffset)
{
    std::string path = At("cut");
    WriteText(path, "0123456789");
    HANDLE appender = Open(path, FILE_APPEND_DATA, ShareAll, OPEN_EXISTING);
    HANDLE writer = Open(path, GENERIC_READ | GENERIC_WRITE, ShareAll, OPEN_EXISTING);
    LARGE_INTEGER at, moved;
    at.QuadPart = 4;
    // Offset 4 keeps bytes 0 to 3, so the ten digits are cut to \"0123\".
    ASSERT_TRUE(SetFilePointerEx(writer, at, &moved, FILE_BEGIN));
    EXPECT_EQ(moved.QuadPart, 4);
    EXPECT_TRUE(SetEndOfFile(writer));
    EXPECT_EQ(Contents(path), "0123");
    SetLastError(Poison);
    EXPECT_FALSE(SetEndOfFile(appender));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // One byte before the start of the file: a seek there fails with an error of its own.
    at.QuadPart = -1;
    SetLastError(Poison);
    EXPECT_FALSE(SetFilePointerEx(writer, at, nullptr, FILE_BEGIN));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    /* An append after the cut goes to the new end. */
    EXPECT_TRUE(Write(appender, "x"));
    EXPECT_EQ(Contents(path), "0123x");
    CloseHandle(appender);
    CloseHandle(writer);
}

/* The names in a folder that match a pattern, case aside, with the last
 * write time and size; a backslash is a character of a Linux name, so a
 * Windows folder "logs" is a prefix of the names beside it. */
TEST_F(Io, FindFilesByPattern)
{
    WriteText(At("logs\\hs_err_pid12.log"), "12");
    WriteText(At("logs\\HS_ERR_PID7.LOG"), "7");
    WriteText(At("logs\\hs_err_pid7.txt"), "no");
    WriteText(At("logs\\sub\\hs_err_pid1.log"), "deeper");
    WriteText(At("hs_err_pid3.log"), "beside");
    // The access time is left alone and the modification time is set to a fixed second, so that
    // the reported time can be compared exactly.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("logs\\hs_err_pid12.log").c_str(), times, 0), 0);
    // Collects a whole search as name to write time and size. A search that cannot start gives an
    // empty map; the order of the results does not matter, as the map sorts them.
    auto find = [](const std::string &pattern) {
        std::map<std::string, std::pair<ULONGLONG, DWORD>> found;
        WIN32_FIND_DATAA data;
        HANDLE search = FindFirstFileA(pattern.c_str(), &data);
        if (search == INVALID_HANDLE_VALUE)
            return found;
        do {
            // A FILETIME is one 64-bit number in two halves; the high half is widened before the
            // shift, or its bits would be lost.
            ULONGLONG time = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                             data.ftLastWriteTime.dwLowDateTime;
            found[data.cFileName] = {time, data.nFileSizeLow};
        } while (FindNextFileA(search, &data));
        // FALSE from FindNextFileA alone could also be a failure; this error is what marks the
        // normal end of a search.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        EXPECT_TRUE(FindClose(search));
        return found;
    };
    auto found = find(At("logs\\hs_err_pid*.log"));
    // The pattern takes the name in capitals, but not the text file and not the log one folder
    // deeper.
    ASSERT_EQ(found.size(), 2u);
    // FILETIME counts 100-nanosecond steps from 1601, which is 11644473600 seconds before the Unix
    // epoch. So second 1000000000 becomes 12644473600 times ten million. The size is 2 for the
    // text \"12\".
    EXPECT_EQ(found["hs_err_pid12.log"], std::make_pair(ULONGLONG{(1000000000ULL + 11644473600ULL) * 10000000ULL}, DWORD{2}));
    EXPECT_EQ(found.count("HS_ERR_PID7.LOG"), 1u);
    // The files written with a logs prefix lie in this same Linux directory, but they belong to
    // the simulated folder, so just the one beside it is found.
    EXPECT_EQ(find(dir + "/hs_err_pid?.log").size(), 1u);

    WIN32_FIND_DATAA data;
    SetLastError(Poison);
    EXPECT_EQ(FindFirstFileA(At("logs\\none*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    SetLastError(Poison);
    EXPECT_EQ(FindFirstFileA(At("missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    /* A name removed after the first is skipped. */
    HANDLE search = FindFirstFileA(At("logs\\hs_err_pid*.log").c_str(), &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // Which name comes first is not fixed, so the test looks at what was returned and removes the
    // other one.
    ASSERT_EQ(unlink(At((std::string("logs\\") + (strcmp(data.cFileName, "hs_err_pid12.log") == 0 ? "HS_ERR_PID7.LOG" : "hs_err_pid12.log")).c_str()).c_str()), 0);
    EXPECT_FALSE(FindNextFileA(search, &data));
    EXPECT_TRUE(FindClose(search));
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
    winsim_reset();
}

// Runs a table of calls, each with its fault armed just before. The injected error must win over
// the call's own checks: several rows pass a pipe end to calls meant for files or searches, and
// still ERROR_GEN_FAILURE is expected.
TEST_F(Io, FaultsAreInjectedIntoEveryCall)
{
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    ASSERT_TRUE(Write(writeEnd, "data"));
    std::string path = At("f");
    WriteText(path, "keep");
    HANDLE made = nullptr;
    DWORD count = Poison;
    LARGE_INTEGER size;
    char buffer[8];
    struct Case {
        const char *name;
        // Gives TRUE on success. Calls that return a handle are compared with
        // INVALID_HANDLE_VALUE, since that value is not zero and would pass for success.
        std::function<BOOL()> call;
        // Tells whether the call left everything as it was: the pipe still holds the 4 bytes of
        // \"data\", the file its text, the count its two handles. Rows with nothing to observe
        // return true.
        std::function<bool()> untouched;
    } cases[] = {
        {"CreatePipe", [&] { return CreatePipe(&made, &made, nullptr, 0); },
         [&] { return winsim_open_handle_count() == handlesBefore + 2; }},
        {"ReadFile", [&] { return ReadFile(readEnd, buffer, 4, &count, nullptr); },
         [&] { DWORD avail = 0; return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail == 4; }},
        {"PeekNamedPipe", [&] { return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &count, nullptr); },
         [] { return true; }},
        {"WriteFile", [&] { return WriteFile(writeEnd, "x", 1, &count, nullptr); },
         [&] { DWORD avail = 0; return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail == 4; }},
        {"SetStdHandle", [&] { return SetStdHandle(STD_OUTPUT_HANDLE, writeEnd); },
         [&] { return GetStdHandle(STD_OUTPUT_HANDLE) != writeEnd; }},
        {"CreateFileA", [&] { return Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS) != INVALID_HANDLE_VALUE; },
         [&] { return Contents(path) == "keep"; }},
        {"GetFileSizeEx", [&] { return GetFileSizeEx(readEnd, &size); }, [] { return true; }},
        {"MoveFileExA", [&] { return MoveFileExA(path.c_str(), At("g").c_str(), 0); },
         [&] { return Exists(path); }},
        {"DeleteFileA", [&] { return DeleteFileA(path.c_str()); }, [&] { return Exists(path); }},
        {"CreateDirectoryA", [&] { return CreateDirectoryA(At("d").c_str(), nullptr); },
         [&] { return !Exists(At("d")); }},
        {"SetFilePointerEx", [&] { LARGE_INTEGER zero = {}; return SetFilePointerEx(readEnd, zero, nullptr, FILE_BEGIN); },
         [] { return true; }},
        {"SetEndOfFile", [&] { return SetEndOfFile(readEnd); }, [] { return true; }},
        {"FindFirstFileA", [&] { WIN32_FIND_DATAA data; return FindFirstFileA(path.c_str(), &data) != INVALID_HANDLE_VALUE; },
         [] { return true; }},
        {"FindNextFileA", [&] { WIN32_FIND_DATAA data; return FindNextFileA(readEnd, &data); }, [] { return true; }},
        {"FindClose", [&] { return FindClose(readEnd); }, [] { return true; }},
        {"CloseHandle", [&] { return CloseHandle(writeEnd); },
         [&] { return winsim_open_handle_count() == handlesBefore + 2; }},
    };
    for (const Case &c : cases) {
        // Compared as a difference, because the setup and the checks of earlier rows make counted
        // calls too, such as PeekNamedPipe.
        int callsBefore = winsim_call_count(c.name);
        winsim_fail(c.name, ERROR_GEN_FAILURE);
        SetLastError(Poison);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << c.name;
        // A call that fails by injection is counted as well. This is checked before untouched
        // runs, which may call the simulator itself.
        EXPECT_EQ(winsim_call_count(c.name), callsBefore + 1) << c.name;
        EXPECT_TRUE(c.untouched()) << c.name;
    }
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

}  // namespace
