/* Machine type of a PE image file: tells a runtime library built for the other bitness. */
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "../log/log.h"
#include "../settings.h"
#include "jvm.h"

/* The DOS header ends with the offset of the PE signature at 0x3C. The
 * signature is "PE\0\0", followed by the COFF file header whose first field
 * is the machine type. */
enum {
    DosHeaderSize = 64,
    PeOffsetField = 0x3C,
    PeSignatureSize = 4,
    MachineFieldSize = 2
};

static unsigned ReadLittleEndian(const unsigned char *bytes, int count)
{
    unsigned value = 0;
    for (int i = count - 1; i >= 0; i--)
        value = (value << 8) | bytes[i];
    return value;
}

unsigned ReadImageMachine(const char *path)
{
    unsigned char dosHeader[DosHeaderSize];
    unsigned char peHeader[PeSignatureSize + MachineFieldSize];
    unsigned machine = 0;
    unsigned long peOffset;
    FILE *file = fopen(path, "rb");

    if (file == NULL)
        return 0;
    if (fread(dosHeader, 1, sizeof dosHeader, file) != sizeof dosHeader || dosHeader[0] != 'M' ||
        dosHeader[1] != 'Z')
        goto done;
    /* Any offset is only a position to seek to: a file too short for it
     * simply fails the read below. */
    peOffset = ReadLittleEndian(dosHeader + PeOffsetField, 4);
    if (peOffset > MaxPeHeaderOffset || fseek(file, (long)peOffset, SEEK_SET) != 0)
        goto done;
    if (fread(peHeader, 1, sizeof peHeader, file) != sizeof peHeader ||
        memcmp(peHeader, "PE\0\0", PeSignatureSize) != 0)
        goto done;
    machine = ReadLittleEndian(peHeader + PeSignatureSize, MachineFieldSize);
done:
    fclose(file);
    return machine;
}

int IsOtherMachineImage(const char *path)
{
    unsigned machine = ReadImageMachine(path);
    return (machine == ImageMachineI386 || machine == ImageMachineAmd64) && machine != HostMachine;
}

void WriteMachineMismatch(const char *path)
{
    char message[LaunchMessageCapacity];
    const char *library = HostMachine == ImageMachineI386 ? "64-bit" : "32-bit";
    const char *host = HostMachine == ImageMachineI386 ? "32-bit" : "64-bit";

    snprintf(message, sizeof message,
             "The Java runtime at %s is %s; this host is %s. Use the %s host, or a %s Java runtime.", path, library,
             host, library, host);
    WriteError(message);
}
