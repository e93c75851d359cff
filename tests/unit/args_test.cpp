// Argument model: partitioning a vector, and the tab-separated AppParameters string.
#include "support.h"

#include "args/args.h"

using namespace kvtest;

namespace {

typedef std::vector<std::string> Strings;

// Fixture for the three functions that sort a vector into VM options, application arguments and a
// working directory. The two collectors return allocated lists, while the working directory is a
// pointer into the vector, so it adds no block and must not be freed.
class Partition : public HostTest {
protected:
    struct Result {
        Strings vmOptions;
        Strings appArguments;
        bool hasWorkingDirectory;
        std::string workingDirectory;
        // Seven when the pointer sits just past "wrkdir=", whatever the letter case of the prefix.
        long workingDirectoryOffset;  /* from the start of the chosen vector string */
        // Stays 0 when no working directory was found, so it means something only together with
        // hasWorkingDirectory.
        size_t workingDirectoryIndex;
    };

    /* Partitions as RunHost does, checks the block layout, frees the lists. */
    Result Run(Vector &vector)
    {
        Result result{};
        // The counts have to start at 0 because a collector that finds nothing leaves its count
        // alone; the null checks below compare against that 0.
        DWORD vmCount = 0, appCount = 0;
        char **vm = CollectVmOptions(&vmCount, vector.count(), vector.data());
        char **app = CollectAppArguments(&appCount, vector.count(), vector.data());
        char *wd = FindWorkingDirectory(vector.count(), vector.data());
        EXPECT_EQ(vm == nullptr, vmCount == 0);
        EXPECT_EQ(app == nullptr, appCount == 0);
        if (vm != nullptr) {
            result.vmOptions = ListStrings(vmCount, vm);
            ExpectExactBlocks(vmCount, vm);
        }
        if (app != nullptr) {
            result.appArguments = ListStrings(appCount, app);
            ExpectExactBlocks(appCount, app);
        }
        /* One block for each array and each copied string. */
        EXPECT_EQ(LiveBlocks(), (vm ? 1 + vmCount : 0) + (app ? 1 + appCount : 0));
        result.hasWorkingDirectory = wd != nullptr;
        if (wd != nullptr) {
            result.workingDirectory = wd;
            // The element count stands for "no match": it is one past the last valid index, so the
            // check after the loop fails if the pointer lies in none of the strings. The range
            // test includes the terminator, so a pointer to an empty value would still be matched
            // to its string.
            result.workingDirectoryIndex = vector.count();
            for (size_t i = 0; i < vector.count(); i++)
                if (wd >= vector[i] && wd <= vector[i] + strlen(vector[i])) {
                    result.workingDirectoryIndex = i;
                    result.workingDirectoryOffset = wd - vector[i];
                }
            EXPECT_LT(result.workingDirectoryIndex, vector.count()) << "not a pointer into the vector";
        }
        // Runs for empty results too, passing a null list with count 0.
        FreeList(vmCount, vm);
        FreeList(appCount, app);
        EXPECT_EQ(LiveBlocks(), 0);
        return result;
    }
};

// Letter case decides for options but not for the directory prefix: "-Dtrace=on" is a VM option
// and "-dverbose" an application argument, yet "WRKDIR=" is recognised. The later
// "wrkdir=D:\\other" and the empty "wrkdir=" appear in neither list, so losing directory entries
// are dropped, not passed on.
TEST_F(Partition, WorkedExample)
{
    Vector vector{"-Xmx256m", "mode=fast", "WRKDIR=C:\\srv", "-Dtrace=on", "-dverbose",
                  "/Xrs",     "wrkdir=D:\\other", "wrkdir=", "-D"};
    Result result = Run(vector);
    EXPECT_EQ(result.vmOptions, (Strings{"-Xmx256m", "-Dtrace=on", "/Xrs", "-D"}));
    EXPECT_EQ(result.appArguments, (Strings{"mode=fast", "-dverbose"}));
    ASSERT_TRUE(result.hasWorkingDirectory);
    EXPECT_EQ(result.workingDirectory, "C:\\srv");
    EXPECT_EQ(result.workingDirectoryIndex, 2u);
    EXPECT_EQ(result.workingDirectoryOffset, 7);
}

// The rules in this table: a dash or slash followed by capital X or D makes a VM option, even with
// nothing after it; "wrkdir=" in any case is taken out of both lists; all else is an application
// argument. The first "wrkdir=" with a nonempty value wins, so in {"wrkdir=", "wrkdir=C:\\srv"}
// the chosen index is 1.
TEST_F(Partition, EdgeCases)
{
    struct Case {
        const char *name;
        Strings vector;
        Strings vmOptions;
        Strings appArguments;
        const char *workingDirectory;  /* nullptr: none */
        size_t workingDirectoryIndex;
    } cases[] = {
        {"empty vector", {}, {}, {}, nullptr, 0},
        {"wrkdir= alone is dropped", {"wrkdir="}, {}, {}, nullptr, 0},
        {"WRKDIR= alone is dropped", {"WRKDIR=", "x"}, {}, {"x"}, nullptr, 0},
        {"too short one is skipped", {"wrkdir=", "wrkdir=C:\\srv"}, {}, {}, "C:\\srv", 1},
        {"mixed case prefix", {"WrkDir=D:\\data"}, {}, {}, "D:\\data", 0},
        {"blank kept", {"wrkdir= D:\\data"}, {}, {}, " D:\\data", 0},
        {"first of two wins", {"a", "wrkdir=C:\\one", "wrkdir=C:\\two"}, {}, {"a"}, "C:\\one", 1},
        {"quotes kept", {"wrkdir=\"C:\\my dir\""}, {}, {}, "\"C:\\my dir\"", 0},
        {"bare prefixes are VM options", {"-X", "-D", "/X", "/D"}, {"-X", "-D", "/X", "/D"}, {}, nullptr, 0},
        {"lower case prefixes are app arguments", {"-x", "-d", "/x", "/d", "-xss1m", "/dfoo"}, {},
         {"-x", "-d", "/x", "/d", "-xss1m", "/dfoo"}, nullptr, 0},
        {"-Dwrkdir= is a VM option", {"-Dwrkdir=x"}, {"-Dwrkdir=x"}, {}, nullptr, 0},
        {"slash options stay slashed", {"/Dname=value"}, {"/Dname=value"}, {}, nullptr, 0},
        {"empty, dash and slash are app arguments", {"", "-", "/"}, {}, {"", "-", "/"}, nullptr, 0},
        {"repeats are kept in order", {"a", "-Xrs", "a", "-Xrs", "b", "a"}, {"-Xrs", "-Xrs"}, {"a", "a", "b", "a"},
         nullptr, 0},
        {"wrkdir without = is an app argument", {"wrkdir", "wrkdirC:"}, {}, {"wrkdir", "wrkdirC:"}, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Vector vector(c.vector);
        Result result = Run(vector);
        EXPECT_EQ(result.vmOptions, c.vmOptions);
        EXPECT_EQ(result.appArguments, c.appArguments);
        EXPECT_EQ(result.hasWorkingDirectory, c.workingDirectory != nullptr);
        if (c.workingDirectory != nullptr && result.hasWorkingDirectory) {
            EXPECT_EQ(result.workingDirectory, c.workingDirectory);
            EXPECT_EQ(result.workingDirectoryIndex, c.workingDirectoryIndex);
            // Still 7 for the blank and quote cases, because those characters belong to the value
            // and are not skipped.
            EXPECT_EQ(result.workingDirectoryOffset, 7);
        }
    }
}

// Null is the only sign of an empty list, so a caller that reads the count afterwards must have
// set it beforehand.
TEST_F(Partition, EmptyListLeavesTheCountUntouched)
{
    Vector onlyApp{"run", "wrkdir=C:\\srv"};
    Vector onlyVm{"-Xmx1m", "wrkdir="};
    DWORD count = 0xdeadbeef;
    EXPECT_EQ(CollectVmOptions(&count, onlyApp.count(), onlyApp.data()), nullptr);
    EXPECT_EQ(count, 0xdeadbeefu);
    EXPECT_EQ(CollectAppArguments(&count, onlyVm.count(), onlyVm.data()), nullptr);
    EXPECT_EQ(count, 0xdeadbeefu);
    EXPECT_EQ(CollectVmOptions(&count, 0, onlyApp.data()), nullptr);
    // The vector does hold "run", so a null result here shows that the passed count bounds the
    // scan.
    EXPECT_EQ(CollectAppArguments(&count, 0, onlyApp.data()), nullptr);
    EXPECT_EQ(count, 0xdeadbeefu);
    EXPECT_EQ(FindWorkingDirectory(0, onlyApp.data()), nullptr);
    // Counts calls, not live blocks, so allocating an array and freeing it again for an empty
    // result would also fail.
    EXPECT_EQ(winsim_call_count("GlobalAlloc"), 0);
}

TEST_F(Partition, CopiesAreSeparateExactBlocksAndTheVectorIsUnchanged)
{
    // A 20000 character option would expose a copy made through a small fixed buffer. The next two
    // lines turn its start into "-D" so that it lands among the VM options.
    std::string huge(20000, 'h');
    huge[0] = '-';
    huge[1] = 'D';
    Vector vector{"-Xmx64m", huge, "run", ""};
    // A second vector with the same text gives the final loop something to compare with after the
    // collectors have run.
    Vector original{"-Xmx64m", huge, "run", ""};
    DWORD vmCount = 0xdeadbeef, appCount = 0xdeadbeef;
    char **vm = CollectVmOptions(&vmCount, vector.count(), vector.data());
    char **app = CollectAppArguments(&appCount, vector.count(), vector.data());
    // These two stop the test on a wrong count, since the code below indexes app[1] directly.
    ASSERT_EQ(vmCount, 2u);
    ASSERT_EQ(appCount, 2u);
    EXPECT_EQ(ListStrings(vmCount, vm), (Strings{"-Xmx64m", huge}));
    EXPECT_EQ(ListStrings(appCount, app), (Strings{"run", ""}));
    /* Copies, not the caller's strings. */
    for (DWORD i = 0; i < vmCount; i++)
        for (DWORD j = 0; j < vector.count(); j++)
            EXPECT_NE(vm[i], vector[j]);
    EXPECT_EQ(app[1][0], '\0');
    EXPECT_NE(app[1], vector[3]);
    ExpectExactBlocks(vmCount, vm);
    ExpectExactBlocks(appCount, app);
    // Each collector makes one array and two strings, so 2 * (1 + 2) = 6.
    EXPECT_EQ(winsim_alloc_stats().allocs, 6);
    for (size_t i = 0; i < vector.count(); i++)
        EXPECT_STREQ(vector[i], original[i]);
    FreeList(vmCount, vm);
    FreeList(appCount, app);
    EXPECT_EQ(LiveBlocks(), 0);
}

// The vector has three VM options and two application arguments, so the collectors need four and
// three allocations. A failure at any tested step must release what was already built.
TEST_F(Partition, FailedAllocationGivesNothingAndLeaksNothing)
{
    Vector vector{"-Xmx64m", "a", "-Dx=1", "b", "-Xrs"};
    /* The array, the first string, a middle string, the last string. */
    for (int after : {0, 1, 2, 3}) {
        SCOPED_TRACE("allocation " + std::to_string(after) + " fails");
        for (int collector = 0; collector < 2; collector++) {
            // Armed again for each collector, with "after" counting the calls that succeed first:
            // 0 hits the array, 1 the first string. With 3 the second collector never reaches the
            // failure, but that is the last pass of both loops, so no later collector call meets
            // it.
            winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, after, 1);
            DWORD count = 0xdeadbeef;
            char **list = collector == 0 ? CollectVmOptions(&count, vector.count(), vector.data())
                                         : CollectAppArguments(&count, vector.count(), vector.data());
            if (collector == 1 && after == 3) {
                /* Only three allocations are needed for the app arguments. */
                ASSERT_NE(list, nullptr);
                FreeList(count, list);
                continue;
            }
            EXPECT_EQ(list, nullptr) << "collector " << collector;
            // A failed allocation looks just like an empty list to the caller: null, with the
            // count untouched.
            EXPECT_EQ(count, 0xdeadbeefu);
            EXPECT_EQ(LiveBlocks(), 0);
        }
    }
    EXPECT_EQ(winsim_alloc_stats().badFrees, 0);
}

class Parameters : public HostTest {
protected:
    /* Splits a copy of text and frees the result; checks the block layout. */
    Strings Split(const std::string &text)
    {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        // Unlike the collectors, SplitParameters must write the count even when it returns null. A
        // nonzero start value makes a missing write fail the next check.
        DWORD count = 0xdeadbeef;
        char **items = SplitParameters(&count, buffer.data());
        EXPECT_EQ(items == nullptr, count == 0) << "count " << count;
        Strings fields;
        if (items != nullptr) {
            fields = ListStrings(count, items);
            ExpectExactBlocks(count, items);
            // The array plus one block per field: three fields give 4. The scratch copy used while
            // splitting must already be gone, or this would be 5.
            EXPECT_EQ(LiveBlocks(), 1 + static_cast<long>(count));
            FreeList(count, items);
        }
        EXPECT_EQ(LiveBlocks(), 0);
        return fields;
    }
};

// Joining and splitting is not a lossless round trip. An empty argument leaves two adjacent tabs
// and disappears on splitting, and an argument containing a tab comes back as two fields.
TEST_F(Parameters, JoinAndSplitTable)
{
    struct Case {
        Strings arguments;
        const char *stored;
        Strings fields;
    } cases[] = {
        {{"-Xmx64m", "wrkdir=C:\\srv", "mode=fast"}, "-Xmx64m\twrkdir=C:\\srv\tmode=fast",
         {"-Xmx64m", "wrkdir=C:\\srv", "mode=fast"}},
        {{"a", "", "b"}, "a\t\tb", {"a", "b"}},
        {{"x\ty"}, "x\ty", {"x", "y"}},
        {{"my file"}, "my file", {"my file"}},
        {{"only"}, "only", {"only"}},
        {{"\"q u\"", "a=b\\c"}, "\"q u\"\ta=b\\c", {"\"q u\"", "a=b\\c"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        // Two leading entries that must not be stored; the start index 2 passed to JoinParameters
        // skips them, and the end index is exclusive.
        Strings withPrefix = {"korvane", "-i"};
        withPrefix.insert(withPrefix.end(), c.arguments.begin(), c.arguments.end());
        Vector vector(withPrefix);
        char destination[256];
        // With no zero bytes in the buffer beforehand, the terminator has to come from
        // JoinParameters.
        memset(destination, 'Z', sizeof destination);
        EXPECT_EQ(JoinParameters(destination, sizeof destination, 2, vector.count(), vector.data()), destination);
        EXPECT_STREQ(destination, c.stored);
        EXPECT_EQ(Split(destination), c.fields);
    }
}

// A start at or past the end gives null without writing even a terminator, so the buffer cannot be
// read as a string afterwards.
TEST_F(Parameters, EmptyRangeLeavesTheBufferAlone)
{
    Vector vector{"a", "b", "c"};
    for (DWORD start : {0u, 1u, 2u, 3u, 5u}) {
        for (DWORD end : {0u, 1u, 2u}) {
            if (start < end)
                continue;
            char destination[16];
            memset(destination, 'Z', sizeof destination);
            EXPECT_EQ(JoinParameters(destination, sizeof destination, start, end, vector.data()), nullptr)
                << start << ".." << end;
            for (char c : destination)
                ASSERT_EQ(c, 'Z') << start << ".." << end;
        }
    }
}

TEST_F(Parameters, JoinRefusesTextThatDoesNotFit)
{
    /* "abc\tdefg" is 8 characters: 9 bytes with the terminator. */
    Vector vector{"abc", "defg"};
    // 9 is the exact fit and 8 lacks only the terminator. 4 has room for "abc" and its terminator,
    // yet the join is refused as a whole instead of being cut short.
    struct Case {
        size_t capacity;
        bool fits;
    } cases[] = {{9, true}, {8, false}, {4, false}, {1, false}, {0, false}};
    for (const Case &c : cases) {
        char destination[32];
        memset(destination, 'Z', sizeof destination);
        char *result = JoinParameters(destination, c.capacity, 0, 2, vector.data());
        if (c.fits) {
            EXPECT_EQ(result, destination);
            EXPECT_STREQ(destination, "abc\tdefg");
        } else {
            EXPECT_EQ(result, nullptr) << "capacity " << c.capacity;
            // A refused join leaves an empty string, except at capacity 0, where there is no room
            // for the terminator.
            if (c.capacity > 0) {
                EXPECT_EQ(destination[0], '\0');
            }
        }
        // Bytes below the capacity may hold leftovers of a refused join; those from the capacity
        // onwards must be untouched.
        for (size_t i = c.capacity; i < sizeof destination; i++)
            ASSERT_EQ(destination[i], 'Z') << "capacity " << c.capacity << ": byte " << i << " written";
    }
}

TEST_F(Parameters, SplitSkipsEmptyFields)
{
    EXPECT_EQ(Split(""), Strings{});
    EXPECT_EQ(Split("\t"), Strings{});
    EXPECT_EQ(Split("\t\t"), Strings{});
    EXPECT_EQ(Split("a\t\tb\t"), (Strings{"a", "b"}));
    EXPECT_EQ(Split("\t\ta"), (Strings{"a"}));
    // Only tabs separate fields, so blanks inside and around the text are kept.
    EXPECT_EQ(Split(" a b "), (Strings{" a b "}));
    // The tab at index 4000 leaves 4000 characters before it and 8191 - 4001 = 4190 after it.
    std::string longest(8191, 'p');
    longest[4000] = '\t';
    EXPECT_EQ(Split(longest), (Strings{std::string(4000, 'p'), std::string(4190, 'p')}));
}

TEST_F(Parameters, SplitAlwaysWritesTheCount)
{
    for (const char *text : {"", "\t\t"}) {
        char buffer[8];
        strcpy(buffer, text);
        DWORD count = 0xdeadbeef;
        EXPECT_EQ(SplitParameters(&count, buffer), nullptr);
        EXPECT_EQ(count, 0u) << "text of " << strlen(text) << " tabs";
    }
    EXPECT_EQ(LiveBlocks(), 0);
}

TEST_F(Parameters, SplitAllocationFailuresGiveTheEmptyList)
{
    /* The scratch copy, the array, the first field, the last field. */
    for (int after : {0, 1, 2, 4}) {
        SCOPED_TRACE("allocation " + std::to_string(after) + " fails");
        // Three fields need five allocations, numbered 0 to 4: the scratch copy, the array, then
        // one for each field.
        char buffer[] = "-Xmx64m\twrkdir=C:\\srv\trun";
        winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, after, 1);
        DWORD count = 0xdeadbeef;
        EXPECT_EQ(SplitParameters(&count, buffer), nullptr);
        // A failure sets the count to 0, where the collectors leave it alone, so here it cannot be
        // told apart from text without fields.
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(LiveBlocks(), 0);
    }
    EXPECT_EQ(winsim_alloc_stats().badFrees, 0);
}

}  // namespace
