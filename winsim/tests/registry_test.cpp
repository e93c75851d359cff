// The registry: key and value calls, and the regedit text file.
#include <gtest/gtest.h>
#include <winsim.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

// Checks the simulated registry from two sides: the Windows Reg* calls and the winsim_registry_*
// helpers, so that what one side stores is read back through the other. The registry, the injected
// faults and the misuse count are shared state, and the fixture resets them before and after each
// test. The file tests save or write a regedit text, load it, and compare both the values and the
// text itself. A helper path that names no root means a key below HKEY_LOCAL_MACHINE.
const char ParametersKey[] = "SYSTEM\\CurrentControlSet\\Services\\Korvane\\Parameters";

// The process id keeps test processes that run side by side from sharing a file. Within one
// process only `name` tells files apart, so each test picks its own and removes the file when it
// is done.
std::string TempPath(const char *name)
{
    return std::string(::testing::TempDir()) + "winsim_" + std::to_string(getpid()) + "_" + name;
}

// Reads in binary mode, so line ends arrive as they are stored. A file that cannot be opened gives
// an empty string, not a failure.
std::string ReadFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable goes before the reset: after a reset the next registry use reads the file
        // it names, and changes are written back to that file.
        unsetenv("WINSIM_REGISTRY");
        winsim_reset();
    }
    void TearDown() override
    {
        // Same order as in SetUp, so that no later test starts from the file the environment test
        // named.
        unsetenv("WINSIM_REGISTRY");
        winsim_reset();
    }
};

