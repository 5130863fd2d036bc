#include "render/occlusion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "scene/mesh.h"

namespace {

constexpr float NO_OCCLUDER = 2.0f;
// A box counts as hidden only this far (in normalised-device depth) behind the occluders: well
// above the rounding of two transforms of the same point and of a 24-bit depth buffer.
constexpr float DEPTH_MARGIN = 4e-6f;
// A cell counts as wholly covered only when its corners lie this far (in cells) inside every
// edge, a pixel only when its centre does by the smaller margin: a centre on an edge may belong
// to the neighbouring triangle, so it counts for neither.
constexpr float EDGE_MARGIN = 0.01f;
constexpr float PIXEL_MARGIN = 0.001f;
// Points nearer to the eye plane than this (clip w) are not projected.
constexpr float SMALLEST_W = 1e-6f;

struct ClipPoint {
    float x, y, z, w;
};

ClipPoint toClip(const Mat4& t, const Vec4& p) {
    const float* m = t.m;
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14], m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15]};
}

// Screen position in cells (x right, y up, as GL window coordinates) and depth.
struct CellPoint {
    float x, y, z;
};

struct Projection {
    float halfColumns, halfRows;   // cells per unit of normalised-device coordinate

    CellPoint operator()(const ClipPoint& c) const {
        const float inv = 1.0f / c.w;
        return {(c.x * inv + 1.0f) * halfColumns, (c.y * inv + 1.0f) * halfRows, c.z * inv};
    }
};

Projection projectionOf(const OcclusionBuffer& b) {
    return {0.5f * b.viewportWidth / float(OCCLUSION_CELL_PIXELS), 0.5f * b.viewportHeight / float(OCCLUSION_CELL_PIXELS)};
}

// Where the eight corners of a box land on screen (in cells) and their nearest depth; valid
// only when every corner lies beyond the eye plane, where it bounds every point of the box.
struct ScreenBounds {
    bool beyondEyePlane = false;
    float minX = 0.0f, maxX = 0.0f, minY = 0.0f, maxY = 0.0f, nearest = 0.0f;
};

ScreenBounds screenBounds(const Mat4& toClipSpace, const Projection& project, const Box3& box) {
    ScreenBounds b;
    b.minX = b.minY = b.nearest = std::numeric_limits<float>::max();
    b.maxX = b.maxY = -b.minX;
    for (int c = 0; c < 8; ++c) {
        const Vec4 corner{(c & 1) ? box.max.x : box.min.x, (c & 2) ? box.max.y : box.min.y,
                          (c & 4) ? box.max.z : box.min.z, 1.0f};
        const ClipPoint clip = toClip(toClipSpace, corner);
        if (!(clip.w > SMALLEST_W)) return ScreenBounds{};
        const CellPoint p = project(clip);
        b.minX = std::min(b.minX, p.x);
        b.maxX = std::max(b.maxX, p.x);
        b.minY = std::min(b.minY, p.y);
        b.maxY = std::max(b.maxY, p.y);
        b.nearest = std::min(b.nearest, p.z);
    }
    b.beyondEyePlane = true;
    return b;
}

// One edge as a signed distance in cells, positive inside the triangle.
struct Edge {
    float a, b, c;

    // The smallest and the largest value over the cell [i, i + 1] x [j, j + 1].
    float lowestOver(float i, float j) const { return a * i + b * j + c + std::min(a, 0.0f) + std::min(b, 0.0f); }
    float highestOver(float i, float j) const { return a * i + b * j + c + std::max(a, 0.0f) + std::max(b, 0.0f); }
};

Edge edgeOf(const CellPoint& from, const CellPoint& to, float orientation) {
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    const float s = orientation / length;
    return {-dy * s, dx * s, (dy * from.x - dx * from.y) * s};
}

constexpr uint64_t FULL_MASK = ~uint64_t(0);
static_assert(OCCLUSION_CELL_PIXELS == 8, "a cell's pixels are the 64 bits of its mask");

// Depth over the screen of a planar triangle: z = dzdx x + dzdy y + z0.
struct DepthPlane {
    float dzdx, dzdy, z0;

    // The largest value over the cell [i, i + 1] x [j, j + 1].
    float highestOver(float i, float j) const {
        return dzdx * i + dzdy * j + z0 + std::max(dzdx, 0.0f) + std::max(dzdy, 0.0f);
    }
};

DepthPlane planeOf(const CellPoint& a, const CellPoint& b, const CellPoint& c) {
    const float area2 = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    const float dzdx = ((b.z - a.z) * (c.y - a.y) - (c.z - a.z) * (b.y - a.y)) / area2;
    const float dzdy = ((b.x - a.x) * (c.z - a.z) - (c.x - a.x) * (b.z - a.z)) / area2;
    return {dzdx, dzdy, a.z - dzdx * a.x - dzdy * a.y};
}

