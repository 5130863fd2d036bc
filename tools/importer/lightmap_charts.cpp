#include "tools/importer/lightmap_charts.h"

#include <stb/stb_rect_pack.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "tools/importer/mesh_prep.h"

namespace {

// Charts grow over edges whose neighbour bends by less than CREASE_COS (30 degrees) and faces
// within CHART_COS (35 degrees) of the chart's first triangle: a curved surface (a column, a
// vault) becomes a few smooth charts whose projection onto their plane stretches texels by at
// most about a fifth, while creases (a wall's corner, a stair's step) part charts.
constexpr float CREASE_COS = 0.866f;
constexpr float CHART_COS = 0.82f;
// Seams between charts are stitched where the two sides bend by less than 45 degrees.
constexpr float SEAM_COS = 0.707f;

// Edges are compared by whole-number grid positions, because corners of neighbouring triangles are
// separate copies that may differ by float noise.
struct EdgeKey {
    int64_t a[3], b[3];
    bool operator==(const EdgeKey&) const = default;
};

struct EdgeKeyHash {
    size_t operator()(const EdgeKey& k) const {
        uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < 3; ++i) {
            h = (h ^ uint64_t(k.a[i])) * 1099511628211ull;
            h = (h ^ uint64_t(k.b[i])) * 1099511628211ull;
        }
        return size_t(h);
    }
};

// Rounds to the nearest grid point, so with a cell of 0.001 both 2.0001 and 1.9999 become 2000.
// Two points closer than a cell can still get different numbers when a rounding boundary lies
// between them.
void quantise(const Vec4& p, float cell, int64_t out[3]) {
    out[0] = int64_t(std::llround(p.x / cell));
    out[1] = int64_t(std::llround(p.y / cell));
    out[2] = int64_t(std::llround(p.z / cell));
}

// Undirected edge key: the two welded end points in a fixed order.
EdgeKey edgeKey(const Vec4& p, const Vec4& q, float cell) {
    EdgeKey k;
    quantise(p, cell, k.a);
    quantise(q, cell, k.b);
    // Neighbours usually run along their shared edge in opposite directions; ordering the ends
    // makes both produce the same key.
    if (std::lexicographical_compare(k.b, k.b + 3, k.a, k.a + 3)) std::swap(k.a, k.b);
    return k;
}

std::vector<std::vector<uint32_t>> groupCharts(const ImportMesh& mesh) {
    const size_t n = mesh.triangles.size();
    Box3 box;
    for (const ImportTriangle& t : mesh.triangles)
        for (const Vec4& p : t.position) growBox(box, p);
    const float extent = std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z, 1e-6f});
    const float cell = extent * 1e-6f;

    std::vector<Vec4> normals(n);
    std::unordered_map<EdgeKey, std::vector<uint32_t>, EdgeKeyHash> edges;
    edges.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        const ImportTriangle& t = mesh.triangles[i];
        normals[i] = faceNormal(t.position);
        for (int k = 0; k < 3; ++k) edges[edgeKey(t.position[k], t.position[(k + 1) % 3], cell)].push_back(uint32_t(i));
    }
    std::vector<int32_t> chartOf(n, -1);
    std::vector<std::vector<uint32_t>> charts;
    std::vector<uint32_t> stack;
    for (size_t seed = 0; seed < n; ++seed) {
        if (chartOf[seed] >= 0) continue;
        const int32_t id = int32_t(charts.size());
        charts.emplace_back();
        const Vec4 seedNormal = normals[seed];
        chartOf[seed] = id;
        stack.push_back(uint32_t(seed));
        while (!stack.empty()) {
            const uint32_t i = stack.back();
            stack.pop_back();
            charts.back().push_back(i);
            const ImportTriangle& t = mesh.triangles[i];
            for (int k = 0; k < 3; ++k) {
                for (uint32_t j : edges[edgeKey(t.position[k], t.position[(k + 1) % 3], cell)]) {
                    if (chartOf[j] >= 0 || dot3(normals[j], seedNormal) < CHART_COS || dot3(normals[j], normals[i]) < CREASE_COS) continue;
                    chartOf[j] = id;
                    stack.push_back(j);
                }
            }
        }
    }
    return charts;
}

