/* Fuzz target: the list settings' shapes, a REG_MULTI_SZ value split into
 * entries and each entry split as NAME=value.
 *
 * Input: a control byte, then the value's bytes. The control byte chooses
 * the bounds: the low nibble plus one entries at most, the high nibble plus
 * one bytes per entry (terminator included); 0xFF the host's own bounds.
 * The value is a heap block of exactly its size and the entry array has
 * exactly its bound, so that reading or writing past either is reported. */
#include "fuzz_support.h"

#include <args/args.h>
#include <settings.h>

namespace {

struct Expected {
    int problem;
    DWORD entryNumber;
    std::vector<std::string> entries;
};

/* The list as the registry defines it, decided on std::string. */
Expected Model(const std::string &data, DWORD maxEntries, DWORD entryCapacity)
{
    if (data.empty() || data == std::string("\0", 1) || data == std::string("\0\0", 2))
        return {ListOk, 0, {}};
    if (data.size() < 2 || data[data.size() - 1] != '\0' || data[data.size() - 2] != '\0')
        return {ListUnterminated, 0, {}};
    Expected expected = {ListOk, 0, {}};
    size_t start = 0;
    const size_t end = data.size() - 1;
    while (start < end) {
        size_t nul = data.find('\0', start);
        std::string entry = data.substr(start, nul - start);
        DWORD number = static_cast<DWORD>(expected.entries.size() + 1);
        if (entry.empty())
            return {ListEmptyEntry, number, {}};
        if (expected.entries.size() == maxEntries)
            return {ListTooManyEntries, number, {}};
        if (entry.size() >= entryCapacity)
            return {ListEntryTooLong, number, {}};
        expected.entries.push_back(entry);
        start = nul + 1;
    }
    return expected;
}

void CheckEntry(const char *entry)
{
    const char *equals = strchr(entry, '=');
    size_t nameLength = 0x5A5A;
    int problem = SplitEnvironmentEntry(entry, &nameLength);
    if (equals == NULL) {
        FUZZ_CHECK(problem == EntryNoEquals);
        FUZZ_CHECK(nameLength == 0x5A5A);
    } else if (equals == entry) {
        FUZZ_CHECK(problem == EntryEmptyName);
        FUZZ_CHECK(nameLength == 0x5A5A);
    } else {
        FUZZ_CHECK(problem == EntryOk);
        FUZZ_CHECK(nameLength == static_cast<size_t>(equals - entry));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader reader = {data, size};
    const uint8_t control = reader.Byte();
    const DWORD maxEntries = control == 0xFF ? MaxListEntries : (control & 0x0F) + 1u;
    const DWORD entryCapacity = control == 0xFF ? ListEntryCapacity : (control >> 4) + 1u;
    const std::string value(reinterpret_cast<const char *>(reader.data), reader.size);

    std::unique_ptr<char[]> block(new char[value.size() > 0 ? value.size() : 1]);
    memcpy(block.get(), value.data(), value.size());
    std::unique_ptr<char *[]> entries(new char *[maxEntries]);
    DWORD count = UntouchedCount;
    DWORD entryNumber = UntouchedCount;

    int problem = SplitMultiString(block.get(), static_cast<DWORD>(value.size()), entries.get(), maxEntries,
                                   entryCapacity, &count, &entryNumber);
    Expected expected = Model(value, maxEntries, entryCapacity);
    FUZZ_CHECK(problem == expected.problem);
    FUZZ_CHECK(entryNumber == expected.entryNumber);
    FUZZ_CHECK(memcmp(block.get(), value.data(), value.size()) == 0);
    if (problem != ListOk) {
        FUZZ_CHECK(count == 0);
        return 0;
    }
    FUZZ_CHECK(count == expected.entries.size());
    for (DWORD i = 0; i < count; i++) {
        FUZZ_CHECK(entries[i] >= block.get() && entries[i] < block.get() + value.size());
        FUZZ_CHECK(expected.entries[i] == entries[i]);
        CheckEntry(entries[i]);
    }
    return 0;
}
