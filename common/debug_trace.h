// The program's diagnostic sink.
#pragma once

// Discards what it is given unless the environment sets ORVALIS_DEBUG_TRACE=1, in which case
// each message goes to standard error.
void debugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
