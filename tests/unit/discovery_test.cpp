// Runtime discovery: the Java runtime's VM library found through the registry.
#include "support.h"

#include "jvm/jvm.h"

using namespace kvtest;

namespace {

// Each test fills a simulated registry, usually through AddRuntime, and then calls Find, which
// runs FindJavaRuntime and hands back its result and the library path. The tests then compare that
// path or the logged message with what they expect. Together they pin down when the search moves
// on from the JavaSoft key to the IBM key, when it stops with an error, and how long each value
// may be. Registry contents and log entries carry over between runs, so a test that runs discovery
// more than once calls winsim_reset in between.
const char JavaSoft[] = "Software\\JavaSoft\\Java Runtime Environment";
const char Ibm[] = "Software\\IBM\\Java2 Runtime Environment";

// Tests compare the whole logged text with this string, so the version has to appear in the
// message uncut, even at 1023 characters.
std::string VersionMessage(const std::string &version)
{
    return "Korvane: Cannot locate JRE " + version + " registry information. Is the JRE properly installed?";
}

// The setup and the checks that the tests share. A test that calls FindJavaRuntime directly would
// lose the overrun and log count checks made in Find.
class Discovery : public HostTest {
protected:
    /* A vendor key naming version, and that version's key. */
    static void AddRuntime(const char *vendorKey, const std::string &version, const char *runtimeLib,
                           const char *microVersion = "0")
    {
        // CurrentVersion is written in every case. A null runtimeLib or microVersion leaves only
        // that value out of the version key.
        winsim_registry_set_string(vendorKey, "CurrentVersion", version.c_str());
        std::string versionKey = std::string(vendorKey) + "\\" + version;
        if (runtimeLib != nullptr)
            winsim_registry_set_string(versionKey.c_str(), "RuntimeLib", runtimeLib);
        if (microVersion != nullptr)
            winsim_registry_set_string(versionKey.c_str(), "MicroVersion", microVersion);
        // With both values left out nothing would have created the version key, so an unrelated
        // value is stored to make it exist.
        if (runtimeLib == nullptr && microVersion == nullptr)
            winsim_registry_set_string(versionKey.c_str(), "Other", "x");
    }

    /* Runs discovery into a poisoned buffer larger than MAX_PATH; checks
     * that nothing past MAX_PATH was written and that at most one message
     * was logged, exactly one on failure and none when the legacy keys gave
     * the library (the only place these tests fill). */
    int Find(std::string *path)
    {
        // With MAX_PATH at 260 the buffer has 324 bytes, and bytes 260 to 323 must still hold the
        // poison afterwards.
        char buffer[MAX_PATH + 64];
        memset(buffer, 'P', sizeof buffer);
        int result = FindJavaRuntime(buffer);
        for (size_t i = MAX_PATH; i < sizeof buffer; i++)
            if (buffer[i] != 'P') {
                ADD_FAILURE() << "byte " << i << " of the library path buffer written";
                break;
            }
        // The count covers the whole log, so entries left by an earlier failed run would break
        // this check.
        EXPECT_EQ(winsim_eventlog_entries().size(), result == 0 ? 0u : 1u);
        // On failure the caller's string keeps its old content, so tests look at path only after a
        // result of 0. The bound on strnlen keeps the read inside MAX_PATH even if no terminator
        // was written.
        if (result == 0)
            *path = std::string(buffer, strnlen(buffer, MAX_PATH));
        return result;
    }
};

TEST_F(Discovery, SecondVendorAlone)
{
    AddRuntime(Ibm, "1.4", "C:\\ibm\\jvm.dll");
    std::string path;
    EXPECT_EQ(Find(&path), 0);
    EXPECT_EQ(path, "C:\\ibm\\jvm.dll");
}

TEST_F(Discovery, FirstVendorWinsAndTheSecondIsNeverRead)
{
    /* A library that exists: the legacy keys' result is used at once. */
    AddRuntime(JavaSoft, "1.8", KV_FAKE_JVM_PATH);
    // A complete second vendor: had the search gone on to it, both the path and the number of
    // opened keys would differ.
    AddRuntime(Ibm, "1.4", "C:\\ibm\\jvm.dll");
    std::string path;
    EXPECT_EQ(Find(&path), 0);
    EXPECT_EQ(path, KV_FAKE_JVM_PATH);
    /* The service's Parameters key, the vendor key, then the version key
     * for each of its two values. */
    EXPECT_EQ(winsim_call_count("RegOpenKeyExA"), 4);
}

TEST_F(Discovery, UnreadableFirstVersionFallsToTheSecondWithFullCapacity)
{
    /* The second vendor's version uses the whole 1024-byte buffer. */
    const std::string longest(1023, '7');
    // Ways in which the first vendor's CurrentVersion cannot be read. The last case stores a
    // complete JavaSoft runtime, so only the failing query can send the search on to IBM.
    struct Case {
        const char *name;
        std::function<void()> spoilFirst;
    } cases[] = {
        {"REG_DWORD", [] { winsim_registry_set_dword(JavaSoft, "CurrentVersion", 18); }},
        {"1024 characters", [] { winsim_registry_set_string(JavaSoft, "CurrentVersion", std::string(1024, '8').c_str()); }},
        {"5000 characters", [] { winsim_registry_set_string(JavaSoft, "CurrentVersion", std::string(5000, '8').c_str()); }},
        {"key without the value", [] { winsim_registry_set_string(JavaSoft, "Other", "1.8"); }},
        {"query fails", [] {
             AddRuntime(JavaSoft, "1.8", "C:\\sun\\jvm.dll");
             winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        // This has to follow the reset, which would otherwise wipe out the spoiled value.
        c.spoilFirst();
        AddRuntime(Ibm, longest, "C:\\ibm\\jvm.dll");
        std::string path;
        EXPECT_EQ(Find(&path), 0) << Join(LoggedTexts());
        EXPECT_EQ(path, "C:\\ibm\\jvm.dll");
    }
}

TEST_F(Discovery, EmptyFirstVersionEndsTheSearch)
{
    winsim_registry_set_string(JavaSoft, "CurrentVersion", "");
    // The IBM runtime is complete, so a failure here shows that the search stopped at JavaSoft.
    AddRuntime(Ibm, "1.4", "C:\\ibm\\jvm.dll");
    std::string path;
    EXPECT_EQ(Find(&path), 1);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{std::string("Korvane: ") + NoRuntimeMessage});
}

TEST_F(Discovery, NeitherVendor)
{
    std::string path;
    EXPECT_EQ(Find(&path), 1);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{std::string("Korvane: ") + NoRuntimeMessage});
}

// Once a vendor's version has been read the search is bound to it: a gap in its version key is an
// error that names 1.8, although a complete IBM runtime is present.
TEST_F(Discovery, IncompleteVersionKeyOfTheChosenVendor)
{
    struct Case {
        const char *name;
        const char *runtimeLib;
        const char *microVersion;
        bool versionKeyExists;
    } cases[] = {
        {"RuntimeLib missing", nullptr, "0", true},
        {"MicroVersion missing", "C:\\sun\\jvm.dll", nullptr, true},
        {"version key missing", nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        // AddRuntime creates the version key even when it has no values for it, so the case
        // without that key writes CurrentVersion alone.
        if (c.versionKeyExists)
            AddRuntime(JavaSoft, "1.8", c.runtimeLib, c.microVersion);
        else
            winsim_registry_set_string(JavaSoft, "CurrentVersion", "1.8");
        AddRuntime(Ibm, "1.4", "C:\\ibm\\jvm.dll");
        std::string path;
        EXPECT_EQ(Find(&path), 1);
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{VersionMessage("1.8")});
    }
}

TEST_F(Discovery, ValuesOfAnotherTypeCountAsMissing)
{
    winsim_registry_set_string(JavaSoft, "CurrentVersion", "1.8");
    winsim_registry_set_dword("Software\\JavaSoft\\Java Runtime Environment\\1.8", "RuntimeLib", 1);
    winsim_registry_set_string("Software\\JavaSoft\\Java Runtime Environment\\1.8", "MicroVersion", "0");
    std::string path;
    EXPECT_EQ(Find(&path), 1);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{VersionMessage("1.8")});

