// Console control handlers: the chain, the default action, real signals.
#include <gtest/gtest.h>
#include <winsim.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

namespace {

std::vector<int> calls;
std::atomic<int> signalled{0};
std::atomic<int> foreignCalls{0};

BOOL WINAPI Declines(DWORD) { calls.push_back(1); return FALSE; }
BOOL WINAPI Accepts(DWORD) { calls.push_back(2); return TRUE; }
BOOL WINAPI CountsSignal(DWORD type) { signalled = static_cast<int>(type) + 100; return TRUE; }
void Foreign(int) { foreignCalls++; }

/* Waits until the handler chains of n events have finished. */
bool WaitForRecords(size_t n)
{
    for (int i = 0; i < 500 && winsim_console_events().size() < n; i++)
        Sleep(10);
    return winsim_console_wait_idle(5000) && winsim_console_events().size() == n;
}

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
    // Declines was registered last, so it pushes 1 and returns FALSE; Accepts then pushes 2 and
    // returns TRUE, which makes the event handled.
    EXPECT_TRUE(winsim_console_event_wait(CTRL_C_EVENT));
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));

    ASSERT_TRUE(SetConsoleCtrlHandler(Accepts, FALSE));
    // A handler that is no longer in the chain cannot be removed again.
    EXPECT_FALSE(SetConsoleCtrlHandler(Accepts, FALSE));
    // Only Declines is left, so nobody handles the close event and the default action set in SetUp
    // records it.
    EXPECT_FALSE(winsim_console_event_wait(CTRL_CLOSE_EVENT));
    // This call does not wait for the handlers, so the records are read only after the wait for
    // idle below.
    winsim_console_event(CTRL_LOGOFF_EVENT);
    ASSERT_TRUE(winsim_console_wait_idle(5000));

    std::vector<WinsimConsoleRecord> records = winsim_console_events();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].handled);
    EXPECT_EQ(records[1].type, static_cast<DWORD>(CTRL_CLOSE_EVENT));
    EXPECT_FALSE(records[1].handled);
    // An event raised by a call rather than by a signal carries signal 0.
    EXPECT_EQ(records[2].signal, 0);
    EXPECT_EQ(winsim_console_handler_count(), 1);
}

/* A signal handler that someone else installs with sigaction, as a Java VM
 * does while it is created, is the newest handler until one is registered
 * after it: it then sits between the handlers registered before it and
 * those registered after, as a VM's console handler does on Windows. */
TEST_F(Console, ASignalHandlerInstalledMeanwhileSitsBetweenTheHandlers)
{
    ASSERT_TRUE(SetConsoleCtrlHandler(Accepts, TRUE));
    struct sigaction foreign {};
    foreign.sa_handler = Foreign;
    sigemptyset(&foreign.sa_mask);
    foreignCalls = 0;
    ASSERT_EQ(sigaction(SIGINT, &foreign, nullptr), 0);
    kill(getpid(), SIGINT);
    for (int i = 0; i < 500 && foreignCalls == 0; i++)
        Sleep(10);
    EXPECT_EQ(foreignCalls.load(), 1);
    EXPECT_TRUE(calls.empty()) << "the newest handler took the signal";

    ASSERT_TRUE(SetConsoleCtrlHandler(Declines, TRUE));
    EXPECT_TRUE(winsim_console_event_wait(CTRL_C_EVENT));
    EXPECT_EQ(calls, std::vector<int>{1});
    EXPECT_EQ(foreignCalls.load(), 2);
    /* It takes the events of its own signal only. */
    EXPECT_TRUE(winsim_console_event_wait(CTRL_BREAK_EVENT));
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 2}));
    EXPECT_EQ(foreignCalls.load(), 2);
    /* Ours is in place again: a real signal goes through the chain. */
    kill(getpid(), SIGINT);
    ASSERT_TRUE(WaitForRecords(3));
    EXPECT_EQ(winsim_console_events().back().signal, SIGINT);
    EXPECT_EQ(foreignCalls.load(), 3);
    EXPECT_EQ(winsim_console_handler_count(), 2);
}

TEST_F(Console, UnhandledEventEndsTheProcessByDefault)
{
    // The threadsafe style runs the test binary again for the child instead of continuing from a
    // bare fork, which matters when other threads exist. The exit action is set inside the
    // statement, so only the child gets it.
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
    // The signal reaches the handler asynchronously, so this polls for at most 500 * 10 ms, about
    // 5 seconds, instead of hanging if it never comes.
    for (int i = 0; i < 500 && signalled == 0; i++)
        Sleep(10);
    EXPECT_EQ(signalled.load(), CTRL_SHUTDOWN_EVENT + 100);
    // signalled changes while the handler is still running, so seeing it does not yet prove that
    // the event is finished and recorded.
    ASSERT_TRUE(winsim_console_wait_idle(5000));
    std::vector<WinsimConsoleRecord> records = winsim_console_events();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].signal, SIGTERM);
}