// A chart projected onto its plane: 2D corner coordinates in mesh units, origin at the
// chart's lower corner, axes chosen for the smallest bounding rectangle.
struct Projection {
    std::vector<std::array<float, 6>> corners;   // per triangle: u0 v0 u1 v1 u2 v2
    float extentU = 0.0f, extentV = 0.0f;
};

Projection project(const ImportMesh& mesh, const std::vector<uint32_t>& tris) {
    Vec4 normal{};
    for (uint32_t i : tris) {
        float area = 0.0f;
        const Vec4 n = faceNormal(mesh.triangles[i].position, &area);
        normal = add3(normal, scale3(n, area));
    }
    float len = length3(normal);
    normal = len > 0 ? scale3(normal, 1.0f / len) : faceNormal(mesh.triangles[tris[0]].position);
    // A first basis in the plane.
    const Vec4 helper = std::fabs(normal.z) < 0.9f ? Vec4{0, 0, 1, 0} : Vec4{1, 0, 0, 0};
    Vec4 u0 = cross3(helper, normal);
    u0 = scale3(u0, 1.0f / length3(u0));
    const Vec4 v0 = cross3(normal, u0);

    // Candidate directions: the basis itself and the longest edges of the chart.
    std::vector<std::pair<float, Vec4>> edges;
    for (uint32_t i : tris) {
        const ImportTriangle& t = mesh.triangles[i];
        for (int k = 0; k < 3; ++k) {
            const Vec4 e = sub3(t.position[(k + 1) % 3], t.position[k]);
            edges.push_back({dot3(e, e), e});
        }
    }
    const size_t keep = std::min<size_t>(edges.size(), 24);
    std::partial_sort(edges.begin(), edges.begin() + std::ptrdiff_t(keep), edges.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<float, float>> directions{{1.0f, 0.0f}};
    for (size_t i = 0; i < keep; ++i) {
        const float du = dot3(edges[i].second, u0), dv = dot3(edges[i].second, v0);
        const float l = std::sqrt(du * du + dv * dv);
        if (l > 0) directions.push_back({du / l, dv / l});
    }
    float bestArea = INFINITY;
    std::pair<float, float> best{1.0f, 0.0f};
    for (const auto& d : directions) {
        float minU = INFINITY, maxU = -INFINITY, minV = INFINITY, maxV = -INFINITY;
        for (uint32_t i : tris)
            for (const Vec4& p : mesh.triangles[i].position) {
                const float a = dot3(p, u0), b = dot3(p, v0);
                const float u = a * d.first + b * d.second, v = -a * d.second + b * d.first;
                minU = std::min(minU, u); maxU = std::max(maxU, u);
                minV = std::min(minV, v); maxV = std::max(maxV, v);
            }
        const float area = (maxU - minU) * (maxV - minV);
        if (area < bestArea * 0.999f) {
            bestArea = area;
            best = d;
        }
    }
    Projection out;
    float minU = INFINITY, maxU = -INFINITY, minV = INFINITY, maxV = -INFINITY;
    out.corners.reserve(tris.size());
    for (uint32_t i : tris) {
        std::array<float, 6> c{};
        for (int k = 0; k < 3; ++k) {
            const Vec4& p = mesh.triangles[i].position[k];
            const float a = dot3(p, u0), b = dot3(p, v0);
            c[size_t(k * 2)] = a * best.first + b * best.second;
            c[size_t(k * 2 + 1)] = -a * best.second + b * best.first;
            minU = std::min(minU, c[size_t(k * 2)]); maxU = std::max(maxU, c[size_t(k * 2)]);
            minV = std::min(minV, c[size_t(k * 2 + 1)]); maxV = std::max(maxV, c[size_t(k * 2 + 1)]);
        }
        out.corners.push_back(c);
    }
    // Every corner moves by the chart's own lower corner, known only once all are projected:
    // one shift for the whole chart keeps its triangles joined as they are on the surface.
    for (auto& c : out.corners)
        for (int k = 0; k < 3; ++k) {
            c[size_t(k * 2)] -= minU;
            c[size_t(k * 2 + 1)] -= minV;
        }
    out.extentU = maxU - minU;
    out.extentV = maxV - minV;
    // Tall charts lie down: rows pack better.
    if (out.extentV > out.extentU) {
        for (auto& c : out.corners)
            for (int k = 0; k < 3; ++k) std::swap(c[size_t(k * 2)], c[size_t(k * 2 + 1)]);
        std::swap(out.extentU, out.extentV);
        // Swapping the axes mirrors the chart, which does not matter for a light map.
    }
    return out;
}

// Packs rectangles into the smallest power-of-two atlas up to maxSize (sides at most four to
// one); false when none fits.
bool pack(std::vector<Chart>& charts, int maxSize, int& width, int& height) {
    double area = 0;
    int widest = 0, tallest = 0;
    for (const Chart& c : charts) {
        area += double(c.width) * c.height;
        widest = std::max(widest, c.width);
        tallest = std::max(tallest, c.height);
    }
    std::vector<std::pair<int, int>> sizes;
    // Widths and heights are powers of two from 4 upwards, and the height never exceeds the width.
    // Sizes too small for the widest chart, the tallest chart or the total area are dropped, as
    // packing could not succeed there.
    for (int w = 4; w <= maxSize; w <<= 1)
        for (int h = std::max(4, w / 4); h <= w; h <<= 1)
            if (w >= widest && h >= tallest && double(w) * h >= area) sizes.push_back({w, h});
    // Smallest area first, and the narrower on a tie, so 64 x 64 is tried before 128 x 32.
    std::sort(sizes.begin(), sizes.end(), [](const auto& a, const auto& b) {
        return a.first * a.second != b.first * b.second ? a.first * a.second < b.first * b.second : a.first < b.first;
    });
    std::vector<stbrp_rect> rects(charts.size());
    for (const auto& [w, h] : sizes) {
        for (size_t i = 0; i < charts.size(); ++i) {
            rects[i] = {};
            rects[i].id = int(i);
            rects[i].w = charts[i].width;
            rects[i].h = charts[i].height;
        }
        stbrp_context context;
        // One node per column of width is what stb_rect_pack asks for to pack without running out
        // of nodes.
        std::vector<stbrp_node> nodes(static_cast<size_t>(w));
        stbrp_init_target(&context, w, h, nodes.data(), w);
        // Positions are copied to the charts only once all rectangles fit, so a failed size leaves
        // them unchanged.
        if (!stbrp_pack_rects(&context, rects.data(), int(rects.size()))) continue;
        for (const stbrp_rect& r : rects) {
            charts[size_t(r.id)].x = r.x;
            charts[size_t(r.id)].y = r.y;
        }
        width = w;
        height = h;
        return true;
    }
    return false;
}

}  // namespace

