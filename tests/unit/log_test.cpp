// Message log: console lines, event-log entries, and the last-error text.
#include "support.h"

using namespace kvtest;

namespace {

class MessageLog : public HostTest {};

TEST_F(MessageLog, ConsoleModePrintsTheTextAloneAndLogsNothing)
{
    struct Case {
        const char *text;
        const char *printed;
    } cases[] = {
        {"Unable to change working directory.", "Unable to change working directory.\n"},
        {"Cannot create Java VM.\n", "Cannot create Java VM.\n\n"},
        {"", "\n"},
    };
    ConsoleMode = 1;
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        WriteMessage(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << "text \"" << c.text << "\"";
    }
    EXPECT_TRUE(winsim_eventlog_entries().empty());
    EXPECT_EQ(winsim_call_count("RegisterEventSourceA"), 0);
}

TEST_F(MessageLog, ServiceModeWritesOneInformationEntryPerMessage)
{
    struct Case {
        const char *text;
        const char *entry;
    } cases[] = {
        {"Unable to change working directory.", "Korvane: Unable to change working directory."},
        {"Cannot create Java VM.\n", "Korvane: Cannot create Java VM.\n"},
        {"", "Korvane: "},
        {"100% %s %1 done", "Korvane: 100% %s %1 done"},
    };
    for (const Case &c : cases) {
        winsim_reset();
        testing::internal::CaptureStdout();
        WriteMessage(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        std::vector<WinsimEventLogEntry> entries = winsim_eventlog_entries();
        ASSERT_EQ(entries.size(), 1u) << c.text;
        EXPECT_EQ(entries[0].source, "Korvane");
        EXPECT_EQ(entries[0].type, EVENTLOG_INFORMATION_TYPE);
        EXPECT_EQ(entries[0].category, 0);
        EXPECT_EQ(entries[0].eventId, 0x40000001u);
        EXPECT_EQ(entries[0].strings, std::vector<std::string>{c.entry});
        /* The source lives for one message only. */
        EXPECT_EQ(winsim_call_count("RegisterEventSourceA"), 1);
        EXPECT_EQ(winsim_call_count("DeregisterEventSource"), 1);
    }
}

TEST_F(MessageLog, UnregisteredSourceDropsTheMessageSilently)
{
    winsim_fail("RegisterEventSourceA", ERROR_ACCESS_DENIED);
    testing::internal::CaptureStdout();
    WriteMessage("Cannot create Java VM.\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(winsim_eventlog_entries().empty());
    EXPECT_EQ(winsim_call_count("ReportEventA"), 0);
    EXPECT_EQ(winsim_call_count("DeregisterEventSource"), 0);

    /* A failed ReportEventA is ignored too, and the source still goes. */
    winsim_fail("ReportEventA", ERROR_ACCESS_DENIED);
    WriteMessage("x");
    EXPECT_EQ(winsim_call_count("DeregisterEventSource"), 1);
}

TEST_F(MessageLog, OverlongMessageIsCutAtTheEntryBuffer)
{
    std::string text(10000, 'm');
    WriteMessage(text.c_str());
    std::vector<WinsimEventLogEntry> entries = winsim_eventlog_entries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].strings.size(), 1u);
    EXPECT_EQ(entries[0].strings[0].size(), 4095u);
    EXPECT_EQ(entries[0].strings[0], "Korvane: " + std::string(4095 - 9, 'm'));
}

/* Each console text is one write of its own, exact bytes, no buffer of the
 * C runtime in between; an overlong one is cut to the buffer, at a character's
 * start, and keeps its line break when its format ends in one. A write that fails loses only
 * that text. */
TEST_F(MessageLog, ConsoleTextIsOneWriteCutAtTheOutputBuffer)
{
    const std::string line(OutputCapacity - 2, 'l');
    const std::string longer(OutputCapacity + 100, 'm');
    std::string twoByte, fourByte;
    for (int i = 0; i < OutputCapacity; i++)
        twoByte += "\xc3\xa9", fourByte += "\xf0\x9f\x98\x80";
    struct Case {
        const char *format;
        std::string argument;
        std::string written;
    } cases[] = {
        {"%s\n", line, line + "\n"},                                           /* fits exactly */
        {"%s\n", line + "x", line + "\n"},                                     /* one byte too many */
        {"%s\n", longer, longer.substr(0, OutputCapacity - 2) + "\n"},
        {"Stopping %s.", longer, ("Stopping " + longer).substr(0, OutputCapacity - 1)},
        {"%s", "", ""},
        /* Never inside a character: the one the cut would split goes. */
        {"%s", twoByte, twoByte.substr(0, OutputCapacity - 2)},
        {"%s\n", "x" + twoByte, ("x" + twoByte).substr(0, OutputCapacity - 3) + "\n"},
        {"%s\n", fourByte, fourByte.substr(0, OutputCapacity - 4) + "\n"},
        {"%s\n", "abc" + fourByte, ("abc" + fourByte).substr(0, OutputCapacity - 5) + "\n"},
    };
    for (const Case &c : cases) {
        winsim_reset();
        testing::internal::CaptureStdout();
        PrintOutput(c.format, c.argument.c_str());
        std::string written = testing::internal::GetCapturedStdout();
        EXPECT_EQ(written.size(), c.written.size()) << c.format;
        EXPECT_EQ(written, c.written) << c.format;
        EXPECT_EQ(winsim_call_count("WriteFile"), 1) << c.format;
    }

    ConsoleMode = 1;
    winsim_reset();
    winsim_fail("WriteFile", ERROR_ACCESS_DENIED);
    testing::internal::CaptureStdout();
    WriteMessage("lost");
    WriteMessage("kept");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept\n");
}

/* Text beyond ASCII goes to a console as its characters, with one
 * WriteConsoleW; a file or pipe gets the UTF-8 bytes with one WriteFile, and
 * so does ASCII text on a console. */
TEST_F(MessageLog, ConsoleGetsCharactersAndFileGetsUtf8)
{
    std::string eacute;
    for (int i = 0; i < 3000; i++)
        eacute += "\xc3\xa9";
    const std::u16string cutE(2047, u'\u00e9');
    struct Case {
        const char *name;
        int console;
        std::string text;
        std::u16string units;  /* what WriteConsoleW wrote; empty: no such call */
        std::string bytes;     /* what reached the descriptor */
    } cases[] = {
        {"FileGetsTheBytes", 0, "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f \xf0\x9f\x98\x80", u"",
         "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f \xf0\x9f\x98\x80\n"},
        {"ConsoleGetsTheCharacters", 1, "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f \xe8\xb7\xaf \xf0\x9f\x98\x80",
         u"Gr\u00f6\u00dfe \u041f \u8def \U0001F600\n",
         "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f \xe8\xb7\xaf \xf0\x9f\x98\x80\n"},
        {"AsciiOnAConsoleIsBytes", 1, "plain", u"", "plain\n"},
        {"InvalidByteIsReplaced", 1, "a\xff", u"a\ufffd\n", "a\xef\xbf\xbd\n"},
        /* Cut to the output buffer first: 2047 two-byte characters and the line break. */
        {"OverlongIsCutThenConverted", 1, eacute, cutE + u"\n", eacute.substr(0, OutputCapacity - 2) + "\n"},
    };
    ConsoleMode = 1;
    for (const Case &c : cases) {
        winsim_reset();
        winsim_console_set_std_console(1, c.console);
        testing::internal::CaptureStdout();
        WriteMessage(c.text.c_str());
        std::string bytes = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bytes, c.bytes) << c.name;
        EXPECT_EQ(winsim_console_written(), c.units) << c.name;
        EXPECT_EQ(winsim_call_count("WriteConsoleW") + winsim_call_count("WriteFile"), 1) << c.name;
        EXPECT_EQ(winsim_call_count("WriteConsoleW"), c.units.empty() ? 0 : 1) << c.name;
    }
}