TEST_F(Console, AllocConsoleFailsWhileAttached)
{
    // An error code that no call here sets, so a leftover value cannot pass for the expected one.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(AllocConsole());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    winsim_console_set_attached(false);
    // Success attaches a console again, which is why the next call fails; the count of 3 includes
    // the failed calls.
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
    // The 8 bytes are 3 + 2 + 3, and the captured text must match exactly, so CR LF passes through
    // untranslated.
    EXPECT_TRUE(WriteFile(output, "one\r\ntwo", 8, &written, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\r\ntwo");
    EXPECT_EQ(written, 8u);

    SetLastError(0xdeadbeef);
    EXPECT_FALSE(WriteFile(reinterpret_cast<HANDLE>(0x1234), "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The failed call still overwrites the count, which held 8 from the write before.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
}

/* A standard handle is a console as isatty says, or as the test sets it; a
 * file is none, as on Windows, and WriteConsoleW refuses it. */
TEST_F(Console, ConsoleModeAndWideWritesOnlyOnAConsole)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0xdeadbeef;
    DWORD written = 0xdeadbeef;

    testing::internal::CaptureStdout();  /* descriptor 1 is a file now */
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetConsoleMode(output, &mode));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WriteConsoleW(output, u"x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(written, 0u);

    // From here the handle counts as a console although descriptor 1 still leads to the capture
    // file, so the output can be checked.
    winsim_console_set_std_console(1, 1);
    EXPECT_TRUE(GetConsoleMode(output, &mode));
    EXPECT_EQ(mode, static_cast<DWORD>(ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT));
    /* An unpaired surrogate shows as U+FFFD; the units are recorded as given. */
    const char16_t text[] = u"\u041f\U0001F600\xD800!";
    // The 5 units are one for U+041F, two for the surrogate pair of U+1F600, one for the lone
    // 0xD800 and one for the exclamation mark. They come out as 2 + 4 + 3 + 1 = 10 bytes, yet the
    // count reported is in units.
    EXPECT_TRUE(WriteConsoleW(output, text, 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xd0\x9f\xf0\x9f\x98\x80\xef\xbf\xbd!");
    EXPECT_EQ(winsim_console_written(), std::u16string(text, 5));

    winsim_fail("WriteConsoleW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(WriteConsoleW(output, u"y", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    winsim_fail("GetConsoleMode", ERROR_ACCESS_DENIED);
    EXPECT_FALSE(GetConsoleMode(output, &mode));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_FALSE(GetConsoleMode(reinterpret_cast<HANDLE>(0x1234), &mode));
    // Just the made-up handle counts as misuse; the refusals above, on a valid handle that was no
    // console or with an injected error, do not.
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
    winsim_reset();
    EXPECT_EQ(winsim_console_written(), u"");
}

/* UTF-8 to UTF-16 as Windows converts it: each maximal ill-formed subpart is
 * one U+FFFD, or the call fails with MB_ERR_INVALID_CHARS; -1 counts the
 * terminator; a short buffer fails. */
TEST(MultiByteToWideChar, ConvertsUtf8AsWindows)
{
    // Each row pairs input bytes with the units expected when errors are replaced. In
    // CutSequenceIsOne, E8 wants three bytes and B7 fits but z does not, so the two bytes give one
    // U+FFFD. In SurrogateEachByte, A0 is above the 9F limit after ED, so all three bytes are
    // replaced singly.
    struct Case {
        const char *name;
        std::string bytes;
        std::u16string units;
    } cases[] = {
        {"Ascii", "abc", u"abc"},
        {"TwoThreeFour", "\xc3\xb6\xe8\xb7\xaf\xf0\x9f\x98\x80", u"\u00f6\u8def\U0001F600"},
        {"Ends", "\xf4\x8f\xbf\xbf\xf0\x90\x80\x80", u"\U0010FFFF\U00010000"},
        {"StrayContinuation", "a\x80" "b", u"a\ufffdb"},
        {"CutSequenceIsOne", "\xe8\xb7z", u"\ufffdz"},
        {"OverlongLeadEachByte", "\xc0\xaf", u"\ufffd\ufffd"},
        {"SurrogateEachByte", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"AboveLastEachByte", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"CutAtTheEnd", "x\xf0\x9f\x98", u"x\ufffd"},
        {"Ff", "\xff", u"\ufffd"},
    };
    for (const Case &c : cases) {
        char16_t out[16];
        int size = static_cast<int>(c.bytes.size());
        // With a capacity of 0 the call only returns the number of units needed, and the buffer
        // may be null.
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), size, nullptr, 0),
                  static_cast<int>(c.units.size())) << c.name;
        ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), size, out, 16), static_cast<int>(c.units.size()))
            << c.name;
        EXPECT_EQ(std::u16string(out, c.units.size()), c.units) << c.name;
        // Derived from the expected text, so a row whose input properly encodes U+FFFD itself
        // would be wrongly taken as ill-formed.
        bool valid = c.units.find(u'\ufffd') == std::u16string::npos;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.bytes.data(), size, out, 16),
                  valid ? static_cast<int>(c.units.size()) : 0) << c.name;
        if (!valid) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.name;
        }
    }

    char16_t out[4] = {u'#', u'#', u'#', u'#'};
    // The length -1 becomes strlen + 1 = 3, so the terminator is converted and counted too.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, out, 4), 3);
    EXPECT_EQ(std::u16string(out, 3), std::u16string(u"ab\0", 3));
    SetLastError(0xdeadbeef);
    // Five units do not fit into four; the first four are still copied, but the result is 0.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcde", 5, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Flag 1 is still set after MB_ERR_INVALID_CHARS is masked out, so the flags are refused
    // before any conversion.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 1, "a", 1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
    // The injected failure is checked on entry, ahead of the arguments, so even a valid call
    // returns 0 with this error.
    winsim_fail("MultiByteToWideChar", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    winsim_reset();
}

}  // namespace
