// The outcome of reading a model or a part of it: success, or one line saying what was wrong
// and where (section, record index).
#pragma once

#include <cstdint>
#include <string>

struct LoadStatus {
    std::string reason;   // empty on success

    explicit operator bool() const { return reason.empty(); }
};

inline LoadStatus loadSuccess() { return {}; }
// "section "NAME", record INDEX: WHAT" (without the record part when index is negative).
[[gnu::format(printf, 3, 4)]] LoadStatus sectionFailure(const char* section, int64_t index, const char* format, ...);
