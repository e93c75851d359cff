// Console control handlers: the chain, the default action, real signals.
#include <gtest/gtest.h>
#include <winsim.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

std::vector<int> calls;
std::atomic<int> signalled{0};

BOOL WINAPI Declines(DWORD) { calls.push_back(1); return FALSE; }
BOOL WINAPI Accepts(DWORD) { calls.push_back(2); return TRUE; }
BOOL WINAPI CountsSignal(DWORD type) { signalled = static_cast<int>(type) + 100; return TRUE; }

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        winsim_reset();
        calls.clear();
        winsim_console_set_default_action(WinsimDefaultRecord);
    }
};

TEST_F(Console, LastRegisteredRunsFirstAndFalsePassesOn)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(Accepts, TRUE));
    ASSERT_TRUE(SetConsoleCtrlHandler(Declines, TRUE));
    EXPECT_TRUE(winsim_console_event_wait(CTRL_C_EVENT));
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));

    ASSERT_TRUE(SetConsoleCtrlHandler(Accepts, FALSE));
    EXPECT_FALSE(SetConsoleCtrlHandler(Accepts, FALSE));
    EXPECT_FALSE(winsim_console_event_wait(CTRL_CLOSE_EVENT));
    winsim_console_event(CTRL_LOGOFF_EVENT);
    ASSERT_TRUE(winsim_console_wait_idle(5000));

    std::vector<WinsimConsoleRecord> records = winsim_console_events();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].handled);
    EXPECT_EQ(records[1].type, static_cast<DWORD>(CTRL_CLOSE_EVENT));
    EXPECT_FALSE(records[1].handled);
    EXPECT_EQ(records[2].signal, 0);
    EXPECT_EQ(winsim_console_handler_count(), 1);
}

TEST_F(Console, UnhandledEventEndsTheProcessByDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            winsim_console_set_default_action(WinsimDefaultExit);
            winsim_console_event_wait(CTRL_C_EVENT);
        },
        ::testing::ExitedWithCode(0x3A), "");
}

TEST_F(Console, SignalsArriveAsConsoleEvents)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(CountsSignal, TRUE));
    kill(getpid(), SIGTERM);
    for (int i = 0; i < 500 && signalled == 0; i++)
        Sleep(10);
    EXPECT_EQ(signalled.load(), CTRL_SHUTDOWN_EVENT + 100);
    ASSERT_TRUE(winsim_console_wait_idle(5000));
    std::vector<WinsimConsoleRecord> records = winsim_console_events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].signal, SIGTERM);
}

TEST_F(Console, AllocConsoleFailsWhileAttached)
{
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(AllocConsole());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    winsim_console_set_attached(false);
    EXPECT_TRUE(AllocConsole());
    EXPECT_FALSE(AllocConsole());
    EXPECT_EQ(winsim_call_count("AllocConsole"), 3);
}

/* Standard output is file descriptor 1, written whole; a handle that is not
 * a standard one is a misuse. */
TEST_F(Console, WriteFileGoesThroughTheStandardHandles)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    ASSERT_NE(output, nullptr);
    EXPECT_NE(output, GetStdHandle(STD_ERROR_HANDLE));
    DWORD written = 0xdeadbeef;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(WriteFile(output, "one\r\ntwo", 8, &written, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\r\ntwo");
    EXPECT_EQ(written, 8u);

    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WriteFile(reinterpret_cast<HANDLE>(0x1234), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
}

}  // namespace
