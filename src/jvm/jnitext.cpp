/* JNI text: the host's UTF-8 strings in the modified UTF-8 that NewStringUTF takes, and Java's UTF-16 text as UTF-8. */
#include <stddef.h>
#include <string.h>

#include "jvm.h"

/* Length of the well-formed UTF-8 sequence at s (1 to 4), or 0 when the byte
 * at s starts none. The second byte's range excludes overlong forms,
 * surrogates and code points above U+10FFFF. Reads no byte past a NUL. */
static int SequenceAt(const unsigned char *s)
{
    unsigned char low = 0x80, high = 0xBF;
    int length;

    if (s[0] < 0x80)
        return 1;
    if (s[0] >= 0xC2 && s[0] <= 0xDF)
        length = 2;
    else if (s[0] >= 0xE0 && s[0] <= 0xEF)
        length = 3;
    else if (s[0] >= 0xF0 && s[0] <= 0xF4)
        length = 4;
    else
        return 0;
    if (s[0] == 0xE0)
        low = 0xA0;
    else if (s[0] == 0xED)
        high = 0x9F;
    else if (s[0] == 0xF0)
        low = 0x90;
    else if (s[0] == 0xF4)
        high = 0x8F;
    if (s[1] < low || s[1] > high)
        return 0;
    for (int k = 2; k < length; k++)
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    return length;
}

/* Bytes that the character at s takes in modified UTF-8, and its length in
 * *consumed: a sequence of up to three bytes stays, a four-byte one becomes
 * its surrogate pair (six bytes), a byte that starts no sequence becomes its
 * Latin-1 character (two bytes). */
static size_t ModifiedSize(const unsigned char *s, int *consumed)
{
    int length = SequenceAt(s);

    *consumed = length > 0 ? length : 1;
    if (length == 0)
        return 2;
    return length == 4 ? 6 : (size_t)length;
}

/* Writes the three-byte form of the UTF-16 unit to out. */
static void WriteThreeBytes(unsigned unit, char *out)
{
    out[0] = (char)(0xE0 | (unit >> 12));
    out[1] = (char)(0x80 | ((unit >> 6) & 0x3F));
    out[2] = (char)(0x80 | (unit & 0x3F));
}

size_t ToModifiedUtf8(const char *text, char *out, size_t capacity)
{
    const unsigned char *s = (const unsigned char *)text;
    size_t size = 1;
    int consumed;

    for (size_t i = 0; s[i] != 0; i += (size_t)consumed)
        size += ModifiedSize(s + i, &consumed);
    if (out == NULL || size > capacity) {
        if (out != NULL && capacity > 0)
            out[0] = '\0';
        return size;
    }

    size_t o = 0;
    for (size_t i = 0; s[i] != 0; i += (size_t)consumed) {
        size_t bytes = ModifiedSize(s + i, &consumed);
        if (bytes == 2 && consumed == 1) {
            out[o] = (char)(0xC0 | (s[i] >> 6));
            out[o + 1] = (char)(0x80 | (s[i] & 0x3F));
        } else if (bytes == 6) {
            unsigned point = (unsigned)(s[i] & 0x07) << 18 | (unsigned)(s[i + 1] & 0x3F) << 12 |
                             (unsigned)(s[i + 2] & 0x3F) << 6 | (unsigned)(s[i + 3] & 0x3F);
            point -= 0x10000;
            WriteThreeBytes(0xD800 | (point >> 10), out + o);
            WriteThreeBytes(0xDC00 | (point & 0x3FF), out + o + 3);
        } else {
            for (size_t k = 0; k < bytes; k++)
                out[o + k] = (char)s[i + k];
        }
        o += bytes;
    }
    out[o] = '\0';
    return size;
}

/* Bytes of the UTF-8 form of the character at units[i] (of count), and the
 * units it takes in *taken; its code point in *point. A surrogate pair is
 * one character of four bytes; an unpaired surrogate and U+0000 are U+FFFD:
 * Java strings may hold either, and a NUL would end the host's text. */
static size_t Utf8Size(const jchar *units, size_t count, size_t i, unsigned *point, int *taken)
{
    unsigned unit = units[i];

    *taken = 1;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        *taken = 2;
        *point = 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        return 4;
    }
    *point = unit == 0 || (unit >= 0xD800 && unit <= 0xDFFF) ? 0xFFFD : unit;
    return *point < 0x80 ? 1 : *point < 0x800 ? 2 : 3;
}

static void WriteUtf8(unsigned point, size_t bytes, char *out)
{
    if (bytes == 1) {
        out[0] = (char)point;
    } else if (bytes == 2) {
        out[0] = (char)(0xC0 | (point >> 6));
        out[1] = (char)(0x80 | (point & 0x3F));
    } else if (bytes == 3) {
        WriteThreeBytes(point, out);
    } else {
        out[0] = (char)(0xF0 | (point >> 18));
        out[1] = (char)(0x80 | ((point >> 12) & 0x3F));
        out[2] = (char)(0x80 | ((point >> 6) & 0x3F));
        out[3] = (char)(0x80 | (point & 0x3F));
    }
}

static const char CutMark[] = "...";

size_t FromJavaText(const jchar *units, size_t count, int more, char *out, size_t capacity)
{
    size_t need = 1;
    size_t room, o = 0;
    unsigned point;
    int taken, cut;

    if (capacity < sizeof CutMark) {
        if (capacity > 0)
            out[0] = '\0';
        return 0;
    }
    for (size_t i = 0; i < count; i += (size_t)taken)
        need += Utf8Size(units, count, i, &point, &taken);
    /* Cut: whole characters, the mark and the terminator. */
    cut = more || need > capacity;
    room = cut ? capacity - sizeof CutMark : capacity - 1;
    for (size_t i = 0; i < count; i += (size_t)taken) {
        size_t bytes = Utf8Size(units, count, i, &point, &taken);
        /* A high surrogate at the end of a text that goes on is half a character. */
        if (o + bytes > room || (more && taken == 1 && i + 1 == count && units[i] >= 0xD800 && units[i] <= 0xDBFF))
            break;
        WriteUtf8(point, bytes, out + o);
        o += bytes;
    }
    if (cut) {
        memcpy(out + o, CutMark, sizeof CutMark - 1);
        o += sizeof CutMark - 1;
    }
    out[o] = '\0';
    return o;
}
