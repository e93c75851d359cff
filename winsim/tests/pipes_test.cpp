// Named pipes, their overlapped reads, and waits for several objects.
#include <gtest/gtest.h>
#include <winsim.h>
#include <process.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

const DWORD Poison = 0xdeadbeef;
const char PipeName[] = "\\\\.\\pipe\\winsim-test";
const DWORD ServerMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
const DWORD PipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

HANDLE MakeServer(const char *name = PipeName, DWORD mode = ServerMode)
{
    return CreateNamedPipeA(name, mode, PipeMode, 1, 0, 65536, 0, nullptr);
}

HANDLE OpenClient(const char *name = PipeName, DWORD access = GENERIC_WRITE)
{
    return CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL Write(HANDLE handle, const std::string &text)
{
    DWORD written = Poison;
    return WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

DWORD Available(HANDLE server)
{
    DWORD available = Poison;
    return PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr) ? available : Poison;
}

bool Signalled(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

class Pipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        winsim_reset();
        server = MakeServer();
        ASSERT_NE(server, INVALID_HANDLE_VALUE);
        client = OpenClient();
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        overlapped.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        drain = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        for (HANDLE handle : {server, client, overlapped.hEvent, drain})
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
        EXPECT_EQ(winsim_handle_misuse_count(), 0);
        winsim_reset();
    }
    /* A read of up to `size` into buffer; its result and last error. */
    BOOL Read(DWORD size, DWORD *error)
    {
        DWORD done = Poison;
        SetLastError(Poison);
        BOOL result = ReadFile(server, buffer, size, &done, &overlapped);
        *error = GetLastError();
        return result;
    }
    /* The completed read's count and error (0 when it worked). */
    std::pair<DWORD, DWORD> Result(BOOL wait)
    {
        DWORD got = Poison;
        SetLastError(Poison);
        BOOL done = GetOverlappedResult(server, &overlapped, &got, wait);
        return {got, done ? 0 : GetLastError()};
    }

    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
    HANDLE drain = INVALID_HANDLE_VALUE;
    OVERLAPPED overlapped = {};
    char buffer[16] = {};
};

/* One instance, one client, an inbound direction: what a second server, a
 * second client or a reading client gets. */
