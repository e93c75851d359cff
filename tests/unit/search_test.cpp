// The runtime search beyond the legacy keys: the service's own choice, the
// JavaSoft JRE and JDK keys, JAVA_HOME and the installers' keys below HKLM
// and HKCU, against winsim's registry and real files in a scratch directory.
#include "support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "jvm/jvm.h"

using namespace kvtest;

namespace {

const char LegacyKey[] = "Software\\JavaSoft\\Java Runtime Environment";
const char JreKey[] = "Software\\JavaSoft\\JRE";
const char JdkKey[] = "Software\\JavaSoft\\JDK";
const char Jdk8Key[] = "Software\\JavaSoft\\Java Development Kit";
const char AdoptiumJdk[] = "Software\\Eclipse Adoptium\\JDK";
const char MicrosoftJdk[] = "Software\\Microsoft\\JDK";
const char ZuluKey[] = "Software\\Azul Systems\\Zulu";
const char LibericaKey[] = "Software\\BellSoft\\Liberica";
const char SapMachineJdk[] = "Software\\SapMachine\\JDK";
const char SapMachineJre[] = "Software\\SapMachine\\JRE";
/* winsim's helpers take a key below HKEY_CURRENT_USER with this in front. */
const char User[] = "HKEY_CURRENT_USER\\";

const unsigned OtherMachine = HostMachine == ImageMachineI386 ? ImageMachineAmd64 : ImageMachineI386;

/* The first bytes of a PE image of the given machine type: all the search reads. */
std::string PeHeader(unsigned machine)
{
    std::string bytes(0x46, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = 0x40;
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    bytes[0x44] = static_cast<char>(machine & 0xFF);
    bytes[0x45] = static_cast<char>(machine >> 8);
    return bytes;
}

std::string Message(const std::string &library, const std::string &where)
{
    return "Korvane: Using the Java runtime at " + library + " (" + where + ").";
}

class Search : public HostTest {
public:
    void SetUp() override
    {
        HostTest::SetUp();
        char pattern[] = "/tmp/kvsearch.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char *home = getenv("JAVA_HOME");
        hadJavaHome_ = home != nullptr;
        if (hadJavaHome_)
            savedJavaHome_ = home;
        unsetenv("JAVA_HOME");
    }
    void TearDown() override
    {
        if (hadJavaHome_)
            setenv("JAVA_HOME", savedJavaHome_.c_str(), 1);
        else
            unsetenv("JAVA_HOME");
        std::filesystem::remove_all(dir_);
        HostTest::TearDown();
    }

    /* A Java home folder in the scratch directory, as the host writes paths
     * to it: with backslashes, which on this platform are part of one file
     * name, so that "<home>\bin\server\jvm.dll" is a file beside <home>. */
    std::string Home(const std::string &name) const { return dir_ + "/" + name; }

    /* Writes a library of this host's machine type (or of the other) at
     * home + below; returns its path. */
    std::string Library(const std::string &home, const std::string &below = "\\bin\\server\\jvm.dll",
                        unsigned machine = HostMachine)
    {
        std::string path = home + below;
        FILE *file = fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            std::string bytes = PeHeader(machine);
            fwrite(bytes.data(), 1, bytes.size(), file);
            fclose(file);
        }
        return path;
    }

    static void Set(const std::string &key, const char *name, const std::string &value)
    {
        winsim_registry_set_string(key.c_str(), name, value.c_str());
    }

    /* Runs the search into a poisoned buffer larger than MAX_PATH; checks
     * that nothing past MAX_PATH is written and that at most one message is
     * logged, exactly one on failure. */
    int Find(std::string *path)
    {
        char buffer[MAX_PATH + 64];
        memset(buffer, 'P', sizeof buffer);
        int result = FindJavaRuntime(buffer);
        for (size_t i = MAX_PATH; i < sizeof buffer; i++)
            if (buffer[i] != 'P') {
                ADD_FAILURE() << "byte " << i << " of the library path buffer written";
                break;
            }
        EXPECT_LE(winsim_eventlog_entries().size(), 1u);
        if (result != 0) {
            EXPECT_EQ(winsim_eventlog_entries().size(), 1u);
        }
        path->clear();
        if (result == 0)
            *path = std::string(buffer, strnlen(buffer, MAX_PATH));
        return result;
    }

    /* Expects the search to succeed with library, logged as found at where. */
    void ExpectFound(const std::string &library, const std::string &where)
    {
        std::string path;
        EXPECT_EQ(Find(&path), 0) << Join(LoggedTexts());
        EXPECT_EQ(path, library);
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{Message(library, where)});
    }

    void ExpectNothing(const std::string &message)
    {
        std::string path;
        EXPECT_EQ(Find(&path), 1) << path;
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{"Korvane: " + message});
    }

    std::string dir_;
    bool hadJavaHome_ = false;
    std::string savedJavaHome_;
};

