/* The two shapes of the list settings: a REG_MULTI_SZ value's entries, and one NAME=value entry. */
#include <string.h>
#include <windows.h>

#include "args.h"

/* No bytes, one NUL or two: the forms the registry tools write for no strings. */
static int IsEmptyList(const char *data, DWORD size)
{
    return size == 0 || (size == 1 && data[0] == '\0') || (size == 2 && data[0] == '\0' && data[1] == '\0');
}

int SplitMultiString(char *data, DWORD size, char **entries, DWORD maxEntries, DWORD entryCapacity, DWORD *count,
                     DWORD *entryNumber)
{
    DWORD found = 0;
    DWORD start = 0;

    *count = 0;
    *entryNumber = 0;
    if (IsEmptyList(data, size))
        return ListOk;
    if (size < 2 || data[size - 1] != '\0' || data[size - 2] != '\0')
        return ListUnterminated;
    /* data[0..size - 1) is a run of "entry\0", data[size - 1] the end. */
    while (start < size - 1) {
        const char *end = (const char *)memchr(data + start, '\0', size - 1 - start);
        DWORD length = (DWORD)(end - (data + start));

        *entryNumber = found + 1;
        if (length == 0)
            return ListEmptyEntry;
        if (found == maxEntries)
            return ListTooManyEntries;
        if (length >= entryCapacity)
            return ListEntryTooLong;
        entries[found++] = data + start;
        start += length + 1;
    }
    *entryNumber = 0;
    *count = found;
    return ListOk;
}

int SplitEnvironmentEntry(const char *entry, size_t *nameLength)
{
    const char *equals = strchr(entry, '=');

    if (equals == NULL)
        return EntryNoEquals;
    if (equals == entry)
        return EntryEmptyName;
    *nameLength = (size_t)(equals - entry);
    return EntryOk;
}
