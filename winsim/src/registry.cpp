/* The in-memory registry below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER, optionally kept in a regedit
 * text file. */
#include "internal.h"
#include "winsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace winsim {
namespace {

// One named entry of a key. The bytes are kept exactly as the caller gave them, including whatever
// terminator a text value has or lacks; the type is a label that the storage does not check
// against the data.
struct Value {
    std::string name;  /* "" is the default value */
    DWORD type;
    std::vector<BYTE> data;
};

/* Subkeys and values keep their insertion order, so a file reads back as written. */
struct Key {
    // Empty for the two roots, whose names come from the constants below when a file is written.
    std::string name;
    // Shared ownership lets a key outlive its removal from this list while an open handle still
    // refers to it.
    std::vector<std::shared_ptr<Key>> subkeys;
    std::vector<Value> values;
    // Set when the key leaves the tree. KeyFor reads it to answer ERROR_KEY_DELETED for a handle
    // that was opened earlier.
    bool deleted = false;
};

const char MachineRootName[] = "HKEY_LOCAL_MACHINE";
const char UserRootName[] = "HKEY_CURRENT_USER";
const char FileHeader[] = "Windows Registry Editor Version 5.00";

/* registryMutex guards every field below and every Key. */
std::mutex registryMutex;
// The trees and the map are reached through references to heap objects that are not freed, so they
// stay usable for a thread still running during static destruction. ClearLocked swaps in new
// roots, so a copy of this pointer taken before a clear refers to the old tree.
std::shared_ptr<Key> &root = *new std::shared_ptr<Key>(std::make_shared<Key>());       /* HKEY_LOCAL_MACHINE */
std::shared_ptr<Key> &userRoot = *new std::shared_ptr<Key>(std::make_shared<Key>());   /* HKEY_CURRENT_USER */
// Handle value to key. The two predefined roots have no entry here; Resolve handles them by
// comparison.
std::map<uintptr_t, std::shared_ptr<Key>> &openKeys = *new std::map<uintptr_t, std::shared_ptr<Key>>;
bool fileChecked = false;  /* WINSIM_REGISTRY has been looked at */
std::string &filePath = *new std::string;      /* its value, "" when unset */

// Linear search in insertion order, ignoring case; NULL when there is no such subkey.
std::shared_ptr<Key> FindSubkey(const Key &key, const std::string &name)
{
    for (const auto &sub : key.subkeys)
        if (EqualsNoCase(sub->name, name))
            return sub;
    return nullptr;
}

// The result points into key.values, so it is good only until a value is added or erased there,
// and only while registryMutex is held.
Value *FindValue(Key &key, const std::string &name)
{
    for (Value &value : key.values)
        if (EqualsNoCase(value.name, name))
            return &value;
    return nullptr;
}

// Splits at backslashes and drops empty components: "\A\\B\" gives A and B. NULL and "" both give
// an empty list, which Walk takes to mean the starting key itself.
std::vector<std::string> SplitPath(const char *path)
{
    std::vector<std::string> parts;
    if (path == nullptr)
        return parts;
    std::string part;
    for (const char *p = path;; p++) {
        // The terminator is handled like a separator so that the last component is stored before
        // the loop ends.
        if (*p == '\\' || *p == '\0') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
            if (*p == '\0')
                break;
        } else {
            part.push_back(*p);
        }
    }
    return parts;
}

/* The root that a path's first component names (its full name or its
 * abbreviation), or NULL when it names none. */
std::shared_ptr<Key> *NamedRoot(const std::string &name)
{
    if (EqualsNoCase(name, MachineRootName) || EqualsNoCase(name, "HKLM"))
        return &root;
    if (EqualsNoCase(name, UserRootName) || EqualsNoCase(name, "HKCU"))
        return &userRoot;
    return nullptr;
}

/* Test-helper paths may name the root first; without one they are below
 * HKEY_LOCAL_MACHINE. Sets *base to the root's key. */
std::vector<std::string> SplitRootedPath(const std::string &path, std::shared_ptr<Key> *base)
{
    std::vector<std::string> parts = SplitPath(path.c_str());
    std::shared_ptr<Key> *named = parts.empty() ? nullptr : NamedRoot(parts[0]);
    *base = named != nullptr ? *named : root;
    // The root's name is not a subkey, so it must go before the list is walked: "HKCU\A" becomes
    // just A below the user root.
    if (named != nullptr)
        parts.erase(parts.begin());
    return parts;
}

