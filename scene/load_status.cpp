/*
 * Formats the detail of a failure into a fixed buffer, which cuts it at 511 characters, and joins
 * it behind the section and record concerned.
 */
#include "scene/load_status.h"

#include <cstdarg>
#include <cstdio>

LoadStatus sectionFailure(const char* section, int64_t index, const char* format, ...) {
    char what[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    LoadStatus status;
    status.reason = std::string("section \"") + section + "\"";
    if (index >= 0) status.reason += ", record " + std::to_string(index);
    status.reason += ": ";
    status.reason += what;
    return status;
}
