/* logviewer: holds a file open as a log viewer does, for the tests of the
 * host's log rotation.
 *
 *   logviewer <file>
 *
 * Opens the file for reading with read and write sharing and without delete
 * sharing, as PowerShell's Get-Content -Wait and many log viewers do, prints
 * "held", and keeps it open until its standard input ends. Then it reads
 * through its handle what the file holds, prints "read=<bytes>" and exits
 * with 0. A failure prints "error=<code>" and exits with 1. */
#include <windows.h>
#include <stdio.h>

static int Fail(void)
{
    printf("error=%lu\n", (unsigned long)GetLastError());
    return 1;
}

int main(int argc, char **argv)
{
    HANDLE file;
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char chunk[4096];
    DWORD got = 0;
    unsigned long total = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: logviewer <file>\n");
        return 2;
    }
    file = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return Fail();
    printf("held\n");
    fflush(stdout);
    while (ReadFile(input, chunk, sizeof chunk, &got, NULL) && got > 0)
        ;
    while (ReadFile(file, chunk, sizeof chunk, &got, NULL) && got > 0)
        total += got;
    printf("read=%lu\n", total);
    fflush(stdout);
    CloseHandle(file);
    return 0;
}
