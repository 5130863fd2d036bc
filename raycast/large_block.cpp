#include "raycast/large_block.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {
constexpr size_t HUGE_PAGE = size_t(2) << 20;
constexpr size_t LARGE_THRESHOLD = 2 * HUGE_PAGE;
}  // namespace

void* allocLargeBlock(size_t bytes) {
    if (bytes < LARGE_THRESHOLD) {
        void* p = std::malloc(bytes ? bytes : 1);
        if (!p) std::abort();
        return p;
    }
    const size_t rounded = (bytes + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    void* p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (!p) std::abort();
    // Only advice: where huge pages are unavailable the block simply stays in small pages.
    madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}
