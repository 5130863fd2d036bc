// Allocation of large working and result arrays.
#pragma once

#include <cstddef>

// Like std::malloc (release with std::free), but blocks of several megabytes are aligned to
// 2 MiB and marked for transparent huge pages, so that first touching them costs a few page
// faults instead of one per 4 KiB; blocks from 64 KiB up are made resident when allocated,
// in one call instead of one page fault per 4 KiB.
void* allocLargeBlock(size_t bytes);

// Fresh memory straight from the kernel: bytes rounded up to whole 2 MiB, aligned to 2 MiB,
// marked for transparent huge pages and made resident. Released with unmapBlock and the same
// bytes. For memory that comes and goes in steps of megabytes: blocks of the C heap's size
// range that it trims and grows again come back far slower to make resident on some virtual
// machines (for the node pages of a 1M-triangle build, 40-60 ms against 4-5 ms mapped).
// With residentNow false the pages are left for their first writers to fault in (for a block
// that several threads fill at once, each its own part).
void* mapHugePageBlock(size_t bytes, bool residentNow = true);
void unmapBlock(void* p, size_t bytes);
// Gives the memory of whole pages inside a mapped block back to the kernel, keeping the mapping:
// the next touch finds fresh zeroed pages.
void releasePages(void* p, size_t bytes);
