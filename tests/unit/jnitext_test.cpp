/* UTF-8 to the modified UTF-8 of NewStringUTF: what changes, what stays, and
 * the capacity's edges. */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jvm/jvm.h"

namespace {

// Checks ToModifiedUtf8 on a table of conversions and on buffers that are too small. Each table
// row becomes one parameterized test, which first asks for the size with a null buffer, then
// converts into a buffer of exactly that size. A separate test repeats the call with one byte less
// and with no room at all. Buffers are prefilled with 0xA5, so a stray write shows up as a changed
// byte.
struct Conversion {
    // Becomes part of the test's name, so it must be unique and made of letters and digits only.
    const char *name;
    std::string text;
    std::string expected;
};

// A four-byte sequence becomes a surrogate pair of three bytes each: F0 9F 98 80 is U+1F600, split
// into D83D and DE00, hence ED A0 BD ED B8 80.
const Conversion Conversions[] = {
    {"Empty", "", ""},
    {"AsciiStays", "plain -x=1", "plain -x=1"},
    {"TwoAndThreeByteStay", "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f \xe8\xb7\xaf", "Gr\xc3\xb6\xc3\x9f" "e \xd0\x9f \xe8\xb7\xaf"},
    {"FirstSupplementary", "\xf0\x90\x80\x80", "\xed\xa0\x80\xed\xb0\x80"},
    {"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xed\xaf\xbf\xed\xbf\xbf"},
    {"EmojiAmidText", "a\xf0\x9f\x98\x80z", "a\xed\xa0\xbd\xed\xb8\x80z"},
    {"TwoInARow", "\xf0\x9f\x98\x80\xf0\xa0\x80\x8b", "\xed\xa0\xbd\xed\xb8\x80\xed\xa1\x80\xed\xb0\x8b"},
    /* A byte that starts no well-formed sequence: its Latin-1 character. */
    {"OverlongFourByte", "\xf0\x8f\xbf\xbf", "\xc3\xb0\xc2\x8f\xc2\xbf\xc2\xbf"},
    {"AboveLastCodePoint", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
    {"LeadF5", "\xf5\x80", "\xc3\xb5\xc2\x80"},
    {"CutAtTheEnd", "x\xf0\x9f\x98", "x\xc3\xb0\xc2\x9f\xc2\x98"},
    {"CutBeforeAnotherLead", "\xf0\x9f\xf0\x9f\x98\x80", "\xc3\xb0\xc2\x9f\xed\xa0\xbd\xed\xb8\x80"},
    {"CutThreeByteBeforeText", "\xe8\xb7z", "\xc3\xa8\xc2\xb7z"},
    {"SurrogateForm", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
    {"OverlongNul", "\xc0\x80", "\xc3\x80\xc2\x80"},
    {"AnsiBytes", "Gr\xf6\xdf" "e", "Gr\xc3\xb6\xc3\x9f" "e"},
    {"StrayBytes", "\x80\xff", "\xc2\x80\xc3\xbf"},
};

class JniText : public testing::TestWithParam<Conversion> {};

TEST_P(JniText, ConvertsFourByteSequencesAndStrayBytes)
{
    const Conversion &c = GetParam();
    // Must hold the longest expected text, its terminator and one guard byte.
    char out[64];
    memset(out, 0xA5, sizeof out);

    EXPECT_EQ(ToModifiedUtf8(c.text.c_str(), nullptr, 0), c.expected.size() + 1);
    // Stops here on a mismatch, since the next check reads the buffer as a terminated string.
    ASSERT_EQ(ToModifiedUtf8(c.text.c_str(), out, c.expected.size() + 1), c.expected.size() + 1);
    EXPECT_EQ(testing::PrintToString(std::string(out)), testing::PrintToString(c.expected));
    EXPECT_EQ(static_cast<unsigned char>(out[c.expected.size() + 1]), 0xA5) << "written past the result";
}

INSTANTIATE_TEST_SUITE_P(Cases, JniText, testing::ValuesIn(Conversions),
                         [](const testing::TestParamInfo<Conversion> &info) { return std::string(info.param.name); });

/* One byte short: nothing but an empty text is written, whatever the cut would
 * have split (the pair, or a byte that stays). */
TEST(JniTextCapacity, TooSmallWritesOnlyAnEmptyText)
{
    for (const char *text : {"a\xf0\x9f\x98\x80", "a\xff", "abc"}) {
        size_t size = ToModifiedUtf8(text, nullptr, 0);
        char out[16];
        memset(out, 0xA5, sizeof out);
        // The return value is still the full size needed: "abc" gives 4 with a capacity of 3.
        EXPECT_EQ(ToModifiedUtf8(text, out, size - 1), size) << text;
        EXPECT_EQ(out[0], '\0');
        for (size_t i = 1; i < sizeof out; i++)
            ASSERT_EQ(static_cast<unsigned char>(out[i]), 0xA5) << text << " byte " << i;
    }
    char untouched = 'x';
    // With capacity 0 not even the terminator may be written.
    EXPECT_EQ(ToModifiedUtf8("abc", &untouched, 0), 4u);
    EXPECT_EQ(untouched, 'x');
}

/* Java's UTF-16 text to the host's UTF-8 (the log's text): whole
 * characters, U+FFFD for what UTF-8 cannot hold or a NUL would end, and
 * "..." where the text is cut, by the capacity or by a text that goes on. */
struct JavaText {
    const char *name;
    std::u16string units;
    bool more;
    size_t capacity;
    std::string expected;
};

const JavaText JavaTexts[] = {
    {"Empty", u"", false, 8, ""},
    {"FitsExactly", u"abcdefg", false, 8, "abcdefg"},
    {"OneOver", u"abcdefgh", false, 8, "abcd..."},
    {"GoesOn", u"abc", true, 8, "abc..."},
    {"TwoAndThreeBytes", u"\u00e9\u8def", false, 8, "\xc3\xa9\xe8\xb7\xaf"},
    {"Pair", u"a\U0001F600", false, 8, "a\xf0\x9f\x98\x80"},
    {"PairCutWhole", u"ab\U0001F600", false, 6, "ab..."},
    {"PairJustFits", u"ab\U0001F600", false, 7, "ab\xf0\x9f\x98\x80"},
    {"ThreeByteCutWhole", u"a\u8def\u8def", false, 7, "a..."},
    {"Nul", std::u16string(u"a\0b", 3), false, 8, "a\xef\xbf\xbd" "b"},
    {"LoneHighAtTheEnd", u"a\xd800", false, 8, "a\xef\xbf\xbd"},
    {"LoneHighBeforeText", u"\xd83dz", false, 8, "\xef\xbf\xbdz"},
    {"LoneLow", u"\xde00z", false, 8, "\xef\xbf\xbdz"},
    {"HalfAPairWhereTheTextGoesOn", u"ab\xd83d", true, 16, "ab..."},
    {"TooSmallForTheMark", u"abc", false, 3, ""},
};

class JavaTextConversion : public testing::TestWithParam<JavaText> {};

TEST_P(JavaTextConversion, WholeCharactersAndTheMarkWithinTheCapacity)
{
    const JavaText &c = GetParam();
    std::vector<jchar> units(c.units.begin(), c.units.end());
    char out[32];
    memset(out, 0xA5, sizeof out);

    ASSERT_LE(c.capacity, sizeof out);
    EXPECT_EQ(FromJavaText(units.data(), units.size(), c.more, out, c.capacity), c.expected.size());
    EXPECT_EQ(testing::PrintToString(std::string(out)), testing::PrintToString(c.expected));
    for (size_t i = c.expected.size() + 1; i < sizeof out; i++)
        ASSERT_EQ(static_cast<unsigned char>(out[i]), 0xA5) << "written past the result: byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, JavaTextConversion, testing::ValuesIn(JavaTexts),
                         [](const testing::TestParamInfo<JavaText> &info) { return std::string(info.param.name); });

}  // namespace
