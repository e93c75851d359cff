// Registry value routines: one key opened, one operation, the key closed.
#include "support.h"

#include "install/install.h"

using namespace kvtest;

namespace {

// The path is relative to the root key, so the product routines get HKEY_LOCAL_MACHINE beside it,
// while the winsim helpers take it as it stands. At namespace scope, the lambdas in the last test
// can use it without capturing it.
const char Key[] = "SOFTWARE\\KorvaneTest";

class RegistryValues : public HostTest {
protected:
    static constexpr char Pattern = 'Q';

    /* Reads name from Key into a poisoned 64-byte buffer with the given
     * capacity; checks nothing was written past the capacity. */
    int Read(const char *name, DWORD capacity, std::string *text, DWORD *reported)
    {
        // Poisoned anew on each read, so text left by an earlier read cannot pass for a result.
        memset(buffer_, Pattern, sizeof buffer_);
        // The size goes in as the capacity and comes back as the value's size, even when a value
        // that exists is refused.
        DWORD size = capacity;
        int result = ReadStringValue(buffer_, &size, HKEY_LOCAL_MACHINE, Key, name);
        *reported = size;
        // With capacity 10, bytes 10 to 63 must still hold the pattern; with 64 there is nothing
        // to check.
        for (size_t i = capacity; i < sizeof buffer_; i++)
            if (buffer_[i] != Pattern) {
                ADD_FAILURE() << name << ": byte " << i << " written past capacity " << capacity;
                break;
            }
        // On failure the caller's text stays as it was, and the bytes within the capacity are not
        // judged.
        if (result == 0) {
            EXPECT_NE(memchr(buffer_, '\0', capacity), nullptr) << name << ": not terminated within the capacity";
            *text = buffer_;
        }
        return result;
    }

    char buffer_[64];
};

TEST_F(RegistryValues, ReadStringValueCases)
{
    // An array rather than a pointer, so sizeof counts all 24 bytes with the terminator. The same
    // array is the expected text: the read hands %JAVA_HOME% back unexpanded.
    const char expand[] = "%JAVA_HOME%\\bin\\jvm.dll";
    winsim_registry_set_string(Key, "Plain", "C:\\srv");
    winsim_registry_set(Key, "Expand", REG_EXPAND_SZ, expand, sizeof expand);
    winsim_registry_set_string(Key, "Empty", "");
    winsim_registry_set_dword(Key, "Dword", 1);
    winsim_registry_set(Key, "Binary", REG_BINARY, "abc", 4);
    // Five bytes: a, NUL, b, NUL and the literal's own NUL, which ends the list.
    winsim_registry_set(Key, "Multi", REG_MULTI_SZ, "a\0b\0", 5);
    winsim_registry_set(Key, "Unterminated", REG_SZ, "abcd", 4);
    winsim_registry_set(Key, "NoBytes", REG_SZ, "", 0);
    winsim_registry_set_string(Key, "Long", "0123456789");

    struct Case {
        const char *name;
        DWORD capacity;
        int result;
        const char *text;     /* on success */
        // Sizes are those of the stored bytes: "C:\srv" is 6 characters and its terminator, 7. A
        // terminator added by the read is not counted, so "abcd" stored bare reports 4 even though
        // 5 bytes are needed to read it.
        DWORD reported;       /* capacity on return */
    } cases[] = {
        {"Plain", 64, 0, "C:\\srv", 7},
        {"Expand", 64, 0, expand, sizeof expand},
        {"Empty", 64, 0, "", 1},
        {"Dword", 64, 1, nullptr, 4},
        {"Binary", 64, 1, nullptr, 4},
        {"Multi", 64, 1, nullptr, 5},
        {"Long", 11, 0, "0123456789", 11},          /* exactly fits with its terminator */
        {"Long", 10, 1, nullptr, 11},               /* one byte short: the size it needs */
        {"Long", 5, 1, nullptr, 11},
        {"Unterminated", 5, 0, "abcd", 4},          /* terminated where there is room */
        {"Unterminated", 4, 1, nullptr, 4},         /* fills the buffer: refused */
        {"NoBytes", 4, 0, "", 0},
        {"Missing", 64, 1, nullptr, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " capacity " + std::to_string(c.capacity));
        std::string text;
        DWORD reported = 0;
        EXPECT_EQ(Read(c.name, c.capacity, &text, &reported), c.result);
        if (c.result == 0) {
            EXPECT_EQ(text, c.text);
        }
        // For a missing value only the result matters; the size left behind is not checked.
        if (std::string(c.name) != "Missing") {
            EXPECT_EQ(reported, c.reported);
        }
        // Refused and missing values must close the key too, so this is checked for each row.
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
    }
}

TEST_F(RegistryValues, ReadFailuresCloseTheKey)
{
    winsim_registry_set_string(Key, "Plain", "x");
    std::string text;
    DWORD reported;
    EXPECT_EQ(Read("Plain", 64, &text, &reported), 0);

    // The open succeeds and the query fails, so the key has to be closed on the error path. That
    // is the second of the two closes counted below.
    winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read("Plain", 64, &text, &reported), 1);
    EXPECT_EQ(winsim_registry_open_key_count(), 0);

