#include "common/large_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t LARGE_THRESHOLD = 2 * HUGE_PAGE;
constexpr size_t POPULATE_THRESHOLD = size_t(64) << 10;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// Makes the whole pages inside the block resident in one call rather than one page fault per
// 4 KiB on first touch. Only advice: a kernel without it leaves the pages to fault as usual.
void populate(void* p, size_t bytes) {
    static const uintptr_t pageSize = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(pageSize - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// Whole huge pages for bytes, at least one.
size_t hugePagesFor(size_t bytes) { return (std::max<size_t>(bytes, 1) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1); }
}  // namespace

void* allocLargeBlock(size_t bytes) {
    if (bytes < LARGE_THRESHOLD) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) std::abort();
        if (bytes >= POPULATE_THRESHOLD) populate(p, bytes);
        return p;
    }
    const size_t rounded = hugePagesFor(bytes);
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (!p) std::abort();
    // Only advice: where huge pages are unavailable the block simply stays in small pages.
    madvise(p, rounded, MADV_HUGEPAGE);
    populate(p, rounded);
    return p;
}

void* mapHugePageBlock(size_t bytes, bool residentNow) {
    // Mapped with one huge page to spare, so that an aligned stretch of the size lies inside;
    // the parts before and after it are unmapped again.
    const size_t rounded = hugePagesFor(bytes);
    void* mapped = mmap(nullptr, rounded + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) std::abort();
    char* raw = static_cast<char*>(mapped);
    char* p = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
    if (p > raw) munmap(raw, size_t(p - raw));
    munmap(p + rounded, size_t(raw + HUGE_PAGE - p));
    madvise(p, rounded, MADV_HUGEPAGE);
    if (residentNow) populate(p, rounded);
    return p;
}

void unmapBlock(void* p, size_t bytes) {
    if (p) munmap(p, hugePagesFor(bytes));
}

void releasePages(void* p, size_t bytes) {
    if (p && bytes) madvise(p, bytes, MADV_DONTNEED);
}
