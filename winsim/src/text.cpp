/* Text conversion: MultiByteToWideChar for UTF-8, as Windows converts it.
 *
 * Ill-formed input becomes U+FFFD for each maximal subpart (a lead byte and
 * the continuation bytes that still fit it, or one stray byte); with
 * MB_ERR_INVALID_CHARS it fails instead. Other code pages are not simulated:
 * the call fails with ERROR_INVALID_PARAMETER. */
#include "internal.h"
#include "winsim.h"

#include <cstring>

namespace {

/* Whether byte may be the k-th byte (k >= 1) of a well-formed sequence that
 * lead starts: the second byte's range excludes overlong forms, surrogates
 * and code points above U+10FFFF. */
bool ContinuationFits(unsigned char lead, int k, unsigned char byte)
{
    unsigned char low = 0x80, high = 0xBF;
    if (k == 1) {
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
        else if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    return byte >= low && byte <= high;
}

/* The length of the sequence that lead starts, or 0 for no lead byte. */
int SequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

/* The sequence of s that starts at i: the code point it stands for, or
 * U+FFFD for an ill-formed part, and the bytes it takes. */
size_t NextSequence(const unsigned char *s, size_t size, size_t i, uint32_t *point, bool *wellFormed)
{
    int length = SequenceLength(s[i]);
    int taken = 1;
    while (length > 0 && taken < length && i + taken < size && ContinuationFits(s[i], taken, s[i + taken]))
        taken++;
    *wellFormed = length != 0 && taken == length;
    if (!*wellFormed) {
        *point = 0xFFFD;
        return static_cast<size_t>(taken);
    }
    *point = length == 1 ? s[i] : s[i] & (0x7F >> length);
    for (int k = 1; k < length; k++)
        *point = *point << 6 | (s[i + k] & 0x3F);
    return static_cast<size_t>(length);
}

}  // namespace

namespace winsim {

bool DecodeUtf8(const char *text, size_t size, bool strict, std::u16string *out)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < size;) {
        uint32_t point = 0;
        bool wellFormed = false;
        i += NextSequence(s, size, i, &point, &wellFormed);
        if (!wellFormed && strict)
            return false;
        if (point >= 0x10000) {
            *out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            *out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            *out += static_cast<char16_t>(point);
        }
    }
    return true;
}

size_t Utf16Length(const char *text, size_t size)
{
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t units = 0;
    for (size_t i = 0; i < size;) {
        uint32_t point = 0;
        bool wellFormed = false;
        i += NextSequence(s, size, i, &point, &wellFormed);
        units += point >= 0x10000 ? 2 : 1;
    }
    return units;
}

}  // namespace winsim

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (winsim::EnterFails("MultiByteToWideChar"))
        return 0;
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr) || CodePage != CP_UTF8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((dwFlags & ~MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    size_t size = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out;
    if (!winsim::DecodeUtf8(lpMultiByteStr, size, (dwFlags & MB_ERR_INVALID_CHARS) != 0, &out)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (cchWideChar == 0)
        return static_cast<int>(out.size());
    /* As Windows, a buffer too small gets what fits, and the call fails. */
    size_t fits = out.size() < static_cast<size_t>(cchWideChar) ? out.size() : static_cast<size_t>(cchWideChar);
    memcpy(lpWideCharStr, out.data(), fits * sizeof(char16_t));
    if (out.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return static_cast<int>(out.size());
}