// A convex polygon of three or four corners in winding order, the depth planes of the one or
// two triangles it is made of.
struct ConvexShape {
    CellPoint corner[4];
    int corners = 3;
    DepthPlane plane[2];
    int planes = 1;
};

// The pixels of cell (i, j) whose centres lie inside all edges. Along a row each edge keeps
// one run of pixels (its value is linear in x), so a row's mask is the overlap of one run per
// edge, found by a division per edge rather than a test per pixel.
uint64_t pixelMask(std::span<const Edge> edges, float i, float j) {
    constexpr float step = 1.0f / float(OCCLUSION_CELL_PIXELS);
    constexpr int last = OCCLUSION_CELL_PIXELS - 1;
    uint64_t mask = 0;
    for (int py = 0; py < OCCLUSION_CELL_PIXELS; ++py) {
        const float y = j + (float(py) + 0.5f) * step;
        float lo = 0.0f, hi = float(last);
        for (const Edge& e : edges) {
            // Inside where first + perPixel * px >= 0 (the margin taken off).
            const float first = e.a * (i + 0.5f * step) + e.b * y + e.c - PIXEL_MARGIN;
            const float perPixel = e.a * step;
            if (perPixel > 0.0f)
                lo = std::max(lo, std::ceil(-first / perPixel));
            else if (perPixel < 0.0f)
                hi = std::min(hi, std::floor(first / -perPixel));
            else if (!(first >= 0.0f))
                hi = -1.0f;
        }
        if (!(lo <= hi)) continue;   // also when a bound is not a number
        const int from = int(lo), to = int(hi);   // both within 0 .. last here
        const uint64_t run = (uint64_t(0xFF) >> (last - to)) & (uint64_t(0xFF) << from);
        mask |= run << (py * OCCLUSION_CELL_PIXELS);
    }
    return mask;
}

void coverCell(OcclusionBuffer& buffer, size_t cell, uint64_t mask, float farthest) {
    if (mask == FULL_MASK) {
        if (farthest < buffer.depth[cell]) {
            buffer.depth[cell] = farthest;
            buffer.hasOccluders = true;
        }
        return;
    }
    uint64_t& partial = buffer.partialMask[cell];
    float& partialDepth = buffer.partialDepth[cell];
    partialDepth = partial ? std::max(partialDepth, farthest) : farthest;
    partial |= mask;
    if (partial == FULL_MASK) {
        partial = 0;
        coverCell(buffer, cell, FULL_MASK, partialDepth);
    }
}

void rasterise(OcclusionBuffer& buffer, const ConvexShape& shape, float orientation) {
    const std::span<const CellPoint> p(shape.corner, size_t(shape.corners));
    float minX = p[0].x, maxX = p[0].x, minY = p[0].y, maxY = p[0].y, deepest = p[0].z;
    for (const CellPoint& c : p) {
        minX = std::min(minX, c.x);
        maxX = std::max(maxX, c.x);
        minY = std::min(minY, c.y);
        maxY = std::max(maxY, c.y);
        deepest = std::max(deepest, c.z);
    }
    // Shapes smaller than a cell are not worth the pixel tests.
    if (maxX - minX < 1.0f || maxY - minY < 1.0f) return;
    const float firstColumn = std::max(std::floor(minX), 0.0f), endColumn = std::min(std::ceil(maxX), float(buffer.columns));
    const float firstRow = std::max(std::floor(minY), 0.0f), endRow = std::min(std::ceil(maxY), float(buffer.rows));
    if (!(firstColumn < endColumn) || !(firstRow < endRow)) return;

    Edge edgeStore[4];
    for (size_t k = 0; k < p.size(); ++k) edgeStore[k] = edgeOf(p[k], p[(k + 1) % p.size()], orientation);
    const std::span<const Edge> edges(edgeStore, p.size());

    for (float j = firstRow; j < endRow; j += 1.0f) {
        const size_t row = size_t(j) * size_t(buffer.columns);
        for (float i = firstColumn; i < endColumn; i += 1.0f) {
            bool whole = true, outside = false;
            for (const Edge& e : edges) {
                whole = whole && e.lowestOver(i, j) >= EDGE_MARGIN;
                outside = outside || e.highestOver(i, j) < 0.0f;
            }
            if (outside) continue;
            // The planes' largest value over the cell, but never beyond the shape's corners.
            float farthest = shape.plane[0].highestOver(i, j);
            if (shape.planes == 2) farthest = std::max(farthest, shape.plane[1].highestOver(i, j));
            farthest = std::min(farthest, deepest);
            // A cell already covered nearer gains nothing from this shape: any coverage it would
            // complete lies at least as far. Passing over it only keeps nearer part-coverage.
            if (!(farthest < buffer.depth[row + size_t(i)])) continue;
            const uint64_t mask = whole ? FULL_MASK : pixelMask(edges, i, j);
            if (mask == 0) continue;
            coverCell(buffer, row + size_t(i), mask, farthest);
        }
    }
}