// Follows one value through create, set, close and reopen, with the path and the value name
// spelled in another case the second time. The queries then cover a size request, a buffer that is
// too small, one that is large enough, and a missing value.
TEST_F(Registry, CreateSetQueryCaseInsensitively)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ParametersKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &key, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // 14 characters and the NUL, so sizeof is 15. The NUL is passed to the set call as part of the
    // data.
    const char text[] = "-Xmx64m\tserver";
    ASSERT_EQ(RegSetValueExA(key, "AppParameters", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\CURRENTCONTROLSET\\services\\korvane\\parameters", 0,
                            KEY_READ, &again), ERROR_SUCCESS);
    /* The size query gives the wide form's size, as Windows may: twice
     * the ANSI text here. */
    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(again, "appparameters", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    // 15 stored bytes are reported as 30.
    EXPECT_EQ(size, 2 * sizeof text);

    char small[4];
    // The fill shows whether a query that fails for lack of room has touched the buffer.
    memset(small, '#', sizeof small);
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(again, "AppParameters", nullptr, &type, reinterpret_cast<BYTE *>(small), &size),
              ERROR_MORE_DATA);
    // A real read that does not fit reports the stored 15 bytes, not the 30 of the size query
    // above.
    EXPECT_EQ(size, sizeof text);
    EXPECT_EQ(small[0], '#');

    char buffer[64];
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(again, "AppParameters", nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(buffer, text);
    EXPECT_EQ(RegQueryValueExA(again, "Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
    // Both handles have been closed by now, so a count above zero would mean that a close did not
    // release its key.
    EXPECT_EQ(winsim_registry_open_key_count(), 0);

    // Creating a path that exists succeeds and opens it; only the disposition tells the two
    // outcomes apart.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ParametersKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(key);
}

/* The ANSI size query of a text value gives the size of its wide form:
 * two bytes for each UTF-16 unit of the text (a character beyond U+FFFF
 * takes two), whatever its UTF-8 length; other types give their size. */
TEST_F(Registry, SizeQueryOfTextGivesTheWideSize)
{
    // `bytes` is what is stored and `size` what a query without a buffer must report. The strings
    // carry explicit lengths because they hold NULs, which would otherwise end them early. For
    // REG_MULTI_SZ the inner and final NULs count as units too: 6 units give 12.
    struct Case {
        DWORD type;
        std::string bytes;
        DWORD size;
    } cases[] = {
        {REG_SZ, std::string("Gr\xc3\xb6\xc3\x9f" "e", 8), 12},   /* 6 units */
        {REG_EXPAND_SZ, std::string("\xf0\x9f\x98\x80", 5), 6},      /* a pair and the NUL */
        {REG_SZ, std::string("\xff\xe2\x82" "a", 5), 8},           /* U+FFFD twice, a and the NUL */
        {REG_MULTI_SZ, std::string("ab\0c\0\0", 6), 12},
        {REG_BINARY, std::string("ab\0c", 4), 4},
        {REG_DWORD, std::string("\x01\0\0\0", 4), 4},
    };
    for (const Case &c : cases) {
        // The cases share one value name, so each set must replace the type as well as the data of
        // the case before it.
        SCOPED_TRACE(c.type);
        ASSERT_TRUE(winsim_registry_set("SOFTWARE\\Test", "v", c.type, c.bytes.data(),
                                        static_cast<DWORD>(c.bytes.size())));
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
        // Without a data buffer the incoming size is no capacity: the sentinel must simply be
        // overwritten.
        DWORD size = 0xdeadbeef, type = 0;
        EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.size);
        // The queried size serves as the buffer's capacity, and the read then lowers `size` to the
        // stored length: 12 becomes 8 in the first case. A new case must keep its bytes within its
        // wide size. Two characters of three UTF-8 bytes each and a NUL would not: 7 bytes stored,
        // but a wide size of 6.
        std::vector<BYTE> data(size);
        EXPECT_EQ(RegQueryValueExA(key, "v", nullptr, &type, data.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.bytes.size()) << "the read gives the text as stored";
        RegCloseKey(key);
    }
}

// Text stored without a NUL comes back without one, so a reader has to go by the returned size and
// not look for a terminator.
TEST_F(Registry, ValuesKeepTheirBytesExactly)
{
    const BYTE unterminated[] = {'a', 'b', 'c'};
    ASSERT_TRUE(winsim_registry_set("SOFTWARE\\Test", "Raw", REG_SZ, unterminated, sizeof unterminated));
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE buffer[8];
    // A fill other than zero makes a terminator written after the third byte visible.
    memset(buffer, 0xEE, sizeof buffer);
    DWORD size = sizeof buffer, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "Raw", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(buffer[3], 0xEE);  // no terminator added
    EXPECT_EQ(RegDeleteValueA(key, "RAW"), ERROR_SUCCESS);
    // The delete under the other spelling removed this very value, so nothing is left to find.
    EXPECT_EQ(RegDeleteValueA(key, "Raw"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// Covers the order in which nested keys can be deleted, the use of a closed handle, and an open
// that is made to fail.
TEST_F(Registry, DeleteAndHandleErrors)
{
    // Setting a value through the helper also makes the keys on its path, here both Parent and
    // Child.
    ASSERT_TRUE(winsim_registry_set_dword("SOFTWARE\\Parent\\Child", "N", 1));
    // A key that still has a subkey cannot be deleted. Once Child is gone, the same call on Parent
    // succeeds.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent\\Child"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent\\Child"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent"), ERROR_SUCCESS);
    EXPECT_FALSE(winsim_registry_key_exists("SOFTWARE\\Parent"));

    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Parent", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The second close of the same handle is an error and is counted as misuse; the query below on
    // the closed handle is the second one counted.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(winsim_handle_misuse_count(), 2);

    // The last argument lets one call through first: the next open succeeds and the one after it
    // fails.
    winsim_fail("RegOpenKeyExA", ERROR_ACCESS_DENIED, 1);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    // `key` still held the handle closed above, so a null here shows that a failing open clears
    // its output.
    EXPECT_EQ(key, nullptr);
}

// Every kind of value survives a save and a load byte for byte.
TEST_F(Registry, FileRoundTripIsExact)
{
    // The rows are the forms a text file could easily lose: quotes and backslashes in data and in
    // a name, line breaks, a missing or doubled terminator, the unnamed default value, and a value
    // with no data at all. The NUL is appended by hand where a plain literal would drop it.
    struct Case {
        const char *name;
        DWORD type;
        std::string bytes;
    } cases[] = {
        {"Plain", REG_SZ, std::string("C:\\Program Files\\\"Java\"") + '\0'},
        {"Empty", REG_SZ, std::string(1, '\0')},
        {"NoTerminator", REG_SZ, "abc"},
        {"TwoTerminators", REG_SZ, std::string("ab\0\0", 4)},
        {"Lines", REG_SZ, std::string("a\nb\r\n") + '\0'},
        {"Expand", REG_EXPAND_SZ, std::string("%JAVA_HOME%\\bin") + '\0'},
        {"Number", REG_DWORD, std::string("\x0a\0\0\x80", 4)},
        {"Binary", REG_BINARY, std::string("\x00\xff\x10", 3)},
        {"List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"", REG_SZ, std::string("default") + '\0'},
        {"Na\"me\\", REG_SZ, std::string("v") + '\0'},
        {"Zero", REG_NONE, ""},
    };
    for (const Case &c : cases)
        ASSERT_TRUE(winsim_registry_set("SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", c.name, c.type,
                                        c.bytes.data(), static_cast<DWORD>(c.bytes.size())));
    ASSERT_TRUE(winsim_registry_set_dword("SOFTWARE\\Empty\\Leaf", "x", 1));
    // Makes a key that holds no values: the helper creates it along with a value, which is then
    // deleted. Such a key must survive the save as well.
    winsim_registry_set("SOFTWARE\\EmptyKey", "gone", REG_SZ, "", 0);
    HKEY key = nullptr;
    RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\EmptyKey", 0, KEY_ALL_ACCESS, &key);
    RegDeleteValueA(key, "gone");
    RegCloseKey(key);

    std::string path = TempPath("roundtrip.reg");
    ASSERT_TRUE(winsim_registry_save(path.c_str()));
    // Empties the registry first, so that whatever is found after the load can only have come from
    // the file.
    winsim_registry_clear();
    EXPECT_FALSE(winsim_registry_key_exists("SOFTWARE\\EmptyKey"));
    ASSERT_TRUE(winsim_registry_load(path.c_str()));
    EXPECT_TRUE(winsim_registry_key_exists("SOFTWARE\\EmptyKey"));
    for (const Case &c : cases) {
        // The sentinel is no type used in the table, so a lookup that left the type unset would
        // show.
        DWORD type = 0xdeadbeef;
        std::vector<BYTE> data;
        ASSERT_TRUE(winsim_registry_get("SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", c.name, &type, &data))
            << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(std::string(data.begin(), data.end()), c.bytes) << c.name;
    }
    std::string text = ReadFile(path);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // header comes first.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    // The stored bytes 0a 00 00 80 are one little-endian number, written as 8000000a.
    EXPECT_NE(text.find("\"Number\"=dword:8000000a\n"), std::string::npos);
    // In the file each backslash is doubled and each quote has a backslash before it, so the
    // backslash and quote before Java become three backslashes and a quote.
    EXPECT_NE(text.find("\"Plain\"=\"C:\\\\Program Files\\\\\\\"Java\\\"\"\n"), std::string::npos);
    remove(path.c_str());
}

// A load must accept more than a save writes: a byte order mark, CRLF and LF mixed in one file,
// comments, and hex data continued on the next line.
TEST_F(Registry, ReadsHandWrittenFiles)
{
    std::string path = TempPath("hand.reg");
    {
        std::ofstream file(path, std::ios::binary);
        // The hex(2) data is split after its third byte by a trailing backslash, and the indent of
        // the next line is not part of it. The @ line sets the key's default value.
        file << "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                "; a comment\r\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\JavaSoft\\Java Runtime Environment]\r\n"
                "\"CurrentVersion\"=\"17\"\r\n"
                "\r\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\JavaSoft\\Java Runtime Environment\\17]\n"
                "\"RuntimeLib\"=hex(2):2f,00,6a,\\\n"
                "  76,6d,00\n"
                "@=dword:0000000a\n"
                "[HKEY_CURRENT_USER\\Software\\Eclipse Adoptium\\JDK\\21\\hotspot\\MSI]\n"
                "\"Path\"=\"C:\\\\jdk\\\\\"\n"
                "[HKEY_CLASSES_ROOT\\Ignored]\n"
                "\"x\"=\"y\"\n";
    }
    ASSERT_TRUE(winsim_registry_load(path.c_str()));
    std::string text;
    EXPECT_TRUE(winsim_registry_get_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\JavaSoft\\Java Runtime Environment",
                                           "CurrentVersion", &text));
    EXPECT_EQ(text, "17");
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(winsim_registry_get("SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", "RuntimeLib", &type, &data));
    // The 2 in hex(2) is the type number of REG_EXPAND_SZ.
    EXPECT_EQ(type, REG_EXPAND_SZ);
    // The six bytes are kept as listed, with the NUL in the middle; they are not converted from a
    // wide form.
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("/\0jvm\0", 6));
    // A null name asks for the default value, which the @ line set.
    EXPECT_TRUE(winsim_registry_get("SOFTWARE\\JavaSoft\\Java Runtime Environment\\17", nullptr, &type, &data));
    EXPECT_EQ(type, REG_DWORD);
    // A section under a root that is not kept is skipped along with its values, and the load still
    // succeeds. It does not turn up below either of the other roots.
    EXPECT_FALSE(winsim_registry_key_exists("Ignored"));
    EXPECT_FALSE(winsim_registry_key_exists("HKEY_CURRENT_USER\\Ignored"));
    EXPECT_TRUE(winsim_registry_get_string("HKCU\\Software\\Eclipse Adoptium\\JDK\\21\\hotspot\\MSI", "Path",
                                           &text));
    // The doubled backslash just before the closing quote is one backslash of data and does not
    // escape the quote.
    EXPECT_EQ(text, "C:\\jdk\\");
    // Without a root name the path means HKEY_LOCAL_MACHINE, and the file put this key only below
    // HKEY_CURRENT_USER.
    EXPECT_FALSE(winsim_registry_key_exists("Software\\Eclipse Adoptium"));

    {
        std::ofstream file(path, std::ios::binary);
        file << "[HKEY_LOCAL_MACHINE\\A]\n\"ok\"=\"1\"\n\"bad\"=qword:1\n";
    }
    // The load returns false, but the value on the line before the bad one has been stored.
    EXPECT_FALSE(winsim_registry_load(path.c_str()));  // reports the line it did not understand
    EXPECT_TRUE(winsim_registry_get_string("A", "ok", &text));
    EXPECT_FALSE(winsim_registry_load("/nonexistent/file.reg"));
    remove(path.c_str());
}

TEST_F(Registry, EnvironmentFileIsLoadedLazilyAndRewrittenOnChange)
{
    std::string path = TempPath("env.reg");
    {
        std::ofstream file(path, std::ios::binary);
        file << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Seed]\n\"v\"=\"1\"\n";
    }
    // Set before the reset, since it is the reset that makes the next registry use read the file
    // again.
    setenv("WINSIM_REGISTRY", path.c_str(), 1);
    winsim_reset();  // the file is read at the next registry use
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seed", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Shows that the new value is not in the file yet, so its later appearance is the work of the
    // set call.
    EXPECT_EQ(ReadFile(path).find("\"w\""), std::string::npos);
    DWORD number = 7;
    ASSERT_EQ(RegSetValueExA(key, "w", 0, REG_DWORD, reinterpret_cast<BYTE *>(&number), sizeof number),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // No save is called here: the set itself has rewritten the file. The new value stands after
    // the one that was loaded.
    std::string text = ReadFile(path);
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Seed]\n\"v\"=\"1\"\n\"w\"=dword:00000007\n"),
              std::string::npos) << text;

    // Deleting a key rewrites the file too.
    ASSERT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Seed"), ERROR_SUCCESS);
    EXPECT_EQ(ReadFile(path).find("Seed"), std::string::npos);
    remove(path.c_str());
}

