/* File attributes and the process environment, over the real file system and environ. */
#include "internal.h"
#include "winsim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace winsim {
namespace {

/* What a call that does not fit writes: as much of the text as fits and no
 * terminator. The platform leaves such a buffer undefined; the host must
 * not find anything usable in it. */
void CopyCut(const std::string &text, LPSTR buffer, DWORD size)
{
    if (buffer != nullptr && size > 0)
        memcpy(buffer, text.data(), size < text.size() ? size : text.size());
}

/* %NAME% references replaced by the variable's value; a reference to a
 * variable that is not set, and a lone percent sign, stay as they are. */
std::string Expand(const char *source)
{
    std::string out;
    for (const char *p = source; *p != '\0';) {
        const char *close = *p == '%' ? strchr(p + 1, '%') : nullptr;
        if (close == nullptr || close == p + 1) {
            out.push_back(*p++);
            continue;
        }
        std::string name(p + 1, close);
        const char *value = getenv(name.c_str());
        if (value == nullptr) {
            out.append(p, close + 1);
            p = close + 1;
            continue;
        }
        out += value;
        p = close + 1;
    }
    return out;
}

/* An enumeration of FindFirstFileA: the names it found, and the next one to hand out. */
struct Search {
    std::string folder;  /* the Linux folder, with its '/' */
    std::string prefix;  /* what the names have before the pattern's part (a Windows folder in one name) */
    std::vector<std::string> names;
    size_t next = 0;
};

/* searchMutex guards searches. */
std::mutex searchMutex;
std::map<uintptr_t, Search> &searches = *new std::map<uintptr_t, Search>;

/* Fills the record of one entry; false when it is gone meanwhile. */
bool Describe(const Search &search, const std::string &name, LPWIN32_FIND_DATAA data)
{
    struct stat info;
    std::string path = search.folder + search.prefix + name;
    if (stat(path.c_str(), &info) != 0 || name.size() >= sizeof data->cFileName)
        return false;
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    /* 100 ns units since 1601. */
    uint64_t time = (static_cast<uint64_t>(info.st_mtim.tv_sec) + 11644473600ULL) * 10000000ULL +
                    static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
    data->ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(time);
    data->ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(time >> 32);
    data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime;
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(info.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(info.st_size);
    memcpy(data->cFileName, name.c_str(), name.size() + 1);
    return true;
}

/* Hands out the next entry that still exists; false at the end. */
bool NextEntry(Search &search, LPWIN32_FIND_DATAA data)
{
    while (search.next < search.names.size())
        if (Describe(search, search.names[search.next++], data))
            return true;
    return false;
}

}  // namespace
}  // namespace winsim

/* The pattern is matched, case aside, against the names in the folder
 * before its last separator, '\\' or '/'. A backslash is a character of a
 * Linux name here, so "logs\\hs_err*.log" matches the files
 * "logs\\hs_err_pid1.log", ... beside "logs", and cFileName is the part after
 * the backslash, as Windows names a file in the folder "logs". The names are
 * the folder's as FindFirstFileA saw them; one removed since is skipped. */
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (winsim::EnterFails("FindFirstFileA"))
        return INVALID_HANDLE_VALUE;
    if (lpFileName == nullptr || lpFindFileData == nullptr || lpFileName[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string pattern = lpFileName;
    size_t separator = pattern.find_last_of("\\/");
    size_t slash = pattern.rfind('/');
    winsim::Search search;
    search.folder = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    size_t prefixStart = slash == std::string::npos ? 0 : slash + 1;
    search.prefix = separator == std::string::npos || separator < prefixStart
                        ? ""
                        : pattern.substr(prefixStart, separator + 1 - prefixStart);
    std::string names = separator == std::string::npos ? pattern : pattern.substr(separator + 1);
    DIR *folder = opendir(search.folder.empty() ? "." : search.folder.c_str());
    if (folder == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    while (struct dirent *entry = readdir(folder)) {
        std::string name = entry->d_name;
        if (name.compare(0, search.prefix.size(), search.prefix) != 0)
            continue;
        name = name.substr(search.prefix.size());
        if (name.find('\\') == std::string::npos &&
            fnmatch(names.c_str(), name.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0)
            search.names.push_back(name);
    }
    closedir(folder);
    if (!winsim::NextEntry(search, lpFindFileData)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    uintptr_t value = winsim::NewHandleValue();
    std::lock_guard<std::mutex> guard(winsim::searchMutex);
    winsim::searches[value] = std::move(search);
    return reinterpret_cast<HANDLE>(value);
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (winsim::EnterFails("FindNextFileA"))
        return FALSE;
    std::lock_guard<std::mutex> guard(winsim::searchMutex);
    auto it = winsim::searches.find(reinterpret_cast<uintptr_t>(hFindFile));
    if (it == winsim::searches.end() || lpFindFileData == nullptr) {
        if (it == winsim::searches.end())
            winsim::RecordMisuse("FindNextFileA", hFindFile);
        SetLastError(it == winsim::searches.end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!winsim::NextEntry(it->second, lpFindFileData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    if (winsim::EnterFails("FindClose"))
        return FALSE;
    std::lock_guard<std::mutex> guard(winsim::searchMutex);
    if (winsim::searches.erase(reinterpret_cast<uintptr_t>(hFindFile)) == 0) {
        winsim::RecordMisuse("FindClose", hFindFile);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

/* Paths are taken as they are: a backslash is an ordinary character of a
 * Linux file name, so "dir\\bin\\jvm.dll" is one file in "dir"'s parent. */
DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName)
{
    if (winsim::EnterFails("GetFileAttributesA"))
        return INVALID_FILE_ATTRIBUTES;
    struct stat info;
    if (lpFileName == nullptr || stat(lpFileName, &info) != 0) {
        SetLastError(lpFileName != nullptr && errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize)
{
    if (winsim::EnterFails("GetEnvironmentVariableA"))
        return 0;
    const char *value = lpName != nullptr ? getenv(lpName) : nullptr;
    if (value == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    std::string text(value);
    if (lpBuffer == nullptr || text.size() >= nSize) {
        winsim::CopyCut(text, lpBuffer, nSize);
        return static_cast<DWORD>(text.size() + 1);
    }
    memcpy(lpBuffer, text.c_str(), text.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(text.size());
}

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize)
{
    if (winsim::EnterFails("ExpandEnvironmentStringsA"))
        return 0;
    if (lpSrc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text = winsim::Expand(lpSrc);
    DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (lpDst == nullptr || needed > nSize) {
        winsim::CopyCut(text, lpDst, nSize);
        return needed;
    }
    memcpy(lpDst, text.c_str(), needed);
    return needed;
}

/* As Windows: a name of its own "=" is allowed only at its first character
 * (the hidden "=C:" variables); removing a variable that is not there
 * succeeds. */
BOOL WINAPI SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue)
{
    if (winsim::EnterFails("SetEnvironmentVariableA"))
        return FALSE;
    if (lpName == nullptr || lpName[0] == '\0' || strchr(lpName + 1, '=') != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int result = lpValue == nullptr ? unsetenv(lpName) : setenv(lpName, lpValue, 1);
    if (result != 0) {
        SetLastError(errno == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}
