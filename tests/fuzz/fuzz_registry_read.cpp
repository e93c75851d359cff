/* Fuzz target: reading a registry value of any type and content with
 * ReadStringValue.
 *
 * Input: the value's type (4 bytes, little-endian), two bytes choosing the
 * destination capacity (see ChooseCapacity; the offset is from the stored
 * size), then the stored bytes. An input shorter than the header reads a
 * value that does not exist. */
#include "fuzz_support.h"

#include <install/install.h>

namespace {

const char FuzzKey[] = "SOFTWARE\\Korvane\\Fuzz";
const char FuzzValue[] = "Stored";

void CheckMissingValue()
{
    ExactBuffer destination(16);
    DWORD capacity = static_cast<DWORD>(destination.Size());
    FUZZ_CHECK(ReadStringValue(destination.Data(), &capacity, HKEY_LOCAL_MACHINE, FuzzKey, FuzzValue) == 1);
    FUZZ_CHECK(winsim_registry_open_key_count() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("WINSIM_REGISTRY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    winsim_reset();
    if (size < 6) {
        CheckMissingValue();
        return 0;
    }
    InputReader reader = {data, size};
    const DWORD type = reader.Dword();
    const uint16_t capacityChoice = reader.Word();
    const uint8_t *stored = reader.data;
    const DWORD storedSize = static_cast<DWORD>(reader.size);
    FUZZ_CHECK(winsim_registry_set(FuzzKey, FuzzValue, type, stored, storedSize));

    ExactBuffer destination(ChooseCapacity(capacityChoice, storedSize));
    const DWORD bufferSize = static_cast<DWORD>(destination.Size());
    DWORD capacity = bufferSize;
    const int result = ReadStringValue(destination.Data(), &capacity, HKEY_LOCAL_MACHINE, FuzzKey, FuzzValue);

    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(winsim_registry_open_key_count() == 0);
    /* The capacity comes back as the platform reported it: the stored size,
     * whether the value fitted or not. */
    FUZZ_CHECK(capacity == storedSize);

    const bool isString = type == REG_SZ || type == REG_EXPAND_SZ;
    const bool fits = storedSize <= bufferSize;
    const bool terminated = storedSize > 0 && stored[storedSize - 1] == 0;
    const bool roomForTerminator = storedSize < bufferSize;
    /* A string stored without its terminator is terminated when there is
     * room for one, and refused when there is not. */
    const bool expectSuccess = isString && fits && (terminated || roomForTerminator);
    FUZZ_CHECK(result == (expectSuccess ? 0 : 1));
    if (result != 0)
        return 0;

    FUZZ_CHECK(memchr(destination.Data(), '\0', bufferSize) != NULL);
    FUZZ_CHECK(storedSize == 0 || memcmp(destination.Data(), stored, storedSize) == 0);
    if (!terminated)
        FUZZ_CHECK(destination.Data()[storedSize] == '\0');
    return 0;
}
