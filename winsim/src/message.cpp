/* FormatMessageA over a table of system texts, and the string helpers. */
#include "internal.h"
#include "winsim.h"

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace winsim {
namespace {

/* The system's texts for the codes the host and its tests meet. */
const std::map<DWORD, std::string> &DefaultTexts()
{
    // Built on the first call, so the file-scope map below can copy it while statics are still
    // being initialised. The entry for 317 holds %1 and %2, so it needs arguments unless inserts
    // are ignored.
    static const std::map<DWORD, std::string> texts = {
        {0, "The operation completed successfully.\r\n"},
        {1, "Incorrect function.\r\n"},
        {2, "The system cannot find the file specified.\r\n"},
        {3, "The system cannot find the path specified.\r\n"},
        {4, "The system cannot open the file.\r\n"},
        {5, "Access is denied.\r\n"},
        {6, "The handle is invalid.\r\n"},
        {8, "Not enough memory resources are available to process this command.\r\n"},
        {13, "The data is invalid.\r\n"},
        {17, "The system cannot move the file to a different disk drive.\r\n"},
        {19, "The media is write protected.\r\n"},
        {31, "A device attached to the system is not functioning.\r\n"},
        {32, "The process cannot access the file because it is being used by another process.\r\n"},
        {80, "The file exists.\r\n"},
        {87, "The parameter is incorrect.\r\n"},
        {109, "The pipe has been ended.\r\n"},
        {112, "There is not enough space on the disk.\r\n"},
        {122, "The data area passed to a system call is too small.\r\n"},
        {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
        {126, "The specified module could not be found.\r\n"},
        {127, "The specified procedure could not be found.\r\n"},
        {145, "The directory is not empty.\r\n"},
        {183, "Cannot create a file when that file already exists.\r\n"},
        {206, "The filename or extension is too long.\r\n"},
        {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
        {232, "The pipe is being closed.\r\n"},
        {234, "More data is available.\r\n"},
        {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
        {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
        {1052, "The requested control is not valid for this service.\r\n"},
        {1056, "An instance of the service is already running.\r\n"},
        {1060, "The specified service does not exist as an installed service.\r\n"},
        {1061, "The service cannot accept control messages at this time.\r\n"},
        {1062, "The service has not been started.\r\n"},
        {1063, "The service process could not connect to the service controller.\r\n"},
        {1072, "The specified service has been marked for deletion.\r\n"},
        {1073, "The specified service already exists.\r\n"},
    };
    return texts;
}

/* textMutex guards texts. */
std::mutex textMutex;
// The working copy, which winsim_set_message_text edits. It is allocated and not deleted, so it
// stays usable while other static objects are destroyed at exit.
std::map<DWORD, std::string> &texts = *new std::map<DWORD, std::string>(DefaultTexts());

// Copies the text out under the lock, so the caller can go on using it after another thread
// replaces or erases the entry. On a miss *text is left as it was and no last error is set here.
bool LookUpText(DWORD code, std::string *text)
{
    std::lock_guard<std::mutex> guard(textMutex);
    auto it = texts.find(code);
    if (it == texts.end())
        return false;
    *text = it->second;
    return true;
}

/* The insert arguments: an array of DWORD_PTR, or a va_list read in order. */
class Inserts {
public:
    // Keeps the pointer without copying what it points at, so the arguments must outlive this
    // object.
    Inserts(va_list *args, bool isArray) : args_(args), isArray_(isArray) {}
    bool Present() const { return args_ != nullptr; }
    // Numbers start at 1, and Present() must have been true. A va_list can only be read forwards,
    // so everything up to the wanted number is fetched and kept: for "%2 %1" the first insert
    // fetches two arguments and the second is answered from fetched_.
    uintptr_t Get(int number)
    {
        // There is no length to check against: the array must reach the highest insert number in
        // the template.
        if (isArray_)
            return reinterpret_cast<const DWORD_PTR *>(args_)[number - 1];
        while (static_cast<int>(fetched_.size()) < number)
            fetched_.push_back(va_arg(*args_, uintptr_t));
        return fetched_[number - 1];
    }

private:
    va_list *args_;
    bool isArray_;
    // Arguments already taken from the va_list, insert 1 at index 0; stays empty for an array.
    std::vector<uintptr_t> fetched_;
};

/* Formats one insert with its printf-style format ("s" when none was given). */
std::string FormatInsert(std::string format, uintptr_t value)
{
    // I64 is the Microsoft length modifier for 64 bits and ll the standard one, so "I64u" becomes
    // "llu". The "ll" is also what selects the argument type further down.
    size_t wide = format.find("I64");
    if (wide != std::string::npos)
        format.replace(wide, 3, "ll");
    std::string printfFormat = "%" + format;
    // The last character decides: "08x" gives 'x'. An empty format, as in "%1!!", counts as a
    // string.
    char conversion = format.empty() ? 's' : format.back();
    int length;
    char small[64];
    std::string out;
    if (conversion == 's') {
        const char *text = reinterpret_cast<const char *>(value);
        return text != nullptr ? std::string(text) : std::string("(null)");
    }
    // The type passed must match the conversion. Without "ll" just the low 32 bits are used:
    // 0xFFFFFFFF passed as an int still prints as 4294967295 with "u".
    if (format.find("ll") != std::string::npos)
        length = snprintf(small, sizeof small, printfFormat.c_str(), static_cast<long long>(value));
    else
        length = snprintf(small, sizeof small, printfFormat.c_str(), static_cast<int>(value));
    // A negative result is a formatting error; the insert then expands to nothing.
    if (length < 0)
        return std::string();
    // snprintf returns the length the full text needs, so up to 63 characters fit with the
    // terminator and anything longer is formatted again into out.
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, static_cast<size_t>(length));
    // One byte more for the terminator that snprintf writes; the resize after the call takes it
    // off again.
    out.resize(static_cast<size_t>(length) + 1);
    if (format.find("ll") != std::string::npos)
        snprintf(&out[0], out.size(), printfFormat.c_str(), static_cast<long long>(value));
    else
        snprintf(&out[0], out.size(), printfFormat.c_str(), static_cast<int>(value));
    out.resize(static_cast<size_t>(length));
    return out;
}

/* Expands the escapes and inserts of a message template. Returns false
 * (last error set) when an insert has no argument. */
bool Expand(const std::string &source, bool ignoreInserts, Inserts &inserts, std::string *out)
{
    // Each branch moves i past what it has consumed. Expanded arguments go straight to out and are
    // not scanned again, so a percent sign inside an argument stays as it is.
    size_t i = 0;
    while (i < source.size()) {
        char c = source[i];
        // A percent sign that ends the template is copied as text, which also guarantees that
        // source[i + 1] exists below.
        if (c != '%' || i + 1 >= source.size()) {
            out->push_back(c);
            i++;
            continue;
        }
        char next = source[i + 1];
        if (next >= '1' && next <= '9') {
            size_t start = i;
            int number = next - '0';
            i += 2;
            // At most two digits are taken: "%12" is insert 12, while "%123" is insert 12 followed
            // by the text "3".
            if (i < source.size() && source[i] >= '0' && source[i] <= '9') {
                number = number * 10 + (source[i] - '0');
                i++;
            }
            std::string format = "s";
            // For "%1!08x!" the format is "08x" and i ends after the second mark. Without a
            // closing mark the format stays "s" and the mark is copied as ordinary text.
            if (i < source.size() && source[i] == '!') {
                size_t close = source.find('!', i + 1);
                if (close != std::string::npos) {
                    format = source.substr(i + 1, close - i - 1);
                    i = close + 1;
                }
            }
            // The insert is put back as written, its format included, so the result can be
            // expanded later. The other escapes are still expanded.
            if (ignoreInserts) {
                out->append(source, start, i - start);
                continue;
            }
            // Tested only when an insert is reached, so a template without inserts works with null
            // arguments.
            if (!inserts.Present()) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            out->append(FormatInsert(format, inserts.Get(number)));
            continue;
        }
        i += 2;
        switch (next) {
        case '0': return true;  /* end of message, no newline */
        case 'n': out->append("\r\n"); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        default: out->push_back(next); break;  /* %% %. %! %space */
        }
    }
    return true;
}

}  // namespace

// Drops replaced texts and brings back erased ones.
void ResetMessages()
{
    std::lock_guard<std::mutex> guard(textMutex);
    texts = DefaultTexts();
}

}  // namespace winsim

// Chooses a template, expands it, then delivers it to the caller's buffer or a new block. The
// result is the length without the terminator; 0 means failure, but is also the length of an empty
// text.
DWORD WINAPI FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list *Arguments)
{
    (void)dwLanguageId;
    if (winsim::EnterFails("FormatMessageA"))
        return 0;
    std::string source;
    // When both source flags are given the string wins, and dwMessageId is not looked at.
    if (dwFlags & FORMAT_MESSAGE_FROM_STRING) {
        if (lpSource == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        source = static_cast<const char *>(lpSource);
    } else if (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) {
        if (!winsim::LookUpText(dwMessageId, &source)) {
            SetLastError(ERROR_MR_MID_NOT_FOUND);
            return 0;
        }
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }

    winsim::Inserts inserts(Arguments, (dwFlags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0);
    std::string text;
    if (!winsim::Expand(source, (dwFlags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0, inserts, &text))
        return 0;

    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        /* lpBuffer is really where to store the new block's address; nSize is its minimum size. */
        size_t size = text.size() + 1 > nSize ? text.size() + 1 : nSize;
        // The block is tracked like one from GlobalAlloc, and the caller must release it with
        // LocalFree. A 5-character text with nSize 100 gets 100 bytes; those after the terminator
        // hold the fresh-block fill, not zeros.
        char *block = static_cast<char *>(winsim::TrackedAlloc(size, false));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(block, text.c_str(), text.size() + 1);
        *reinterpret_cast<LPSTR *>(lpBuffer) = block;
    } else {
        // The terminator must fit too: 10 characters need nSize 11. Nothing is written when it
        // does not.
        if (text.size() + 1 > nSize) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        memcpy(lpBuffer, text.c_str(), text.size() + 1);
    }
    return static_cast<DWORD>(text.size());
}

// A null text removes the code, so formatting it fails with ERROR_MR_MID_NOT_FOUND. The text is a
// template: a literal percent sign must be doubled.
void winsim_set_message_text(DWORD code, const char *text)
{
    std::lock_guard<std::mutex> guard(winsim::textMutex);
    if (text == nullptr)
        winsim::texts.erase(code);
    else
        winsim::texts[code] = text;
}

// Null counts as an empty string, where strlen would crash.
int WINAPI lstrlenA(LPCSTR lpString)
{
    return lpString == nullptr ? 0 : static_cast<int>(strlen(lpString));
}

// Bytes from 0x80 up are left alone, so the locale has no influence. The unsigned parameter keeps
// them positive in comparisons.
static int FoldAscii(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// Letters are compared in lower case, which matters for order: "_" (95) comes before "A", taken as
// 'a' (97). A null argument gives INT_MAX and EINVAL.
int _strnicmp(const char *a, const char *b, size_t count)
{
    if (a == nullptr || b == nullptr) {
        errno = EINVAL;
        return INT_MAX;
    }
    for (size_t i = 0; i < count; i++) {
        int ca = FoldAscii(static_cast<unsigned char>(a[i]));
        int cb = FoldAscii(static_cast<unsigned char>(b[i]));
        // When both characters are the terminator this returns 0 and keeps the loop from reading
        // beyond the strings.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
    return 0;
}

int _stricmp(const char *a, const char *b)
{
    // The largest size_t, so in practice a difference or the terminator ends the comparison.
    return _strnicmp(a, b, static_cast<size_t>(-1));
}