// Follows the components down from key and gives NULL at the first one missing. With no components
// it returns the key it was given.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> key, const std::vector<std::string> &parts)
{
    for (const std::string &part : parts) {
        key = FindSubkey(*key, part);
        if (!key)
            return nullptr;
    }
    return key;
}

// Like Walk, but adds what is missing. *created is set to true and not otherwise touched, so
// callers must start it at false. For A\B\C with A present, B and C are made and the flag reports
// that something was new.
std::shared_ptr<Key> WalkCreating(std::shared_ptr<Key> key, const std::vector<std::string> &parts, bool *created)
{
    for (const std::string &part : parts) {
        std::shared_ptr<Key> sub = FindSubkey(*key, part);
        if (!sub) {
            sub = std::make_shared<Key>();
            // The new key takes the spelling of this path; later lookups in another case find it
            // without renaming it.
            sub->name = part;
            key->subkeys.push_back(sub);
            *created = true;
        }
        key = sub;
    }
    return key;
}

// Flags a whole subtree but leaves it attached; taking it out of its parent is the caller's job.
// The descendants need the flag too, since a handle may be open on one of them.
void MarkDeleted(Key &key)
{
    key.deleted = true;
    for (auto &sub : key.subkeys)
        MarkDeleted(*sub);
}

void ClearLocked()
{
    // The old trees are flagged before they are dropped. Handles opened on their subkeys stay in
    // openKeys and from then on answer ERROR_KEY_DELETED, while the predefined handles reach the
    // new roots.
    MarkDeleted(*root);
    MarkDeleted(*userRoot);
    root = std::make_shared<Key>();
    userRoot = std::make_shared<Key>();
}

/* --- the regedit text format --- */

std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        // A backslash precedes each backslash or quote, so C:\a is written as C:\\a; ParseQuoted
        // takes it back.
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

/* A REG_SZ written as "text" must read back to the same bytes: one
 * terminator at the end, none inside, and no line breaks. */
bool IsPlainString(const Value &value)
{
    // The last byte must be the terminator, because reading a quoted string back adds exactly one.
    if (value.type != REG_SZ || value.data.empty() || value.data.back() != 0)
        return false;
    // Stops before the last byte: for the three bytes of "ab" with its terminator, only the first
    // two are looked at.
    for (size_t i = 0; i + 1 < value.data.size(); i++)
        if (value.data[i] == 0 || value.data[i] == '\r' || value.data[i] == '\n')
            return false;
    return true;
}

// Picks the most readable form that loses nothing: a quoted string, then dword, then hex, which
// can carry any type and length. A REG_SZ holding "ab" without a terminator is written as
// hex(1):61,62 and so comes back without one.
void WriteValue(std::ostream &out, const Value &value)
{
    if (value.name.empty())
        out << '@';
    else
        out << '"' << Escape(value.name) << '"';
    out << '=';
    if (IsPlainString(value)) {
        // Leaves out the terminator, which ParseValueLine puts back.
        std::string text(value.data.begin(), value.data.end() - 1);
        out << '"' << Escape(text) << "\"\n";
        return;
    }
    // A REG_DWORD of another length cannot be expressed as dword: and goes on to the hex form. The
    // bytes are least significant first: 10 00 00 00 gives dword:00000010.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = static_cast<DWORD>(value.data[0]) | static_cast<DWORD>(value.data[1]) << 8 |
                       static_cast<DWORD>(value.data[2]) << 16 | static_cast<DWORD>(value.data[3]) << 24;
        char text[16];
        snprintf(text, sizeof text, "%08x", number);
        out << "dword:" << text << '\n';
        return;
    }
    char prefix[24];
    // Plain hex: stands for REG_BINARY on reading; other types need their number in the brackets.
    if (value.type == REG_BINARY)
        snprintf(prefix, sizeof prefix, "hex:");
    else
        snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
    out << prefix;
    for (size_t i = 0; i < value.data.size(); i++) {
        char byte[4];
        snprintf(byte, sizeof byte, "%02x", value.data[i]);
        if (i > 0)
            out << ',';
        out << byte;
    }
    out << '\n';
}

// Writes a key before its subkeys, depth first. A subkey gets its header even without values, or
// it would be gone after a reload; a root exists anyway, so its header appears only when it has
// values.
void WriteKey(std::ostream &out, const Key &key, const std::string &path, bool isRoot)
{
    if (!isRoot || !key.values.empty()) {
        out << '[' << path << "]\n";
        for (const Value &value : key.values)
            WriteValue(out, value);
        out << '\n';
    }
    for (const auto &sub : key.subkeys)
        WriteKey(out, *sub, path + "\\" + sub->name, false);
}

