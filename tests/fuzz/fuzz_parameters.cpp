/* Fuzz target: the AppParameters string, split at tabs and joined with tabs.
 *
 * Input: a control byte, the join's start and end index bytes, two bytes
 * choosing the join's destination capacity (see ChooseCapacity), then
 * arguments separated by NUL bytes. Every argument is split as a stored
 * text; the vector of arguments is joined over the chosen range. With the
 * control byte's top bit set, the GlobalAlloc call after (control & 0x7F)
 * successful ones fails during the splits. */
#include "fuzz_support.h"

#include <args/args.h>
#include <host.h>

namespace {

/* The fields of a stored text: its maximal runs of characters other than tab. */
std::vector<std::string> FieldsOf(const std::string &text)
{
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\t') {
            i++;
            continue;
        }
        size_t end = text.find('\t', i);
        if (end == std::string::npos)
            end = text.size();
        fields.push_back(text.substr(i, end - i));
        i = end;
    }
    return fields;
}

/* GlobalAlloc calls SplitParameters makes: the scratch copy, then the array
 * and one copy per field. */
long SplitAllocations(const std::string &text, size_t fields)
{
    if (text.empty())
        return 0;
    return fields == 0 ? 1 : 2 + static_cast<long>(fields);
}

/* Splits a heap-exact copy of text; the result must be `expected`, or the
 * empty list when `mustFail`. */
void CheckSplit(const std::string &text, const std::vector<std::string> &expected, bool mustFail)
{
    std::unique_ptr<char[]> buffer(new char[text.size() + 1]);
    memcpy(buffer.get(), text.c_str(), text.size() + 1);

    DWORD count = UntouchedCount;
    char **items = SplitParameters(&count, buffer.get());
    if (expected.empty() || mustFail) {
        FUZZ_CHECK(items == NULL);
        FUZZ_CHECK(count == 0);
        return;
    }
    FUZZ_CHECK(items != NULL);
    FUZZ_CHECK(count == expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        FUZZ_CHECK(items[i] != NULL);
        FUZZ_CHECK(items[i][0] != '\0');
        FUZZ_CHECK(strchr(items[i], '\t') == NULL);
        FUZZ_CHECK(expected[i] == items[i]);
    }
    ArgumentList list = {count, items};
    ReleaseArgumentList(&list);
}

void CheckSplits(const std::vector<std::string> &texts, bool injectFault, long passing)
{
    const long baseline = winsim_alloc_stats().live;
    if (injectFault)
        FailAllocationAfter(static_cast<int>(passing));
    /* The one injected failure hits the split whose allocations reach it. */
    bool faultPending = injectFault;
    long before = passing;
    for (const std::string &text : texts) {
        std::vector<std::string> fields = FieldsOf(text);
        long allocations = SplitAllocations(text, fields.size());
        bool mustFail = faultPending && before < allocations;
        if (mustFail)
            faultPending = false;
        else
            before -= allocations;
        CheckSplit(text, fields, mustFail);
    }
    ClearAllocationFault();
    CheckNoLeakOrBadFree(baseline);
}

/* Joins vector[start..end) into an exactly-sized buffer of the chosen
 * capacity. Returns the joined text when it fitted. */
bool CheckJoin(const std::vector<std::string> &arguments, DWORD start, DWORD end, uint16_t capacityChoice,
               std::string *joined)
{
    std::string expected;
    for (DWORD i = start; i < end; i++) {
        if (i != start)
            expected += '\t';
        expected += arguments[i];
    }
    const size_t needed = expected.size() + 1;
    ExactBuffer destination(ChooseCapacity(capacityChoice, needed));
    HeapVector heapVector(arguments);

    char *result = JoinParameters(destination.Data(), destination.Size(), start, end, heapVector.Vector());
    if (start >= end) {
        FUZZ_CHECK(result == NULL);
        FUZZ_CHECK(destination.Untouched());
        return false;
    }
    if (needed > destination.Size()) {
        FUZZ_CHECK(result == NULL);
        if (destination.Size() > 0)
            FUZZ_CHECK(destination.Data()[0] == '\0');
        return false;
    }
    FUZZ_CHECK(result == destination.Data());
    FUZZ_CHECK(memcmp(destination.Data(), expected.c_str(), needed) == 0);
    *joined = expected;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    unsetenv("WINSIM_REGISTRY");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    InputReader reader = {data, size};
    const uint8_t control = reader.Byte();
    const uint8_t startChoice = reader.Byte();
    const uint8_t endChoice = reader.Byte();
    const uint16_t capacityChoice = reader.Word();
    const std::vector<std::string> arguments = SplitAtNul(reader.data, reader.size);

    winsim_reset();
    CheckSplits(arguments, (control & 0x80) != 0, control & 0x7F);

    /* Any range within the vector, empty and reversed ones included. */
    const DWORD count = static_cast<DWORD>(arguments.size());
    const DWORD start = startChoice % (count + 1);
    const DWORD end = endChoice % (count + 1);
    std::string joined;
    if (!CheckJoin(arguments, start, end, capacityChoice, &joined))
        return 0;

    /* Join, then split, gives the arguments back exactly when none is empty
     * and none holds a tab. */
    bool representable = true;
    for (DWORD i = start; i < end; i++)
        representable = representable && !arguments[i].empty() && arguments[i].find('\t') == std::string::npos;
    if (representable) {
        const long baseline = winsim_alloc_stats().live;
        std::vector<std::string> range(arguments.begin() + start, arguments.begin() + end);
        CheckSplit(joined, range, false);
        CheckNoLeakOrBadFree(baseline);
    }
    return 0;
}