/* HKEY_CURRENT_USER is a root of its own: the same path below either root
 * names two keys, each reached through its own root handle and by helper
 * paths that name it, and a file keeps each below its root. */
TEST_F(Registry, CurrentUserIsASecondRoot)
{
    // Names no root, so the helpers take it as a path in HKEY_LOCAL_MACHINE unless a root is put
    // in front.
    const char sub[] = "Software\\Vendor\\JDK\\21";
    ASSERT_TRUE(winsim_registry_set_string((std::string("HKEY_CURRENT_USER\\") + sub).c_str(), "Path", "user"));
    ASSERT_TRUE(winsim_registry_set_string(sub, "Path", "machine"));

    struct Case {
        HKEY root;
        const char *expected;
    } cases[] = {{HKEY_CURRENT_USER, "user"}, {HKEY_LOCAL_MACHINE, "machine"}};
    for (const Case &c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(c.root, sub, 0, KEY_READ, &key), ERROR_SUCCESS) << c.expected;
        char data[16];
        // The fill holds no NUL, so the string comparison below also shows that the terminator was
        // copied.
        memset(data, 'P', sizeof data);
        DWORD size = sizeof data;
        DWORD type = 0xdeadbeef;
        ASSERT_EQ(RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE *>(data), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_STREQ(data, c.expected);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        // A root handle can be closed like any other, and doing so is not counted as misuse: the
        // count is still 0 further down.
        EXPECT_EQ(RegCloseKey(c.root), ERROR_SUCCESS);
    }
    HKEY key = nullptr;
    // The last argument, the disposition, may be null when the caller does not need it.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Only", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(winsim_registry_key_exists("HKCU\\Software\\Only"));
    EXPECT_FALSE(winsim_registry_key_exists("Software\\Only"));
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Only", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Only"), ERROR_SUCCESS);
    EXPECT_FALSE(winsim_registry_key_exists("HKCU\\Software\\Only"));
    EXPECT_EQ(winsim_handle_misuse_count(), 0);

    std::string path = TempPath("roots.reg");
    ASSERT_TRUE(winsim_registry_save(path.c_str()));
    std::string text = ReadFile(path);
    // Sections are written with the root's full name, though helper paths may shorten it to HKCU.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vendor\\JDK\\21]\n\"Path\"=\"user\"\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Software\\Vendor\\JDK\\21]\n\"Path\"=\"machine\"\n"),
              std::string::npos)
        << text;
    winsim_registry_clear();
    EXPECT_FALSE(winsim_registry_key_exists("HKCU\\Software"));
    ASSERT_TRUE(winsim_registry_load(path.c_str()));
    std::string value;
    EXPECT_TRUE(winsim_registry_get_string((std::string("HKCU\\") + sub).c_str(), "Path", &value));
    EXPECT_EQ(value, "user");
    EXPECT_TRUE(winsim_registry_get_string(sub, "Path", &value));
    EXPECT_EQ(value, "machine");
    remove(path.c_str());
}