// Writes both trees to path; the caller holds registryMutex. The text is built in memory first,
// and a failure to open or write the temporary file leaves the file at path as it was.
bool SaveLocked(const std::string &path)
{
    std::ostringstream text;
    text << FileHeader << "\n\n";
    WriteKey(text, *root, MachineRootName, true);
    WriteKey(text, *userRoot, UserRootName, true);
    /* Written aside and renamed, so a reader never sees half a file. */
    std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file)
            return false;
        file << text.str();
        // The flush brings out write errors before the rename, and the end of this block closes
        // the file, so the rename acts on complete contents.
        if (!file.flush())
            return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

/* Parses a quoted string at text[*pos] (on the opening quote); leaves *pos after the closing one. */
bool ParseQuoted(const std::string &text, size_t *pos, std::string *out)
{
    // Undoes Escape. A backslash before any other character is kept as it stands. For "a\\b"= the
    // result is a\b and *pos becomes 6, the index of the equals sign. Without a closing quote the
    // result is false and *pos does not move.
    size_t i = *pos + 1;
    out->clear();
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // Both characters are consumed together, so an escaped quote is not taken for the closing
        // one.
        if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
            out->push_back(text[i + 1]);
            i += 2;
            continue;
        }
        out->push_back(c);
        i++;
    }
    return false;
}

// The digit's value from 0 to 15 in either case, or -1 for any other character.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads pairs of hex digits; blanks, tabs and commas between pairs are skipped, in any number.
// "0a,ff" gives 10 and 255, an empty text gives no bytes, and a lone digit makes it fail.
bool ParseHexBytes(const std::string &text, std::vector<BYTE> *out)
{
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ','))
            i++;
        if (i >= text.size())
            break;
        int high = HexDigit(text[i]);
        int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0)
            return false;
        out->push_back(static_cast<BYTE>(high * 16 + low));
        i += 2;
    }
    return true;
}

// Adds a value or overwrites one. An overwritten value keeps its place in the list and the
// spelling of its name, so the saved file keeps its order. data may be NULL when size is 0.
void SetValueLocked(Key &key, const std::string &name, DWORD type, const BYTE *data, size_t size)
{
    Value *value = FindValue(key, name);
    if (value == nullptr) {
        key.values.push_back(Value{name, type, {}});
        // Taken after the push_back, which may move the vector's elements.
        value = &key.values.back();
    }
    value->type = type;
    value->data.assign(data, data + size);
}

/* Parses one value line into key; false when it is not understood. */
bool ParseValueLine(const std::string &line, Key *key)
{
    // line must not be empty; LoadLocked skips empty lines and calls this only for lines starting
    // with a quote or @. For @ the name stays "", the default value.
    size_t pos = 0;
    std::string name;
    if (line[0] == '@') {
        pos = 1;
    } else if (!ParseQuoted(line, &pos, &name)) {
        return false;
    }
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        pos++;
    if (pos >= line.size() || line[pos] != '=')
        return false;
    pos++;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        pos++;
    std::string rest = line.substr(pos);
    // Only the name and the equals sign have been checked by now; the data of such a line is not
    // looked at.
    if (key == nullptr)
        return true;  /* a section we do not keep */
    // A bare minus removes the value. It counts as understood even if the value is not there.
    if (rest == "-") {
        for (auto it = key->values.begin(); it != key->values.end(); ++it)
            if (EqualsNoCase(it->name, name)) {
                key->values.erase(it);
                break;
            }
        return true;
    }
    if (!rest.empty() && rest[0] == '"') {
        size_t end = 0;
        std::string text;
        if (!ParseQuoted(rest, &end, &text))
            return false;
        std::vector<BYTE> bytes(text.begin(), text.end());
        // The file holds the text without its terminator; stored data has it, as IsPlainString
        // expects when the value is written again.
        bytes.push_back(0);
        SetValueLocked(*key, name, REG_SZ, bytes.data(), bytes.size());
        return true;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        std::string digits = rest.substr(6);
        // Eight hex digits are the most that fit a DWORD. Fewer are accepted: "dword:10" is 16.
        if (digits.empty() || digits.size() > 8)
            return false;
        DWORD number = 0;
        for (char c : digits) {
            int digit = HexDigit(c);
            if (digit < 0)
                return false;
            number = number * 16 + static_cast<DWORD>(digit);
        }
        // Least significant byte first, the order WriteValue reads: 16 is stored as 10 00 00 00.
        BYTE bytes[4] = {static_cast<BYTE>(number), static_cast<BYTE>(number >> 8), static_cast<BYTE>(number >> 16),
                         static_cast<BYTE>(number >> 24)};
        SetValueLocked(*key, name, REG_DWORD, bytes, sizeof bytes);
        return true;
    }
    // Kept for plain hex:; the bracketed form replaces it.
    DWORD type = REG_BINARY;
    size_t dataStart;
    if (rest.compare(0, 4, "hex:") == 0) {
        dataStart = 4;
    } else if (rest.compare(0, 4, "hex(") == 0) {
        // In hex(7):61,00 the bracket closes at index 5, so the type is read from "7" and the data
        // starts at index 7. Empty brackets are refused.
        size_t close = rest.find("):", 4);
        if (close == std::string::npos || close == 4)
            return false;
        char *end = nullptr;
        std::string number = rest.substr(4, close - 4);
        type = static_cast<DWORD>(strtoul(number.c_str(), &end, 16));
        // A character that is not part of a hex number stops strtoul early, and the line is
        // refused.
        if (*end != '\0')
            return false;
        dataStart = close + 2;
    } else {
        return false;
    }
    // The bytes are parsed completely before the key is touched, so a bad digit leaves the
    // existing value alone.
    std::vector<BYTE> bytes;
    if (!ParseHexBytes(rest.substr(dataStart), &bytes))
        return false;
    SetValueLocked(*key, name, type, bytes.data(), bytes.size());
    return true;
}

