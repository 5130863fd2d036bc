/*
 * Builds triangle lists in code and turns them into owned meshes. The shape helpers append to a
 * caller's vector, and their triangles all go through makeTriangle, which derives the normal from
 * the corner order, so the winding passed in decides which side is the front. The two scene
 * generators combine these shapes with draws from one seeded generator each, so adding or moving a
 * draw changes what comes after it. buildMesh hands a finished list to buildGeometry and wraps the
 * result so that GeometryDeleter frees it.
 */
#include "raycast/support/fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "raycast/mesh_build.h"

Triangle makeTriangle(const Vec4& p0, const Vec4& p1, const Vec4& p2, uint32_t frontMaterial, uint32_t backMaterial,
                      float tag) {
    Triangle t;
    // Zeroes the fields that are not set below as well, so no triangle carries leftover bytes into
    // a build or a comparison.
    std::memset(static_cast<void*>(&t), 0, sizeof t);
    t.position[0] = p0;
    t.position[1] = p1;
    t.position[2] = p2;
    Vec4 n = cross3(sub3(p1, p0), sub3(p2, p0));
    const float len = length3(n);
    // Corners on one line give a cross product of length 0; skipping the division leaves a zero
    // normal instead of NaN.
    if (len > 0.0f) n = scale3(n, 1.0f / len);
    t.normal[0] = t.normal[1] = t.normal[2] = n;
    t.texA[0].x = tag;
    t.frontMaterial = frontMaterial;
    t.backMaterial = backMaterial;
    return t;
}

namespace {

// Cuts the quad along the diagonal a-c. The corners must run counterclockwise as seen from the
// front, since both halves take their normal from that order.
void appendQuad(std::vector<Triangle>& out, const Vec4& a, const Vec4& b, const Vec4& c, const Vec4& d,
                uint32_t material) {
    out.push_back(makeTriangle(a, b, c, material, material));
    out.push_back(makeTriangle(a, c, d, material, material));
}

}  // namespace

void appendBox(std::vector<Triangle>& out, const Vec4& lo, const Vec4& hi, uint32_t m) {
    // The bits of i pick the corner: 1 takes hi.x, 2 takes hi.y and 4 takes hi.z, so p(5) is
    // (hi.x, lo.y, hi.z).
    const auto p = [&](int i) { return v3(i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z); };
    appendQuad(out, p(0), p(2), p(3), p(1), m);   // bottom, facing -z
    appendQuad(out, p(4), p(5), p(7), p(6), m);   // top, +z
    appendQuad(out, p(0), p(1), p(5), p(4), m);   // -y
    appendQuad(out, p(2), p(6), p(7), p(3), m);   // +y
    appendQuad(out, p(0), p(4), p(6), p(2), m);   // -x
    appendQuad(out, p(1), p(3), p(7), p(5), m);   // +x
}

void appendFloor(std::vector<Triangle>& out, float x0, float y0, float x1, float y1, float height, int nx, int ny,
                 uint32_t m, bool faceDown) {
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            // The far edge of cell i and the near edge of cell i + 1 come from the same
            // expression, so neighbouring quads share their corners without a crack.
            const float ax = x0 + (x1 - x0) * float(i) / float(nx), bx = x0 + (x1 - x0) * float(i + 1) / float(nx);
            const float ay = y0 + (y1 - y0) * float(j) / float(ny), by = y0 + (y1 - y0) * float(j + 1) / float(ny);
            // Walking the same four corners the other way round turns the normal to -z.
            if (faceDown)
                appendQuad(out, v3(ax, ay, height), v3(ax, by, height), v3(bx, by, height), v3(bx, ay, height), m);
            else
                appendQuad(out, v3(ax, ay, height), v3(bx, ay, height), v3(bx, by, height), v3(ax, by, height), m);
        }
}

