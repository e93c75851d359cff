/* kvload: loads one library with a plain LoadLibraryA, as a host that puts
 * nothing on the DLL search path would, and prints "loaded" or
 * "error=<code>". The Wine tests use it to show what the default search of
 * this Wine finds for a runtime double that imports kvdep.dll. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv)
{
    HMODULE module;

    if (argc != 2) {
        printf("usage: kvload <library>\n");
        return 2;
    }
    module = LoadLibraryA(argv[1]);
    if (module == NULL)
        printf("error=%lu\n", (unsigned long)GetLastError());
    else
        printf("loaded\n");
    return 0;
}
