/* Message log: where run-time messages go, and the text of the last system error. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "log.h"

int ConsoleMode = 0;
char LastErrorText[LastErrorCapacity];

int IsConsoleMode(void)
{
    return ConsoleMode;
}

/* The length of text[0..length) without the UTF-8 character that a cut at
 * length splits; length when it splits none. */
static int WholeCharacters(const char *text, int length)
{
    int lead = length;
    unsigned char byte;
    int need;

    while (lead > 0 && length - lead < 3 && ((unsigned char)text[lead - 1] & 0xC0) == 0x80)
        lead--;
    if (lead == 0)
        return length;
    byte = (unsigned char)text[lead - 1];
    need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length - (lead - 1) < need ? lead - 1 : length;
}

/* 1 when text[0..length) is all ASCII. */
static int IsAscii(const char *text, int length)
{
    for (int i = 0; i < length; i++)
        if ((unsigned char)text[i] >= 0x80)
            return 0;
    return 1;
}

/* Writes UTF-8 text beyond ASCII to a console as the characters it stands
 * for, with one WriteConsoleW: a console shows bytes through its own output
 * code page, which need not be UTF-8. Returns 1 when the text was written
 * (or the write was tried); 0 when the caller writes the bytes instead:
 * ASCII text, output that is no console (a file or a pipe gets the UTF-8
 * as it is), or a text that does not convert. */
static int WriteConsoleText(HANDLE output, const char *text, int length)
{
    WCHAR wide[OutputCapacity];
    DWORD mode;
    DWORD written;
    int units;

    if (length == 0 || IsAscii(text, length) || !GetConsoleMode(output, &mode))
        return 0;
    /* No more units than bytes: the text fits. */
    units = MultiByteToWideChar(CP_UTF8, 0, text, length, wide, (int)(sizeof wide / sizeof wide[0]));
    if (units <= 0)
        return 0;
    WriteConsoleW(output, wide, (DWORD)units, &written, NULL);
    return 1;
}

void PrintOutput(const char *format, ...)
{
    char text[OutputCapacity];
    size_t formatLength = strlen(format);
    va_list arguments;
    HANDLE output;
    DWORD written;
    int length;

    va_start(arguments, format);
    length = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    if ((size_t)length >= sizeof text) {
        int lineBreak = formatLength > 0 && format[formatLength - 1] == '\n';
        length = WholeCharacters(text, (int)sizeof text - 1 - lineBreak);
        if (lineBreak)
            text[length++] = '\n';
    }

    output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == NULL || output == INVALID_HANDLE_VALUE)
        return;
    if (!WriteConsoleText(output, text, length))
        WriteFile(output, text, (DWORD)length, &written, NULL);
}

void WriteMessageOfType(int type, const char *text)
{
    char entry[EntryTextCapacity];
    const char *strings[1];
    HANDLE source;
    WORD entryType = EVENTLOG_INFORMATION_TYPE;
    DWORD eventId = MessageEventId;

    if (ConsoleMode) {
        PrintOutput("%s\n", text);
        return;
    }
    if (type == MessageWarning) {
        entryType = EVENTLOG_WARNING_TYPE;
        eventId = WarningEventId;
    } else if (type == MessageError) {
        entryType = EVENTLOG_ERROR_TYPE;
        eventId = ErrorEventId;
    }

    /* A text too long for the entry is cut at the buffer's end. */
    source = RegisterEventSourceA(NULL, ServiceName);
    snprintf(entry, sizeof entry, "%s: %s", ServiceName, text);
    if (source == NULL)
        return;

    strings[0] = entry;
    ReportEventA(source, entryType, 0, eventId, NULL, 1, 0, strings, NULL);
    DeregisterEventSource(source);
}

void WriteMessage(const char *text)
{
    WriteMessageOfType(MessageInformation, text);
}

void WriteWarning(const char *text)
{
    WriteMessageOfType(MessageWarning, text);
}

void WriteError(const char *text)
{
    WriteMessageOfType(MessageError, text);
}

DWORD LastErrorOr(DWORD fallback)
{
    DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

char *FormatLastError(char *buffer, int capacity)
{
    DWORD code = GetLastError();
    char *systemText = NULL;
    DWORD length;

    /* Insert markers in a system text stay as they are: there are no
     * arguments to fill them from. */
    length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS,
                            NULL, code, 0, (LPSTR)&systemText, 0, NULL);

    if (length == 0 || systemText == NULL || capacity < 0 || (DWORD)capacity < length + 14) {
        if (capacity > 0)
            buffer[0] = '\0';
    } else {
        /* Drop the line break that ends every system text, never cutting
         * before the text's start. */
        int end = lstrlenA(systemText);
        end = end >= 2 ? end - 2 : 0;
        systemText[end] = '\0';
        snprintf(buffer, (size_t)capacity, "%s (0x%lx)", systemText, (unsigned long)code);
    }

    if (systemText != NULL)
        GlobalFree(systemText);
    return buffer;
}