// Also removes the carriage return left over when a file with Windows line ends is split at '\n'.
std::string TrimRight(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    return text;
}

std::string TrimLeft(const std::string &text)
{
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

/* Loads the file's keys and values into the registry as it is; false when
 * the file cannot be read or a line is not understood. */
bool LoadLocked(const std::string &path)
{
    /* stdio rather than a stream: a console run of the host reads this file
     * at start-up, and the stream machinery alone costs it a sizeable share
     * of its memory. */
    FILE *file = fopen(path.c_str(), "rb");
    // Returns before anything has been changed. Keys already in memory are not cleared here
    // either: the file's contents are merged into them.
    if (file == NULL)
        return false;
    std::string content;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        content.append(chunk, got);
    fclose(file);
    std::vector<std::string> lines;
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        // A last line without a newline still counts.
        if (end == std::string::npos)
            end = content.size();
        lines.push_back(TrimRight(content.substr(start, end - start)));
        start = end + 1;
    }
    // A UTF-8 byte order mark would keep the first line from matching the header.
    if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0)
        lines[0].erase(0, 3);

    // A line that is not understood clears this but does not stop the loop, so the rest of the
    // file is still loaded when the result is false.
    bool ok = true;
    // The key that value lines go to. While it is NULL (before the first section, or in one that
    // is not kept) they are parsed and dropped.
    std::shared_ptr<Key> current;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string text = TrimLeft(lines[i]);
        /* Hex data may go on over several lines, each but the last ending in a backslash. */
        while (text.size() > 1 && text.back() == '\\' && text.find("=hex") != std::string::npos &&
               i + 1 < lines.size()) {
            text.pop_back();
            text += TrimLeft(lines[++i]);
        }
        if (text.empty() || text[0] == ';' || text == FileHeader || text == "REGEDIT4")
            continue;
        if (text[0] == '[') {
            // Cleared before the header is checked, so values below a bad or skipped header do not
            // end up in the previous section's key.
            current = nullptr;
            if (text.back() != ']') {
                ok = false;
                continue;
            }
            // A lone "[" has been turned away above, so there are at least two characters and the
            // length cannot wrap.
            std::string inner = text.substr(1, text.size() - 2);
            if (!inner.empty() && inner[0] == '-')
                continue;  /* a deletion section: nothing to keep */
            std::vector<std::string> parts = SplitPath(inner.c_str());
            std::shared_ptr<Key> *base = parts.empty() ? nullptr : NamedRoot(parts[0]);
            if (base == nullptr)
                continue;  /* another root: not simulated */
            parts.erase(parts.begin());
            bool created = false;
            // A section creates its key even if no values follow. One that names just the root
            // gives the root itself.
            current = WalkCreating(*base, parts, &created);
            continue;
        }
        if ((text[0] == '"' || text[0] == '@') && ParseValueLine(text, current.get()))
            continue;
        ok = false;
    }
    return ok;
}

// Reads the file named by WINSIM_REGISTRY on first use. Callers run this before they look at the
// trees; otherwise they would miss the file's keys, and a later load would be merged over their
// changes.
void EnsureLoadedLocked()
{
    if (fileChecked)
        return;
    fileChecked = true;
    const char *path = getenv("WINSIM_REGISTRY");
    filePath = path != nullptr ? path : "";
    if (!filePath.empty())
        LoadLocked(filePath);  /* a missing file is an empty registry */
}

