/*
 * Casts each segment through both queries from identical inputs and compares the answers, reusing
 * one RayScratch for the whole run so that anything an earlier cast leaves in it could show up as
 * a mismatch in a later one.
 */
#include "raycast/support/query_comparison.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "raycast/ray_query.h"
#include "raycast/support/reference_ray_query.h"

int expectSameAnswersAsReference(const ModelStore& store, const std::vector<QuerySegment>& segments) {
    int hits = 0, mismatches = 0;
    RayScratch scratch;
    for (size_t i = 0; i < segments.size(); ++i) {
        RayQuery ours, ref;
        ours.origin = ref.origin = segments[i].origin;
        ours.segment = ref.segment = segments[i].segment;
        // The marker -7 shows whether a miss leaves hitUnit alone, since the reference writes it
        // only on a hit.
        ours.hitUnit = ref.hitUnit = -7;
        const float t = castRay(store, ours, scratch);
        const float want = referenceCastRay(store, ref);
        // Comparing bits tells 0 from -0 and lets equal NaN patterns match, which == would not.
        const bool same = std::bit_cast<uint32_t>(t) == std::bit_cast<uint32_t>(want) &&
                          ours.hitTriangle == ref.hitTriangle && ours.hitUnit == ref.hitUnit &&
                          ours.hitBackFace == ref.hitBackFace;
        if (!same && ++mismatches <= 10)
            ADD_FAILURE() << "segment " << i << " (" << ref.origin.x << ", " << ref.origin.y << ", " << ref.origin.z
                          << ") + (" << ref.segment.x << ", " << ref.segment.y << ", " << ref.segment.z << "): t "
                          << t << " vs " << want << ", unit " << ours.hitUnit << " vs " << ref.hitUnit << ", back "
                          << ours.hitBackFace << " vs " << ref.hitBackFace << ", same triangle "
                          << (ours.hitTriangle == ref.hitTriangle);
        hits += want < 1.0f;
    }
    EXPECT_EQ(mismatches, 0);
    return hits;
}
