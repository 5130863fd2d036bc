/*
 * Formats printf-style messages to standard error or drops them, as one environment variable
 * decides.
 */
#include "common/debug_trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void debugTrace(const char* format, ...) {
    // Initialised once, on the first call; later changes to the environment go unnoticed.
    static const bool shown = [] {
        const char* v = std::getenv("ORVALIS_DEBUG_TRACE");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (!shown) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}