TEST(VersionNames, WhatIsAVersion)
{
    const std::string huge(255, '9');
    struct Case {
        std::string name;
        bool version;
    } cases[] = {
        {"21", true}, {"21.0.5.11", true}, {"1.8.0_392", true}, {"zulu-21", true}, {"jdk-17.0.9", true},
        {"jre-8", true}, {"007", true}, {huge, true}, {"zulu-" + huge.substr(0, 250), true},
        {"", false}, {"21.", false}, {".21", false}, {"21..0", false}, {"21-ea", false}, {"21.0.5+11", false},
        {"zulu-", false}, {"zulu21", false}, {"-21", false}, {"a-b-21", false}, {"21 ", false}, {"x", false},
        {"jdk--21", false}, {"21.0.x", false},
        /* Zulu's JRE keys. */
        {"zulu-21-jre", true}, {"21-jre", true}, {"zulu-21.0.1-JRE", true}, {"zulu-21-jre-jre", false},
        {"zulu-21-jr", false}, {"zulu-21-jrex", false}, {"zulu--jre", false}, {"zulu-jre", false}, {"-jre", false},
        {"zulu-21.-jre", false}, {"zulu-21jre", false}, {"zulu-21-jdk", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsVersionName(c.name.c_str()), c.version ? 1 : 0) << c.name;
}

TEST(VersionNames, ComparisonAsDottedNumbers)
{
    const std::string huge = "1" + std::string(254, '0');     /* 10^254 */
    const std::string lessHuge = std::string(254, '9');         /* 10^254 - 1 */
    struct Case {
        std::string newer, older;
    } cases[] = {
        {"21.0.5.11", "17.0.9.9"}, {"21", "17.0.9.9"}, {"zulu-21", "zulu-17"}, {"zulu-21", "zulu-9"},
        {"10", "9"}, {"1.10", "1.9"}, {"21.0.5.11", "21.0.5.9"}, {"21.0.1", "21"}, {"1.8.0_392", "1.8.0_91"},
        {"jre-21", "jdk-17"}, {huge, lessHuge}, {huge + ".1", huge}, {"0001.2", "1.1"},
        {"zulu-21-jre", "zulu-17"}, {"zulu-21", "zulu-17-jre"}, {"zulu-21.0.1-jre", "zulu-21"},
        /* Anything that is no version is older than every version. */
        {"0", "21-ea"}, {"1", huge + "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.newer + " against " + c.older);
        EXPECT_GT(CompareVersions(c.newer.c_str(), c.older.c_str()), 0);
        EXPECT_LT(CompareVersions(c.older.c_str(), c.newer.c_str()), 0);
    }
    const char *const same[][2] = {{"21", "21.0.0"}, {"007", "7"}, {"zulu-21", "jdk-21"}, {"1.8.0_1", "1.8.0.1"},
                                   {"x", "21-ea"}, {"zulu-21-jre", "zulu-21"}, {"21-jre", "21.0"}};
    for (const auto &pair : same)
        EXPECT_EQ(CompareVersions(pair[0], pair[1]), 0) << pair[0] << " against " << pair[1];
}

/* Each place alone gives its library and its message. */
TEST_F(Search, EachPlaceAlone)
{
    struct Case {
        const char *name;
        /* Fills the place; returns the library and the where of its message. */
        std::function<std::pair<std::string, std::string>(Search &)> fill;
    } cases[] = {
        {"service's RuntimeLib",
         [](Search &t) {
             std::string lib = t.Library(t.Home("pinned"));
             Set(ParametersKey, "RuntimeLib", lib);
             return std::make_pair(lib, std::string("HKLM\\") + ParametersKey);
         }},
        {"JRE key, RuntimeLib of CurrentVersion",
         [](Search &t) {
             std::string lib = t.Library(t.Home("jre9"), "\\bin\\client\\jvm.dll");
             Set(JreKey, "CurrentVersion", "9");
             Set(std::string(JreKey) + "\\9", "RuntimeLib", lib);
             return std::make_pair(lib, std::string("HKLM\\") + JreKey + "\\9");
         }},
        {"JRE key, JavaHome of CurrentVersion",
         [](Search &t) {
             std::string lib = t.Library(t.Home("jre10"));
             Set(JreKey, "CurrentVersion", "10");
             Set(std::string(JreKey) + "\\10", "JavaHome", t.Home("jre10"));
             return std::make_pair(lib, std::string("HKLM\\") + JreKey + "\\10");
         }},
        {"JAVA_HOME with a trailing backslash",
         [](Search &t) {
             std::string lib = t.Library(t.Home("env"), "\\jre\\bin\\client\\jvm.dll");
             setenv("JAVA_HOME", (t.Home("env") + "\\").c_str(), 1);
             return std::make_pair(lib, std::string("JAVA_HOME"));
         }},
        {"JDK key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("jdk21"));
             Set(JdkKey, "CurrentVersion", "21");
             Set(std::string(JdkKey) + "\\21", "JavaHome", t.Home("jdk21"));
             return std::make_pair(lib, std::string("HKLM\\") + JdkKey + "\\21");
         }},
        {"Java 8 JDK key, library below jre",
         [](Search &t) {
             std::string lib = t.Library(t.Home("jdk8"), "\\jre\\bin\\server\\jvm.dll");
             Set(Jdk8Key, "CurrentVersion", "1.8");
             Set(std::string(Jdk8Key) + "\\1.8", "JavaHome", t.Home("jdk8"));
             return std::make_pair(lib, std::string("HKLM\\") + Jdk8Key + "\\1.8");
         }},
        {"Adoptium MSI key, trailing backslash",
         [](Search &t) {
             std::string lib = t.Library(t.Home("temurin"));
             std::string key = std::string(AdoptiumJdk) + "\\21.0.5.11\\hotspot\\MSI";
             Set(key, "Path", t.Home("temurin") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Semeru JRE openj9 key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("semeru"));
             std::string key = "Software\\Semeru\\JRE\\17.0.9.9\\openj9\\MSI";
             Set(key, "Path", t.Home("semeru") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Zulu 32-bit key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("zulu"));
             std::string key = "Software\\Azul Systems\\Zulu 32-bit\\zulu-17";
             Set(key, "InstallationPath", t.Home("zulu") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Liberica key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("liberica"));
             std::string key = std::string(LibericaKey) + "\\jdk-21";
             Set(key, "InstallationPath", t.Home("liberica") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Java Runtime Environment without MicroVersion, JavaHome (a Java 8 installer's)",
         [](Search &t) {
             std::string lib = t.Library(t.Home("temurin8"));
             Set(LegacyKey, "CurrentVersion", "1.8");
             Set(std::string(LegacyKey) + "\\1.8", "JavaHome", t.Home("temurin8"));
             return std::make_pair(lib, std::string("HKLM\\") + LegacyKey + "\\1.8");
         }},
        {"Java Runtime Environment without MicroVersion, RuntimeLib",
         [](Search &t) {
             std::string lib = t.Library(t.Home("redhat8"), "\\jre\\bin\\server\\jvm.dll");
             Set(LegacyKey, "CurrentVersion", "1.8");
             Set(std::string(LegacyKey) + "\\1.8", "RuntimeLib", lib);
             return std::make_pair(lib, std::string("HKLM\\") + LegacyKey + "\\1.8");
         }},
        {"SapMachine JDK, JavaHome",
         [](Search &t) {
             std::string lib = t.Library(t.Home("sapjdk"));
             std::string key = std::string(SapMachineJdk) + "\\21";
             Set(key, "JavaHome", t.Home("sapjdk"));
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"SapMachine JRE, RuntimeLib",
         [](Search &t) {
             std::string lib = t.Library(t.Home("sapjre"), "\\bin\\client\\jvm.dll");
             std::string key = std::string(SapMachineJre) + "\\17.0.9";
             Set(key, "RuntimeLib", lib);
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Zulu JRE key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("zulujre"));
             std::string key = std::string(ZuluKey) + "\\zulu-17-jre";
             Set(key, "InstallationPath", t.Home("zulujre") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Adoptium EXE key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("temurinexe"));
             std::string key = std::string(AdoptiumJdk) + "\\21.0.5.11\\hotspot\\EXE";
             Set(key, "Path", t.Home("temurinexe") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Semeru JRE openj9 EXE key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("semeruexe"));
             std::string key = "Software\\Semeru\\JRE\\17.0.9.9\\openj9\\EXE";
             Set(key, "Path", t.Home("semeruexe"));
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"Temurin vendor key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("temurin2021"));
             std::string key = "Software\\Temurin\\JDK\\17.0.1.12\\hotspot\\MSI";
             Set(key, "Path", t.Home("temurin2021") + "\\");
             return std::make_pair(lib, "HKLM\\" + key);
         }},
        {"HKCU Adoptium MSI key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("user-temurin"));
             std::string key = std::string(AdoptiumJdk) + "\\21.0.5.11\\hotspot\\MSI";
             Set(User + key, "Path", t.Home("user-temurin") + "\\");
             return std::make_pair(lib, "HKCU\\" + key);
         }},
        {"HKCU SapMachine JRE key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("user-sap"));
             std::string key = std::string(SapMachineJre) + "\\21";
             Set(User + key, "JavaHome", t.Home("user-sap"));
             return std::make_pair(lib, "HKCU\\" + key);
         }},
        {"HKCU Zulu JRE key",
         [](Search &t) {
             std::string lib = t.Library(t.Home("user-zulu"));
             std::string key = std::string(ZuluKey) + "\\zulu-21-jre";
             Set(User + key, "InstallationPath", t.Home("user-zulu"));
             return std::make_pair(lib, "HKCU\\" + key);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        unsetenv("JAVA_HOME");
        std::pair<std::string, std::string> expected = c.fill(*this);
        ExpectFound(expected.first, expected.second);
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
    }
}

/* Every place filled, each with a library of its own: the first is used.
 * Emptying the places one by one, in order, hands the choice to the next. */
TEST_F(Search, OrderBetweenPlaces)
{
    std::string pinned = Library(Home("pinned"));
    std::string legacy = Library(Home("legacy"));
    std::string jre = Library(Home("jre"));
    std::string jreLegacyKey = Library(Home("jre8"));
    std::string env = Library(Home("env"));
    std::string jdk = Library(Home("jdk"));
    std::string jdk8 = Library(Home("jdk8"), "\\jre\\bin\\server\\jvm.dll");
    std::string zulu = Library(Home("zulu"));
    std::string user = Library(Home("user"));
    const std::string legacyVersion = std::string(LegacyKey) + "\\1.8";
    /* Beside 1.8, as the Java 8 installers write it: no MicroVersion. */
    const std::string legacyFullVersion = std::string(LegacyKey) + "\\1.8.0_392";
    const std::string userKey = std::string(AdoptiumJdk) + "\\8.0.392.8\\hotspot\\MSI";

    std::vector<std::pair<std::string, std::string>> expected = {
        {pinned, std::string("HKLM\\") + ParametersKey},
        {legacy, ""},
        {jre, std::string("HKLM\\") + JreKey + "\\11"},
        {jreLegacyKey, "HKLM\\" + legacyFullVersion},
        {env, "JAVA_HOME"},
        {jdk, std::string("HKLM\\") + JdkKey + "\\17"},
        {jdk8, std::string("HKLM\\") + Jdk8Key + "\\1.8"},
        {zulu, std::string("HKLM\\") + ZuluKey + "\\zulu-8"},
        {user, "HKCU\\" + userKey},
    };
    /* Place k is removed once the search has been seen to take it. */
    std::vector<std::function<void()>> remove = {
        [] { winsim_registry_set_string(ParametersKey, "RuntimeLib", ""); },
        /* A stub: CurrentVersion names a version whose key is gone; the
         * highest version key is read in its place. */
        [&] { EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, legacyVersion.c_str()), ERROR_SUCCESS); },
        [] { winsim_registry_set_string((std::string(JreKey) + "\\11").c_str(), "RuntimeLib", "C:\\gone.dll"); },
        [&] { winsim_registry_set_string(legacyFullVersion.c_str(), "JavaHome", ""); },
        [] { unsetenv("JAVA_HOME"); },
        [] { winsim_registry_set_dword((std::string(JdkKey) + "\\17").c_str(), "JavaHome", 17); },
        [] { winsim_registry_set_string((std::string(Jdk8Key) + "\\1.8").c_str(), "JavaHome", ""); },
        [] { winsim_registry_set_string((std::string(ZuluKey) + "\\zulu-8").c_str(), "InstallationPath", ""); },
    };

    Set(ParametersKey, "RuntimeLib", pinned);
    Set(LegacyKey, "CurrentVersion", "1.8");
    Set(legacyVersion, "RuntimeLib", legacy);
    Set(legacyVersion, "MicroVersion", "0");
    Set(legacyFullVersion, "JavaHome", Home("jre8"));
    Set(JreKey, "CurrentVersion", "11");
    Set(std::string(JreKey) + "\\11", "RuntimeLib", jre);
    setenv("JAVA_HOME", Home("env").c_str(), 1);
    Set(JdkKey, "CurrentVersion", "17");
    Set(std::string(JdkKey) + "\\17", "JavaHome", Home("jdk"));
    Set(Jdk8Key, "CurrentVersion", "1.8");
    Set(std::string(Jdk8Key) + "\\1.8", "JavaHome", Home("jdk8"));
    Set(std::string(ZuluKey) + "\\zulu-8", "InstallationPath", Home("zulu") + "\\");
    Set(User + userKey, "Path", Home("user"));

    for (size_t k = 0; k < expected.size(); k++) {
        SCOPED_TRACE("place " + std::to_string(k));
        char path[MAX_PATH];
        size_t before = winsim_eventlog_entries().size();
        EXPECT_EQ(FindJavaRuntime(path), 0);
        EXPECT_EQ(std::string(path), expected[k].first);
        std::vector<std::string> texts = LoggedTexts();
        std::vector<std::string> added(texts.begin() + static_cast<long>(before), texts.end());
        if (expected[k].second.empty())
            EXPECT_EQ(added, std::vector<std::string>{}) << "the legacy keys say nothing";
        else
            EXPECT_EQ(added, std::vector<std::string>{Message(expected[k].first, expected[k].second)});
        if (k < remove.size())
            remove[k]();
    }
}

/* Among all installer keys the highest version with a library wins, whatever
 * order the keys are listed in; a newer version without a library and a
 * name that is no version are passed over. */
TEST_F(Search, HighestInstallerVersionWins)
{
    struct Install {
        std::string key;     /* the key that holds the value */
        const char *value;
        bool library;
    } installs[] = {
        {std::string(AdoptiumJdk) + "\\17.0.9.9\\hotspot\\MSI", "Path", true},
        {std::string(AdoptiumJdk) + "\\9.0.4.11\\hotspot\\MSI", "Path", true},
        {std::string(MicrosoftJdk) + "\\21.0.5.11\\hotspot\\MSI", "Path", true},
        {std::string(MicrosoftJdk) + "\\21.0.10\\hotspot\\MSI", "Path", false},   /* newer, uninstalled */
        {std::string(ZuluKey) + "\\zulu-21", "InstallationPath", true},          /* 21 < 21.0.5.11 */
        {std::string(LibericaKey) + "\\jdk-99-ea", "InstallationPath", true},    /* no version */
        {std::string(AdoptiumJdk) + "\\" + std::string(200, '9') + "x\\hotspot\\MSI", "Path", true},
    };
    const size_t count = sizeof installs / sizeof installs[0];
    /* The platform lists subkeys in the order they were made: made forwards,
     * then backwards, every vendor key lists its versions both ways. */
    for (bool backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "made backwards" : "made forwards");
        winsim_reset();
        std::string winner;
        for (size_t n = 0; n < count; n++) {
            size_t i = backwards ? count - 1 - n : n;
            std::string home = Home("install" + std::to_string(i));
            if (installs[i].library) {
                std::string lib = Library(home);
                if (i == 2)
                    winner = lib;
            }
            Set(installs[i].key, installs[i].value, home + "\\");
        }
        ExpectFound(winner, "HKLM\\" + installs[2].key);
    }
}

/* Two installs at once, each with a library: which one the installer steps
 * take. A higher version wins whatever the vendor and the key's form; on
 * the same version the earlier key form wins (vendors in their order, JDK
 * before JRE, hotspot before openj9, MSI before EXE, zulu-N before
 * zulu-N-jre); HKCU is read only when HKLM gives nothing. */
TEST_F(Search, InstallerPlacesAgainstTheirNeighbours)
{
    struct Install {
        std::string key;   /* as winsim's helpers take it: below HKLM, or User + below HKCU */
        const char *value;
    };
    const std::string adoptium = std::string(AdoptiumJdk) + "\\21.0.5.11\\hotspot\\";
    struct Case {
        const char *name;
        Install winner, loser;
    } cases[] = {
        {"SapMachine newer than Adoptium",
         {std::string(SapMachineJdk) + "\\21.0.6", "JavaHome"}, {adoptium + "MSI", "Path"}},
        {"Adoptium newer than SapMachine",
         {adoptium + "EXE", "Path"}, {std::string(SapMachineJre) + "\\21", "JavaHome"}},
        {"MSI before EXE, same version", {adoptium + "MSI", "Path"}, {adoptium + "EXE", "Path"}},
        {"hotspot EXE before openj9 MSI, same version",
         {adoptium + "EXE", "Path"}, {std::string(AdoptiumJdk) + "\\21.0.5.11\\openj9\\MSI", "Path"}},
        {"openj9 MSI before openj9 EXE, same version",
         {"Software\\Semeru\\JRE\\17.0.9.9\\openj9\\MSI", "Path"},
         {"Software\\Semeru\\JRE\\17.0.9.9\\openj9\\EXE", "Path"}},
        {"JDK EXE before JRE MSI, same version",
         {std::string(AdoptiumJdk) + "\\17.0.9.9\\hotspot\\EXE", "Path"},
         {"Software\\Eclipse Adoptium\\JRE\\17.0.9.9\\hotspot\\MSI", "Path"}},
        {"Temurin newer than AdoptOpenJDK",
         {"Software\\Temurin\\JRE\\17.0.10.7\\hotspot\\EXE", "Path"},
         {"Software\\AdoptOpenJDK\\JDK\\17.0.9.9\\hotspot\\MSI", "Path"}},
        {"Eclipse Foundation before Temurin, same version",
         {"Software\\Eclipse Foundation\\JDK\\17.0.1.12\\hotspot\\MSI", "Path"},
         {"Software\\Temurin\\JDK\\17.0.1.12\\hotspot\\MSI", "Path"}},
        {"Temurin before AdoptOpenJDK, same version",
         {"Software\\Temurin\\JDK\\17.0.1.12\\hotspot\\MSI", "Path"},
         {"Software\\AdoptOpenJDK\\JDK\\17.0.1.12\\hotspot\\MSI", "Path"}},
        {"SapMachine JDK before JRE, same version",
         {std::string(SapMachineJdk) + "\\21", "RuntimeLib"}, {std::string(SapMachineJre) + "\\21", "RuntimeLib"}},
        {"zulu-21 before zulu-21-jre", {std::string(ZuluKey) + "\\zulu-21", "InstallationPath"},
         {std::string(ZuluKey) + "\\zulu-21-jre", "InstallationPath"}},
        {"zulu-21-jre newer than zulu-17", {std::string(ZuluKey) + "\\zulu-21-jre", "InstallationPath"},
         {std::string(ZuluKey) + "\\zulu-17", "InstallationPath"}},
        {"zulu-21-jre newer than SapMachine 17",
         {std::string("Software\\Azul Systems\\Zulu 32-bit\\zulu-21-jre"), "InstallationPath"},
         {std::string(SapMachineJdk) + "\\17.0.9", "JavaHome"}},
        {"HKLM older before HKCU newer", {adoptium + "EXE", "Path"},
         {User + std::string(SapMachineJdk) + "\\25", "JavaHome"}},
        {"HKCU highest among HKCU", {User + std::string(ZuluKey) + "\\zulu-25-jre", "InstallationPath"},
         {User + adoptium + "EXE", "Path"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool winnerFirst : {true, false}) {
            winsim_reset();
            std::string winnerLibrary;
            for (const Install *install : winnerFirst ? std::vector<const Install *>{&c.winner, &c.loser}
                                                      : std::vector<const Install *>{&c.loser, &c.winner}) {
                std::string home = Home(install == &c.winner ? "winner" : "loser");
                std::filesystem::remove_all(home + "\\bin\\server\\jvm.dll");
                std::string library = Library(home);
                Set(install->key, install->value, strcmp(install->value, "RuntimeLib") == 0 ? library : home);
                if (install == &c.winner)
                    winnerLibrary = library;
            }
            std::string where = c.winner.key.rfind(User, 0) == 0
                                    ? "HKCU\\" + c.winner.key.substr(strlen(User))
                                    : "HKLM\\" + c.winner.key;
            ExpectFound(winnerLibrary, where);
        }
    }
}

/* The HKCU step reads the installers' keys only: JavaSoft keys and the
 * legacy keys below HKCU are no place of the search. */
TEST_F(Search, UserRootHoldsOnlyInstallerKeys)
{
    std::string lib = Library(Home("user"));
    Set(std::string(User) + JdkKey, "CurrentVersion", "21");
    Set(std::string(User) + JdkKey + "\\21", "JavaHome", Home("user"));
    Set(std::string(User) + JreKey + "\\21", "RuntimeLib", lib);
    Set(std::string(User) + LegacyKey, "CurrentVersion", "1.8");
    Set(std::string(User) + LegacyKey + "\\1.8", "RuntimeLib", lib);
    Set(std::string(User) + LegacyKey + "\\1.8", "MicroVersion", "0");
    ExpectNothing(NoRuntimeMessage);
}

/* The legacy JavaSoft key read as a JRE key: what the legacy step turned
 * down, it now takes when the key leads to a library. */
TEST_F(Search, LegacyKeyReadAgain)
{
    const std::string version = std::string(LegacyKey) + "\\1.8";
    const std::string where = "HKLM\\" + version;
    const char *host = HostMachine == ImageMachineI386 ? "32-bit" : "64-bit";
    const char *other = HostMachine == ImageMachineI386 ? "64-bit" : "32-bit";

    /* Complete, with a library that is gone: its JavaHome still leads to one. */
    std::string lib = Library(Home("jre8"));
    Set(LegacyKey, "CurrentVersion", "1.8");
    Set(version, "RuntimeLib", Home("gone") + "\\bin\\server\\jvm.dll");
    Set(version, "MicroVersion", "0");
    Set(version, "JavaHome", Home("jre8"));
    ExpectFound(lib, where);

    /* No MicroVersion and a RuntimeLib of the other machine type: named as
     * the other places name it, in place of the legacy message. */
    winsim_reset();
    std::string otherLib = Library(Home("other8"), "\\bin\\server\\jvm.dll", OtherMachine);
    Set(LegacyKey, "CurrentVersion", "1.8");
    Set(version, "RuntimeLib", otherLib);
    ExpectNothing("The Java runtime at " + otherLib + " is " + other + "; this host is " + host + ". Use the " +
                  other + " host, or a " + host + " Java runtime.");

    /* No MicroVersion, and nothing the key leads to: the legacy message. */
    winsim_reset();
    Set(LegacyKey, "CurrentVersion", "1.8");
    Set(version, "JavaHome", Home("gone"));
    ExpectNothing("Cannot locate JRE 1.8 registry information. Is the JRE properly installed?");
}

TEST_F(Search, OtherMachineTypePassedOver)
{
    /* JAVA_HOME holds the other type below bin\server and nothing of this
     * host's type: the search goes on to the JDK key. */
    Library(Home("other"), "\\bin\\server\\jvm.dll", OtherMachine);
    setenv("JAVA_HOME", Home("other").c_str(), 1);
    std::string jdk = Library(Home("jdk"));
    Set(JdkKey, "CurrentVersion", "21");
    Set(std::string(JdkKey) + "\\21", "JavaHome", Home("jdk"));
    ExpectFound(jdk, std::string("HKLM\\") + JdkKey + "\\21");

    /* Below a home, a library of this host's type after one of the other is taken. */
    winsim_reset();
    std::string client = Library(Home("other"), "\\bin\\client\\jvm.dll");
    ExpectFound(client, "JAVA_HOME");

    /* A newer installer version of the other type loses to an older one that fits. */
    winsim_reset();
    unsetenv("JAVA_HOME");
    Library(Home("new"), "\\bin\\server\\jvm.dll", OtherMachine);
    Set(std::string(AdoptiumJdk) + "\\21.0.5.11\\hotspot\\MSI", "Path", Home("new") + "\\");
    std::string old = Library(Home("old"));
    Set(std::string(AdoptiumJdk) + "\\17.0.9.9\\hotspot\\MSI", "Path", Home("old") + "\\");
    ExpectFound(old, std::string("HKLM\\") + AdoptiumJdk + "\\17.0.9.9\\hotspot\\MSI");
}

/* Nothing but libraries of the other type: the first one met is named, and
 * the legacy message is not logged (the runtime is there, only unusable). */
TEST_F(Search, OnlyOtherMachineTypeNamesTheFirst)
{
    std::string first = Library(Home("jre"), "\\bin\\server\\jvm.dll", OtherMachine);
    Set(JreKey, "CurrentVersion", "11");
    Set(std::string(JreKey) + "\\11", "RuntimeLib", first);
    Library(Home("env"), "\\bin\\server\\jvm.dll", OtherMachine);
    setenv("JAVA_HOME", Home("env").c_str(), 1);
    Set(LegacyKey, "CurrentVersion", "1.8");   /* a stub: no version key */

    const char *host = HostMachine == ImageMachineI386 ? "32-bit" : "64-bit";
    const char *library = HostMachine == ImageMachineI386 ? "64-bit" : "32-bit";
    ExpectNothing("The Java runtime at " + first + " is " + library + "; this host is " + host + ". Use the " +
                  library + " host, or a " + host + " Java runtime.");
}

/* The legacy messages stay when nothing is found anywhere; a legacy stub
 * hides no runtime of a later place. */
TEST_F(Search, LegacyStub)
{
    Set(LegacyKey, "CurrentVersion", "1.8");
    Set(std::string(JdkKey) + "\\21", "JavaHome", Home("gone"));   /* no CurrentVersion, no library */
    ExpectNothing("Cannot locate JRE 1.8 registry information. Is the JRE properly installed?");

    winsim_reset();
    Set(LegacyKey, "CurrentVersion", "1.8");
    std::string lib = Library(Home("temurin"));
    std::string key = std::string(AdoptiumJdk) + "\\21.0.5.11\\hotspot\\MSI";
    Set(key, "Path", Home("temurin") + "\\");
    ExpectFound(lib, "HKLM\\" + key);
}

/* A legacy key whose library is gone, or is of the other machine type, hides
 * no runtime of a later place; with nothing later it is used as it always
 * was, so that loading it says what is wrong, and the search logs nothing. */
TEST_F(Search, StaleLegacyLibrary)
{
    const std::string legacyVersion = std::string(LegacyKey) + "\\1.8";
    const struct {
        const char *name;
        std::function<std::string(Search *)> legacyLibrary;
    } cases[] = {
        {"missing file", [](Search *t) { return t->Home("uninstalled") + "\\bin\\client\\jvm.dll"; }},
        {"other machine type",
         [](Search *t) { return t->Library(t->Home("other"), "\\bin\\client\\jvm.dll", OtherMachine); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        std::string legacy = c.legacyLibrary(this);
        Set(LegacyKey, "CurrentVersion", "1.8");
        Set(legacyVersion, "RuntimeLib", legacy);
        Set(legacyVersion, "MicroVersion", "0");

        std::string path;
        EXPECT_EQ(Find(&path), 0);
        EXPECT_EQ(path, legacy);
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{});

        winsim_reset();
        Set(LegacyKey, "CurrentVersion", "1.8");
        Set(legacyVersion, "RuntimeLib", legacy);
        Set(legacyVersion, "MicroVersion", "0");
        std::string jdk = Library(Home("jdk21"));
        Set(JdkKey, "CurrentVersion", "21");
        Set(std::string(JdkKey) + "\\21", "JavaHome", Home("jdk21"));
        ExpectFound(jdk, std::string("HKLM\\") + JdkKey + "\\21");
    }
}

/* The service's RuntimeLib, once set, decides alone: it is handed on even
 * when no such file exists, and no other place is looked at. Values that
 * are not set, or not usable, leave the search to the other places. */
TEST_F(Search, ServiceChoice)
{
    std::string legacy = Library(Home("legacy"));
    auto legacyRuntime = [&] {
        Set(LegacyKey, "CurrentVersion", "1.8");
        Set(std::string(LegacyKey) + "\\1.8", "RuntimeLib", legacy);
        Set(std::string(LegacyKey) + "\\1.8", "MicroVersion", "0");
    };
    const std::string where = std::string("HKLM\\") + ParametersKey;

    legacyRuntime();
    Set(ParametersKey, "RuntimeLib", "C:\\nowhere\\jvm.dll");
    int opens = 0;
    ExpectFound("C:\\nowhere\\jvm.dll", where);
    opens = winsim_call_count("RegOpenKeyExA");
    EXPECT_EQ(opens, 1) << "only the Parameters key is read";
    EXPECT_EQ(winsim_call_count("GetFileAttributesA"), 0);

    /* REG_EXPAND_SZ is expanded; REG_SZ is taken as it stands. */
    setenv("KV_SEARCH_JDK", Home("jdk").c_str(), 1);
    const char expandable[] = "%KV_SEARCH_JDK%\\bin\\server\\jvm.dll";
    winsim_reset();
    winsim_registry_set(ParametersKey, "RuntimeLib", REG_EXPAND_SZ, expandable, sizeof expandable);
    ExpectFound(Home("jdk") + "\\bin\\server\\jvm.dll", where);
    winsim_reset();
    Set(ParametersKey, "RuntimeLib", expandable);
    ExpectFound(expandable, where);

    const std::string longest(MAX_PATH - 1, 'p');
    winsim_reset();
    Set(ParametersKey, "RuntimeLib", longest);
    ExpectFound(longest, where);

    /* Expanded, the path keeps one byte of the buffer spare for the ANSI
     * call: MAX_PATH - 2 characters fit, one more does not. */
    setenv("KV_SEARCH_LONG", std::string(MAX_PATH - 4, 'x').c_str(), 1);
    const char longestExpanded[] = "%KV_SEARCH_LONG%ab";
    winsim_reset();
    winsim_registry_set(ParametersKey, "RuntimeLib", REG_EXPAND_SZ, longestExpanded, sizeof longestExpanded);
    ExpectFound(std::string(MAX_PATH - 4, 'x') + "ab", where);
    const char tooLongExpanded[] = "%KV_SEARCH_LONG%abc";
    const char expandsToNothing[] = "%KV_SEARCH_EMPTY%";
    setenv("KV_SEARCH_EMPTY", "", 1);
    struct Case {
        const char *name;
        std::function<void()> set;
    } notSet[] = {
        {"empty", [] { winsim_registry_set_string(ParametersKey, "RuntimeLib", ""); }},
        {"REG_DWORD", [] { winsim_registry_set_dword(ParametersKey, "RuntimeLib", 1); }},
        {"MAX_PATH characters",
         [] { winsim_registry_set_string(ParametersKey, "RuntimeLib", std::string(MAX_PATH, 'p').c_str()); }},
        {"unterminated, filling MAX_PATH",
         [] {
             std::string bytes(MAX_PATH, 'p');
             winsim_registry_set(ParametersKey, "RuntimeLib", REG_SZ, bytes.data(), MAX_PATH);
         }},
        {"too long once expanded",
         [&] {
             winsim_registry_set(ParametersKey, "RuntimeLib", REG_EXPAND_SZ, tooLongExpanded, sizeof tooLongExpanded);
         }},
        {"empty once expanded",
         [&] {
             winsim_registry_set(ParametersKey, "RuntimeLib", REG_EXPAND_SZ, expandsToNothing,
                                 sizeof expandsToNothing);
         }},
        {"expansion fails",
         [&] {
             winsim_registry_set(ParametersKey, "RuntimeLib", REG_EXPAND_SZ, expandable, sizeof expandable);
             winsim_fail("ExpandEnvironmentStringsA", ERROR_NOT_ENOUGH_MEMORY);
         }},
    };
    for (const Case &c : notSet) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        legacyRuntime();
        c.set();
        std::string path;
        EXPECT_EQ(Find(&path), 0);
        EXPECT_EQ(path, legacy);
        EXPECT_EQ(LoggedTexts(), std::vector<std::string>{});
    }
    unsetenv("KV_SEARCH_JDK");
    unsetenv("KV_SEARCH_LONG");
    unsetenv("KV_SEARCH_EMPTY");
}

/* Bad data in any of the keys means "not here": values of another type,
 * without terminator, too long for MAX_PATH once the library is appended,
 * names the platform cannot hand over in 256 bytes. */
TEST_F(Search, BadDataIsNotHere)
{
    const std::string deep = Home(std::string(MAX_PATH - dir_.size() - 1 - 19, 'd'));   /* + \bin\server\jvm.dll = 260 */
    struct Case {
        const char *name;
        std::function<void(Search &)> spoil;
    } cases[] = {
        {"JRE RuntimeLib of another type",
         [](Search &) {
             Set(JreKey, "CurrentVersion", "11");
             winsim_registry_set_dword((std::string(JreKey) + "\\11").c_str(), "RuntimeLib", 7);
         }},
        {"JRE CurrentVersion of 256 characters, no version subkeys",
         [](Search &) { Set(JreKey, "CurrentVersion", std::string(256, '1')); }},
        {"JDK JavaHome unterminated, filling MAX_PATH",
         [](Search &t) {
             std::string bytes = t.Home("jdk") + std::string(MAX_PATH, 'h');
             Set(JdkKey, "CurrentVersion", "21");
             winsim_registry_set((std::string(JdkKey) + "\\21").c_str(), "JavaHome", REG_SZ, bytes.data(), MAX_PATH);
         }},
        {"JAVA_HOME whose library path needs MAX_PATH + 1 bytes",
         [deep](Search &t) {
             /* The library exists, and so does the file that its path cut
              * to MAX_PATH would name. */
             t.Library(deep);
             t.Library(deep, "\\bin\\server\\jvm.dl");
             setenv("JAVA_HOME", deep.c_str(), 1);
         }},
        {"JAVA_HOME of MAX_PATH characters",
         [](Search &) { setenv("JAVA_HOME", std::string(MAX_PATH, 'j').c_str(), 1); }},
        {"JAVA_HOME that is a directory's library",
         [](Search &t) {
             std::filesystem::create_directory(t.Home("dir") + "\\bin\\server\\jvm.dll");
             setenv("JAVA_HOME", t.Home("dir").c_str(), 1);
         }},
        {"installer Path of another type",
         [](Search &) {
             winsim_registry_set_dword((std::string(AdoptiumJdk) + "\\21\\hotspot\\MSI").c_str(), "Path", 1);
         }},
        {"installer version name of 256 characters",
         [](Search &t) {
             t.Library(t.Home("longname"));
             Set(std::string(ZuluKey) + "\\zulu-" + std::string(251, '1'), "InstallationPath", t.Home("longname"));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        unsetenv("JAVA_HOME");
        c.spoil(*this);
        ExpectNothing(NoRuntimeMessage);
    }
}

/* A version name of 255 characters is handed over whole and compared; one
 * of 256 is skipped and the listing goes on past it. */
TEST_F(Search, SubkeyNamesUpTo255Characters)
{
    const std::string longest = "zulu-" + std::string(250, '1');
    /* Made first, so listed first (the platform keeps the order of making),
     * and of a higher version, with a library: taken if it were read. */
    Library(Home("skipped"));
    Set(std::string(ZuluKey) + "\\zulu-" + std::string(250, '9') + "9", "InstallationPath", Home("skipped"));
    std::string lib = Library(Home("longest"));
    Set(std::string(ZuluKey) + "\\" + longest, "InstallationPath", Home("longest"));
    ExpectFound(lib, std::string("HKLM\\") + ZuluKey + "\\" + longest);

    /* The longest key path and message of all: a 255-character version
     * below the longest vendor and key form, below HKCU. */
    winsim_reset();
    const std::string key = "Software\\Eclipse Foundation\\JRE\\" + std::string(255, '8') + "\\openj9\\EXE";
    Set(User + key, "Path", Home("longest"));
    ExpectFound(lib, "HKCU\\" + key);
}

/* At most MaxSubkeysPerKey subkeys of one key are looked at, below either root. */
TEST_F(Search, SubkeyCountIsBounded)
{
    std::string within = Library(Home("within"));
    Library(Home("beyond"));
    for (const std::string &root : {std::string(), std::string(User)}) {
        SCOPED_TRACE(root);
        winsim_reset();
        char name[16];
        for (int i = 0; i < MaxSubkeysPerKey + 8; i++) {
            snprintf(name, sizeof name, "zulu-1.%04d", i);
            winsim_registry_set_string((root + ZuluKey + "\\" + name).c_str(), "Other", "x");
        }
        Set(root + ZuluKey + "\\zulu-1.1000", "InstallationPath", Home("within"));
        snprintf(name, sizeof name, "zulu-1.%04d", MaxSubkeysPerKey + 7);
        Set(root + ZuluKey + "\\" + name, "InstallationPath", Home("beyond"));
        ExpectFound(within, (root.empty() ? "HKLM\\" : "HKCU\\") + std::string(ZuluKey) + "\\zulu-1.1000");
    }
}

/* A failing platform call of the search ends that place only; the next
 * place is still searched and nothing is left open. */
TEST_F(Search, FailingCallsEndOnlyTheirPlace)
{
    struct Case {
        const char *function;
        std::function<void(Search &)> fill;
        const char *where;   /* of the library found, or nullptr for none */
    } cases[] = {
        {"RegEnumKeyExA",
         [](Search &t) {
             Set(JreKey, "CurrentVersion", "11");   /* no such subkey: the subkeys are listed */
             Set(std::string(JreKey) + "\\9", "JavaHome", t.Home("java"));
             setenv("JAVA_HOME", t.Home("java").c_str(), 1);
         },
         "JAVA_HOME"},
        {"GetEnvironmentVariableA",
         [](Search &t) {
             setenv("JAVA_HOME", t.Home("java").c_str(), 1);
             Set(JdkKey, "CurrentVersion", "21");
             Set(std::string(JdkKey) + "\\21", "JavaHome", t.Home("java"));
         },
         "HKLM\\Software\\JavaSoft\\JDK\\21"},
        {"GetFileAttributesA", [](Search &t) { setenv("JAVA_HOME", t.Home("java").c_str(), 1); }, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.function);
        winsim_reset();
        unsetenv("JAVA_HOME");
        std::string lib = Library(Home("java"));
        c.fill(*this);
        winsim_fail(c.function, ERROR_ACCESS_DENIED, 0, -1);
        if (c.where != nullptr)
            ExpectFound(lib, c.where);
        else
            ExpectNothing(NoRuntimeMessage);
        EXPECT_GT(winsim_call_count(c.function), 0);
    }
}

}  // namespace
