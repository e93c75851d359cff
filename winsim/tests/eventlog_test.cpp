// The event log: recorded entries and the WINSIM_EVENTLOG file.
#include <gtest/gtest.h>
#include <winsim.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Drives the simulated event log through registering, reporting and deregistering a source, then
// checks the recorded entries and the lines appended to the file that WINSIM_EVENTLOG names. A
// second test covers refused registrations and the use of a closed source.
TEST(EventLog, RecordsEntriesAndAppendsOneLineEach)
{
    winsim_reset();
    // The process id keeps parallel runs apart, and removing any leftover matters because reports
    // append to the file.
    std::string path = std::string(::testing::TempDir()) + "winsim_events_" + std::to_string(getpid());
    remove(path.c_str());
    setenv("WINSIM_EVENTLOG", path.c_str(), 1);

    HANDLE source = RegisterEventSourceA(nullptr, "Korvane");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {"Korvane: line one\nline two"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0x40000001, nullptr, 1, 0, strings, nullptr));
    LPCSTR second[] = {"Korvane: C:\\java"};
    EXPECT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 2, 7, nullptr, 1, 0, second, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    unsetenv("WINSIM_EVENTLOG");

    // The entries keep the strings as passed, with a real line break, unlike the file.
    std::vector<WinsimEventLogEntry> entries = winsim_eventlog_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].source, "Korvane");
    EXPECT_EQ(entries[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(entries[0].eventId, 0x40000001u);
    EXPECT_EQ(entries[0].strings, std::vector<std::string>{"Korvane: line one\nline two"});
    EXPECT_EQ(entries[1].category, 2);

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    // Fields are source, type number, hexadecimal id and string, split by tabs. The line break
    // becomes a backslash and an n so that an entry stays on one line, while the single backslash
    // in the path is left as it is; category 2 does not appear.
    EXPECT_EQ(text.str(), "Korvane\t4\t0x40000001\tKorvane: line one\\nline two\n"
                          "Korvane\t1\t0x7\tKorvane: C:\\java\n");
    remove(path.c_str());
}

TEST(EventLog, Failures)
{
    winsim_reset();
    SetLastError(0xdeadbeef);
    // Naming another server is refused.
    EXPECT_EQ(RegisterEventSourceA("\\\\other", "Korvane"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // The injected failure serves one call: the same registration succeeds right after it.
    winsim_fail("RegisterEventSourceA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegisterEventSourceA(nullptr, "Korvane"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    HANDLE source = RegisterEventSourceA(nullptr, "Korvane");
    ASSERT_TRUE(DeregisterEventSource(source));
    LPCSTR strings[] = {"late"};
    EXPECT_FALSE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    EXPECT_FALSE(DeregisterEventSource(source));
    // The report and the second deregistration each use the closed handle, which makes two
    // misuses.
    EXPECT_EQ(winsim_handle_misuse_count(), 2);
    // The late report leaves no entry, and neither the failed registrations nor the closed source
    // count as open.
    EXPECT_TRUE(winsim_eventlog_entries().empty());
    EXPECT_EQ(winsim_eventlog_open_source_count(), 0);
}

}  // namespace