/* A console that cannot be asked, or text that does not convert: the bytes
 * are written instead. A failed WriteConsoleW loses that text alone. */
TEST_F(MessageLog, ConsoleFaultsFallBackToBytesOrLoseOneText)
{
    const char *text = "\xd0\x9f";
    ConsoleMode = 1;
    for (const char *call : {"GetConsoleMode", "MultiByteToWideChar"}) {
        winsim_reset();
        winsim_console_set_std_console(1, 1);
        winsim_fail(call, ERROR_INVALID_HANDLE);
        testing::internal::CaptureStdout();
        WriteMessage(text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xd0\x9f\n") << call;
        EXPECT_EQ(winsim_call_count("WriteConsoleW"), 0) << call;
        EXPECT_EQ(winsim_call_count("WriteFile"), 1) << call;
    }

    winsim_reset();
    winsim_console_set_std_console(1, 1);
    winsim_fail("WriteConsoleW", ERROR_INVALID_HANDLE);
    testing::internal::CaptureStdout();
    WriteMessage("lost \xd0\x9f");
    WriteMessage("kept \xd0\x9f");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kept \xd0\x9f\n");
    EXPECT_EQ(winsim_console_written(), u"kept \u041f\n");
    EXPECT_EQ(winsim_call_count("WriteFile"), 0);
}

class LastError : public HostTest {
protected:
    static constexpr int BufferSize = 512;
    static constexpr char Pattern = 'X';

    /* Runs FormatLastError for code with the given capacity in a poisoned
     * buffer; checks that nothing beyond the capacity was written and that
     * the text the system allocated was given back. */
    std::string Format(DWORD code, int capacity)
    {
        memset(buffer_, Pattern, sizeof buffer_);
        long liveBefore = LiveBlocks();
        WinsimAllocStats before = winsim_alloc_stats();
        SetLastError(code);
        char *result = FormatLastError(buffer_, capacity);
        WinsimAllocStats after = winsim_alloc_stats();
        EXPECT_EQ(result, buffer_);
        EXPECT_EQ(LiveBlocks(), liveBefore) << "the system text was not freed";
        EXPECT_EQ(after.allocs - before.allocs, after.frees - before.frees);
        for (int i = capacity > 0 ? capacity : 0; i < BufferSize; i++)
            if (buffer_[i] != Pattern) {
                ADD_FAILURE() << "byte " << i << " written beyond capacity " << capacity;
                break;
            }
        return std::string(buffer_, strnlen(buffer_, capacity > 0 ? capacity : 0));
    }

    char buffer_[BufferSize];
};

TEST_F(LastError, SystemTextWithCode)
{
    EXPECT_EQ(Format(ERROR_INVALID_PARAMETER, 256), "The parameter is incorrect. (0x57)");
    EXPECT_EQ(Format(ERROR_SERVICE_EXISTS, 256), "The specified service already exists. (0x431)");
    EXPECT_EQ(Format(0, 256), "The operation completed successfully. (0x0)");
}

TEST_F(LastError, EmptyWhenThereIsNoTextOrItDoesNotFit)
{
    /* "The parameter is incorrect.\r\n" is 29 characters: 43 bytes are needed. */
    const int n = 29;
    struct Case {
        DWORD code;
        int capacity;
        const char *expected;
    } cases[] = {
        {0x2345, 256, ""},                                   /* no text for the code */
        {ERROR_INVALID_PARAMETER, n + 13, ""},               /* one byte short */
        {ERROR_INVALID_PARAMETER, 1, ""},
        {ERROR_INVALID_PARAMETER, n + 14, "The parameter is incorrect. (0x57)"},
    };
    for (const Case &c : cases) {
        std::string text = Format(c.code, c.capacity);
        EXPECT_EQ(text, c.expected) << "code " << c.code << " capacity " << c.capacity;
        if (c.expected[0] == '\0') {
            EXPECT_EQ(buffer_[1], Pattern) << "only the first byte is set to NUL";
        }
    }

    /* A failing lookup gives the empty string as well. */
    winsim_fail("FormatMessageA", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Format(ERROR_INVALID_PARAMETER, 256), "");
}

TEST_F(LastError, LongestTextThatFitsTheLastErrorBuffer)
{
    /* 242 characters with the line break is the most LastErrorText takes. */
    std::string fits = std::string(240, 't') + "\r\n";
    std::string tooLong = std::string(241, 't') + "\r\n";
    winsim_set_message_text(0x7001, fits.c_str());
    winsim_set_message_text(0x7002, tooLong.c_str());
    EXPECT_EQ(Format(0x7001, LastErrorCapacity), std::string(240, 't') + " (0x7001)");
    EXPECT_EQ(Format(0x7002, LastErrorCapacity), "");
}

TEST_F(LastError, InsertMarkersAreKeptAsTheyAre)
{
    EXPECT_EQ(Format(ERROR_MR_MID_NOT_FOUND, 256),
              "The system cannot find message text for message number 0x%1 in the message file for %2. (0x13d)");
}

TEST_F(LastError, ShortSystemTextIsNotCutBeforeItsStart)
{
    winsim_set_message_text(0x7003, "x");
    winsim_set_message_text(0x7004, "ab");
    EXPECT_EQ(Format(0x7003, 64), " (0x7003)");
    EXPECT_EQ(Format(0x7004, 64), " (0x7004)");
}

}  // namespace