/* The names of the subkeys of path, as RegEnumKeyExA lists them. */
std::vector<std::string> ListedSubkeys(const char *path)
{
    std::vector<std::string> names;
    HKEY key = nullptr;
    // The checks here are EXPECT and not ASSERT, because an ASSERT returns without a value and
    // works only in a void function.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key), ERROR_SUCCESS);
    // Room for 7 characters and the NUL. A longer subkey name would record a failure and end the
    // listing early.
    char name[8];
    for (DWORD i = 0;; i++) {
        // Set again in each round: the call takes the buffer's capacity here and replaces it with
        // the name's length, without the NUL.
        DWORD length = sizeof name;
        LONG status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        EXPECT_EQ(status, ERROR_SUCCESS);
        // Leaves on any other error too; if it kept returning, the loop would have no end.
        if (status != ERROR_SUCCESS)
            break;
        EXPECT_EQ(length, strlen(name));
        names.push_back(name);
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    return names;
}

/* Subkeys are listed in the order they were made, not sorted: as created,
 * as a file lists them, and again after that file is written back. A name
 * that does not fit the buffer is ERROR_MORE_DATA, past the last one
 * ERROR_NO_MORE_ITEMS. */
TEST_F(Registry, EnumeratesSubkeysInCreationOrder)
{
    const char base[] = "SOFTWARE\\Vendor\\JDK";
    // Neither plain nor case-insensitive sorting gives this order, so a sorted listing would fail.
    const std::vector<std::string> made = {"b", "C", "21", "a", "9"};
    for (const std::string &name : made)
        ASSERT_TRUE(winsim_registry_set_string((std::string(base) + "\\" + name).c_str(), "Path", "x"));
    EXPECT_EQ(ListedSubkeys(base), made);
    /* A value set later in an older key does not move it. */
    ASSERT_TRUE(winsim_registry_set_string((std::string(base) + "\\b").c_str(), "Other", "y"));
    EXPECT_EQ(ListedSubkeys(base), made);

    std::string path = TempPath("order.reg");
    {
        std::ofstream file(path, std::ios::binary);
        file << "Windows Registry Editor Version 5.00\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\JDK\\zz]\n\"v\"=\"1\"\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\JDK\\17]\n\"v\"=\"2\"\n\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\JDK\\Ab]\n\"v\"=\"3\"\n\n";
    }
    const std::vector<std::string> inFile = {"zz", "17", "Ab"};
    ASSERT_TRUE(winsim_registry_load(path.c_str()));
    // The five keys made above are no longer listed: the load has replaced them instead of adding
    // to them.
    EXPECT_EQ(ListedSubkeys(base), inFile);
    // Writes the loaded order out and reads it back, so a save that sorted its sections would be
    // noticed.
    ASSERT_TRUE(winsim_registry_save(path.c_str()));
    ASSERT_TRUE(winsim_registry_load(path.c_str()));
    EXPECT_EQ(ListedSubkeys(base), inFile);
    remove(path.c_str());

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, base, 0, KEY_READ, &key), ERROR_SUCCESS);
    char name[8];
    /* "zz" needs 3 bytes. */
    DWORD length = 2;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    // Set again, as the failed call may have changed it. Two characters and the NUL just fit.
    length = 3;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "zz");
    // With no third argument, the fault hits the very next call.
    winsim_fail("RegEnumKeyExA", ERROR_ACCESS_DENIED);
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    // Only the call on the closed handle counts as misuse; the small buffer and the injected fault
    // do not.
    EXPECT_EQ(winsim_handle_misuse_count(), 1);
}

}  // namespace
