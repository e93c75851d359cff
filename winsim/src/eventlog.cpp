/* The event log: every entry is recorded, and appended to WINSIM_EVENTLOG when it is set. */
#include "internal.h"
#include "winsim.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace winsim {
namespace {

/* eventLogMutex guards sources and entries, and serialises appends to the file. */
std::mutex eventLogMutex;
// Keyed by the handle value given out by RegisterEventSourceA. Allocated and never destroyed, like
// entries, so a thread that still logs while the process exits finds the map alive.
std::map<uintptr_t, std::string> &sources = *new std::map<uintptr_t, std::string>;
std::vector<WinsimEventLogEntry> &entries = *new std::vector<WinsimEventLogEntry>;

/* One line per entry: "<source>\t<type>\t0x<id>\t<first string>", line breaks in the string written as \n and \r. */
void AppendToFile(const WinsimEventLogEntry &entry)
{
    // Read again for each entry, so a change of the variable takes effect at the next report;
    // unset and empty both mean no file.
    const char *path = getenv("WINSIM_EVENTLOG");
    if (path == nullptr || *path == '\0')
        return;
    std::string text = entry.strings.empty() ? std::string() : entry.strings[0];
    // A raw line break would split one entry over two lines of the file. Tabs and backslashes pass
    // through unchanged.
    std::string escaped;
    for (char c : text) {
        if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped.push_back(c);
    }
    // Opened and closed for each entry, so the line has left stdio's buffer before ReportEventA
    // returns. If the open fails, only the file misses the entry: it is already in the records.
    FILE *file = fopen(path, "a");
    if (file == nullptr)
        return;
    fprintf(file, "%s\t%u\t0x%x\t%s\n", entry.source.c_str(), static_cast<unsigned>(entry.type),
            static_cast<unsigned>(entry.eventId), escaped.c_str());
    fclose(file);
}

}  // namespace

// Handles registered before the reset become unknown: using one afterwards is recorded as misuse.
// The log file keeps its lines.
void ResetEventLog()
{
    std::lock_guard<std::mutex> guard(eventLogMutex);
    sources.clear();
    entries.clear();
}

}  // namespace winsim

using winsim::eventLogMutex;

HANDLE WINAPI RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    if (winsim::EnterFails("RegisterEventSourceA"))
        return nullptr;
    if (lpUNCServerName != nullptr || lpSourceName == nullptr) {
        /* Only the local machine's log is simulated. */
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uintptr_t value = winsim::NewHandleValue();
    std::lock_guard<std::mutex> guard(eventLogMutex);
    winsim::sources[value] = lpSourceName;
    return reinterpret_cast<HANDLE>(value);
}

BOOL WINAPI ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                         WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData)
{
    (void)lpUserSid;
    if (winsim::EnterFails("ReportEventA"))
        return FALSE;
    if ((wNumStrings > 0 && lpStrings == nullptr) || (dwDataSize > 0 && lpRawData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    WinsimEventLogEntry entry{std::string(), wType, wCategory, dwEventID, {}};
    // A null string becomes "", so the strings after it keep their positions.
    for (WORD i = 0; i < wNumStrings; i++)
        entry.strings.push_back(lpStrings[i] != nullptr ? lpStrings[i] : "");
    // Held from the lookup to the append, so the records and the file get concurrent reports in
    // the same order, and the source cannot be deregistered in between.
    std::unique_lock<std::mutex> lock(eventLogMutex);
    auto it = winsim::sources.find(reinterpret_cast<uintptr_t>(hEventLog));
    if (it == winsim::sources.end()) {
        // Released first because RecordMisuse takes misuseMutex; the two locks are thus never held
        // together.
        lock.unlock();
        winsim::RecordMisuse("ReportEventA", hEventLog);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    entry.source = it->second;
    winsim::entries.push_back(entry);
    winsim::AppendToFile(entry);
    return TRUE;
}

BOOL WINAPI DeregisterEventSource(HANDLE hEventLog)
{
    if (winsim::EnterFails("DeregisterEventSource"))
        return FALSE;
    {
        std::lock_guard<std::mutex> guard(eventLogMutex);
        // erase gives 0 for a handle that was closed before or never registered; both continue to
        // the misuse record below, after the block has released the lock.
        if (winsim::sources.erase(reinterpret_cast<uintptr_t>(hEventLog)) == 1)
            return TRUE;
    }
    winsim::RecordMisuse("DeregisterEventSource", hEventLog);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

std::vector<WinsimEventLogEntry> winsim_eventlog_entries()
{
    std::lock_guard<std::mutex> guard(eventLogMutex);
    return winsim::entries;
}

int winsim_eventlog_open_source_count()
{
    std::lock_guard<std::mutex> guard(eventLogMutex);
    return static_cast<int>(winsim::sources.size());
}