// Called after a change, with the mutex held, to rewrite the whole file. Without WINSIM_REGISTRY
// it does nothing. A failed save is not reported to the caller, and the change stays in memory.
void ChangedLocked()
{
    if (!filePath.empty())
        SaveLocked(filePath);
}

/* The key behind a handle: the root, an open key, or NULL (misuse recorded). */
std::shared_ptr<Key> Resolve(const char *function, HKEY handle)
{
    if (handle == HKEY_LOCAL_MACHINE)
        return root;
    if (handle == HKEY_CURRENT_USER)
        return userRoot;
    auto it = openKeys.find(reinterpret_cast<uintptr_t>(handle));
    // Covers values that were not handed out as well as handles already closed.
    if (it == openKeys.end()) {
        RecordMisuse(function, handle);
        return nullptr;
    }
    return it->second;
}

// Adds an entry for each open, even if the key is already open under another handle. The entry
// shares ownership of the key until RegCloseKey or a reset removes it.
HKEY OpenHandleLocked(const std::shared_ptr<Key> &key)
{
    uintptr_t value = NewHandleValue();
    openKeys[value] = key;
    return reinterpret_cast<HKEY>(value);
}

/* Common start of the handle-based calls: the key, or an error code. */
LONG KeyFor(const char *function, HKEY handle, std::shared_ptr<Key> *key)
{
    // Loading comes first, since it may fill the tree that the handle is then used on.
    EnsureLoadedLocked();
    *key = Resolve(function, handle);
    if (!*key)
        return ERROR_INVALID_HANDLE;
    // The handle is still a valid one, so this is not recorded as misuse; RegCloseKey still
    // accepts it.
    if ((*key)->deleted)
        return ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
}

}  // namespace

// Sets a value by path rather than by handle, making missing keys on the way. A path that names
// just a root sets the value on that root.
LONG RegistrySetAt(const std::string &path, const std::string &name, DWORD type, const void *data, size_t size)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    EnsureLoadedLocked();
    bool created = false;
    std::shared_ptr<Key> base;
    std::vector<std::string> parts = SplitRootedPath(path, &base);
    std::shared_ptr<Key> key = WalkCreating(base, parts, &created);
    SetValueLocked(*key, name, type, static_cast<const BYTE *>(data), size);
    ChangedLocked();
    return ERROR_SUCCESS;
}

// Copies the value out, so the result stays usable after the lock is released. type and data may
// be NULL, and are left alone when the key or value is not found.
bool RegistryGetAt(const std::string &path, const std::string &name, DWORD *type, std::vector<BYTE> *data)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    EnsureLoadedLocked();
    std::shared_ptr<Key> base;
    std::vector<std::string> parts = SplitRootedPath(path, &base);
    std::shared_ptr<Key> key = Walk(base, parts);
    if (!key)
        return false;
    Value *value = FindValue(*key, name);
    if (value == nullptr)
        return false;
    if (type != nullptr)
        *type = value->type;
    if (data != nullptr)
        *data = value->data;
    return true;
}

// A missing key and a missing value give the same error, and neither rewrites the file.
LONG RegistryDeleteValueAt(const std::string &path, const std::string &name)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    EnsureLoadedLocked();
    std::shared_ptr<Key> base;
    std::vector<std::string> parts = SplitRootedPath(path, &base);
    std::shared_ptr<Key> key = Walk(base, parts);
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    for (auto it = key->values.begin(); it != key->values.end(); ++it)
        if (EqualsNoCase(it->name, name)) {
            // The erase invalidates the iterator, so the loop must be left here.
            key->values.erase(it);
            ChangedLocked();
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

// True for an empty path or a bare root name too, since walking no components ends at the root.
bool RegistryKeyExists(const std::string &path)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    EnsureLoadedLocked();
    std::shared_ptr<Key> base;
    std::vector<std::string> parts = SplitRootedPath(path, &base);
    return Walk(base, parts) != nullptr;
}

