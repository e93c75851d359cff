/* Fuzz target: dividing an argument vector into VM options, application
 * arguments and the working directory.
 *
 * Input: one control byte, then the arguments separated by NUL bytes. With
 * the control byte's top bit set, the GlobalAlloc call after (control & 0x7F)
 * successful ones fails. */
#include "fuzz_support.h"

#include <args/args.h>
#include <host.h>

namespace {

enum ArgumentKind { VmOption, AppArgument, WorkingDirectoryArgument };

/* What each argument is, decided here independently of the host code. */
ArgumentKind KindOf(const std::string &argument)
{
    if (argument.size() >= 2 && (argument[0] == '-' || argument[0] == '/') &&
        (argument[1] == 'D' || argument[1] == 'X'))
        return VmOption;
    static const char prefix[] = "wrkdir=";
    if (argument.size() >= 7) {
        bool matches = true;
        for (size_t i = 0; i < 7 && matches; i++) {
            char c = argument[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            matches = c == prefix[i];
        }
        if (matches)
            return WorkingDirectoryArgument;
    }
    return AppArgument;
}

/* GlobalAlloc calls one collector makes for `matching` arguments: the array
 * and one copy each, or none at all. */
long AllocationsFor(size_t matching)
{
    return matching == 0 ? 0 : static_cast<long>(matching) + 1;
}

/* A list a collector returned is complete: its entries are fresh copies of
 * the expected arguments, in vector order. */
void CheckList(char **items, DWORD count, const std::vector<size_t> &expected, char **vector)
{
    FUZZ_CHECK(items != NULL);
    FUZZ_CHECK(count == expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        FUZZ_CHECK(items[i] != NULL);
        FUZZ_CHECK(items[i] != vector[expected[i]]);
        FUZZ_CHECK(strcmp(items[i], vector[expected[i]]) == 0);
    }
}

/* A collector gave nothing: no array, and the caller's count left alone. */
void CheckNone(char **items, DWORD count)
{
    FUZZ_CHECK(items == NULL);
    FUZZ_CHECK(count == UntouchedCount);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("WINSIM_REGISTRY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t control = data[0];
    const bool injectFault = (control & 0x80) != 0;
    const long passing = control & 0x7F;
    const std::vector<std::string> arguments = SplitAtNul(data + 1, size - 1);
    HeapVector heapVector(arguments);
    char **vector = heapVector.Vector();
    const DWORD count = heapVector.Count();

    std::vector<size_t> vmExpected, appExpected;
    long workingDirectoryIndex = -1;
    for (size_t i = 0; i < arguments.size(); i++) {
        switch (KindOf(arguments[i])) {
        case VmOption:
            vmExpected.push_back(i);
            break;
        case AppArgument:
            appExpected.push_back(i);
            break;
        case WorkingDirectoryArgument:
            if (workingDirectoryIndex < 0 && arguments[i].size() > 7)
                workingDirectoryIndex = static_cast<long>(i);
            break;
        }
    }

    winsim_reset();
    const long baseline = winsim_alloc_stats().live;
    if (injectFault)
        FailAllocationAfter(static_cast<int>(passing));

    DWORD vmCount = UntouchedCount;
    DWORD appCount = UntouchedCount;
    char **vmOptions = CollectVmOptions(&vmCount, count, vector);
    char **appArguments = CollectAppArguments(&appCount, count, vector);
    char *workingDirectory = FindWorkingDirectory(count, vector);
    ClearAllocationFault();

    /* The VM options are collected first, so an injected failure lands in
     * the first list whose allocations reach it; the other list is whole. */
    const long vmAllocations = AllocationsFor(vmExpected.size());
    const long appAllocations = AllocationsFor(appExpected.size());
    const bool vmFails = injectFault && passing < vmAllocations;
    const bool appFails = injectFault && !vmFails && passing < vmAllocations + appAllocations;

    if (vmExpected.empty() || vmFails)
        CheckNone(vmOptions, vmCount);
    else
        CheckList(vmOptions, vmCount, vmExpected, vector);
    if (appExpected.empty() || appFails)
        CheckNone(appArguments, appCount);
    else
        CheckList(appArguments, appCount, appExpected, vector);

    if (workingDirectoryIndex < 0)
        FUZZ_CHECK(workingDirectory == NULL);
    else
        FUZZ_CHECK(workingDirectory == vector[workingDirectoryIndex] + 7);

    /* The vector itself is left as it was. */
    for (size_t i = 0; i < arguments.size(); i++)
        FUZZ_CHECK(arguments[i] == vector[i]);

    ArgumentList vmList = {vmOptions != NULL ? vmCount : 0, vmOptions};
    ArgumentList appList = {appArguments != NULL ? appCount : 0, appArguments};
    ReleaseArgumentList(&vmList);
    ReleaseArgumentList(&appList);
    CheckNoLeakOrBadFree(baseline);
    return 0;
}
