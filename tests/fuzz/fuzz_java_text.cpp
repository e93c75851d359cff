/* Fuzz target: Java's UTF-16 text to the host's UTF-8, as the Java API's
 * log takes it (FromJavaText).
 *
 * Input: a capacity byte (the output buffer's size), a byte whose low bit
 * says that the text goes on past the units given, then the units, two
 * bytes each, little-endian. */
#include "fuzz_support.h"

#include <jvm/jvm.h>

namespace {

/* One character of the text as the conversion must see it: its UTF-8 form,
 * and whether it is the high half of a pair whose low half lies past the
 * units given. */
struct Character {
    std::string bytes;
    bool halfAtTheEnd;
};

std::string Utf8(unsigned long point)
{
    std::string out;
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

/* UTF-16 decoded from its definition: a high and a low surrogate make one
 * code point, anything else that is a surrogate, and U+0000, is U+FFFD. */
std::vector<Character> Decode(const std::vector<jchar> &units, bool more)
{
    std::vector<Character> out;
    for (size_t i = 0; i < units.size(); i++) {
        unsigned unit = units[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out.push_back({Utf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u)), false});
            i++;
            continue;
        }
        bool bad = unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF);
        out.push_back({Utf8(bad ? 0xFFFD : unit), high && more && i + 1 == units.size()});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader input{data, size};
    size_t capacity = input.Byte();
    bool more = (input.Byte() & 1) != 0;
    std::vector<jchar> units;
    while (input.size >= 2)
        units.push_back(input.Word());
    std::vector<Character> characters = Decode(units, more);
    std::string whole;
    for (const Character &c : characters)
        whole += c.bytes;

    /* Exact heap copies: a read past the units or a write past the
     * capacity is an AddressSanitizer report. */
    std::unique_ptr<jchar[]> source(new jchar[units.size() + 1]);
    if (!units.empty())
        memcpy(source.get(), units.data(), units.size() * sizeof(jchar));
    std::unique_ptr<char[]> out(new char[capacity > 0 ? capacity : 1]);
    memset(out.get(), PoisonByte, capacity > 0 ? capacity : 1);
    size_t length = FromJavaText(source.get(), units.size(), more, out.get(), capacity);

    if (capacity < 4) {
        FUZZ_CHECK(length == 0);
        FUZZ_CHECK(capacity == 0 ? static_cast<unsigned char>(out.get()[0]) == PoisonByte : out.get()[0] == '\0');
        return 0;
    }
    std::string got(out.get(), length);
    FUZZ_CHECK(length < capacity && out.get()[length] == '\0');
    FUZZ_CHECK(strlen(out.get()) == length);
    if (!more && whole.size() < capacity) {
        FUZZ_CHECK(got == whole);
        return 0;
    }
    /* Cut: the longest run of whole characters that leaves room for the
     * mark, never the half of a pair, then "...". */
    std::string kept;
    for (const Character &c : characters) {
        if (c.halfAtTheEnd || kept.size() + c.bytes.size() > capacity - 4)
            break;
        kept += c.bytes;
    }
    FUZZ_CHECK(got == kept + "...");
    return 0;
}
