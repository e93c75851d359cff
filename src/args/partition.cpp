/* Argument partitioning: VM options, application arguments, working directory. */
#include <string.h>
#include <windows.h>

#include "../host.h"
#include "args.h"

// Sorts arguments by prefix into VM options, the working directory and application arguments. Both
// collectors share one count-and-copy routine and differ only in the test they pass to it, while
// the working directory comes back as a pointer into the vector. The copy and release helpers also
// serve the parameter splitter.
static const char WorkingDirectoryPrefix[] = "wrkdir=";
enum { WorkingDirectoryPrefixLength = sizeof WorkingDirectoryPrefix - 1 };

// Case matters here, unlike for "wrkdir=", and two characters decide: "-Xmx64m" and "/Dkey=1"
// pass, "-d" does not.
static int IsVmOption(const char *argument)
{
    return strncmp(argument, "-D", 2) == 0 || strncmp(argument, "/D", 2) == 0 ||
           strncmp(argument, "-X", 2) == 0 || strncmp(argument, "/X", 2) == 0;
}

static int IsWorkingDirectoryArgument(const char *argument)
{
    return _strnicmp(argument, WorkingDirectoryPrefix, WorkingDirectoryPrefixLength) == 0;
}

// A bare "wrkdir=" is not an application argument either, although FindWorkingDirectory passes
// over it.
static int IsAppArgument(const char *argument)
{
    return !IsVmOption(argument) && !IsWorkingDirectoryArgument(argument);
}

char *FindWorkingDirectory(DWORD count, char **vector)
{
    for (DWORD i = 0; i < count; i++) {
        // The prefix has 7 characters, so a match needs at least 8: "wrkdir=C:\app" gives
        // "C:\app". The result lasts only as long as the vector's own string.
        if (strlen(vector[i]) > WorkingDirectoryPrefixLength && IsWorkingDirectoryArgument(vector[i]))
            return vector[i] + WorkingDirectoryPrefixLength;
    }
    return NULL;
}

char *CopyToGlobal(const char *text)
{
    size_t size = strlen(text) + 1;
    char *copy = (char *)GlobalAlloc(GMEM_FIXED, size);
    if (copy != NULL)
        memcpy(copy, text, size);
    return copy;
}

// Also works on a half-filled list, since the count covers only the items already stored.
// Resetting both fields makes a second call do nothing.
void ReleaseArgumentList(ArgumentList *list)
{
    for (DWORD i = 0; i < list->count; i++)
        GlobalFree(list->items[i]);
    if (list->items != NULL)
        GlobalFree(list->items);
    list->count = 0;
    list->items = NULL;
}

/* Two passes over the vector: count the arguments that pass the test, then
 * copy each into its own allocation. A failed allocation gives up the whole
 * list (nothing is kept), since a list with holes would mislead the VM. */
static char **CollectMatching(DWORD *listCount, DWORD count, char **vector, int (*matches)(const char *))
{
    DWORD matching = 0;
    ArgumentList list = {0, NULL};

    for (DWORD i = 0; i < count; i++) {
        if (matches(vector[i]))
            matching++;
    }
    if (matching == 0)
        return NULL;

    list.items = (char **)GlobalAlloc(GMEM_FIXED, matching * sizeof(char *));
    if (list.items == NULL)
        return NULL;

    // The test sees the same strings as in the first pass, so the copies fill the array exactly.
    for (DWORD i = 0; i < count; i++) {
        if (!matches(vector[i]))
            continue;
        char *copy = CopyToGlobal(vector[i]);
        if (copy == NULL) {
            ReleaseArgumentList(&list);
            return NULL;
        }
        list.items[list.count++] = copy;
    }

    *listCount = list.count;
    return list.items;
}

char **CollectVmOptions(DWORD *listCount, DWORD count, char **vector)
{
    return CollectMatching(listCount, count, vector, IsVmOption);
}

char **CollectAppArguments(DWORD *listCount, DWORD count, char **vector)
{
    return CollectMatching(listCount, count, vector, IsAppArgument);
}
