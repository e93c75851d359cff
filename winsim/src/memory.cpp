/* GlobalAlloc/GlobalFree/LocalFree over malloc, with allocation tracking. */
#include "internal.h"
#include "winsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define WINSIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define WINSIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define WINSIM_POISON(p, n) ((void)(p), (void)(n))
#define WINSIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace winsim {
namespace {

/* Freed blocks are kept (filled, and poisoned under AddressSanitizer) for a
 * while before they go back to malloc, so that a second free of the same
 * pointer is recognised instead of hitting a newer block at that address. */
constexpr size_t QuarantineBlocks = 4096;
constexpr unsigned char FreshFill = 0xCD;  /* new blocks without GMEM_ZEROINIT */
constexpr unsigned char FreedFill = 0xDD;

/* memoryMutex guards every field below. */
std::mutex memoryMutex;
std::unordered_map<void *, size_t> &liveBlocks = *new std::unordered_map<void *, size_t>;
std::deque<std::pair<void *, size_t>> &quarantine = *new std::deque<std::pair<void *, size_t>>;
std::unordered_set<void *> &quarantined = *new std::unordered_set<void *>;
long allocCount = 0;
long freeCount = 0;
std::vector<std::string> &badFrees = *new std::vector<std::string>;

void RecordBadFree(const char *function, const char *what, void *pointer)
{
    char line[160];
    snprintf(line, sizeof line, "%s: %s %p", function, what, pointer);
    badFrees.push_back(line);
}

/* Returns NULL on success, or the pointer (with the last error set), as GlobalFree does. */
HGLOBAL FreeBlock(const char *function, HGLOBAL block)
{
    if (block == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> guard(memoryMutex);
    auto it = liveBlocks.find(block);
    if (it == liveBlocks.end()) {
        RecordBadFree(function, quarantined.count(block) ? "double free of" : "free of unknown pointer", block);
        SetLastError(ERROR_INVALID_HANDLE);
        return block;
    }
    size_t size = it->second;
    liveBlocks.erase(it);
    freeCount++;
    memset(block, FreedFill, size);
    WINSIM_POISON(block, size);
    quarantine.emplace_back(block, size);
    quarantined.insert(block);
    if (quarantine.size() > QuarantineBlocks) {
        auto oldest = quarantine.front();
        quarantine.pop_front();
        quarantined.erase(oldest.first);
        WINSIM_UNPOISON(oldest.first, oldest.second);
        free(oldest.first);
    }
    return nullptr;
}

}  // namespace

void *TrackedAlloc(size_t bytes, bool zero)
{
    size_t size = bytes == 0 ? 1 : bytes;
    void *block = malloc(size);
    if (block == nullptr)
        return nullptr;
    memset(block, zero ? 0 : FreshFill, size);
    std::lock_guard<std::mutex> guard(memoryMutex);
    liveBlocks[block] = size;
    allocCount++;
    return block;
}

void ResetMemory()
{
    std::lock_guard<std::mutex> guard(memoryMutex);
    allocCount = 0;
    freeCount = 0;
    badFrees.clear();
}

}  // namespace winsim

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, size_t dwBytes)
{
    if (winsim::EnterFails("GlobalAlloc"))
        return nullptr;
    if (uFlags & ~static_cast<UINT>(GMEM_ZEROINIT)) {
        /* Only fixed blocks are simulated. */
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void *block = winsim::TrackedAlloc(dwBytes, (uFlags & GMEM_ZEROINIT) != 0);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    DWORD unused;
    winsim::Enter("GlobalFree", &unused);  /* counted; a free cannot be made to fail */
    return winsim::FreeBlock("GlobalFree", hMem);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    DWORD unused;
    winsim::Enter("LocalFree", &unused);
    return winsim::FreeBlock("LocalFree", hMem);
}

WinsimAllocStats winsim_alloc_stats()
{
    std::lock_guard<std::mutex> guard(winsim::memoryMutex);
    return WinsimAllocStats{static_cast<long>(winsim::liveBlocks.size()), winsim::allocCount, winsim::freeCount,
                            static_cast<long>(winsim::badFrees.size())};
}

std::vector<std::string> winsim_alloc_errors()
{
    std::lock_guard<std::mutex> guard(winsim::memoryMutex);
    return winsim::badFrees;
}
