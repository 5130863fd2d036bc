// Allocation of large working and result arrays.
#pragma once

#include <cstddef>

// Like std::malloc (release with std::free), but blocks of several megabytes are aligned to
// 2 MiB and marked for transparent huge pages, so that first touching them costs a few page
// faults instead of one per 4 KiB; blocks from 64 KiB up are made resident when allocated,
// in one call instead of one page fault per 4 KiB.
void* allocLargeBlock(size_t bytes);