ChartLayout buildLightmapCharts(ImportMesh& mesh, float texelSize, int maxSize) {
    ChartLayout layout;
    if (mesh.triangles.empty()) return layout;
    const std::vector<std::vector<uint32_t>> groups = groupCharts(mesh);
    std::vector<Projection> projections;
    projections.reserve(groups.size());
    for (const auto& g : groups) projections.push_back(project(mesh, g));

    float texel = std::max(texelSize, 1e-6f);
    // Each failed attempt makes texels a quarter larger, which shrinks the rectangles; the
    // continue below still runs this step.
    for (int attempt = 0; attempt < 64; ++attempt, texel *= 1.25f) {
        std::vector<Chart> charts(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            charts[i].triangles = groups[i];
            // Four texels across span five texel centres, hence the extra 1. An extent of 10 at
            // 2.5 units per texel gives 4 + 1 + 4 = 9: two gutter texels, five for the surface,
            // two more gutter texels.
            charts[i].width = int(std::ceil(projections[i].extentU / texel)) + 1 + 2 * LIGHTMAP_PADDING;
            charts[i].height = int(std::ceil(projections[i].extentV / texel)) + 1 + 2 * LIGHTMAP_PADDING;
        }
        int w = 0, h = 0;
        if (!pack(charts, maxSize, w, h)) continue;
        layout.width = w;
        layout.height = h;
        layout.texelSize = texel;
        for (size_t i = 0; i < charts.size(); ++i) {
            const Chart& c = charts[i];
            const Projection& p = projections[i];
            // The chart's content starts half a texel inside the gutter, so texel centres
            // fall on the surface's own edges.
            const float offset = float(LIGHTMAP_PADDING) + 0.5f;
            for (size_t j = 0; j < c.triangles.size(); ++j) {
                ImportTriangle& t = mesh.triangles[c.triangles[j]];
                for (int k = 0; k < 3; ++k) {
                    // Corner coordinates go from mesh units to texels, then to a fraction of the
                    // atlas. In a chart at x = 0, corner coordinate 0 lands at 2.5 texels and
                    // coordinate 10 at 6.5 when a texel is 2.5 units, both texel centres.
                    t.lightmapUv[k][0] = (float(c.x) + offset + p.corners[j][size_t(k * 2)] / texel) / float(w);
                    t.lightmapUv[k][1] = (float(c.y) + offset + p.corners[j][size_t(k * 2 + 1)] / texel) / float(h);
                }
            }
        }
        layout.charts = std::move(charts);
        return layout;
    }
    return layout;   // not reached for any real mesh: the density falls far enough first
}

