/* Fuzz target: the runtime search over registry keys and values of any
 * name, type and content in every place it reads, below HKLM and HKCU, with
 * JAVA_HOME set or not.
 *
 * Input: one byte of JAVA_HOME choice (bit 0: the home below, bit 1: a
 * value too long for MAX_PATH; bit 0 wins), then records, each
 *   place (1 byte, index into Places; "HKEY_CURRENT_USER\\" in front is
 *   a place below HKCU), value name (1 byte, index into
 *   ValueNames), type (1 byte, index into Types or the byte itself),
 *   subkey length (1 byte) and that many bytes (backslashes make deeper
 *   keys), data length (2 bytes, little-endian) and that many bytes.
 * Data that starts with byte 1 or 2 stands for the path of a Java home that
 * holds a library of this host's machine type (1) or of the other one (2),
 * followed by the rest of the data. */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>

#include <jvm/jvm.h>

namespace {

const char *const Places[] = {
    "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters",
    "Software\\JavaSoft\\Java Runtime Environment",
    "Software\\JavaSoft\\JRE",
    "Software\\JavaSoft\\JDK",
    "Software\\JavaSoft\\Java Development Kit",
    "Software\\Eclipse Adoptium\\JDK",
    "Software\\Eclipse Foundation\\JRE",
    "Software\\AdoptOpenJDK\\JDK",
    "Software\\Microsoft\\JDK",
    "Software\\Semeru\\JRE",
    "Software\\Azul Systems\\Zulu",
    "Software\\Azul Systems\\Zulu 32-bit",
    "Software\\BellSoft\\Liberica",
    "Software\\SapMachine\\JDK",
    "Software\\SapMachine\\JRE",
    "Software\\Temurin\\JDK",
    "Software\\Eclipse Adoptium\\JRE",
    "HKEY_CURRENT_USER\\Software\\Eclipse Adoptium\\JDK",
    "HKEY_CURRENT_USER\\Software\\Temurin\\JRE",
    "HKEY_CURRENT_USER\\Software\\SapMachine\\JDK",
    "HKEY_CURRENT_USER\\Software\\Azul Systems\\Zulu",
    "HKEY_CURRENT_USER\\Software\\BellSoft\\Liberica",
    "HKEY_CURRENT_USER\\Software\\JavaSoft\\JDK",
};
const char *const ValueNames[] = {"CurrentVersion", "RuntimeLib", "JavaHome", "MicroVersion", "Path",
                                  "InstallationPath"};
const DWORD Types[] = {REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_MULTI_SZ, REG_BINARY, REG_NONE};

std::string &ScratchDir = *new std::string;
std::string &Home = *new std::string;        /* holds a library that fits this host */
std::string &OtherHome = *new std::string;   /* holds one of the other machine type */

void WriteImage(const std::string &path, unsigned machine)
{
    unsigned char header[0x46] = {'M', 'Z'};
    header[0x3C] = 0x40;
    memcpy(header + 0x40, "PE\0\0", 4);
    header[0x44] = static_cast<unsigned char>(machine & 0xFF);
    header[0x45] = static_cast<unsigned char>(machine >> 8);
    FILE *file = fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != NULL);
    FUZZ_CHECK(fwrite(header, 1, sizeof header, file) == sizeof header);
    fclose(file);
}

void RemoveScratch()
{
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDir, ignored);
}

std::string Bytes(InputReader *reader, size_t count)
{
    if (count > reader->size)
        count = reader->size;
    std::string bytes(reinterpret_cast<const char *>(reader->data), count);
    reader->data += count;
    reader->size -= count;
    return bytes;
}

/* One record of the input into the registry; false at the end of the input. */
bool AddRecord(InputReader *reader)
{
    if (reader->size < 6)
        return false;
    const char *place = Places[reader->Byte() % (sizeof Places / sizeof Places[0])];
    const char *valueName = ValueNames[reader->Byte() % (sizeof ValueNames / sizeof ValueNames[0])];
    uint8_t typeChoice = reader->Byte();
    DWORD type = typeChoice < sizeof Types / sizeof Types[0] ? Types[typeChoice] : typeChoice;
    std::string subkey = Bytes(reader, reader->Byte());
    std::string data = Bytes(reader, reader->Word());
    if (!data.empty() && (data[0] == 1 || data[0] == 2))
        data = (data[0] == 1 ? Home : OtherHome) + data.substr(1);

    std::string key = place;
    if (!subkey.empty())
        key += "\\" + subkey;
    winsim_registry_set(key.c_str(), valueName, type, data.data(), static_cast<DWORD>(data.size()));
    return true;
}

/* Whether the message about library names, as "<where>", a key that the
 * input made below the root it names, or JAVA_HOME. */
bool NamesAnExistingKey(const std::string &message, const std::string &library)
{
    const std::string head = "Using the Java runtime at " + library + " (";
    const std::string end = ").";
    size_t start = message.find(head);
    if (start == std::string::npos)
        return false;
    start += head.size();
    if (message.size() < start + end.size() || message.compare(message.size() - end.size(), end.size(), end) != 0)
        return false;
    std::string where = message.substr(start, message.size() - end.size() - start);
    if (where == "JAVA_HOME")
        return true;
    if (where.rfind("HKLM\\", 0) == 0)
        return winsim_registry_key_exists(where.substr(5).c_str());
    if (where.rfind("HKCU\\", 0) == 0)
        return winsim_registry_key_exists(("HKEY_CURRENT_USER\\" + where.substr(5)).c_str());
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("WINSIM_REGISTRY");
    char pattern[] = "/tmp/kvfuzzsearch.XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != NULL);
    ScratchDir = pattern;
    Home = ScratchDir + "/home";
    OtherHome = ScratchDir + "/other";
    /* Backslashes are part of the file name here: "<home>\bin\server\jvm.dll" is one file. */
    WriteImage(Home + "\\bin\\server\\jvm.dll", HostMachine);
    WriteImage(OtherHome + "\\bin\\server\\jvm.dll", HostMachine == ImageMachineI386 ? ImageMachineAmd64
                                                                                      : ImageMachineI386);
    atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    winsim_reset();
    InputReader reader = {data, size};
    uint8_t javaHome = reader.Byte();
    if (javaHome & 1)
        setenv("JAVA_HOME", Home.c_str(), 1);
    else if (javaHome & 2)
        setenv("JAVA_HOME", std::string(MAX_PATH + (javaHome >> 2), 'j').c_str(), 1);
    else
        unsetenv("JAVA_HOME");
    while (AddRecord(&reader)) {
    }

    ExactBuffer libraryPath(MAX_PATH);
    const int result = FindJavaRuntime(libraryPath.Data());

    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(winsim_registry_open_key_count() == 0);
    std::vector<WinsimEventLogEntry> entries = winsim_eventlog_entries();
    FUZZ_CHECK(entries.size() <= 1);
    if (result != 0)
        FUZZ_CHECK(entries.size() == 1);
    if (result == 0) {
        FUZZ_CHECK(memchr(libraryPath.Data(), '\0', MAX_PATH) != NULL);
        /* A library found beyond the legacy keys is named in the one message. */
        if (entries.size() == 1) {
            FUZZ_CHECK(entries[0].strings.size() == 1 &&
                       entries[0].strings[0].find(libraryPath.Data()) != std::string::npos);
            FUZZ_CHECK(NamesAnExistingKey(entries[0].strings[0], libraryPath.Data()));
        }
    }
    return 0;
}