    winsim_fail("RegOpenKeyExA", ERROR_ACCESS_DENIED);
    EXPECT_EQ(Read("Plain", 64, &text, &reported), 1);
    EXPECT_EQ(winsim_call_count("RegCloseKey"), 2);  /* the open that failed had nothing to close */

    DWORD size = 64;
    // Here the open fails because the key does not exist, with no failure injected.
    EXPECT_EQ(ReadStringValue(buffer_, &size, HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchKey", "Plain"), 1);
    EXPECT_EQ(winsim_registry_open_key_count(), 0);
}

TEST_F(RegistryValues, WritesNeedAnExistingKey)
{
    const char missing[] = "SOFTWARE\\KorvaneTest\\Missing";
    EXPECT_EQ(WriteStringValue("x", 2, HKEY_LOCAL_MACHINE, missing, "V"), 1);
    EXPECT_EQ(WriteDwordValue(4, HKEY_LOCAL_MACHINE, missing, "V"), 1);
    EXPECT_FALSE(winsim_registry_key_exists(missing));
    // Counting the calls also catches a key that was created and then removed again.
    EXPECT_EQ(winsim_call_count("RegCreateKeyExA"), 0);
}

TEST_F(RegistryValues, WritesStoreTypeAndBytes)
{
    ASSERT_EQ(CreateRegistryKey(HKEY_LOCAL_MACHINE, Key), 0);
    EXPECT_EQ(WriteDwordValue(4, HKEY_LOCAL_MACHINE, Key, "Types"), 0);
    // The size includes the terminator: 15 characters and NUL make 16.
    EXPECT_EQ(WriteStringValue("C:\\my dir\\k.exe", 16, HKEY_LOCAL_MACHINE, Key, "Path"), 0);
    /* An existing value is replaced. */
    EXPECT_EQ(WriteStringValue("new", 4, HKEY_LOCAL_MACHINE, Key, "Path"), 0);

    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(winsim_registry_get(Key, "Types", &type, &data));
    EXPECT_EQ(type, REG_DWORD);
    // A DWORD is stored with its low byte first.
    EXPECT_EQ(data, (std::vector<BYTE>{4, 0, 0, 0}));
    ASSERT_TRUE(winsim_registry_get(Key, "Path", &type, &data));
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, (std::vector<BYTE>{'n', 'e', 'w', 0}));
    // One close for the creation and one for each of the three writes.
    EXPECT_EQ(winsim_call_count("RegCloseKey"), 4);
}

TEST_F(RegistryValues, CreatingAnExistingKeyKeepsItsValues)
{
    // Neither A nor B exists yet, so one call has to make both levels.
    const char nested[] = "SOFTWARE\\KorvaneTest\\A\\B";
    EXPECT_EQ(CreateRegistryKey(HKEY_LOCAL_MACHINE, nested), 0);
    EXPECT_TRUE(winsim_registry_key_exists(nested));
    winsim_registry_set_string(nested, "Keep", "me");
    EXPECT_EQ(CreateRegistryKey(HKEY_LOCAL_MACHINE, nested), 0);
    std::string text;
    EXPECT_TRUE(winsim_registry_get_string(nested, "Keep", &text));
    EXPECT_EQ(text, "me");
}

TEST_F(RegistryValues, FailingCallsGiveOneAndCloseTheKey)
{
    // Made before any failure is set, so that the write rows fail at the named call and not for
    // lack of a key.
    ASSERT_EQ(CreateRegistryKey(HKEY_LOCAL_MACHINE, Key), 0);
    struct Case {
        const char *function;
        // A plain function pointer, so the lambdas must capture nothing.
        int (*call)();
    } cases[] = {
        {"RegSetValueExA", [] { return WriteStringValue("x", 2, HKEY_LOCAL_MACHINE, Key, "S"); }},
        {"RegSetValueExA", [] { return WriteDwordValue(1, HKEY_LOCAL_MACHINE, Key, "D"); }},
        {"RegOpenKeyExA", [] { return WriteStringValue("x", 2, HKEY_LOCAL_MACHINE, Key, "S"); }},
        {"RegOpenKeyExA", [] { return WriteDwordValue(1, HKEY_LOCAL_MACHINE, Key, "D"); }},
        {"RegCreateKeyExA", [] { return CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\KorvaneTest\\New"); }},
    };
    for (const Case &c : cases) {
        winsim_fail(c.function, ERROR_ACCESS_DENIED);
        EXPECT_EQ(c.call(), 1) << c.function;
        // In the RegSetValueExA rows the key is already open when the call fails; in the others no
        // key was opened.
        EXPECT_EQ(winsim_registry_open_key_count(), 0) << c.function;
    }
    // Null outputs ask only whether the value exists: a failed write must leave none behind.
    EXPECT_FALSE(winsim_registry_get(Key, "S", nullptr, nullptr));
    EXPECT_FALSE(winsim_registry_get(Key, "D", nullptr, nullptr));
    EXPECT_FALSE(winsim_registry_key_exists("SOFTWARE\\KorvaneTest\\New"));
}

}  // namespace