// Removes a key with everything below it, unlike RegDeleteKeyA, which refuses a key that has
// subkeys.
LONG RegistryDeleteTree(const std::string &path)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    EnsureLoadedLocked();
    std::shared_ptr<Key> base;
    std::vector<std::string> parts = SplitRootedPath(path, &base);
    // The path names a root itself, which has no parent to be taken out of.
    if (parts.empty())
        return ERROR_ACCESS_DENIED;
    std::string last = parts.back();
    // Without the last component the path leads to the parent, whose list the key has to be erased
    // from.
    parts.pop_back();
    std::shared_ptr<Key> parent = Walk(base, parts);
    std::shared_ptr<Key> key = parent ? FindSubkey(*parent, last) : nullptr;
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    // Flags the subtree for handles still open in it; the local pointer keeps it alive while it is
    // taken out of the parent.
    MarkDeleted(*key);
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it)
        if (*it == key) {
            parent->subkeys.erase(it);
            break;
        }
    ChangedLocked();
    return ERROR_SUCCESS;
}

void ResetRegistry()
{
    std::lock_guard<std::mutex> guard(registryMutex);
    ClearLocked();
    // Handles from before the reset become unknown, so using one is recorded as misuse rather than
    // answered with ERROR_KEY_DELETED.
    openKeys.clear();
    // The next call reads WINSIM_REGISTRY again, so a variable changed in the meantime takes
    // effect.
    fileChecked = false;
    filePath.clear();
}

}  // namespace winsim

using winsim::registryMutex;

