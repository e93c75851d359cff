/* Fuzz target: UTF-8 to the modified UTF-8 that NewStringUTF takes.
 *
 * Input: one control byte, then the text (cut at its first NUL, as a C
 * string is). The control byte takes this many bytes off the capacity that
 * would hold the whole result (0: it fits exactly). */
#include "fuzz_support.h"

#include <jvm/jvm.h>

namespace {

/* The code point of the well-formed four-byte UTF-8 sequence at text[i], or
 * 0 when none starts there; decided here from the UTF-8 definition. */
unsigned FourByteAt(const std::string &text, size_t i)
{
    if (i + 4 > text.size())
        return 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data()) + i;
    if ((s[0] & 0xF8) != 0xF0)
        return 0;
    for (int k = 1; k < 4; k++)
        if ((s[k] & 0xC0) != 0x80)
            return 0;
    unsigned point = (s[0] & 0x07u) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
    return point >= 0x10000 && point <= 0x10FFFF ? point : 0;
}

void AppendThreeByte(std::string &out, unsigned unit)
{
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
}

std::string Expected(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned point = FourByteAt(text, i);
        if (point == 0) {
            out += text[i++];
            continue;
        }
        AppendThreeByte(out, 0xD800 | ((point - 0x10000) >> 10));
        AppendThreeByte(out, 0xDC00 | ((point - 0x10000) & 0x3FF));
        i += 4;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader input{data, size};
    size_t shortBy = input.Byte();
    std::string text(reinterpret_cast<const char *>(input.data), input.size);
    text = text.substr(0, strlen(text.c_str()));
    std::string expected = Expected(text);

    /* Exact heap copies: a read past the terminator or a write past the
     * capacity is an AddressSanitizer report. */
    std::unique_ptr<char[]> source(new char[text.size() + 1]);
    memcpy(source.get(), text.c_str(), text.size() + 1);
    FUZZ_CHECK(ToModifiedUtf8(source.get(), nullptr, 0) == expected.size() + 1);

    size_t capacity = expected.size() + 1 > shortBy ? expected.size() + 1 - shortBy : 0;
    std::unique_ptr<char[]> out(new char[capacity > 0 ? capacity : 1]);
    memset(out.get(), PoisonByte, capacity > 0 ? capacity : 1);
    FUZZ_CHECK(ToModifiedUtf8(source.get(), out.get(), capacity) == expected.size() + 1);
    if (shortBy == 0) {
        FUZZ_CHECK(memcmp(out.get(), expected.c_str(), expected.size() + 1) == 0);
        FUZZ_CHECK(strlen(out.get()) == expected.size());
    } else if (capacity > 0) {
        FUZZ_CHECK(out.get()[0] == '\0');
        for (size_t i = 1; i < capacity; i++)
            FUZZ_CHECK(static_cast<unsigned char>(out.get()[i]) == PoisonByte);
    } else {
        FUZZ_CHECK(static_cast<unsigned char>(out.get()[0]) == PoisonByte);
    }
    return 0;
}
