/* Argument model: partitioning an argument vector, and the AppParameters string. */
#ifndef KORVANE_ARGS_H
#define KORVANE_ARGS_H

#include <stddef.h>
#include <windows.h>

/* Argument partitioning. The vector is count pointers to NUL-terminated
 * strings; none of these routines changes it or takes it over. */

/* Returns a pointer into the first argument longer than 7 characters that
 * begins with "wrkdir=" in any case, just after that prefix; NULL if none. */
char *FindWorkingDirectory(DWORD count, char **vector);

/* Copy the VM options (arguments beginning with -D, /D, -X or /X) or the
 * application arguments (everything else but "wrkdir=..."), in vector order.
 * Return the new array (GlobalAlloc'ed, as is every copied string) and store
 * its length in *listCount; return NULL and leave *listCount untouched when
 * no argument matches or an allocation fails. */
char **CollectVmOptions(DWORD *listCount, DWORD count, char **vector);
char **CollectAppArguments(DWORD *listCount, DWORD count, char **vector);

/* The AppParameters string: fields separated by tabs. */

/* Splits text at runs of tabs into a new list; text is overwritten in the
 * process. Always writes *listCount; returns NULL with 0 for the empty list
 * (also when an allocation fails: nothing is kept). */
char **SplitParameters(DWORD *listCount, char *text);

/* Joins vector[start] to vector[end - 1] with one tab between neighbours into
 * destination. Returns destination, or NULL when start >= end (destination
 * untouched) or when the text and its terminator would not fit in capacity
 * bytes (destination then holds an empty string). */
char *JoinParameters(char *destination, size_t capacity, DWORD start, DWORD end, char **vector);

/* The list settings (REG_MULTI_SZ values). */

/* What is wrong with a list, as SplitMultiString finds it first. */
enum ListProblem {
    ListOk = 0,
    ListUnterminated,    /* the data does not end with two NUL bytes */
    ListEmptyEntry,      /* an empty string before the end of the list */
    ListTooManyEntries,  /* more than maxEntries strings */
    ListEntryTooLong     /* a string of entryCapacity bytes or more, terminator included */
};

/* Splits the size bytes of a REG_MULTI_SZ value at data into its strings:
 * each ends with a NUL, and one more NUL ends the list. The empty list is
 * no bytes, one NUL or two. entries (room for maxEntries) get pointers into
 * data, in order. Returns ListOk with *count, or the problem with *count 0
 * and *entryNumber the 1-based number of the entry at fault (0 when the
 * problem is the list's end). Reads nothing outside data[0..size). */
int SplitMultiString(char *data, DWORD size, char **entries, DWORD maxEntries, DWORD entryCapacity, DWORD *count,
                     DWORD *entryNumber);

/* What is wrong with a NAME=value entry. */
enum EntryProblem {
    EntryOk = 0,
    EntryNoEquals,   /* no '=' in the entry */
    EntryEmptyName   /* the entry begins with '=' */
};

/* Finds the name of a NAME=value entry: the text before its first '='.
 * Returns EntryOk with *nameLength (at least 1), or the problem with
 * *nameLength untouched. */
int SplitEnvironmentEntry(const char *entry, size_t *nameLength);

#endif
