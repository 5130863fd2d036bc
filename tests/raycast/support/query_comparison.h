// Casting the same segments with castRay and with the plain reference query, for tests that
// require every answer to match to the bit.
#pragma once

#include <vector>

#include "common/vec.h"

struct ModelStore;

struct QuerySegment {
    Vec4 origin, segment;
};

// Casts every segment with both queries and adds a test failure for each answer that differs
// in t (bit for bit), triangle, unit or side (the first ten are described). Answers the number
// of segments the reference query finds a hit for.
int expectSameAnswersAsReference(const ModelStore& store, const std::vector<QuerySegment>& segments);