// A single chart at the origin covers the whole atlas and lists every triangle in mesh order. The
// mesh is only read, and texelSize stays 0 because no density is worked out here.
ChartLayout suppliedLayout(const ImportMesh& mesh, int width, int height) {
    ChartLayout layout;
    layout.width = width;
    layout.height = height;
    layout.charts.resize(1);
    layout.charts[0].width = width;
    layout.charts[0].height = height;
    layout.charts[0].triangles.resize(mesh.triangles.size());
    std::iota(layout.charts[0].triangles.begin(), layout.charts[0].triangles.end(), 0u);
    return layout;
}

std::vector<SeamPoint> chartSeams(const ImportMesh& mesh, const ChartLayout& layout) {
    std::vector<SeamPoint> seams;
    const size_t n = mesh.triangles.size();
    if (n == 0 || layout.width <= 0 || layout.height <= 0 || !(layout.texelSize > 0.0f)) return seams;
    std::vector<int32_t> chartOf(n, -1);
    for (size_t c = 0; c < layout.charts.size(); ++c)
        for (uint32_t t : layout.charts[c].triangles)
            if (t < n) chartOf[t] = int32_t(c);
    Box3 box;
    for (const ImportTriangle& t : mesh.triangles)
        for (const Vec4& p : t.position) growBox(box, p);
    const float cell = std::max({box.max.x - box.min.x, box.max.y - box.min.y, box.max.z - box.min.z, 1e-6f}) * 1e-6f;
    struct Side { uint32_t triangle; int edge; };
    std::unordered_map<EdgeKey, std::vector<Side>, EdgeKeyHash> edges;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k)
            edges[edgeKey(mesh.triangles[i].position[k], mesh.triangles[i].position[(k + 1) % 3], cell)].push_back({uint32_t(i), k});
    for (const auto& [key, sides] : edges) {
        if (sides.size() != 2) continue;
        const Side& s = sides[0];
        const Side& o = sides[1];
        if (chartOf[s.triangle] == chartOf[o.triangle]) continue;
        const ImportTriangle& ta = mesh.triangles[s.triangle];
        const ImportTriangle& tb = mesh.triangles[o.triangle];
        if (dot3(faceNormal(ta.position), faceNormal(tb.position)) < SEAM_COS) continue;
        const Vec4& a0 = ta.position[s.edge];
        const Vec4& a1 = ta.position[(s.edge + 1) % 3];
        // The other side runs the edge the other way round unless its start is this one's.
        const bool same = edgeKey(a0, a0, cell) == edgeKey(tb.position[o.edge], tb.position[o.edge], cell);
        const float* ua0 = ta.lightmapUv[s.edge];
        const float* ua1 = ta.lightmapUv[(s.edge + 1) % 3];
        const float* ub0 = tb.lightmapUv[same ? o.edge : (o.edge + 1) % 3];
        const float* ub1 = tb.lightmapUv[same ? (o.edge + 1) % 3 : o.edge];
        const int steps = std::clamp(int(std::ceil(2.0f * length3(sub3(a1, a0)) / layout.texelSize)), 1, 4096);
        for (int i = 0; i < steps; ++i) {
            const float f = (float(i) + 0.5f) / float(steps);
            seams.push_back({{ua0[0] + (ua1[0] - ua0[0]) * f, ua0[1] + (ua1[1] - ua0[1]) * f},
                             {ub0[0] + (ub1[0] - ub0[0]) * f, ub0[1] + (ub1[1] - ub0[1]) * f}});
        }
    }
    return seams;
}
