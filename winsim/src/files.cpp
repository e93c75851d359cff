/* File attributes and the process environment, over the real file system and environ. */
#include "internal.h"
#include "winsim.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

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

}  // namespace
}  // namespace winsim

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
