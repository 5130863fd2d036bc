/*
 * Drops a vertical ray through each cell of a grid over the model's footprint and follows it down
 * from surface to surface. A hit that can serve as a floor gets a ring of horizontal rays at eye
 * height, whose lengths decide both whether the spot is enclosed and how large it is. The best
 * spot so far goes straight into out, so out stays untouched when the answer is false.
 */
#include "tools/importer/home_view.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int DIRECTIONS = 8;
constexpr int GRID = 48;             // floor samples per side of the model's footprint
constexpr int WALLS_NEEDED = 6;      // of the eight directions (windows may let some out)
constexpr int LEVELS = 8;            // floors found per column, top to bottom

Vec4 around(int i) {
    const float a = float(i) * 2.0f * PI / float(DIRECTIONS);
    return {std::cos(a), std::sin(a), 0.0f, 0.0f};
}

}  // namespace

bool interiorHomeView(const BakeScene& scene, float eyeHeight, RoomView& out) {
    const Box3& box = scene.bounds;
    const Vec4 size = sub3(box.max, box.min);
    const float reach = std::max(length3(size), 1.0f);
    const float lift = std::max(1e-3f * reach, 0.01f);
    float bestArea = 0.0f;
    for (int gy = 0; gy < GRID; ++gy)
        for (int gx = 0; gx < GRID; ++gx) {
            const float x = box.min.x + size.x * (float(gx) + 0.5f) / float(GRID);
            const float y = box.min.y + size.y * (float(gy) + 0.5f) / float(GRID);
            Vec4 from{x, y, box.max.z + lift, 0};
            for (int level = 0; level < LEVELS; ++level) {
                BakeHit hit;
                if (!intersectRay(scene, from, {0, 0, -1, 0}, reach, hit)) break;
                const Vec4 p{from.x, from.y, from.z - hit.t, 0};
                // Steps below the hit before the tests, so every continue resumes under this
                // surface instead of meeting it again.
                from = {p.x, p.y, p.z - lift, 0};
                const Vec4& n = scene.units[hit.unit].frontNormal[hit.triangle];
                // Skips surfaces met from behind and slopes steeper than about 45 degrees.
                if (hit.backFace || n.z < 0.7f) continue;
                // Headroom above the floor, then walls around the eye.
                const Vec4 foot{p.x, p.y, p.z + lift, 0};
                if (occludedRay(scene, foot, {0, 0, 1, 0}, eyeHeight + 20.0f)) continue;
                const Vec4 eye{p.x, p.y, p.z + eyeHeight, 0};
                float dist[DIRECTIONS];
                int walls = 0;
                for (int i = 0; i < DIRECTIONS; ++i) {
                    BakeHit h;
                    // Zero marks a direction without a wall; it also empties the two area
                    // triangles beside it.
                    dist[i] = intersectRay(scene, eye, around(i), reach, h) ? h.t : 0.0f;
                    walls += dist[i] > 0.0f;
                }
                if (walls < WALLS_NEEDED) continue;
                // The room's floor area as the eight distances outline it.
                float area = 0.0f;
                // Neighbouring rays are 45 degrees apart, so each triangle is half the product
                // times sin 45: eight distances of 200 give about 113137.
                for (int i = 0; i < DIRECTIONS; ++i) area += 0.5f * dist[i] * dist[(i + 1) % DIRECTIONS] * 0.70710678f;
                if (area <= bestArea) continue;
                bestArea = area;
                // The longest axis, looking towards its farther end.
                int axis = 0;
                // Directions i and i + 4 are opposite, so four sums cover every axis; with 300 at
                // 1 and 500 at 5, look becomes 5.
                for (int i = 1; i < DIRECTIONS / 2; ++i)
                    if (dist[i] + dist[i + DIRECTIONS / 2] > dist[axis] + dist[axis + DIRECTIONS / 2]) axis = i;
                const int look = dist[axis] >= dist[axis + DIRECTIONS / 2] ? axis : axis + DIRECTIONS / 2;
                out.eye = eye;
                out.dir = around(look);
            }
        }
    return bestArea > 0.0f;
}