LSTATUS WINAPI RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    (void)ulOptions;
    (void)samDesired;
    // The result is cleared before any check, so a failed open leaves the caller with a NULL
    // handle.
    DWORD error = 0;
    if (phkResult != nullptr)
        *phkResult = nullptr;
    // Enter comes before the lock is taken and can end the call with the error it sets.
    if (winsim::Enter("RegOpenKeyExA", &error))
        return static_cast<LSTATUS>(error);
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> base;
    LONG status = winsim::KeyFor("RegOpenKeyExA", hKey, &base);
    if (status != ERROR_SUCCESS)
        return status;
    // A NULL or empty lpSubKey gives no components, so the result is a second handle to hKey's own
    // key.
    std::shared_ptr<winsim::Key> key = winsim::Walk(base, winsim::SplitPath(lpSubKey));
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    *phkResult = winsim::OpenHandleLocked(key);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition)
{
    (void)Reserved;
    (void)lpClass;
    (void)dwOptions;
    (void)samDesired;
    (void)lpSecurityAttributes;
    DWORD error = 0;
    if (phkResult != nullptr)
        *phkResult = nullptr;
    if (winsim::Enter("RegCreateKeyExA", &error))
        return static_cast<LSTATUS>(error);
    // NULL is refused here, while RegOpenKeyExA takes it; an empty string is accepted and opens
    // hKey's own key as an existing one.
    if (phkResult == nullptr || lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> base;
    LONG status = winsim::KeyFor("RegCreateKeyExA", hKey, &base);
    if (status != ERROR_SUCCESS)
        return status;
    bool created = false;
    // Intermediate keys are made as well, and the disposition says "created" if any component was
    // new.
    std::shared_ptr<winsim::Key> key = winsim::WalkCreating(base, winsim::SplitPath(lpSubKey), &created);
    *phkResult = winsim::OpenHandleLocked(key);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    // Opening an existing key changes nothing, so the file is not rewritten.
    if (created)
        winsim::ChangedLocked();
    return ERROR_SUCCESS;
}

namespace winsim {
namespace {

// The types for which a size query answers with the wide size.
bool IsText(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

/* The size in bytes of a text value's wide form, which Windows stores: the
 * ANSI size query gives it, up to twice the text that the ANSI read then
 * gives. */
DWORD WideSize(const std::vector<BYTE> &data)
{
    return static_cast<DWORD>(Utf16Length(reinterpret_cast<const char *>(data.data()), data.size()) *
                              sizeof(char16_t));
}

}  // namespace
}  // namespace winsim

// With lpData NULL this is a query for existence, type or size; otherwise the bytes are copied if
// they fit. The two report different sizes for text: a value of 4 bytes that makes 4 UTF-16 units
// is given as 8 by the query and as 4 by the read.
LSTATUS WINAPI RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    DWORD error = 0;
    if (winsim::Enter("RegQueryValueExA", &error))
        return static_cast<LSTATUS>(error);
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> key;
    LONG status = winsim::KeyFor("RegQueryValueExA", hKey, &key);
    if (status != ERROR_SUCCESS)
        return status;
    winsim::Value *value = winsim::FindValue(*key, lpValueName != nullptr ? lpValueName : "");
    if (value == nullptr)
        return ERROR_FILE_NOT_FOUND;
    // Set before the size check, so the type is known after ERROR_MORE_DATA too.
    if (lpType != nullptr)
        *lpType = value->type;
    DWORD size = static_cast<DWORD>(value->data.size());
    if (lpData == nullptr) {
        if (lpcbData != nullptr)
            *lpcbData = winsim::IsText(value->type) ? winsim::WideSize(value->data) : size;
        return ERROR_SUCCESS;
    }
    // Nothing is copied when the buffer is too small; *lpcbData then tells the stored byte count,
    // not the wide size.
    if (size > *lpcbData) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector's data() may be NULL, which memcpy must not be given.
    if (size > 0)
        memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Stores type and bytes as passed: no terminator is added to text and the length is not checked
// against the type. A NULL name means the default value.
LSTATUS WINAPI RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                              DWORD cbData)
{
    DWORD error = 0;
    if (winsim::Enter("RegSetValueExA", &error))
        return static_cast<LSTATUS>(error);
    if (Reserved != 0 || (lpData == nullptr && cbData != 0))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> key;
    LONG status = winsim::KeyFor("RegSetValueExA", hKey, &key);
    if (status != ERROR_SUCCESS)
        return status;
    winsim::SetValueLocked(*key, lpValueName != nullptr ? lpValueName : "", dwType, lpData, cbData);
    winsim::ChangedLocked();
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    DWORD error = 0;
    if (winsim::Enter("RegCloseKey", &error))
        return static_cast<LSTATUS>(error);
    // The predefined handles are not in openKeys; without this, closing one would be recorded as
    // misuse.
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER)
        return ERROR_SUCCESS;
    std::lock_guard<std::mutex> guard(registryMutex);
    // Drops the handle but not the key, which stays in its tree. For a deleted key this may be the
    // last owner, and then it is freed. Closing the same handle twice ends up in the misuse
    // branch.
    if (winsim::openKeys.erase(reinterpret_cast<uintptr_t>(hKey)) == 0) {
        winsim::RecordMisuse("RegCloseKey", hKey);
        return ERROR_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    DWORD error = 0;
    if (winsim::Enter("RegDeleteKeyA", &error))
        return static_cast<LSTATUS>(error);
    std::vector<std::string> parts = winsim::SplitPath(lpSubKey);
    // With no subkey named, the key to delete would be hKey's own, which this call does not do.
    if (parts.empty())
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> base;
    LONG status = winsim::KeyFor("RegDeleteKeyA", hKey, &base);
    if (status != ERROR_SUCCESS)
        return status;
    std::string last = parts.back();
    parts.pop_back();
    std::shared_ptr<winsim::Key> parent = winsim::Walk(base, parts);
    std::shared_ptr<winsim::Key> key = parent ? winsim::FindSubkey(*parent, last) : nullptr;
    if (!key)
        return ERROR_FILE_NOT_FOUND;
    // Only a leaf can be deleted, so flagging this one key below is enough and MarkDeleted is not
    // needed.
    if (!key->subkeys.empty())
        return ERROR_ACCESS_DENIED;
    key->deleted = true;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it)
        if (*it == key) {
            parent->subkeys.erase(it);
            break;
        }
    winsim::ChangedLocked();
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    DWORD error = 0;
    if (winsim::Enter("RegDeleteValueA", &error))
        return static_cast<LSTATUS>(error);
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> key;
    LONG status = winsim::KeyFor("RegDeleteValueA", hKey, &key);
    if (status != ERROR_SUCCESS)
        return status;
    // The default value is stored under "", so a NULL name deletes it.
    std::string name = lpValueName != nullptr ? lpValueName : "";
    for (auto it = key->values.begin(); it != key->values.end(); ++it)
        if (winsim::EqualsNoCase(it->name, name)) {
            key->values.erase(it);
            winsim::ChangedLocked();
            return ERROR_SUCCESS;
        }
    return ERROR_FILE_NOT_FOUND;
}

/* Subkeys come in the order they were made in (for a loaded file, the order
 * of the file), as the platform lists them: not sorted, so callers that
 * want an order must make their own. */
LSTATUS WINAPI RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                             LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    // dwIndex is a position in the current list. Deleting a subkey moves the later ones down, so
    // after deleting index 0 the next one is found at 0 again.
    DWORD error = 0;
    if (winsim::Enter("RegEnumKeyExA", &error))
        return static_cast<LSTATUS>(error);
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(registryMutex);
    std::shared_ptr<winsim::Key> key;
    LONG status = winsim::KeyFor("RegEnumKeyExA", hKey, &key);
    if (status != ERROR_SUCCESS)
        return status;
    if (dwIndex >= key->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    const std::string &name = key->subkeys[dwIndex]->name;
    // *lpcchName counts the terminator on entry but not on return: a name of 4 characters needs 5
    // and then reports 4. On failure the count is left as it was.
    if (name.size() >= *lpcchName) {
        /* The platform leaves the buffer undefined: a cut, unterminated copy. */
        memcpy(lpName, name.data(), *lpcchName);
        return ERROR_MORE_DATA;
    }
    memcpy(lpName, name.c_str(), name.size() + 1);
    *lpcchName = static_cast<DWORD>(name.size());
    // Keys store no class, so an empty one is reported. Even that needs room for its terminator;
    // by then the name has already been written.
    if (lpClass != nullptr) {
        if (*lpcchClass == 0)
            return ERROR_MORE_DATA;
        lpClass[0] = '\0';
        *lpcchClass = 0;
    }
    if (lpftLastWriteTime != nullptr)
        *lpftLastWriteTime = FILETIME{0, 0};
    return ERROR_SUCCESS;
}

