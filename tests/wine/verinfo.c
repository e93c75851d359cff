/* verinfo: prints the version resource of a file as Windows' version
 * library reads it (GetFileVersionInfoA, VerQueryValueA), for the tests.
 *
 *   verinfo <file>
 *
 * Prints key=value lines: the fixed file information (hexadecimal), the
 * translations as "translation=<language><code page>" in the form of a
 * StringFileInfo block name, and, for each translation, every standard string
 * that is present as "<block>/<name>=<text>". Exit status 0, or 1 after
 * "error=<code>". */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

/* The output follows this order within each translation. The loop in main takes its count from the
   array size, so a new name needs no other change. The longest name, OriginalFilename, makes a
   query of 16 + 8 + 1 + 16 = 41 characters, which fits query[64]. */
static const char *const StringNames[] = {
    "Comments", "CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
    "LegalTrademarks", "OriginalFilename", "PrivateBuild", "ProductName", "ProductVersion", "SpecialBuild"};

/* Overlays the raw Translation value, so the two 16-bit fields must keep this order and stay
   unpadded. */
struct Translation {
    WORD language;
    WORD codePage;
};

static int Fail(const char *what)
{
    /* Read before any output, because the stdio calls below may change the thread's last error.
       The result 1 serves main directly as its exit status. */
    DWORD code = GetLastError();
    printf("error=%lu\n", (unsigned long)code);
    fprintf(stderr, "verinfo: %s failed (%lu)\n", what, (unsigned long)code);
    return 1;
}

static void PrintFixed(const VS_FIXEDFILEINFO *fixed)
{
    printf("signature=%08lx\n", (unsigned long)fixed->dwSignature);
    printf("struc_version=%08lx\n", (unsigned long)fixed->dwStrucVersion);
    printf("file_version=%08lx%08lx\n", (unsigned long)fixed->dwFileVersionMS, (unsigned long)fixed->dwFileVersionLS);
    printf("product_version=%08lx%08lx\n", (unsigned long)fixed->dwProductVersionMS,
           (unsigned long)fixed->dwProductVersionLS);
    printf("flags_mask=%08lx\n", (unsigned long)fixed->dwFileFlagsMask);
    printf("flags=%08lx\n", (unsigned long)fixed->dwFileFlags);
    printf("os=%08lx\n", (unsigned long)fixed->dwFileOS);
    printf("type=%08lx\n", (unsigned long)fixed->dwFileType);
    printf("subtype=%08lx\n", (unsigned long)fixed->dwFileSubtype);
    printf("date=%08lx%08lx\n", (unsigned long)fixed->dwFileDateMS, (unsigned long)fixed->dwFileDateLS);
}

int main(int argc, char **argv)
{
    DWORD handle, size;
    void *data;
    VS_FIXEDFILEINFO *fixed;
    struct Translation *translations;
    UINT length;
    int rc = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: verinfo <file>\n");
        return 2;
    }
    size = GetFileVersionInfoSizeA(argv[1], &handle);
    if (size == 0)
        return Fail("GetFileVersionInfoSizeA");
    /* VerQueryValueA returns pointers into this block, so fixed, translations and text are valid
       only until the free at done. */
    data = malloc(size);
    if (data == NULL) {
        fprintf(stderr, "verinfo: out of memory\n");
        return 1;
    }
    if (!GetFileVersionInfoA(argv[1], 0, size, data)) {
        rc = Fail("GetFileVersionInfoA");
        goto done;
    }
    if (!VerQueryValueA(data, "\\", (void **)&fixed, &length) || length < sizeof *fixed) {
        rc = Fail("VerQueryValueA(\\)");
        goto done;
    }
    PrintFixed(fixed);
    if (!VerQueryValueA(data, "\\VarFileInfo\\Translation", (void **)&translations, &length)) {
        rc = Fail("VerQueryValueA(Translation)");
        goto done;
    }
    /* length counts bytes: a value of 8 bytes holds two translations, and a trailing partial entry
       is dropped by the division. */
    for (UINT i = 0; i < length / sizeof *translations; i++) {
        /* Two WORDs give at most eight digits plus the NUL. Language 0x0409 with code page 0x04B0
           becomes 040904B0. */
        char block[16];
        snprintf(block, sizeof block, "%04X%04X", translations[i].language, translations[i].codePage);
        printf("translation=%s\n", block);
        for (size_t n = 0; n < sizeof StringNames / sizeof StringNames[0]; n++) {
            char query[64];
            char *text;
            UINT textLength;
            snprintf(query, sizeof query, "\\StringFileInfo\\%s\\%s", block, StringNames[n]);
            /* A string that is absent is skipped without touching rc, since the standard strings
               need not all be there. */
            if (VerQueryValueA(data, query, (void **)&text, &textLength))
                printf("%s/%s=%s\n", block, StringNames[n], text);
        }
    }
done:
    free(data);
    return rc;
}
