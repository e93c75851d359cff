/* Fuzz target: UTF-8 (or any bytes) to the modified UTF-8 that NewStringUTF takes.
 *
 * Input: one control byte, then the text (cut at its first NUL, as a C
 * string is). The control byte takes this many bytes off the capacity that
 * would hold the whole result (0: it fits exactly). */
#include "fuzz_support.h"

#include <jvm/jvm.h>

namespace {

/* The code point of the well-formed UTF-8 sequence at text[i] and its
 * length in *length, or -1 when none starts there; decided here from the
 * UTF-8 definition (shortest form, no surrogates, at most U+10FFFF). */
long SequenceAt(const std::string &text, size_t i, int *length)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text.data()) + i;
    size_t left = text.size() - i;
    static const unsigned char LeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    static const long Shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    int n = s[0] < 0x80 ? 1 : (s[0] & 0xE0) == 0xC0 ? 2 : (s[0] & 0xF0) == 0xE0 ? 3 : (s[0] & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || static_cast<size_t>(n) > left)
        return -1;
    long point = s[0] & LeadMask[n];
    for (int k = 1; k < n; k++) {
        if ((s[k] & 0xC0) != 0x80)
            return -1;
        point = point << 6 | (s[k] & 0x3F);
    }
    if (point < Shortest[n] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return -1;
    *length = n;
    return point;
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
        int length = 0;
        long point = SequenceAt(text, i, &length);
        if (point < 0) {
            unsigned char byte = static_cast<unsigned char>(text[i++]);
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        } else if (point >= 0x10000) {
            AppendThreeByte(out, static_cast<unsigned>(0xD800 | ((point - 0x10000) >> 10)));
            AppendThreeByte(out, static_cast<unsigned>(0xDC00 | ((point - 0x10000) & 0x3FF)));
            i += 4;
        } else {
            out.append(text, i, static_cast<size_t>(length));
            i += static_cast<size_t>(length);
        }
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