// Replaces the registry with the contents of path. The trees are cleared before the file is read,
// so an unreadable file leaves an empty registry, and handles opened on subkeys earlier report a
// deleted key.
bool winsim_registry_load(const char *path)
{
    if (path == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(registryMutex);
    winsim::ClearLocked();
    winsim::fileChecked = true;  /* an explicit load replaces the one from WINSIM_REGISTRY */
    const char *envPath = getenv("WINSIM_REGISTRY");
    // Later changes are saved to the file from WINSIM_REGISTRY, not to path; the load itself
    // writes neither.
    winsim::filePath = envPath != nullptr ? envPath : "";
    return winsim::LoadLocked(path);
}

bool winsim_registry_save(const char *path)
{
    if (path == nullptr)
        return false;
    std::lock_guard<std::mutex> guard(registryMutex);
    // Without this, a save made before any other call would write an empty registry instead of the
    // file's keys.
    winsim::EnsureLoadedLocked();
    return winsim::SaveLocked(path);
}

void winsim_registry_clear()
{
    std::lock_guard<std::mutex> guard(registryMutex);
    // Settles the load first; otherwise the next call would read the file and bring its keys back.
    // The file is not rewritten here, but the next change saves the cleared state with it.
    winsim::EnsureLoadedLocked();
    winsim::ClearLocked();
}

// Checks the arguments and leaves the locking to RegistrySetAt: registryMutex is not recursive, so
// it must not be held when calling it.
bool winsim_registry_set(const char *keyPath, const char *name, DWORD type, const void *data, DWORD size)
{
    if (keyPath == nullptr || (data == nullptr && size != 0))
        return false;
    return winsim::RegistrySetAt(keyPath, name != nullptr ? name : "", type, data, size) == ERROR_SUCCESS;
}

bool winsim_registry_set_string(const char *keyPath, const char *name, const char *text)
{
    if (text == nullptr)
        return false;
    // The terminator is part of the stored data, so "ab" takes 3 bytes.
    return winsim_registry_set(keyPath, name, REG_SZ, text, static_cast<DWORD>(strlen(text) + 1));
}

bool winsim_registry_set_dword(const char *keyPath, const char *name, DWORD value)
{
    // Stored least significant byte first, whatever the host's byte order: 258 becomes 02 01 00
    // 00.
    BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                     static_cast<BYTE>(value >> 24)};
    return winsim_registry_set(keyPath, name, REG_DWORD, bytes, sizeof bytes);
}

// A NULL name asks for the default value; type and data may each be NULL if not wanted.
bool winsim_registry_get(const char *keyPath, const char *name, DWORD *type, std::vector<BYTE> *data)
{
    if (keyPath == nullptr)
        return false;
    return winsim::RegistryGetAt(keyPath, name != nullptr ? name : "", type, data);
}

// Gives the value's bytes as text without checking its type.
bool winsim_registry_get_string(const char *keyPath, const char *name, std::string *text)
{
    std::vector<BYTE> data;
    if (!winsim_registry_get(keyPath, name, nullptr, &data))
        return false;
    // Takes off one terminator at most; zero bytes further in, as between the strings of a
    // REG_MULTI_SZ, stay in the text.
    if (!data.empty() && data.back() == 0)
        data.pop_back();
    if (text != nullptr)
        text->assign(data.begin(), data.end());
    return true;
}

bool winsim_registry_key_exists(const char *keyPath)
{
    return keyPath != nullptr && winsim::RegistryKeyExists(keyPath);
}

// Counts handles rather than keys: a key opened twice counts twice. The predefined roots do not
// count, and handles to deleted keys do until they are closed.
int winsim_registry_open_key_count()
{
    std::lock_guard<std::mutex> guard(registryMutex);
    return static_cast<int>(winsim::openKeys.size());
}
