// A plain, scalar ray query kept as the reference the optimised castRay must match exactly:
// same hit or miss, the same t to the bit, the same triangle, unit and side.
//
// It walks the hierarchies literally: one explicit stack of (node, tMin, tMax) per traversal,
// the far child pushed before the near one, every entry popped and compared with the closest
// hit, the candidate units collected first and cast one after another, each mesh below the closest
// hit of the units before it.
#pragma once

#include "raycast/ray_query.h"

float referenceCastRay(const ModelStore& store, RayQuery& query);
