/* Helpers shared by the libFuzzer targets: input decoding, heap-exact copies
 * for AddressSanitizer, and a check that stops the run with a message. */
#ifndef KORVANE_FUZZ_SUPPORT_H
#define KORVANE_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <windows.h>
#include <winsim.h>

/* A failed check aborts, so that libFuzzer saves the input as a crash. */
#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                     \
        }                                                                                \
    } while (0)

/* Written into a count before a call, to see whether the call wrote it. */
static const DWORD UntouchedCount = 0xA5A5A5A5u;
/* Fills a destination before a call, to see what the call wrote. */
static const unsigned char PoisonByte = 0xA5;

/* Reads the fixed-size header of an input; past the end it yields zeros. */
struct InputReader {
    const uint8_t *data;
    size_t size;

    uint8_t Byte()
    {
        if (size == 0)
            return 0;
        size--;
        return *data++;
    }
    uint16_t Word()
    {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | Byte() << 8);
    }
    uint32_t Dword()
    {
        uint32_t low = Word();
        return low | static_cast<uint32_t>(Word()) << 16;
    }
};

/* The bytes split at NUL bytes: n NULs give n + 1 arguments, no bytes give
 * none (so that the empty vector is reachable too). */
inline std::vector<std::string> SplitAtNul(const uint8_t *data, size_t size)
{
    std::vector<std::string> pieces;
    if (size == 0)
        return pieces;
    const char *text = reinterpret_cast<const char *>(data);
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || text[i] == '\0') {
            pieces.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    return pieces;
}

/* An argument vector whose every string is its own block of exactly its
 * length plus one byte, so that reading past a terminator is reported. */
class HeapVector {
public:
    explicit HeapVector(const std::vector<std::string> &arguments)
    {
        for (const std::string &argument : arguments) {
            blocks_.emplace_back(new char[argument.size() + 1]);
            memcpy(blocks_.back().get(), argument.c_str(), argument.size() + 1);
            pointers_.push_back(blocks_.back().get());
        }
        pointers_.push_back(nullptr);
    }
    DWORD Count() const { return static_cast<DWORD>(blocks_.size()); }
    char **Vector() { return pointers_.data(); }

private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<char *> pointers_;
};

/* A heap block of exactly `size` bytes, all PoisonByte: a write past its
 * end is an AddressSanitizer report. */
class ExactBuffer {
public:
    explicit ExactBuffer(size_t size) : size_(size), block_(new char[size])
    {
        memset(block_.get(), PoisonByte, size);
    }
    char *Data() { return block_.get(); }
    size_t Size() const { return size_; }
    bool Untouched() const
    {
        for (size_t i = 0; i < size_; i++)
            if (static_cast<unsigned char>(block_[i]) != PoisonByte)
                return false;
        return true;
    }

private:
    size_t size_;
    std::unique_ptr<char[]> block_;
};

/* A capacity chosen by the fuzzer. With the top bit set the low byte is a
 * signed offset from `needed`, which puts the boundary cases within easy
 * reach; otherwise the low 15 bits are the capacity itself. */
inline size_t ChooseCapacity(uint16_t choice, size_t needed)
{
    if (choice & 0x8000) {
        long capacity = static_cast<long>(needed) + static_cast<int8_t>(choice & 0xFF);
        return capacity < 0 ? 0 : static_cast<size_t>(capacity);
    }
    return choice & 0x7FFF;
}

/* Every block the host allocated since `baseline` was taken has been freed,
 * and nothing was freed twice or freed without being allocated. */
inline void CheckNoLeakOrBadFree(long baseline)
{
    WinsimAllocStats stats = winsim_alloc_stats();
    FUZZ_CHECK(stats.live == baseline);
    FUZZ_CHECK(stats.badFrees == 0);
}

/* Injects one GlobalAlloc failure after `passing` successful calls. */
inline void FailAllocationAfter(int passing)
{
    winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY, passing, 1);
}

inline void ClearAllocationFault()
{
    winsim_fail("GlobalAlloc", 0, 0, 0);
}

#endif