// Adds four triangles per segment, two for the side and one for each cap, so 24 segments give 96.
// The caps are fans around the axis: the top one runs counterclockwise from above, the bottom one
// in reverse, so both face outward.
void appendCylinder(std::vector<Triangle>& out, const Vec4& base, float radius, float height, int segments,
                    uint32_t m) {
    const Vec4 top = v3(base.x, base.y, base.z + height);
    for (int i = 0; i < segments; ++i) {
        const float a0 = 6.2831853f * float(i) / float(segments), a1 = 6.2831853f * float(i + 1) / float(segments);
        const Vec4 b0 = v3(base.x + radius * std::cos(a0), base.y + radius * std::sin(a0), base.z);
        const Vec4 b1 = v3(base.x + radius * std::cos(a1), base.y + radius * std::sin(a1), base.z);
        const Vec4 t0 = v3(b0.x, b0.y, top.z), t1 = v3(b1.x, b1.y, top.z);
        appendQuad(out, b0, b1, t1, t0, m);
        out.push_back(makeTriangle(top, t0, t1, m, m));
        out.push_back(makeTriangle(base, b1, b0, m, m));
    }
}

// Adds whole rooms until the target is reached, so the result overshoots by less than one room. A
// room has 380 fixed triangles plus 72 per chair, at most 740 with five chairs, which the 4096
// spare entries reserved below cover without reallocation.
std::vector<Triangle> generateInterior(size_t target, uint32_t seed, uint32_t materialCount) {
    std::mt19937 rng(seed);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    // Indices start at 2, after the two default entries of a material table; eight materials give
    // 2 to 9. The max keeps a count of 0 from dividing by zero.
    const auto material = [&] { return 2 + uint32_t(rng() % std::max(materialCount, 1u)); };
    std::vector<Triangle> out;
    out.reserve(target + 4096);
    const float roomX = 6.0f, roomY = 5.0f, roomZ = 3.0f, wall = 0.12f;
    // Rooms along each side of a square storey. A target of 90000 gives 10, and room 123 then lies
    // on storey 1 in column 3 of row 2, with its corner at (18, 10, 3).
    const int perRow = std::max(1, int(std::sqrt(double(target) / 900.0)));
    for (int room = 0; out.size() < target; ++room) {
        const int floorLevel = room / (perRow * perRow);
        const float ox = float(room % perRow) * roomX, oy = float((room / perRow) % perRow) * roomY;
        const float oz = float(floorLevel) * roomZ;
        appendFloor(out, ox, oy, ox + roomX, oy + roomY, oz, 8, 6, material());
        // The ceiling hangs 0.01 below the storey height, so it does not coincide with the floor
        // of the room above.
        appendFloor(out, ox, oy, ox + roomX, oy + roomY, oz + roomZ - 0.01f, 4, 4, material(), true);
        // Two thin walls with a door gap: one along x, one along y.
        const float door = uniform(1.0f, roomX - 2.0f);
        appendBox(out, v3(ox, oy, oz), v3(ox + door, oy + wall, oz + roomZ), material());
        // Leaves a door gap 0.9 wide. The door starts at 4 at the latest, so this second part of
        // the wall is still at least 1.1 long.
        appendBox(out, v3(ox + door + 0.9f, oy, oz), v3(ox + roomX, oy + wall, oz + roomZ), material());
        // Starts behind the first wall, so the two meet at the corner without overlapping.
        appendBox(out, v3(ox, oy + wall, oz), v3(ox + wall, oy + roomY, oz + roomZ), material());
        // Furniture: a table with four legs, chairs, shelves, a lamp.
        const float tx = ox + uniform(1.0f, roomX - 2.5f), ty = oy + uniform(1.0f, roomY - 2.0f);
        appendBox(out, v3(tx, ty, oz + 0.72f), v3(tx + 1.4f, ty + 0.8f, oz + 0.76f), material());
        for (int leg = 0; leg < 4; ++leg) {
            // Bit 0 of leg moves it along x and bit 1 along y, so the values 0 to 3 reach the four
            // corners.
            const float lx = tx + (leg & 1 ? 1.3f : 0.05f), ly = ty + (leg & 2 ? 0.7f : 0.05f);
            appendBox(out, v3(lx, ly, oz), v3(lx + 0.05f, ly + 0.05f, oz + 0.72f), material());
        }
        // Two to five chairs. Their places are drawn independently of the table and of each other,
        // so furniture may intersect.
        const int chairs = 2 + int(rng() % 4);
        for (int c = 0; c < chairs; ++c) {
            const float cx = ox + uniform(0.5f, roomX - 1.0f), cy = oy + uniform(0.5f, roomY - 1.0f);
            appendBox(out, v3(cx, cy, oz + 0.42f), v3(cx + 0.45f, cy + 0.45f, oz + 0.46f), material());
            appendBox(out, v3(cx, cy + 0.41f, oz + 0.46f), v3(cx + 0.45f, cy + 0.45f, oz + 0.95f), material());
            for (int leg = 0; leg < 4; ++leg) {
                const float lx = cx + (leg & 1 ? 0.41f : 0.0f), ly = cy + (leg & 2 ? 0.41f : 0.0f);
                appendBox(out, v3(lx, ly, oz), v3(lx + 0.04f, ly + 0.04f, oz + 0.42f), material());
            }
        }
        const float sx = ox + roomX - 0.5f, sy = oy + uniform(0.5f, roomY - 2.5f);
        for (int shelf = 0; shelf < 5; ++shelf)
            appendBox(out, v3(sx, sy, oz + 0.4f * float(shelf)), v3(sx + 0.4f, sy + 2.0f, oz + 0.4f * float(shelf) + 0.03f),
                      material());
        appendCylinder(out, v3(ox + uniform(0.5f, roomX - 0.5f), oy + uniform(0.5f, roomY - 0.5f), oz), 0.15f, 1.6f,
                       24, material());
    }
    return out;
}

