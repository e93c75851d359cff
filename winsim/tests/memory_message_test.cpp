// GlobalAlloc tracking, fault injection, FormatMessageA and the string helpers.
#include <gtest/gtest.h>
#include <winsim.h>

#include <cstring>
#include <string>

namespace {

// Checks winsim's tracked heap, its fault injection, the lookup and formatting of message texts,
// and the small string helpers. Tests of this fixture start from winsim_reset(), which clears call
// counts and faults; the string test needs no such state and uses a plain TEST. Blocks come from
// GlobalAlloc or from FormatMessageA itself, and both kinds show up in the same live count until
// they are freed.
class MemoryMessage : public ::testing::Test {
protected:
    void SetUp() override { winsim_reset(); }
};

TEST_F(MemoryMessage, TracksAllocationsAndRecordsBadFreesWithoutCrashing)
{
    // The live count is compared with its value at the start, while the totals of allocations,
    // frees and bad frees are checked as absolute numbers.
    long liveBefore = winsim_alloc_stats().live;
    void *a = GlobalAlloc(GMEM_FIXED, 16);
    // A request for zero bytes still yields a block of its own, which is counted and has to be
    // freed.
    void *b = GlobalAlloc(GMEM_FIXED, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(winsim_alloc_stats().live, liveBefore + 2);
    EXPECT_EQ(GlobalFree(a), nullptr);

    SetLastError(0xdeadbeef);
    EXPECT_EQ(GlobalFree(a), a);  // double free: the pointer comes back
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A stack address was never handed out by the allocator, so it is reported as unknown rather
    // than as a double free.
    int local;
    EXPECT_EQ(LocalFree(&local), &local);
    // Freeing null succeeds and is counted neither as a free nor as a bad one. The two frees are a
    // and b; the two bad ones are the second free of a and the stack address.
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
    EXPECT_EQ(LocalFree(b), nullptr);

    WinsimAllocStats stats = winsim_alloc_stats();
    EXPECT_EQ(stats.live, liveBefore);
    EXPECT_EQ(stats.allocs, 2);
    EXPECT_EQ(stats.frees, 2);
    EXPECT_EQ(stats.badFrees, 2);
    std::vector<std::string> errors = winsim_alloc_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("double free"), std::string::npos);
    EXPECT_NE(errors[1].find("unknown pointer"), std::string::npos);
}

TEST_F(MemoryMessage, FaultFailsAfterNCallsForTimesCalls)
{
    // The last two arguments are the calls to let through and the calls to fail: calls 1 and 2
    // succeed, 3 and 4 fail, and 5 succeeds again.
    winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 2, 2);
    std::vector<bool> succeeded;
    for (int i = 0; i < 5; i++) {
        SetLastError(0xdeadbeef);
        void *block = GlobalAlloc(GMEM_FIXED, 4);
        succeeded.push_back(block != nullptr);
        if (block != nullptr)
            GlobalFree(block);
        else
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    }
    EXPECT_EQ(succeeded, (std::vector<bool>{true, true, false, false, true}));
    EXPECT_EQ(winsim_call_count("GlobalAlloc"), 5);

    // With -1 as the number of times the fault does not run out; winsim_reset removes it together
    // with the call count.
    winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, 0, -1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 4), nullptr);
    winsim_reset();
    EXPECT_EQ(winsim_call_count("GlobalAlloc"), 0);
    void *block = GlobalAlloc(GMEM_FIXED, 4);
    EXPECT_NE(block, nullptr);
    GlobalFree(block);
}

TEST_F(MemoryMessage, FormatsSystemTextsIntoCallerBufferOrNewBlock)
{
    char buffer[128];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  ERROR_INVALID_PARAMETER, 0, buffer, sizeof buffer, nullptr);
    EXPECT_STREQ(buffer, "The parameter is incorrect.\r\n");
    EXPECT_EQ(length, strlen(buffer));

    long liveBefore = winsim_alloc_stats().live;
    char *text = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer
    // that receives a new block, hence the cast. The size of 0 sets no minimum, and the caller
    // owns the block and frees it with LocalFree.
    length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 1060, 0,
                            reinterpret_cast<LPSTR>(&text), 0, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "The specified service does not exist as an installed service.\r\n");
    EXPECT_EQ(length, strlen(text));
    EXPECT_EQ(winsim_alloc_stats().live, liveBefore + 1);
    EXPECT_EQ(LocalFree(text), nullptr);
}

TEST_F(MemoryMessage, FormatFailures)
{
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    SetLastError(0xdeadbeef);
    // 29 characters do not fit in 16: nothing written.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 87, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(buffer[0], 'x');

    SetLastError(0xdeadbeef);
    // No text exists for this id, which gives a different error from a text that does not fit.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x7777, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));

    winsim_fail("FormatMessageA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(MemoryMessage, InsertMarkers)
{
    // With inserts ignored, %1 and %2!d! stay as they are, but %n still becomes a line break.
    winsim_set_message_text(5000, "Cannot open %1 (%2!d!).%n");
    char buffer[64];
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5000, 0, buffer,
                             sizeof buffer, nullptr), 0u);
    EXPECT_STREQ(buffer, "Cannot open %1 (%2!d!).\r\n");

    SetLastError(0xdeadbeef);
    // Inserts are now to be filled in, but no arguments are given, so the call is refused.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5000, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // FORMAT_MESSAGE_ARGUMENT_ARRAY makes the last parameter an array of pointer-sized values,
    // despite its va_list type. %1 reads the first as a string, %2!d! the second as an integer.
    DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>("jvm.dll"), 42};
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, 5000, 0, buffer,
                             sizeof buffer, reinterpret_cast<va_list *>(arguments)), 0u);
    EXPECT_STREQ(buffer, "Cannot open jvm.dll (42).\r\n");

    // An allocated buffer grows with the text, so all 5000 characters come back.
    std::string longText(5000, 'a');
    winsim_set_message_text(5, longText.c_str());
    char *text = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr), 5000u);
    LocalFree(text);
    // Passing null takes the text away, and the same id then yields 0.
    winsim_set_message_text(5, nullptr);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buffer, sizeof buffer, nullptr), 0u);
}

TEST(Strings, CaseInsensitiveComparisonFoldsAsciiOnly)
{
    // The count limits the comparison: the first pair differs only at its eighth character, so
    // with 7 it is equal. In "abc" against "ab" the c meets the terminator and is greater. '['
    // lies between the upper and lower case letters, so its case shows that letters are folded to
    // lower case.
    struct Case {
        const char *a, *b;
        size_t count;
        int sign;
    } cases[] = {
        {"WRKDIR=x", "wrkdir=y", 7, 0},
        {"abc", "ABD", 3, -1},
        {"abc", "ab", 3, 1},
        {"\xc4", "\xe4", 1, -1},  // not ASCII: compared as bytes
        {"[", "a", 1, -1},        // '[' sorts below letters after folding
    };
    for (const Case &c : cases) {
        int result = _strnicmp(c.a, c.b, c.count);
        // Only the sign of the result is compared, since its size carries no promise.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(_stricmp("Korvane", "KORVANE"), 0);
    EXPECT_LT(_stricmp("Korvan", "KORVANE"), 0);
    EXPECT_EQ(lstrlenA("four"), 4);
    EXPECT_EQ(lstrlenA(nullptr), 0);
}

}  // namespace
