// The list settings JvmOptions and Environment: their parsers, what the
// settings reader takes from the registry and refuses, the run's end on a
// refused value, the order of the VM options, and the environment as the
// runtime search sees it.
#include "support.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "args/args.h"
#include "fakejvm.h"

using namespace kvtest;

namespace {

typedef std::vector<std::string> Strings;

/* A REG_MULTI_SZ as the registry holds it: every string with its NUL, and
 * one more NUL. */
std::string MultiString(const Strings &entries)
{
    // The final NUL is added for an empty list too, so MultiString({}) is one NUL byte, while
    // {"-ea"} gives the five bytes -ea, NUL, NUL. An entry that holds an empty string would come
    // out as a bare NUL, which the parser takes for an empty entry or for the end of the list.
    std::string data;
    for (const std::string &entry : entries)
        data += entry + '\0';
    return data + '\0';
}

// Test data with NULs inside needs its size given: a std::string made from the bare literal would
// stop at the first NUL. The size leaves out the NUL the compiler puts behind the literal, so
// "-ea\0-da" is passed with 7.
std::string Bytes(const char *text, size_t size)
{
    return std::string(text, size);
}

// The numbers run from 0 to count - 1, so Numbered("-Dk", 1024) ends with -Dk1023. No entry is
// empty or repeated.
Strings Numbered(const char *prefix, int count)
{
    Strings entries;
    for (int i = 0; i < count; i++)
        entries.push_back(prefix + std::to_string(i));
    return entries;
}

// The end of the data is judged apart from the entries: with no double NUL the problem is
// ListUnterminated and the entry number stays 0. The other problems name an entry counted from 1.
// No bytes, one NUL and two NULs all mean an empty list, but a third NUL makes the first entry an
// empty string and is refused.
TEST(ListShapes, SplitMultiStringTakesWellFormedListsAndNamesTheFirstProblem)
{
    // ListEntryCapacity counts the closing NUL, so the longest entry is one character shorter. The
    // last case adds one "x" to it and must be refused as entry 3.
    const std::string longest(ListEntryCapacity - 1, 'x');
    struct Case {
        const char *name;
        std::string data;
        int problem;
        DWORD entryNumber;
        Strings entries;
    } cases[] = {
        {"no bytes", "", ListOk, 0, {}},
        {"one NUL", Bytes("\0", 1), ListOk, 0, {}},
        {"two NULs", Bytes("\0\0", 2), ListOk, 0, {}},
        {"one entry", MultiString({"-ea"}), ListOk, 0, {"-ea"}},
        {"entries in order", MultiString({"-ea", "-verbose:gc", "-Da=b c"}), ListOk, 0, {"-ea", "-verbose:gc", "-Da=b c"}},
        {"1024 entries", MultiString(Numbered("-Dk", 1024)), ListOk, 0, Numbered("-Dk", 1024)},
        {"an entry of 8191 characters", MultiString({"a", longest}), ListOk, 0, {"a", longest}},
        {"no NUL", "-ea", ListUnterminated, 0, {}},
        {"one NUL after an entry", Bytes("-ea\0", 4), ListUnterminated, 0, {}},
        {"text after the last NUL", Bytes("-ea\0-da", 7), ListUnterminated, 0, {}},
        {"three NULs", Bytes("\0\0\0", 3), ListEmptyEntry, 1, {}},
        {"an empty first entry", Bytes("\0-ea\0\0", 6), ListEmptyEntry, 1, {}},
        {"an empty entry in the middle", Bytes("-ea\0\0-da\0\0", 10), ListEmptyEntry, 2, {}},
        {"1025 entries", MultiString(Numbered("-Dk", 1025)), ListTooManyEntries, 1025, {}},
        {"an entry of 8192 characters", MultiString({"a", "b", longest + "x"}), ListEntryTooLong, 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The vector holds exactly the bytes of the case. A std::string keeps a NUL of its own
        // behind them, which would hide a parser that reads past the given size when the final NUL
        // is absent.
        std::vector<char> data(c.data.begin(), c.data.end());
        // One slot more than the parser is told of. It starts as null and must still be null at
        // the end, which the cases of 1024 and 1025 entries put to the test.
        std::vector<char *> entries(MaxListEntries + 1, nullptr);
        // 77 is a value no case expects, so a result the parser forgot to write shows up. It has
        // to set both, also when it refuses the list.
        DWORD count = 77;
        DWORD entryNumber = 77;
        EXPECT_EQ(SplitMultiString(data.data(), static_cast<DWORD>(data.size()), entries.data(), MaxListEntries,
                                   ListEntryCapacity, &count, &entryNumber),
                  c.problem);
        EXPECT_EQ(entryNumber, c.entryNumber);
        // A refused list counts no entries, even when good ones came before the bad one: with 1025
        // entries the count is 0, not 1024.
        EXPECT_EQ(count, c.problem == ListOk ? c.entries.size() : 0u);
        if (c.problem == ListOk) {
            EXPECT_EQ(ListStrings(count, entries.data()), c.entries);
        }
        EXPECT_EQ(entries[MaxListEntries], nullptr) << "written past the entry array";
    }
}

TEST(ListShapes, SplitEnvironmentEntryTakesTheNameBeforeTheFirstEquals)
{
    struct Case {
        const char *entry;
        int problem;
        size_t nameLength;
    } cases[] = {
        {"JAVA_HOME=C:\\jdk", EntryOk, 9}, {"A=", EntryOk, 1},      {"A==b", EntryOk, 1},
        {"=x", EntryEmptyName, 99},        {"=", EntryEmptyName, 99}, {"JAVA_HOME", EntryNoEquals, 99},
    };
    for (const Case &c : cases) {
        // 99 marks a length that was not written: on a refused entry the parser leaves the
        // caller's variable alone. In "A==b" the name ends at the first equals sign, so the length
        // is 1 and the value is "=b".
        size_t nameLength = 99;
        EXPECT_EQ(SplitEnvironmentEntry(c.entry, &nameLength), c.problem) << c.entry;
        EXPECT_EQ(nameLength, c.nameLength) << c.entry;
    }
}

// The bytes go into the registry exactly as given, with no NUL added. Callers that want a
// terminated string therefore append '\0' themselves, and a case can leave it out on purpose.
void StoreList(const char *name, DWORD type, const std::string &data)
{
    winsim_registry_set(ParametersKey, name, type, data.data(), static_cast<DWORD>(data.size()));
}

/* A refused value: how it is stored, what the host says and the error the
 * run ends with. */
struct Refused {
    const char *name;
    // Storing is put off until the test calls it, because the registry is reset, or the run's
    // process set up, after the list of cases has been built.
    std::function<void()> store;
    // The text without the "Korvane: " in front: the log shows it with that prefix, the console
    // without.
    std::string message;
    DWORD error;
};

// Builds the whole table anew at each call. The parameterised test picks its case by index, so the
// order and the number of entries must not change from one call to the next. The lambdas copy what
// they use, since the locals here are gone by the time they run.
std::vector<Refused> RefusedValues()
{
    // Two characters and ListEntryCapacity - 2 more make ListEntryCapacity characters, already one
    // over the longest entry.
    const std::string longEntry = "-D" + std::string(ListEntryCapacity - 2, 'v');
    const std::string longName(300, 'N');
    const DWORD one = 1;
    std::vector<Refused> refused;
    // Both lists have to refuse the same forms with the same words, only the name of the value
    // differing.
    for (const char *name : {"JvmOptions", "Environment"}) {
        const std::string value = std::string("The ") + name + " value ";
        // An entry that is good for the setting in question, so that nothing but the tested form
        // can be the ground for the refusal.
        const char *entry = strcmp(name, "JvmOptions") == 0 ? "-ea" : "A=b";
        refused.push_back({"REG_SZ", [=] { StoreList(name, REG_SZ, std::string(entry) + '\0'); },
                           value + "is not of type REG_MULTI_SZ.", ERROR_INVALID_DATA});
        refused.push_back({"REG_EXPAND_SZ", [=] { StoreList(name, REG_EXPAND_SZ, std::string(entry) + '\0'); },
                           value + "is not of type REG_MULTI_SZ.", ERROR_INVALID_DATA});
        refused.push_back({"REG_DWORD",
                           [=] { winsim_registry_set(ParametersKey, name, REG_DWORD, &one, sizeof one); },
                           value + "is not of type REG_MULTI_SZ.", ERROR_INVALID_DATA});
        // For "-ea" this stores four bytes: the entry is closed, the list is not.
        refused.push_back({"no final double NUL", [=] { StoreList(name, REG_MULTI_SZ, std::string(entry) + '\0'); },
                           value + "is not a well-formed REG_MULTI_SZ: it does not end with two NUL characters.",
                           ERROR_INVALID_DATA});
        refused.push_back({"an empty entry in the middle",
                           [=] { StoreList(name, REG_MULTI_SZ, std::string(entry) + '\0' + '\0' + entry + '\0' + '\0'); },
                           value + "has an empty string at entry 2.", ERROR_INVALID_DATA});
        // The entries K=0 to K=1024 are good options in form and good NAME=value pairs, so the
        // count alone is at fault.
        refused.push_back({"1025 entries", [=] { StoreList(name, REG_MULTI_SZ, MultiString(Numbered("K=", 1025))); },
                           value + "has more than 1024 entries.", ERROR_INVALID_DATA});
        // The long entry starts with an equals sign, which in Environment would also be an empty
        // name. The expected message speaks of the length, so the shape of the list is checked
        // before its NAME=value pairs.
        refused.push_back({"an entry of 8192 characters",
                           [=] { StoreList(name, REG_MULTI_SZ, MultiString({"A=1", "B=2", "=" + longEntry})); },
                           value + "has an entry longer than 8191 characters: entry 3.", ERROR_INVALID_DATA});
        /* Read, then refused; and beyond what the wide form of the largest
         * list would take, refused unread. */
        refused.push_back({"larger than the largest list",
                           [=] { StoreList(name, REG_MULTI_SZ, std::string(ListValueCapacity + 1, '\0')); },
                           value + "is larger than 8388609 bytes.", ERROR_INVALID_DATA});
        refused.push_back({"larger than twice the largest list",
                           [=] { StoreList(name, REG_MULTI_SZ, std::string(2 * ListValueCapacity + 1, '\0')); },
                           value + "is larger than 8388609 bytes.", ERROR_INVALID_DATA});
    }
    refused.push_back({"a LogPath of REG_MULTI_SZ", [] { StoreList("LogPath", REG_MULTI_SZ, MultiString({"C:\\logs"})); },
                       "The LogPath value is not of type REG_SZ or REG_EXPAND_SZ.", ERROR_INVALID_DATA});
    refused.push_back({"a LogPath of REG_DWORD",
                       [=] { winsim_registry_set(ParametersKey, "LogPath", REG_DWORD, &one, sizeof one); },
                       "The LogPath value is not of type REG_SZ or REG_EXPAND_SZ.", ERROR_INVALID_DATA});
    // LogPathCapacity includes the NUL. As many characters as that are one too many; the longest
    // path that is taken, one shorter, is a case of LogSettingsAreReadWithTheirDefaults.
    refused.push_back({"a LogPath of 260 characters",
                       [] { StoreList("LogPath", REG_SZ, std::string(LogPathCapacity, 'L') + '\0'); },
                       "The LogPath value is longer than 259 characters.", ERROR_INVALID_DATA});
    // The bad entry is the second, and the message quotes its text instead of giving its number as
    // the list problems do.
    refused.push_back({"an Environment entry without '='",
                       [] { StoreList("Environment", REG_MULTI_SZ, MultiString({"A=1", "JAVA_HOME"})); },
                       "The Environment entry \"JAVA_HOME\" has no '='.", ERROR_INVALID_DATA});
    refused.push_back({"an Environment entry with an empty name",
                       [] { StoreList("Environment", REG_MULTI_SZ, MultiString({"=C:\\jdk"})); },
                       "The Environment entry \"=C:\\jdk\" has an empty name.", ERROR_INVALID_DATA});
    // 300 characters without an equals sign; the message quotes the first QuotedEntryLength of
    // them, with no mark that the rest was cut.
    refused.push_back({"a long Environment entry is quoted in part",
                       [=] { StoreList("Environment", REG_MULTI_SZ, MultiString({longName})); },
                       "The Environment entry \"" + std::string(QuotedEntryLength, 'N') + "\" has no '='.",
                       ERROR_INVALID_DATA});
    refused.push_back({"a ReadyWhen of another word", [] { StoreList("ReadyWhen", REG_SZ, std::string("ready") + '\0'); },
                       "The ReadyWhen value \"ready\" is neither main nor application.", ERROR_INVALID_DATA});
    // A value that is present but empty is refused, whereas a missing one means main.
    refused.push_back({"an empty ReadyWhen", [] { StoreList("ReadyWhen", REG_SZ, std::string(1, '\0')); },
                       "The ReadyWhen value \"\" is neither main nor application.", ERROR_INVALID_DATA});
    // Blanks are not trimmed: "main " is another word than "main".
    refused.push_back({"a ReadyWhen with a blank", [] { StoreList("ReadyWhen", REG_SZ, std::string("main ") + '\0'); },
                       "The ReadyWhen value \"main \" is neither main nor application.", ERROR_INVALID_DATA});
    // ReadyWhenCapacity - 1 characters, 63, still fit the buffer with their NUL, so the message
    // can quote the word in full. One more, as in the next case, and the message names the length
    // instead.
    refused.push_back({"the longest ReadyWhen",
                       [] { StoreList("ReadyWhen", REG_SZ, std::string(ReadyWhenCapacity - 1, 'R') + '\0'); },
                       "The ReadyWhen value \"" + std::string(ReadyWhenCapacity - 1, 'R') +
                           "\" is neither main nor application.",
                       ERROR_INVALID_DATA});
    refused.push_back({"a ReadyWhen too long to quote",
                       [] { StoreList("ReadyWhen", REG_SZ, std::string(ReadyWhenCapacity, 'R') + '\0'); },
                       "The ReadyWhen value is neither main nor application: it is longer than 63 characters.",
                       ERROR_INVALID_DATA});
    refused.push_back({"a ReadyWhen of REG_DWORD",
                       [=] { winsim_registry_set(ParametersKey, "ReadyWhen", REG_DWORD, &one, sizeof one); },
                       "The ReadyWhen value is not of type REG_SZ.", ERROR_INVALID_DATA});
    return refused;
}

class Settings : public HostTest {};

/* Every refused form: one message, the run's error, both lists empty and
 * nothing of them kept. */
TEST_F(Settings, RefusedValuesAreNamedOnceAndNothingIsKept)
{
    for (const Refused &c : RefusedValues()) {
        SCOPED_TRACE(c.name);
        // The cases share one process, so the registry and the log of the case before have to go
        // first, or the check for a single message would count the old ones.
        winsim_reset();
        // Read before the refused value and checked below: a refusal does not undo the numbers
        // already taken.
        winsim_registry_set_dword(ParametersKey, "StartTimeout", 7);
        /* A good list beside the refused one is given up too. */
        StoreList("JvmOptions", REG_MULTI_SZ, MultiString({"-ea"}));
        // When the case is about JvmOptions, this replaces the good list stored above. In the
        // other cases the good list stays and has to be given up along with the refused value.
        c.store();
        // Counted after the values are stored and before the read, so that an equal count
        // afterwards means the read released each block it took.
        long live = LiveBlocks();
        HostSettings settings;
        // A pattern instead of zeros: a count or block pointer the reader fails to clear would
        // otherwise pass the checks by chance.
        memset(&settings, 0x5A, sizeof settings);
        EXPECT_EQ(ReadHostSettings(&settings), c.error);
        EXPECT_EQ(LoggedTexts(), Strings{"Korvane: " + c.message});
        EXPECT_EQ(settings.startTimeoutS, 7u);
        EXPECT_EQ(settings.jvmOptions.count, 0u);
        EXPECT_EQ(settings.environment.count, 0u);
        EXPECT_EQ(settings.jvmOptions.block, nullptr);
        EXPECT_EQ(settings.environment.block, nullptr);
        EXPECT_EQ(LiveBlocks(), live);
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
    }
}

TEST_F(Settings, ListsAreReadAsStored)
{
    /* Just over half the largest list: its wide form, which the size query
     * may give, is over the largest list, and it is read all the same. */
    Strings overHalf;
    // The numbers 1000 to 1519 have four digits each, so every entry is 3 + 4 + 1 + 8080 = 8088
    // characters, 8089 bytes with its NUL. 520 of them and the final NUL make 4206281 bytes;
    // doubled that is 8412562, over the bound of 8388609.
    for (int i = 0; i < 520; i++)
        overHalf.push_back("-Dk" + std::to_string(1000 + i) + "=" + std::string(8080, 'v'));
    // The case is worth something only while the list lies between half the bound and the bound.
    // These two stop the test if a changed capacity moves it out of that range.
    ASSERT_GT(2 * MultiString(overHalf).size(), static_cast<size_t>(ListValueCapacity));
    ASSERT_LT(MultiString(overHalf).size(), static_cast<size_t>(ListValueCapacity));
    struct Case {
        const char *name;
        std::function<void()> store;
        Strings jvmOptions;
        Strings environment;
    } cases[] = {
        {"no Parameters key", [] {}, {}, {}},
        {"neither value", [] { winsim_registry_set_dword(ParametersKey, "StartTimeout", 7); }, {}, {}},
        {"empty lists",
         [] {
             // A value with no data at all, next to one of two NULs: either way of storing an
             // empty list gives a count of 0.
             StoreList("JvmOptions", REG_MULTI_SZ, "");
             StoreList("Environment", REG_MULTI_SZ, Bytes("\0\0", 2));
         },
         {}, {}},
        {"both",
         [] {
             StoreList("JvmOptions", REG_MULTI_SZ,
                       MultiString({"--add-opens=java.base/java.lang=ALL-UNNAMED", "-ea", "-javaagent:C:\\a b\\x.jar=k=v"}));
             // The read keeps %A% as it is, for expansion belongs to ApplyEnvironment, and it
             // keeps "C=", whose empty value is a request to remove the variable.
             StoreList("Environment", REG_MULTI_SZ, MultiString({"A=1", "B=%A%;x", "C="}));
         },
         {"--add-opens=java.base/java.lang=ALL-UNNAMED", "-ea", "-javaagent:C:\\a b\\x.jar=k=v"},
         {"A=1", "B=%A%;x", "C="}},
        {"1024 entries", [] { StoreList("JvmOptions", REG_MULTI_SZ, MultiString(Numbered("-Dk", 1024))); },
         Numbered("-Dk", 1024), {}},
        {"over half the largest list", [&] { StoreList("JvmOptions", REG_MULTI_SZ, MultiString(overHalf)); },
         overHalf, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        c.store();
        HostSettings settings;
        memset(&settings, 0x5A, sizeof settings);
        EXPECT_EQ(ReadHostSettings(&settings), 0u);
        EXPECT_TRUE(LoggedTexts().empty());
        EXPECT_EQ(ListStrings(settings.jvmOptions.count, settings.jvmOptions.entries), c.jvmOptions);
        EXPECT_EQ(ListStrings(settings.environment.count, settings.environment.entries), c.environment);
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
        // After a successful read the lists belong to the caller. Both are released in every case,
        // so ReleaseSettingList has to take an empty list as well.
        ReleaseSettingList(&settings.jvmOptions);
        ReleaseSettingList(&settings.environment);
    }
    // Checked once after all the cases: a block left by any one of them would still be counted
    // here.
    EXPECT_EQ(LiveBlocks(), 0);
}

/* A read that fails other than for a missing key or value ends the run
 * with its error: the size query, the allocation, the read itself. */
/* The log settings: LogPath as stored, with its type (REG_NONE when it is
 * missing); LogMaxBytes and LogKeepFiles with their defaults and bounds. */
TEST_F(Settings, LogSettingsAreReadWithTheirDefaults)
{
    const DWORD zero = 0;
    struct Case {
        const char *name;
        std::function<void()> store;
        std::string logPath;
        DWORD logPathType;
        DWORD maxBytes;
        DWORD keepFiles;
    } cases[] = {
        {"none", [] {}, "", REG_NONE, DefaultLogMaxBytes, DefaultLogKeepFiles},
        {"all",
         [] {
             StoreList("LogPath", REG_SZ, std::string("D:\\logs") + '\0');
             winsim_registry_set_dword(ParametersKey, "LogMaxBytes", 4096);
             winsim_registry_set_dword(ParametersKey, "LogKeepFiles", 99);
         },
         "D:\\logs", REG_SZ, 4096, 99},
        {"expandable, none kept",
         [] {
             // The path is kept unexpanded, with its type beside it, so that whoever uses it can
             // tell whether %BASE% is to be expanded.
             StoreList("LogPath", REG_EXPAND_SZ, std::string("%BASE%\\logs") + '\0');
             winsim_registry_set_dword(ParametersKey, "LogKeepFiles", 0);
         },
         "%BASE%\\logs", REG_EXPAND_SZ, DefaultLogMaxBytes, 0},
        {"empty: no logs, out-of-bound numbers",
         [&] {
             // An empty LogPath is not the same as a missing one: both read as "", and only the
             // type, REG_SZ against REG_NONE, tells them apart.
             StoreList("LogPath", REG_SZ, std::string(1, '\0'));
             winsim_registry_set(ParametersKey, "LogMaxBytes", REG_DWORD, &zero, sizeof zero);
             // One over the 99 accepted above. A number out of bounds falls back to the default
             // without a message and does not end the run; a LogMaxBytes of 0 is treated the same
             // way, while a LogKeepFiles of 0 is a valid choice.
             winsim_registry_set_dword(ParametersKey, "LogKeepFiles", 100);
         },
         "", REG_SZ, DefaultLogMaxBytes, DefaultLogKeepFiles},
        {"numbers of another type",
         [] {
             // A number of the wrong type also falls back to its default in silence, unlike a
             // LogPath or a list of the wrong type, which is refused.
             StoreList("LogMaxBytes", REG_SZ, std::string("100") + '\0');
             StoreList("LogKeepFiles", REG_SZ, std::string("1") + '\0');
         },
         "", REG_NONE, DefaultLogMaxBytes, DefaultLogKeepFiles},
        {"the longest LogPath", [] { StoreList("LogPath", REG_SZ, std::string(LogPathCapacity - 1, 'L') + '\0'); },
         std::string(LogPathCapacity - 1, 'L'), REG_SZ, DefaultLogMaxBytes, DefaultLogKeepFiles},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        c.store();
        HostSettings settings;
        memset(&settings, 0x5A, sizeof settings);
        EXPECT_EQ(ReadHostSettings(&settings), 0u);
        EXPECT_TRUE(LoggedTexts().empty());
        EXPECT_EQ(std::string(settings.logPath), c.logPath);
        EXPECT_EQ(settings.logPathType, c.logPathType);
        EXPECT_EQ(settings.logMaxBytes, c.maxBytes);
        EXPECT_EQ(settings.logKeepFiles, c.keepFiles);
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
    }
}

/* ReadyWhen: main when missing, either word in any case, also stored as
 * REG_EXPAND_SZ. */
TEST_F(Settings, ReadyWhenIsMainOrApplication)
{
    // The last case stores the word without a NUL. The registry does not promise one for string
    // data, so the reader has to end the string itself before it compares.
    struct Case {
        const char *name;
        std::function<void()> store;
        int readyWhen;
    } cases[] = {
        {"missing", [] {}, ReadyWhenMain},
        {"main", [] { StoreList("ReadyWhen", REG_SZ, std::string("main") + '\0'); }, ReadyWhenMain},
        {"MAIN", [] { StoreList("ReadyWhen", REG_SZ, std::string("MAIN") + '\0'); }, ReadyWhenMain},
        {"application", [] { StoreList("ReadyWhen", REG_SZ, std::string("application") + '\0'); },
         ReadyWhenApplication},
        {"Application, expandable", [] { StoreList("ReadyWhen", REG_EXPAND_SZ, std::string("Application") + '\0'); },
         ReadyWhenApplication},
        {"application without its terminator", [] { StoreList("ReadyWhen", REG_SZ, "application"); },
         ReadyWhenApplication},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        c.store();
        HostSettings settings;
        memset(&settings, 0x5A, sizeof settings);
        EXPECT_EQ(ReadHostSettings(&settings), 0u);
        EXPECT_EQ(settings.readyWhen, c.readyWhen);
        EXPECT_TRUE(LoggedTexts().empty());
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
    }
}

TEST_F(Settings, AFailedReadIsNamedWithItsError)
{
    struct Case {
        const char *name;
        // The third argument of winsim_fail is the number of calls let through first, the fourth
        // how many then fail. Four numbers are read before ReadyWhen, so 4 hits ReadyWhen, 5
        // LogPath and 6 JvmOptions. A list takes two queries, so 6 and 7 are the size and data of
        // JvmOptions, 8 and 9 those of Environment. A new setting read earlier shifts all of
        // these.
        std::function<void()> fail;
        std::string message;
        DWORD error;
    } cases[] = {
        /* The reads in order: StartTimeout, StopTimeout, LogMaxBytes and
         * LogKeepFiles (each a key opened and a value queried), ReadyWhen's
         * and LogPath's key and one read each, then each list's key, size
         * and data. */
        {"ReadyWhen's key", [] { winsim_fail("RegOpenKeyExA", ERROR_ACCESS_DENIED, 4, 1); },
         "The ReadyWhen value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"ReadyWhen's read", [] { winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED, 4, 1); },
         "The ReadyWhen value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"LogPath's key", [] { winsim_fail("RegOpenKeyExA", ERROR_ACCESS_DENIED, 5, 1); },
         "The LogPath value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"LogPath's read", [] { winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED, 5, 1); },
         "The LogPath value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"LogPath's read of a value that is there",
         [] {
             // The call to fail stays the same whether or not the value exists, since a missing
             // value costs a query too.
             StoreList("LogPath", REG_SZ, std::string("C:\\logs") + '\0');
             winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED, 5, 1);
         },
         "The LogPath value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"the key", [] { winsim_fail("RegOpenKeyExA", ERROR_ACCESS_DENIED, 6, 1); },
         "The JvmOptions value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"the size", [] { winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED, 6, 1); },
         "The JvmOptions value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"the block", [] { winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY); },
         "The JvmOptions value cannot be read (error 8).", ERROR_NOT_ENOUGH_MEMORY},
        {"the data", [] { winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED, 7, 1); },
         "The JvmOptions value cannot be read (error 5).", ERROR_ACCESS_DENIED},
        {"Environment's data", [] { winsim_fail("RegQueryValueExA", ERROR_ACCESS_DENIED, 9, 1); },
         "The Environment value cannot be read (error 5).", ERROR_ACCESS_DENIED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        // Both lists must be there: without a JvmOptions value its second query would not be made
        // and the count for Environment's data would be off.
        StoreList("JvmOptions", REG_MULTI_SZ, MultiString({"-ea"}));
        StoreList("Environment", REG_MULTI_SZ, MultiString({"A=1"}));
        long live = LiveBlocks();
        c.fail();
        HostSettings settings;
        EXPECT_EQ(ReadHostSettings(&settings), c.error);
        EXPECT_EQ(LoggedTexts(), Strings{"Korvane: " + c.message});
        // When Environment's data fails, JvmOptions has already been read. It has to be emptied
        // and its block released too, which the block count below confirms.
        EXPECT_EQ(settings.jvmOptions.count, 0u);
        EXPECT_EQ(settings.environment.count, 0u);
        EXPECT_EQ(LiveBlocks(), live);
        EXPECT_EQ(winsim_registry_open_key_count(), 0);
    }
}

/* Names of the variables these tests set, removed before and after. */
const char *const TestVariables[] = {"KV_ENV_A", "KV_ENV_B", "KV_ENV_C", "KV_ENV_BIG"};

// These variables live in the environment of the test process, which outlasts a single test, so
// the fixture clears them on both sides.
class Environment : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        for (const char *name : TestVariables)
            unsetenv(name);
    }
    void TearDown() override
    {
        for (const char *name : TestVariables)
            unsetenv(name);
        HostTest::TearDown();
    }

