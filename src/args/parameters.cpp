/* The AppParameters string: arguments joined with tabs, and split again. */
#include <string.h>
#include <windows.h>

#include "../host.h"
#include "args.h"

// Converts between an argument vector and its single tab-separated string. Splitting runs strtok
// twice, over a copy to size the array and over the caller's text to fill it, and gives each field
// its own block. Joining writes into the caller's buffer and allocates nothing.
static const char FieldSeparators[] = "\t";

char **SplitParameters(DWORD *listCount, char *text)
{
    ArgumentList list = {0, NULL};
    DWORD fields = 0;
    char *scratch;
    char *field;

    *listCount = 0;
    if (text[0] == '\0')
        return NULL;

    /* Count on a copy, since tokenising writes into the text. */
    scratch = CopyToGlobal(text);
    if (scratch == NULL)
        return NULL;
    for (field = strtok(scratch, FieldSeparators); field != NULL; field = strtok(NULL, FieldSeparators))
        fields++;
    GlobalFree(scratch);
    // Text made of tabs alone, such as "\t\t", gets past the empty check above but yields no
    // field.
    if (fields == 0)
        return NULL;

    list.items = (char **)GlobalAlloc(GMEM_FIXED, fields * sizeof(char *));
    if (list.items == NULL)
        return NULL;

    for (field = strtok(text, FieldSeparators); field != NULL && list.count < fields;
         field = strtok(NULL, FieldSeparators)) {
        char *copy = CopyToGlobal(field);
        if (copy == NULL) {
            /* Half a parameter list would start the service with the wrong
             * arguments: run with none instead. */
            ReleaseArgumentList(&list);
            return NULL;
        }
        list.items[list.count++] = copy;
    }

    *listCount = list.count;
    return list.items;
}

char *JoinParameters(char *destination, size_t capacity, DWORD start, DWORD end, char **vector)
{
    size_t used = 0;

    if (start >= end)
        return NULL;
    if (capacity == 0)
        return NULL;

    destination[0] = '\0';
    for (DWORD i = start; i < end; i++) {
        size_t separator = i != start ? 1 : 0;
        size_t length = strlen(vector[i]);
        // The last 1 is the terminator. After "ab", used is 2, so adding "c" needs 2 + 1 + 1 + 1 =
        // 5 bytes: capacity 5 just holds it, capacity 4 fails.
        if (used + separator + length + 1 > capacity) {
            destination[0] = '\0';
            return NULL;
        }
        if (separator)
            destination[used++] = '\t';
        // Takes the terminator along, so the destination is a complete string after each round;
        // the next separator overwrites that terminator.
        memcpy(destination + used, vector[i], length + 1);
        used += length;
    }
    return destination;
}
