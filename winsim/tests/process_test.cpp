// The process's end: ExitProcess, the threads it freezes, and GetTickCount.
#include <gtest/gtest.h>
#include <winsim.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

/* The code of a child whose checks failed. */
const int ChildFailed = 250;

/* Ends a death test's child: its failures go to its standard error (a
 * child reports no test events), and its code is `code` only when every
 * check passed. */
[[noreturn]] void EndChild(int code)
{
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); i++) {
        const ::testing::TestPartResult &part = result->GetTestPartResult(i);
        if (part.failed())
            fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?", part.line_number(),
                    part.message());
    }
    fflush(stdout);
    fflush(stderr);
    _exit(::testing::Test::HasFailure() ? ChildFailed : code);
}

/* A check that the rest of a child cannot do without. */
void Require(bool holds)
{
    if (!holds) {
        ADD_FAILURE() << "a required check failed";
        EndChild(0);
    }
}

template <class Condition>
bool WaitUntil(Condition cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

std::atomic<int> handlerCalls{0};
std::atomic<UINT> handlerCode{0};
std::atomic<long> handlerThread{0};

void RecordExit(UINT code)
{
    handlerCalls++;
    handlerCode = code;
    handlerThread = static_cast<long>(syscall(SYS_gettid));
}

class Process : public ::testing::Test {
protected:
    void SetUp() override
    {
        winsim_reset();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

/* The handler runs once, on the thread that called ExitProcess, with its
 * code; that thread never comes back, and every other thread stays at its
 * next call into winsim, or where its wait in winsim ends: a counted call,
 * a lock acquired, a condition or event wait, a sleep. A later ExitProcess
 * only freezes its caller. */
[[noreturn]] void EndWithThreadsInEveryKindOfCall()
{
    winsim_set_exit_handler(RecordExit);
    SRWLOCK heldLock = SRWLOCK_INIT;
    SRWLOCK waitLock = SRWLOCK_INIT;
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> returned{0};
    std::atomic<int> calls{0};
    std::atomic<long> ender{0};

    AcquireSRWLockExclusive(&heldLock);
    std::thread([&] {  /* a thread that keeps calling */
        for (;;) {
            GetTickCount();
            calls++;
        }
    }).detach();
    std::thread([&] {  /* a lock that is released after the end */
        AcquireSRWLockExclusive(&heldLock);
        returned++;
    }).detach();
    std::thread([&] {  /* a condition wait woken after the end */
        AcquireSRWLockExclusive(&waitLock);
        SleepConditionVariableSRW(&condition, &waitLock, INFINITE, 0);
        returned++;
    }).detach();
    std::thread([&] {  /* an event wait whose time runs out after the end */
        WaitForSingleObject(event, 2000);
        returned++;
    }).detach();
    std::thread([&] {  /* a sleep that ends after the end */
        Sleep(2000);
        returned++;
    }).detach();
    /* Descriptor 0 becomes a copy of the write end: a write that needs no call into winsim. */
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    winsim_std_descriptors_follow(true);
    Require(CreatePipe(&readEnd, &writeEnd, nullptr, 0) && SetStdHandle(STD_INPUT_HANDLE, writeEnd));
    std::atomic<DWORD> reader{0};
    std::thread([&] {  /* a pipe read that data wakes after the end */
        reader = GetCurrentThreadId();
        char byte;
        DWORD got;
        ReadFile(readEnd, &byte, 1, &got, nullptr);
        returned++;
    }).detach();
    Require(WaitUntil([&] {
        return calls > 0 && winsim_blocked_wait_count() == 1 && winsim_condition_wait_count(&condition) == 1 &&
               reader != 0 && winsim_thread_waits_on_descriptor(reader);
    }));
    EXPECT_FALSE(winsim_process_ended());

    std::thread([&] {
        ender = static_cast<long>(syscall(SYS_gettid));
        ExitProcess(42);
        returned++;
    }).detach();
    UINT code = 0;
    Require(winsim_wait_exit(10000, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_TRUE(winsim_process_ended());
    ReleaseSRWLockExclusive(&heldLock);
    WakeAllConditionVariable(&condition);
    Require(write(0, "x", 1) == 1);
    /* The ender, the caller, the lock, the condition, the event, the sleep, the read. */
    EXPECT_TRUE(WaitUntil([] { return winsim_frozen_thread_count() == 7; }))
        << winsim_frozen_thread_count() << " frozen";
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(handlerCode, 42u);
    EXPECT_EQ(handlerThread, ender.load());
    int callsAtTheEnd = calls;
    std::thread([] { ExitProcess(7); }).detach();
    EXPECT_TRUE(WaitUntil([] { return winsim_frozen_thread_count() == 8; }));
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(winsim_wait_exit(0, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(returned, 0);
    EXPECT_EQ(calls, callsAtTheEnd);
    EndChild(0);
}

TEST_F(Process, ExitProcessRunsTheHandlerAndFreezesEveryThread)
{
    EXPECT_EXIT(EndWithThreadsInEveryKindOfCall(), ::testing::ExitedWithCode(0), "");
}

/* Sleep(INFINITE) is how a thread waits for the end: it freezes at once
 * and is never one of the sleeps a test holds and releases. */
[[noreturn]] void SleepWithoutEnd()
{
    winsim_hold_sleeps(true);
    std::atomic<bool> returned{false};
    static std::atomic<DWORD> sleeper{0};
    std::thread([&] {
        sleeper = GetCurrentThreadId();
        Sleep(INFINITE);
        returned = true;
    }).detach();
    EXPECT_TRUE(WaitUntil([] { return winsim_frozen_thread_count() == 1; }));
    EXPECT_TRUE(winsim_thread_kept(sleeper.load()));
    EXPECT_FALSE(winsim_thread_kept(GetCurrentThreadId()));
    EXPECT_FALSE(winsim_wait_held_sleep(0));
    winsim_release_sleep();
    winsim_hold_sleeps(false);
    EXPECT_FALSE(returned);
    EXPECT_FALSE(winsim_process_ended());
    EXPECT_EQ(winsim_call_count("Sleep"), 1);
    EndChild(0);
}

TEST_F(Process, SleepWithoutEndIsNeverHeld)
{
    EXPECT_EXIT(SleepWithoutEnd(), ::testing::ExitedWithCode(0), "");
}

void ExitHandlerThatMustNotRun()
{
    fputs("an exit handler of the C runtime ran\n", stderr);
}

/* Without a handler the process ends for real with the code, as on
 * Windows: neither static destructors nor the C runtime's exit handlers
 * run. */
void EndWithoutAHandler()
{
    atexit(ExitHandlerThatMustNotRun);
    std::thread([] { ExitProcess(77); }).detach();
    Sleep(INFINITE);
}

TEST_F(Process, WithoutAHandlerTheProcessEndsWithTheCode)
{
    EXPECT_EXIT(EndWithoutAHandler(), ::testing::ExitedWithCode(77), "^$");
}

/* Real milliseconds of a monotonic clock, each call counted. */
TEST_F(Process, GetTickCountIsMonotonicMilliseconds)
{
    using namespace std::chrono;
    auto millis = [] {
        return static_cast<DWORD>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    DWORD before = millis();
    DWORD last = GetTickCount();
    for (int i = 0; i < 1000; i++) {
        DWORD now = GetTickCount();
        EXPECT_LE(static_cast<DWORD>(now - last), 0x7FFFFFFFu) << "went back";
        last = now;
    }
    DWORD after = millis();
    EXPECT_LE(static_cast<DWORD>(last - before), static_cast<DWORD>(after - before));
    /* In this order: the operands of one comparison may be taken in either. */
    DWORD ticks = GetTickCount();
    DWORD real = millis();
    EXPECT_LE(static_cast<DWORD>(ticks - before), static_cast<DWORD>(real - before));
    EXPECT_EQ(winsim_call_count("GetTickCount"), 1002);
}

}  // namespace