float cross2(const CellPoint& a, const CellPoint& b, const CellPoint& c) {
    return (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
}

bool samePosition(const Vec4& a, const Vec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// When triangle b shares an edge with triangle a (as the two halves of a quad do) and the two
// make a convex quad on screen, that quad: rasterised whole, the pixels along the shared
// diagonal are covered too, which neither half can claim on its own.
bool joinQuad(const Triangle& ta, const CellPoint (&a)[3], const Triangle& tb, const CellPoint (&b)[3],
              float orientation, ConvexShape& out) {
    for (int k = 0; k < 3; ++k) {
        const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        for (int m = 0; m < 3; ++m) {
            const int m1 = (m + 1) % 3, m2 = (m + 2) % 3;
            // Edge (k, k1) of a runs the other way as edge (m, m1) of b.
            if (!samePosition(ta.position[k], tb.position[m1]) || !samePosition(ta.position[k1], tb.position[m])) continue;
            out.corners = 4;
            out.corner[0] = a[k];
            out.corner[1] = b[m2];
            out.corner[2] = a[k1];
            out.corner[3] = a[k2];
            for (int c = 0; c < 4; ++c)
                if (cross2(out.corner[c], out.corner[(c + 1) % 4], out.corner[(c + 2) % 4]) * orientation < 0.0f)
                    return false;
            out.planes = 2;
            out.plane[0] = planeOf(a[0], a[1], a[2]);
            out.plane[1] = planeOf(b[0], b[1], b[2]);
            return true;
        }
    }
    return false;
}

}  // namespace

void beginOcclusion(OcclusionBuffer& buffer, const Mat4& worldToClip, int32_t viewportWidth, int32_t viewportHeight) {
    buffer.worldToClip = worldToClip;
    buffer.viewportWidth = float(std::max(viewportWidth, 0));
    buffer.viewportHeight = float(std::max(viewportHeight, 0));
    buffer.columns = (std::max(viewportWidth, 0) + OCCLUSION_CELL_PIXELS - 1) / OCCLUSION_CELL_PIXELS;
    buffer.rows = (std::max(viewportHeight, 0) + OCCLUSION_CELL_PIXELS - 1) / OCCLUSION_CELL_PIXELS;
    const size_t cells = size_t(buffer.columns) * size_t(buffer.rows);
    buffer.depth.assign(cells, NO_OCCLUDER);
    buffer.partialMask.assign(cells, 0);
    buffer.partialDepth.assign(cells, NO_OCCLUDER);
    buffer.hasOccluders = false;
}

bool boxOccluded(const OcclusionBuffer& buffer, const Box3& worldBox) {
    if (!buffer.hasOccluders) return false;
    const ScreenBounds b = screenBounds(buffer.worldToClip, projectionOf(buffer), worldBox);
    // A box that reaches the eye plane covers an unknown part of the screen.
    if (!b.beyondEyePlane) return false;
    const float minX = b.minX, maxX = b.maxX, minY = b.minY, maxY = b.maxY, nearest = b.nearest;
    // Half a pixel of slack around the projected corners.
    const float slack = 0.5f / float(OCCLUSION_CELL_PIXELS);
    const float firstColumn = std::max(std::floor(minX - slack), 0.0f);
    const float lastColumn = std::min(std::floor(maxX + slack), float(buffer.columns - 1));
    const float firstRow = std::max(std::floor(minY - slack), 0.0f);
    const float lastRow = std::min(std::floor(maxY + slack), float(buffer.rows - 1));
    if (!(firstColumn <= lastColumn) || !(firstRow <= lastRow)) return false;   // off screen or not a number
    const float limit = nearest - DEPTH_MARGIN;
    for (size_t j = size_t(firstRow); j <= size_t(lastRow); ++j) {
        const float* row = buffer.depth.data() + j * size_t(buffer.columns);
        for (size_t i = size_t(firstColumn); i <= size_t(lastColumn); ++i)
            if (!(row[i] < limit)) return false;
    }
    return true;
}

std::vector<Box3> occluderPatchBounds(std::span<const Triangle> triangles) {
    std::vector<Box3> bounds;
    bounds.reserve((triangles.size() + OCCLUDER_PATCH_TRIANGLES - 1) / OCCLUDER_PATCH_TRIANGLES);
    for (size_t first = 0; first < triangles.size(); first += OCCLUDER_PATCH_TRIANGLES) {
        Box3 box = emptyBox();
        const size_t end = std::min(triangles.size(), first + OCCLUDER_PATCH_TRIANGLES);
        for (size_t t = first; t < end; ++t)
            for (const Vec4& p : triangles[t].position) growBox(box, p);
        bounds.push_back(box);
    }
    return bounds;
}

void addOccluders(OcclusionBuffer& buffer, const Mat4& modelToWorld, std::span<const Triangle> triangles,
                  std::span<const Box3> patchBounds, const OccluderSides& sides) {
    if (buffer.columns == 0 || buffer.rows == 0) return;
    const Mat4 toClipSpace = multiply(buffer.worldToClip, modelToWorld);
    const Projection project = projectionOf(buffer);
    // The screen corners and winding of a triangle that is drawn as a solid surface.
    auto solidOnScreen = [&](const Triangle& t, CellPoint (&p)[3], float& orientation) {
        for (int k = 0; k < 3; ++k) {
            const ClipPoint c = toClip(toClipSpace, t.position[k]);
            // Only triangles wholly beyond the near plane: GL clips the rest, and what it clips
            // away writes no depth.
            if (!(c.w > SMALLEST_W && c.z >= -c.w)) return false;
            p[k] = project(c);
        }
        const float area2 = (p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y);
        if (!(area2 != 0.0f) || !std::isfinite(area2)) return false;
        uint32_t material;
        if ((area2 > 0.0f) == sides.frontCounterClockwise)
            material = t.frontMaterial;
        else if (sides.backSidesDrawn)
            material = t.backMaterial;
        else
            return false;
        orientation = area2 > 0.0f ? 1.0f : -1.0f;
        return material < sides.solidMaterial.size() && sides.solidMaterial[material] != 0;
    };
    // A patch can be passed over when it lies wholly beyond the eye plane (so that its corners'
    // projection bounds every point of it) and that projection is narrower or lower than a cell,
    // or off the buffer: every shape made of its triangles would be turned away by rasterise.
    // The margin keeps rounding in the corners' projection on the safe side.
    constexpr float PATCH_MARGIN = 1e-3f;
    auto patchOutOfReach = [&](const Box3& box) {
        const ScreenBounds b = screenBounds(toClipSpace, project, box);
        if (!b.beyondEyePlane) return false;
        const float smallest = 1.0f - PATCH_MARGIN;
        return b.maxX - b.minX < smallest || b.maxY - b.minY < smallest || b.maxX < -PATCH_MARGIN ||
               b.maxY < -PATCH_MARGIN || b.minX > float(buffer.columns) + PATCH_MARGIN ||
               b.minY > float(buffer.rows) + PATCH_MARGIN;
    };
    const size_t count = triangles.size();
    constexpr size_t P = OCCLUDER_PATCH_TRIANGLES;
    const bool byPatch = patchBounds.size() == (count + P - 1) / P;
    size_t testedPatch = SIZE_MAX;
    bool testedReachable = true;
    auto reachable = [&](size_t t) {
        if (!byPatch) return true;
        if (t / P != testedPatch) {
            testedPatch = t / P;
            testedReachable = !patchOutOfReach(patchBounds[testedPatch]);
        }
        return testedReachable;
    };

    // The triangle after a shape is projected to see whether it closes a quad; when it does
    // not, that projection is kept for its own turn.
    CellPoint first[3];
    float orientation = 0.0f;
    bool carried = false, carriedSolid = false;
    for (size_t i = 0; i < count; ++i) {
        if (i % P == 0 && !reachable(i)) {
            i += P - 1;   // nothing is carried into a patch passed over
            continue;
        }
        const bool solid = carried ? carriedSolid : solidOnScreen(triangles[i], first, orientation);
        carried = false;
        if (!solid) continue;
        ConvexShape shape{{first[0], first[1], first[2], {}}, 3, {planeOf(first[0], first[1], first[2]), {}}, 1};
        const float shapeOrientation = orientation;
        if (i + 1 < count && reachable(i + 1)) {
            CellPoint next[3];
            float nextOrientation = 0.0f;
            const bool nextSolid = solidOnScreen(triangles[i + 1], next, nextOrientation);
            ConvexShape quad;
            if (nextSolid && nextOrientation == orientation &&
                joinQuad(triangles[i], first, triangles[i + 1], next, orientation, quad)) {
                shape = quad;
                ++i;   // the next triangle is the quad's other half
            } else {
                std::copy(std::begin(next), std::end(next), std::begin(first));
                orientation = nextOrientation;
                carried = true;
                carriedSolid = nextSolid;
            }
        }
        rasterise(buffer, shape, shapeOrientation);
    }
}
