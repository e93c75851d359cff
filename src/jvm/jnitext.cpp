/* JNI text: the host's UTF-8 strings in the modified UTF-8 that NewStringUTF takes. */
#include <stddef.h>

#include "jvm.h"

/* Length of the well-formed four-byte UTF-8 sequence (U+10000..U+10FFFF) at
 * s: 4, or 0 when s starts no such sequence. Reads no byte past a NUL. */
static int SupplementaryAt(const unsigned char *s)
{
    if (s[0] < 0xF0 || s[0] > 0xF4)
        return 0;
    /* The second byte's range excludes overlong forms and code points above U+10FFFF. */
    unsigned char low = s[0] == 0xF0 ? 0x90 : 0x80;
    unsigned char high = s[0] == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < low || s[1] > high)
        return 0;
    if (s[2] < 0x80 || s[2] > 0xBF || s[3] < 0x80 || s[3] > 0xBF)
        return 0;
    return 4;
}

/* Writes the three-byte form of the surrogate unit to out. */
static void WriteSurrogate(unsigned unit, char *out)
{
    out[0] = (char)(0xE0 | (unit >> 12));
    out[1] = (char)(0x80 | ((unit >> 6) & 0x3F));
    out[2] = (char)(0x80 | (unit & 0x3F));
}

size_t ToModifiedUtf8(const char *text, char *out, size_t capacity)
{
    const unsigned char *s = (const unsigned char *)text;
    size_t size = 1;
    size_t i = 0;

    while (s[i] != 0)
        if (SupplementaryAt(s + i)) {
            size += 6;
            i += 4;
        } else {
            size++;
            i++;
        }
    if (out == NULL || size > capacity) {
        if (out != NULL && capacity > 0)
            out[0] = '\0';
        return size;
    }

    size_t o = 0;
    for (i = 0; s[i] != 0;)
        if (SupplementaryAt(s + i)) {
            unsigned point = (unsigned)(s[i] & 0x07) << 18 | (unsigned)(s[i + 1] & 0x3F) << 12 |
                             (unsigned)(s[i + 2] & 0x3F) << 6 | (unsigned)(s[i + 3] & 0x3F);
            point -= 0x10000;
            WriteSurrogate(0xD800 | (point >> 10), out + o);
            WriteSurrogate(0xDC00 | (point & 0x3FF), out + o + 3);
            o += 6;
            i += 4;
        } else {
            out[o++] = (char)s[i++];
        }
    out[o] = '\0';
    return size;
}