TEST_F(Pipes, ANamedPipeHasOneServerAndOneClient)
{
    struct Case {
        const char *name;
        std::function<HANDLE()> open;
        DWORD error;
    } cases[] = {
        {"second server, first instance asked for", [] { return MakeServer(); }, ERROR_ACCESS_DENIED},
        {"second server", [] { return MakeServer(PipeName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED); },
         ERROR_PIPE_BUSY},
        {"second client", [] { return OpenClient(); }, ERROR_PIPE_BUSY},
        {"no such pipe", [] { return OpenClient("\\\\.\\pipe\\winsim-none"); }, ERROR_FILE_NOT_FOUND},
        {"a client that reads", [] { return OpenClient("\\\\.\\PIPE\\WINSIM-TEST", GENERIC_READ); },
         ERROR_ACCESS_DENIED},
        {"an outbound pipe", [] { return MakeServer("\\\\.\\pipe\\winsim-out", 0x2); }, ERROR_INVALID_PARAMETER},
        {"no pipe name", [] { return MakeServer("\\\\.\\pipe\\"); }, ERROR_INVALID_NAME},
    };
    for (const Case &c : cases) {
        SetLastError(Poison);
        EXPECT_EQ(c.open(), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    /* Before its client comes, a server cannot be read; once its server is
     * gone, the name is free again. */
    HANDLE lonely = MakeServer("\\\\.\\pipe\\winsim-lonely");
    ASSERT_NE(lonely, INVALID_HANDLE_VALUE);
    DWORD done = Poison;
    SetLastError(Poison);
    EXPECT_FALSE(ReadFile(lonely, buffer, 4, &done, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    EXPECT_TRUE(CloseHandle(lonely));
    SetLastError(Poison);
    EXPECT_EQ(OpenClient("\\\\.\\pipe\\winsim-lonely"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    lonely = MakeServer("\\\\.\\pipe\\winsim-lonely");
    EXPECT_NE(lonely, INVALID_HANDLE_VALUE);
    CloseHandle(lonely);
}

/* A read of a pipe that holds data completes at once with what is there,
 * up to its size; one of an empty pipe is pending until data comes, with
 * its event reset meanwhile. */
TEST_F(Pipes, AnOverlappedReadCompletesAtOnceOrWhenDataComes)
{
    DWORD error;
    ASSERT_TRUE(Write(client, "abcdef"));
    EXPECT_TRUE(Read(4, &error));
    EXPECT_TRUE(Signalled(overlapped.hEvent));
    EXPECT_EQ(Result(FALSE), std::make_pair(DWORD{4}, DWORD{0}));
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(Available(server), 2u);
    EXPECT_TRUE(Read(sizeof buffer, &error));
    EXPECT_EQ(Result(FALSE), std::make_pair(DWORD{2}, DWORD{0}));

    EXPECT_FALSE(Read(sizeof buffer, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(Signalled(overlapped.hEvent));
    EXPECT_EQ(Result(FALSE), std::make_pair(Poison, DWORD{ERROR_IO_INCOMPLETE}));
    /* A second read on the handle meanwhile is not simulated. */
    OVERLAPPED other = {};
    other.hEvent = drain;
    DWORD done = Poison;
    SetLastError(Poison);
    EXPECT_FALSE(ReadFile(server, buffer, 4, &done, &other));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    std::thread writer([this] {
        /* The reader waits in its poll before the data comes. */
        while (winsim_idle_pipe_readers() == 0)
            std::this_thread::yield();
        Write(client, "xyz");
    });
    EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, INFINITE), WAIT_OBJECT_0);
    writer.join();
    EXPECT_EQ(Result(FALSE), std::make_pair(DWORD{3}, DWORD{0}));
    EXPECT_EQ(std::string(buffer, 3), "xyz");
    EXPECT_EQ(Available(server), 0u);
}

/* The copier's wait: on its read and on another event. The other event
 * ends it; the cancel of the read then takes nothing, and data that came
 * before the cancel completes the read instead. */
TEST_F(Pipes, AWaitOnAReadAndAnEventEndsWithEitherAndTheCancelTakesNothing)
{
    DWORD error;
    HANDLE both[] = {overlapped.hEvent, drain};
    EXPECT_FALSE(Read(sizeof buffer, &error));
    SetLastError(Poison);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20), WAIT_TIMEOUT);
    std::thread setter([this] {
        while (winsim_idle_pipe_readers() == 0)
            std::this_thread::yield();
        SetEvent(drain);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
    EXPECT_TRUE(CancelIoEx(server, &overlapped));
    EXPECT_EQ(Result(TRUE), std::make_pair(DWORD{0}, DWORD{ERROR_OPERATION_ABORTED}));
    EXPECT_TRUE(Signalled(overlapped.hEvent));
    SetLastError(Poison);
    EXPECT_FALSE(CancelIoEx(server, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    ASSERT_TRUE(Write(client, "late"));
    EXPECT_EQ(Available(server), 4u);

    /* Data that comes while the read is pending is the read's: the cancel
     * finds nothing to cancel. */
    ResetEvent(drain);
    EXPECT_TRUE(Read(sizeof buffer, &error));
    EXPECT_EQ(Result(FALSE), std::make_pair(DWORD{4}, DWORD{0}));
    EXPECT_FALSE(Read(sizeof buffer, &error));
    ASSERT_TRUE(Write(client, "more"));
    SetLastError(Poison);
    EXPECT_FALSE(CancelIoEx(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
    EXPECT_EQ(Result(FALSE), std::make_pair(DWORD{4}, DWORD{0}));
    EXPECT_EQ(std::string(buffer, 4), "more");

    /* Bad arguments: no handles, an unknown handle. */
    EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
    HANDLE unknown[] = {drain, reinterpret_cast<HANDLE>(0x7777)};
    EXPECT_EQ(WaitForMultipleObjects(2, unknown, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
    winsim_reset();
}

/* Auto-reset events are taken by the wait that returns them; the lowest
 * signalled index is the one returned; a wait for all ends once all are
 * set at once, and takes them all; a thread's handle is set when it ends. */
TEST_F(Pipes, AWaitForSeveralObjectsTakesTheFirstSignalled)
{
    HANDLE one = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE two = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    HANDLE events[] = {drain, one, two};
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    /* A wait that times out has lasted at least what it asked for. */
    for (DWORD ms : {1u, 3u}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, ms), WAIT_TIMEOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
    }
    HANDLE pair[] = {one, two};
    SetEvent(one);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(Signalled(one)) << "a wait for all that did not end takes nothing";
    SetEvent(one);
    SetEvent(two);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_TIMEOUT);
    uintptr_t thread = _beginthreadex(nullptr, 0, [](void *) -> unsigned { return 0; }, nullptr, 0, nullptr);
    ASSERT_NE(thread, 0u);
    HANDLE threads[] = {drain, reinterpret_cast<HANDLE>(thread)};
    EXPECT_EQ(WaitForMultipleObjects(2, threads, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    SetEvent(drain);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    CloseHandle(one);
    CloseHandle(two);
}

/* The client's end: the pending read completes broken, and so does every
 * later one. Closing the server cancels its pending read. */
TEST_F(Pipes, TheEndsOfAPipe)
{
    DWORD error;
    EXPECT_FALSE(Read(sizeof buffer, &error));
    ASSERT_TRUE(Write(client, "last"));
    CloseHandle(client);
    client = INVALID_HANDLE_VALUE;
    EXPECT_EQ(Result(TRUE), std::make_pair(DWORD{4}, DWORD{0}));
    EXPECT_FALSE(Read(sizeof buffer, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));

    HANDLE other = MakeServer("\\\\.\\pipe\\winsim-other");
    HANDLE writer = OpenClient("\\\\.\\pipe\\winsim-other");
    OVERLAPPED pending = {};
    pending.hEvent = drain;
    DWORD done = Poison;
    EXPECT_FALSE(ReadFile(other, buffer, 4, &done, &pending));
    EXPECT_TRUE(CloseHandle(other));
    EXPECT_TRUE(Signalled(drain));
    EXPECT_EQ(pending.Internal, 0xC0000120u);
    EXPECT_EQ(pending.InternalHigh, 0u);
    CloseHandle(writer);
}

/* A duplicate of the client's end writes into the same pipe, and the pipe
 * breaks only once both are closed. */
TEST_F(Pipes, ADuplicateKeepsTheClientsEndOpen)
{
    HANDLE copy = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), client, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    EXPECT_NE(copy, client);
    CloseHandle(client);
    client = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(Write(copy, "dup"));
    DWORD error;
    EXPECT_TRUE(Read(sizeof buffer, &error));
    EXPECT_EQ(std::string(buffer, 3), "dup");
    EXPECT_FALSE(Read(sizeof buffer, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_IO_PENDING)) << "the duplicate still writes";
    CloseHandle(copy);
    EXPECT_EQ(Result(TRUE), std::make_pair(DWORD{0}, static_cast<DWORD>(ERROR_BROKEN_PIPE)));
}

/* A pending read of an empty pipe is an idle reader that sleeps in the kernel. */
TEST_F(Pipes, APendingReadWaitsInTheKernel)
{
    DWORD error;
    EXPECT_FALSE(Read(sizeof buffer, &error));
    std::atomic<DWORD> tid{0};
    std::thread waiter([&] {
        tid = GetCurrentThreadId();
        WaitForSingleObject(overlapped.hEvent, INFINITE);
    });
    while (tid == 0 || !winsim_thread_waits_on_descriptor(tid))
        std::this_thread::yield();
    EXPECT_EQ(winsim_idle_pipe_readers(), 1);
    EXPECT_EQ(winsim_blocked_wait_count(), 0);
    ASSERT_TRUE(Write(client, "go"));
    waiter.join();
    EXPECT_EQ(winsim_idle_pipe_readers(), 0);
    EXPECT_EQ(Result(FALSE), std::make_pair(DWORD{2}, DWORD{0}));
}

TEST_F(Pipes, FaultsAreInjectedIntoEveryCall)
{
    DWORD got = Poison;
    HANDLE events[] = {drain};
    struct Case {
        const char *name;
        std::function<BOOL()> call;
    } cases[] = {
        {"CreateNamedPipeA", [] { return MakeServer("\\\\.\\pipe\\winsim-fault") != INVALID_HANDLE_VALUE; }},
        {"GetOverlappedResult", [&] { return GetOverlappedResult(server, &overlapped, &got, FALSE); }},
        {"CancelIoEx", [&] { return CancelIoEx(server, nullptr); }},
        {"WaitForMultipleObjects", [&] { return WaitForMultipleObjects(1, events, FALSE, 0) != WAIT_FAILED; }},
    };
    for (const Case &c : cases) {
        int callsBefore = winsim_call_count(c.name);
        winsim_fail(c.name, ERROR_GEN_FAILURE);
        SetLastError(Poison);
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << c.name;
        EXPECT_EQ(winsim_call_count(c.name), callsBefore + 1) << c.name;
    }
    EXPECT_EQ(OpenClient("\\\\.\\pipe\\winsim-fault"), INVALID_HANDLE_VALUE) << "no pipe was made";
}

}  // namespace