    winsim_reset();
    AddRuntime(JavaSoft, "1.8", "C:\\sun\\jvm.dll");
    // Replaces the string "0" that AddRuntime stored by default, leaving RuntimeLib valid and
    // MicroVersion as the only cause of the failure.
    winsim_registry_set_dword("Software\\JavaSoft\\Java Runtime Environment\\1.8", "MicroVersion", 0);
    EXPECT_EQ(Find(&path), 1);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{VersionMessage("1.8")});
}

TEST_F(Discovery, RuntimeLibLengthLimit)
{
    // 3 characters of "C:\" and 256 of 'j' make 259, which with the terminator fills MAX_PATH
    // exactly. One more character must fail rather than be cut off.
    std::string fits = "C:\\" + std::string(259 - 3, 'j');
    std::string tooLong = fits + "j";
    AddRuntime(JavaSoft, "1.8", fits.c_str());
    std::string path;
    EXPECT_EQ(Find(&path), 0);
    EXPECT_EQ(path, fits);

    winsim_reset();
    AddRuntime(JavaSoft, "1.8", tooLong.c_str());
    EXPECT_EQ(Find(&path), 1);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{VersionMessage("1.8")});

    /* The micro version may use its whole 1025 bytes, and no more. */
    winsim_reset();
    // 1024 characters and the terminator take 1025 bytes and pass; the 1025 characters below need
    // 1026 and fail.
    AddRuntime(JavaSoft, "1.8", "C:\\sun\\jvm.dll", std::string(1024, 'm').c_str());
    EXPECT_EQ(Find(&path), 0);
    winsim_reset();
    AddRuntime(JavaSoft, "1.8", "C:\\sun\\jvm.dll", std::string(1025, 'm').c_str());
    EXPECT_EQ(Find(&path), 1);
}

TEST_F(Discovery, ExpandableRuntimeLibIsHandedOnAsStored)
{
    const char stored[] = "%JAVA_HOME%\\bin\\server\\jvm.dll";
    AddRuntime(JavaSoft, "1.8", nullptr);
    // AddRuntime stores plain strings, so the expandable type is set here directly. sizeof counts
    // the terminator as part of the stored data.
    winsim_registry_set("Software\\JavaSoft\\Java Runtime Environment\\1.8", "RuntimeLib", REG_EXPAND_SZ, stored,
                        sizeof stored);
    std::string path;
    EXPECT_EQ(Find(&path), 0);
    EXPECT_EQ(path, stored);
}

TEST_F(Discovery, LongestVersionFormsItsKeyAndItsMessage)
{
    // The IBM key has 38 characters, so with the backslash and 1023 digits the version key's path
    // comes to 1062.
    const std::string version(1023, '9');
    AddRuntime(Ibm, version, "C:\\ibm\\jvm.dll");
    std::string path;
    EXPECT_EQ(Find(&path), 0);
    EXPECT_EQ(path, "C:\\ibm\\jvm.dll");

    winsim_reset();
    // MicroVersion is still stored, so the version key exists and only RuntimeLib is missing.
    AddRuntime(Ibm, version, nullptr);
    EXPECT_EQ(Find(&path), 1);
    EXPECT_EQ(LoggedTexts(), std::vector<std::string>{VersionMessage(version)});
}

}  // namespace