// Each piece is modelled around its own origin with fixed material indices from 2 to 7, so a
// caller's table needs at least eight entries. The seed affects just the book heights and the
// plant's leaves; the other shapes are the same for every seed.
std::vector<std::vector<Triangle>> interiorPieces(uint32_t seed) {
    std::mt19937 rng(seed);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    std::vector<std::vector<Triangle>> pieces;
    // A room shell: floor and ceiling tessellated, four thin walls with a door and a window.
    {
        std::vector<Triangle> t;
        appendFloor(t, 0, 0, 6, 5, 0, 16, 12, 2);
        appendFloor(t, 0, 0, 6, 5, 2.99f, 8, 6, 3, true);
        appendBox(t, v3(0, 0, 0), v3(2, 0.12f, 3), 4);
        appendBox(t, v3(2.9f, 0, 0), v3(6, 0.12f, 3), 4);
        // The lintel: it closes the gap between the two wall parts above 2.1, which leaves a door
        // 0.9 wide.
        appendBox(t, v3(2, 0, 2.1f), v3(2.9f, 0.12f, 3), 4);
        // This box and the next leave the wall open between 0.9 and 2.2 over the whole width,
        // which makes the window.
        appendBox(t, v3(0, 4.88f, 0), v3(6, 5, 0.9f), 4);
        appendBox(t, v3(0, 4.88f, 2.2f), v3(6, 5, 3), 4);
        appendBox(t, v3(0, 0.12f, 0), v3(0.12f, 4.88f, 3), 4);
        appendBox(t, v3(5.88f, 0.12f, 0), v3(6, 4.88f, 3), 4);
        pieces.push_back(std::move(t));
    }
    // A table with legs, a chair, a shelf, a lamp, a sofa of rounded cushions, a plant.
    {
        std::vector<Triangle> t;
        appendBox(t, v3(0, 0, 0.72f), v3(1.4f, 0.8f, 0.76f), 5);
        for (int leg = 0; leg < 4; ++leg)
            appendCylinder(t, v3(leg & 1 ? 1.32f : 0.08f, leg & 2 ? 0.72f : 0.08f, 0), 0.03f, 0.72f, 16, 5);
        pieces.push_back(std::move(t));
    }
    {
        std::vector<Triangle> t;
        appendBox(t, v3(0, 0, 0.42f), v3(0.45f, 0.45f, 0.46f), 6);
        appendBox(t, v3(0, 0.41f, 0.46f), v3(0.45f, 0.45f, 0.95f), 6);
        for (int leg = 0; leg < 4; ++leg)
            appendCylinder(t, v3(leg & 1 ? 0.42f : 0.03f, leg & 2 ? 0.42f : 0.03f, 0), 0.02f, 0.42f, 12, 6);
        pieces.push_back(std::move(t));
    }
    {
        std::vector<Triangle> t;
        for (int shelf = 0; shelf < 6; ++shelf) appendBox(t, v3(0, 0, 0.35f * float(shelf)), v3(0.4f, 2, 0.35f * float(shelf) + 0.03f), 7);
        appendBox(t, v3(0, 0, 0), v3(0.4f, 0.03f, 2.1f), 7);
        appendBox(t, v3(0, 1.97f, 0), v3(0.4f, 2, 2.1f), 7);
        for (int book = 0; book < 40; ++book) {
            // The integer division gives two rows of 20 books. Books 0 to 19 stand at 0.38, the
            // top of shelf 1, and books 20 to 39 at 1.08, the top of shelf 3; at most 0.28 tall,
            // they stay below the next shelf.
            const float y = 0.05f + float(book % 20) * 0.09f, z = 0.38f + 0.35f * float(book / 20 * 2);
            appendBox(t, v3(0.05f, y, z), v3(0.3f, y + 0.06f, z + uniform(0.18f, 0.28f)), 7);
        }
        pieces.push_back(std::move(t));
    }
    {
        std::vector<Triangle> t;
        appendCylinder(t, v3(0, 0, 0), 0.18f, 0.03f, 32, 5);
        appendCylinder(t, v3(0, 0, 0.03f), 0.015f, 1.5f, 16, 5);
        // Stacked rings whose radius shrinks from 0.25 to 0.145 form a stepped shade around the
        // top of the pole.
        for (int ring = 0; ring < 8; ++ring)
            appendCylinder(t, v3(0, 0, 1.45f + 0.03f * float(ring)), 0.25f - 0.015f * float(ring), 0.03f, 48, 6);
        pieces.push_back(std::move(t));
    }
    {
        std::vector<Triangle> t;
        appendBox(t, v3(0, 0, 0), v3(2.2f, 0.9f, 0.4f), 6);
        appendBox(t, v3(0, 0.7f, 0.4f), v3(2.2f, 0.9f, 0.85f), 6);
        for (int c = 0; c < 3; ++c)
            for (int row = 0; row < 6; ++row)
                appendCylinder(t, v3(0.37f + 0.73f * float(c), 0.1f + 0.1f * float(row), 0.4f), 0.05f, 0.08f, 20, 6);
        pieces.push_back(std::move(t));
    }
    {
        std::vector<Triangle> t;
        appendCylinder(t, v3(0, 0, 0), 0.2f, 0.35f, 24, 3);
        for (int leaf = 0; leaf < 60; ++leaf) {
            const float a = uniform(0, 6.283f), r = uniform(0.05f, 0.45f), z = uniform(0.4f, 1.3f);
            const Vec4 c = v3(r * std::cos(a), r * std::sin(a), z);
            // The four triangles of a leaf share the corner c and point in random directions,
            // which gives small, overlapping boxes that are hard to separate.
            for (int k = 0; k < 4; ++k)
                t.push_back(makeTriangle(c, add3(c, v3(uniform(-0.12f, 0.12f), uniform(-0.12f, 0.12f), uniform(0, 0.1f))),
                                         add3(c, v3(uniform(-0.12f, 0.12f), uniform(-0.12f, 0.12f), uniform(0, 0.1f))), 3, 3));
        }
        pieces.push_back(std::move(t));
    }
    return pieces;
}

// Overwrites any earlier tag. A float holds whole numbers exactly up to 16777216, so tags are
// distinct for lists up to about that size.
void tagInOrder(std::vector<Triangle>& triangles) {
    for (size_t i = 0; i < triangles.size(); ++i) triangles[i].texA[0].x = float(i);
}

// releaseGeometry works on the live object, so it has to run before the delete.
void GeometryDeleter::operator()(Geometry* g) const {
    releaseGeometry(*g);
    delete g;
}

OwnedGeometry buildMesh(const std::vector<Triangle>& triangles, Material* const* materialTable) {
    // Ownership is taken before the build, so the geometry is released even if the build throws.
    OwnedGeometry g(new Geometry());
    buildGeometry(*g, triangles.data(), int32_t(triangles.size()), materialTable);
    return g;
}

MaterialTable::MaterialTable(size_t count) : materials(count) {
    // Gives every entry, 0 and 1 included, the same two programs and zeroes the rest. A test that
    // changes materials afterwards should pass table(), which fetches the data pointer again in
    // case the vector has moved.
    for (Material& m : materials) {
        std::memset(static_cast<void*>(&m), 0, sizeof m);
        m.frontProgram = 2;
        m.backProgram = 3;
    }
    base = materials.data();
}