    static std::string Variable(const char *name)
    {
        const char *value = getenv(name);
        // The marker keeps a removed variable apart from one that is set to an empty string.
        return value != nullptr ? value : "<unset>";
    }

    static DWORD Apply(const Strings &entries)
    {
        StoreList("Environment", REG_MULTI_SZ, MultiString(entries));
        HostSettings settings;
        DWORD error = ReadHostSettings(&settings);
        // The tests that call this are about ApplyEnvironment, so a list that is already refused
        // on reading is a failure of its own. It is an EXPECT because an ASSERT cannot be used in
        // a function that returns a value.
        EXPECT_EQ(error, 0u);
        // A read that failed is returned as it is, without applying anything. The list is not
        // released here: ApplyEnvironment does that, whether it succeeds or not, as the block
        // counts in the tests show.
        return error != 0 ? error : ApplyEnvironment(&settings);
    }
};

/* In order, each value expanded against what the entries before it set; an
 * empty value removes the variable; the list is released. */
TEST_F(Environment, EntriesAreSetInOrderWithEarlierOnesExpanded)
{
    // Set beforehand, so that "<unset>" at the end proves a removal and not just that nothing was
    // set.
    setenv("KV_ENV_C", "there", 1);
    // KV_ENV_A becomes "one". KV_ENV_B then expands to "one;%KV_ENV_UNSET%;50%", where the unknown
    // name and the lone percent sign stay as text. The second KV_ENV_A takes that and adds "=2",
    // for only the first equals sign of an entry divides it.
    EXPECT_EQ(Apply({"KV_ENV_A=one", "KV_ENV_B=%KV_ENV_A%;%KV_ENV_UNSET%;50%", "KV_ENV_A=%KV_ENV_B%=2", "KV_ENV_C="}),
              0u);
    EXPECT_EQ(Variable("KV_ENV_A"), "one;%KV_ENV_UNSET%;50%=2");
    EXPECT_EQ(Variable("KV_ENV_B"), "one;%KV_ENV_UNSET%;50%");
    EXPECT_EQ(Variable("KV_ENV_C"), "<unset>");
    EXPECT_TRUE(LoggedTexts().empty());
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(Environment, AnEntryThatCannotBeSetIsNamedWithItsError)
{
    // One copy fits a variable, two make 40000 characters and do not. The entry itself is short,
    // so it passes the reader and goes over the bound only when expanded.
    const std::string big(20000, 'b');
    struct Case {
        const char *name;
        // The failing calls let one call through, which is the one for KV_ENV_A, and then hit
        // KV_ENV_B. KV_ENV_BIG is unset in those cases, so its name stays in the text.
        std::function<void()> prepare;
        std::string message;
        DWORD error;
    } cases[] = {
        {"expansion longer than a variable holds", [&] { setenv("KV_ENV_BIG", big.c_str(), 1); },
         "The Environment entry \"KV_ENV_B=%KV_ENV_BIG%%KV_ENV_BIG%\" is longer than 32765 characters once expanded.",
         ERROR_INVALID_DATA},
        {"expansion fails", [] { winsim_fail("ExpandEnvironmentStringsA", ERROR_NOT_ENOUGH_MEMORY, 1, 1); },
         "The Environment entry \"KV_ENV_B=%KV_ENV_BIG%%KV_ENV_BIG%\" cannot be expanded.", ERROR_NOT_ENOUGH_MEMORY},
        {"setting fails", [] { winsim_fail("SetEnvironmentVariableA", ERROR_NOT_ENOUGH_MEMORY, 1, 1); },
         "The Environment entry \"KV_ENV_B=%KV_ENV_BIG%%KV_ENV_BIG%\" cannot be set.", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        winsim_reset();
        // winsim_reset is not relied on for the process environment: KV_ENV_A and KV_ENV_BIG of
        // the case before would otherwise still be set.
        for (const char *name : TestVariables)
            unsetenv(name);
        c.prepare();
        EXPECT_EQ(Apply({"KV_ENV_A=1", "KV_ENV_B=%KV_ENV_BIG%%KV_ENV_BIG%", "KV_ENV_C=3"}), c.error);
        EXPECT_EQ(LoggedTexts(), Strings{"Korvane: " + c.message});
        // Entries set before the failed one stay set; nothing is rolled back.
        EXPECT_EQ(Variable("KV_ENV_A"), "1");
        EXPECT_EQ(Variable("KV_ENV_C"), "<unset>") << "an entry after the failed one was set";
    }
    EXPECT_EQ(LiveBlocks(), 0);
}

/* The longest expanded value that is set, and one character more. */
TEST_F(Environment, ExpansionBound)
{
    // The bound named in the message, 32765, is EnvironmentValueCapacity - 2. The "y" added below
    // makes it 32766, which is refused and leaves the variable unset.
    const std::string longest(EnvironmentValueCapacity - 2, 'x');
    setenv("KV_ENV_BIG", longest.c_str(), 1);
    EXPECT_EQ(Apply({"KV_ENV_A=%KV_ENV_BIG%"}), 0u);
    EXPECT_EQ(Variable("KV_ENV_A"), longest);
    EXPECT_EQ(Apply({"KV_ENV_B=%KV_ENV_BIG%y"}), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(Variable("KV_ENV_B"), "<unset>");
    EXPECT_EQ(LoggedTexts(),
              Strings{"Korvane: The Environment entry \"KV_ENV_B=%KV_ENV_BIG%y\" is longer than 32765 characters "
                      "once expanded."});
}

/* No entry is set when one of them is no NAME=value pair. */
TEST_F(Environment, NothingIsSetWhenAnEntryIsRefused)
{
    StoreList("Environment", REG_MULTI_SZ, MultiString({"KV_ENV_A=1", "KV_ENV_B"}));
    HostSettings settings;
    EXPECT_EQ(ReadHostSettings(&settings), static_cast<DWORD>(ERROR_INVALID_DATA));
    // The refused read left an empty list, so applying it succeeds and sets nothing. The good
    // first entry is lost with the bad one, because the entries are checked on reading, before any
    // is set.
    EXPECT_EQ(ApplyEnvironment(&settings), 0u);
    EXPECT_EQ(Variable("KV_ENV_A"), "<unset>");
    EXPECT_EQ(winsim_call_count("SetEnvironmentVariableA"), 0);
}

class SettingsRun : public HostTest {};

/* One refused value of RefusedValues a case: each is two runs of the host
 * in a process of their own, which under ThreadSanitizer on a busy machine
 * take seconds. */
class RefusedSettingRun : public HostTest, public ::testing::WithParamInterface<size_t> {};

/* A refused value ends the run before the runtime search: stopped with its
 * error, process exit 1, its message alone; the console says the same. */
TEST_P(RefusedSettingRun, ARefusedValueEndsTheRunBeforeJava)
{
    // A copy, since the vector is a temporary that is gone after this statement.
    const Refused c = RefusedValues().at(GetParam());
    for (int console : {0, 1}) {
        SCOPED_TRACE(std::string(c.name) + (console ? ", console" : ""));
        ExpectRunEnd(
            1,
            [&] {
                /* The clock stands: however long the read of a large
                 * value takes, the heartbeat sends nothing meanwhile. */
                winsim_hold_ticks(true);
                // A runtime is there to be found. Otherwise the absence of a LoadLibraryA call
                // below could just mean that the search had come up empty.
                AddFakeRuntime();
                c.store();
                if (console) {
                    ConsoleMode = 1;
                    // Has to begin before the host starts, or its message could be printed before
                    // anyone captures it.
                    testing::internal::CaptureStdout();
                    Detached([] {
                        // Made inside the lambda, so that the argument strings live as long as
                        // RunHost uses them.
                        Vector vector({"run"});
                        RunHost(vector.count(), vector.data());
                    });
                } else {
                    StartService();
                }
            },
            [&] {
                std::vector<SERVICE_STATUS> reports = Reports();
                if (console) {
                    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message + "\n");
                    // On the console there is no service to report for, so not one status may be
                    // sent.
                    EXPECT_TRUE(reports.empty());
                } else {
                    EXPECT_EQ(LoggedTexts(), Strings{"Korvane: " + c.message});
                    // One report before the last, and then stopped. A heartbeat during the read
                    // would add a third, which is why the clock is held above.
                    ASSERT_EQ(reports.size(), 2u);
                    EXPECT_EQ(reports[1].dwCurrentState, SERVICE_STOPPED);
                    // The Windows error itself is the exit code, so the service-specific code
                    // stays 0.
                    EXPECT_EQ(reports[1].dwWin32ExitCode, c.error);
                    EXPECT_EQ(reports[1].dwServiceSpecificExitCode, 0u);
                }
                EXPECT_EQ(winsim_call_count("LoadLibraryA"), 0);
                EXPECT_EQ(winsim_call_count("_beginthread"), 1) << "the heartbeat alone";
            });
    }
}

// The table is built here once just for its size, while the tests are being registered. The end of
// the range is left out, so the indexes run from 0 to size - 1. The first bound is spelled
// size_t{0} to have the type of the parameter.
INSTANTIATE_TEST_SUITE_P(EachValue, RefusedSettingRun, ::testing::Range(size_t{0}, RefusedValues().size()));

/* The options JNI_CreateJavaVM got, copied inside it. */
std::mutex &SeenMutex = *new std::mutex;
// Made with new and never deleted, like the mutex: no destructor runs at exit while a thread of
// the host may still use them.
Strings &SeenOptions = *new Strings;

// The strings are copied under the lock, as the option array belongs to the caller and the checks
// read them later. They are appended, not replaced, so a second attempt to create the VM would
// show as extra options.
void SeeOptions(jint count, const JavaVMOption *options)
{
    std::lock_guard<std::mutex> guard(SeenMutex);
    for (jint i = 0; i < count; i++)
        SeenOptions.push_back(options[i].optionString);
}

/* JvmOptions first, as stored, then the options of the arguments, then the
 * host's: the error report's place in the log folder (unless the user's
 * options name one, in either place) and the hooks; the most of both kinds
 * fit, and only the arguments' options count toward their limit of 20. */
TEST_F(SettingsRun, JvmOptionsComeBeforeTheArgumentsOptions)
{
    // The path has a blank in it, so it also shows that an option gets through AppParameters in
    // one piece.
    const std::string usersErrorFile = "-XX:ErrorFile=C:\\crash reports\\vm_%p.log";
    struct Case {
        const char *name;
        Strings setting;
        Strings argumentOptions;
        bool usersErrorFile;
    } cases[] = {
        {"a few", {"-Dwhere=setting", "--add-opens=java.base/java.lang=ALL-UNNAMED", "-ea", "-Xmx64m"},
         {"-Dwhere=arguments", "-Xmx128m"}, false},
        {"1024 and 20", Numbered("-Dsetting", 1024), Numbered("-Darguments", 20), false},
        {"the user's error file in the setting", {usersErrorFile, "-Dx=1"}, {"-Dy=2"}, true},
        {"the user's error file in the arguments", {"-Dx=1"}, {"-Dy=2", usersErrorFile}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are divided by tabs, because a blank may be part of an option. The first
        // case gives "-Dwhere=arguments", tab, "-Xmx128m", tab, "run": options come first, then
        // the word that is no option.
        std::string parameters;
        for (const std::string &option : c.argumentOptions)
            parameters += option + "\t";
        parameters += "run";
        // Nothing is merged: the first case expects both -Dwhere values and both -Xmx sizes. Since
        // the JVM lets a later -Xmx win, the order decides that the arguments override the
        // setting.
        Strings expected = c.setting;
        expected.insert(expected.end(), c.argumentOptions.begin(), c.argumentOptions.end());
        expected = ServiceVmOptions(expected);
        // ServiceVmOptions puts the host's own options at the end, its error file the fourth from
        // last. When the user names one, that entry must be missing. A change in the number of
        // host options after it has to be followed here.
        if (c.usersErrorFile)
            expected.erase(expected.end() - 4);
        ExpectRunEnd(
            1,
            [&] {
                AddFakeRuntime();
                StoreList("JvmOptions", REG_MULTI_SZ, MultiString(c.setting));
                winsim_registry_set_string(ParametersKey, "AppParameters", parameters.c_str());
                // Has to be in place before the service starts, since the VM is created in the
                // course of that start.
                FakeJvmOnCreate = SeeOptions;
                StartService();
            },
            [&] {
                std::lock_guard<std::mutex> guard(SeenMutex);
                EXPECT_EQ(SeenOptions, expected);
                // The fake JVM refuses to create a VM unless told otherwise, so the run ends with
                // 1 once the options have been seen.
                EXPECT_EQ(LoggedTexts(), Strings{"Korvane: Cannot create Java VM.\n"});
            });
    }
}

/* The Environment is set before the runtime search: a JAVA_HOME made of an
 * earlier entry finds the runtime, and the VM is created from it. */
TEST_F(SettingsRun, JavaHomeFromTheEnvironmentFindsTheRuntime)
{
    /* In the build tree: the run's child process makes the same folder again. */
    const std::string dir = std::filesystem::path(KV_FAKE_JVM_PATH).parent_path().string() + "/settings-home";
    std::filesystem::create_directories(dir);
    // The backslashes are plain characters to this file system: the link is a single file in dir
    // whose name is "jdk\bin\server\jvm.dll". That is just what the path becomes when the host
    // appends its Windows part to a JAVA_HOME of dir and "/jdk".
    const std::string library = dir + "/jdk\\bin\\server\\jvm.dll";
    // create_symlink fails on an existing name, and the link may be left from the parent process
    // or an earlier run. Removing a file that is not there is no error.
    std::filesystem::remove(library);
    std::filesystem::create_symlink(KV_FAKE_JVM_PATH, library);
    ExpectRunEnd(
        0,
        [&] {
            // A JAVA_HOME inherited from the machine could lead to another runtime and hide a
            // setting that was not applied.
            unsetenv("JAVA_HOME");
            StoreList("Environment", REG_MULTI_SZ, MultiString({"KV_ENV_A=" + dir, "JAVA_HOME=%KV_ENV_A%/jdk"}));
            FakeJvm().creates = true;
            StartService();
        },
        [&] {
            // The source in brackets shows that the runtime was found through the variable and not
            // by another way of the search.
            EXPECT_EQ(LoggedTexts(), (Strings{"Korvane: Using the Java runtime at " + library + " (JAVA_HOME).",
                                              "Korvane: The Java application ended with exit code 0."}));
            EXPECT_EQ(winsim_call_count("SetEnvironmentVariableA"), 2);
        });
}

}  // namespace
