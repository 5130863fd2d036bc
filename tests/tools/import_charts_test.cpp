// Light-map charts: connected triangles that face about the same way share a chart, charts never overlap in the
// atlas, every triangle stays inside its chart's gutter, and big meshes still fit.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <random>

#include "tools/support/import_fixtures.h"
#include "tools/importer/lightmap_charts.h"
#include "tools/importer/sample_house.h"

namespace {

// Every chart rectangle inside the atlas, no texel claimed twice, every triangle's light-map
// corners at least one texel inside its own rectangle, and each chart all of a piece: a corner
// that triangles of one chart share has the same light-map place in each of them (else the
// triangles read light that belongs elsewhere on the surface: wedges and sawtooth).
void expectValidLayout(const ImportMesh& mesh, const ChartLayout& layout) {
    ASSERT_GT(layout.width, 0);
    ASSERT_GT(layout.height, 0);
    ASSERT_LE(layout.width, MAX_LIGHTMAP_SIZE);
    ASSERT_LE(layout.height, MAX_LIGHTMAP_SIZE);
    std::vector<int> owner(size_t(layout.width) * size_t(layout.height), -1);
    std::vector<int> chartOf(mesh.triangles.size(), -1);
    for (size_t c = 0; c < layout.charts.size(); ++c) {
        const Chart& chart = layout.charts[c];
        ASSERT_GE(chart.x, 0);
        ASSERT_GE(chart.y, 0);
        ASSERT_LE(chart.x + chart.width, layout.width);
        ASSERT_LE(chart.y + chart.height, layout.height);
        for (int y = chart.y; y < chart.y + chart.height; ++y)
            for (int x = chart.x; x < chart.x + chart.width; ++x) {
                int& o = owner[size_t(y) * size_t(layout.width) + size_t(x)];
                ASSERT_EQ(o, -1) << "charts " << o << " and " << c << " overlap at " << x << "," << y;
                o = int(c);
            }
        for (uint32_t t : chart.triangles) {
            ASSERT_EQ(chartOf[t], -1) << "triangle " << t << " is in two charts";
            chartOf[t] = int(c);
            for (int k = 0; k < 3; ++k) {
                const float u = mesh.triangles[t].lightmapUv[k][0] * float(layout.width);
                const float v = mesh.triangles[t].lightmapUv[k][1] * float(layout.height);
                EXPECT_GE(u, float(chart.x) + 1.0f);
                EXPECT_LE(u, float(chart.x + chart.width) - 1.0f);
                EXPECT_GE(v, float(chart.y) + 1.0f);
                EXPECT_LE(v, float(chart.y + chart.height) - 1.0f);
            }
        }
    }
    for (size_t t = 0; t < chartOf.size(); ++t) EXPECT_GE(chartOf[t], 0) << "triangle " << t << " has no chart";
    for (const Chart& chart : layout.charts) {
        std::map<std::array<float, 3>, std::array<float, 2>> placeOf;
        for (uint32_t t : chart.triangles)
            for (int k = 0; k < 3; ++k) {
                const Vec4& p = mesh.triangles[t].position[k];
                const std::array<float, 2> uv{mesh.triangles[t].lightmapUv[k][0] * float(layout.width),
                                              mesh.triangles[t].lightmapUv[k][1] * float(layout.height)};
                const auto [it, added] = placeOf.insert({{p.x, p.y, p.z}, uv});
                if (added) continue;
                EXPECT_NEAR(it->second[0], uv[0], 0.01f) << "corner " << p.x << "," << p.y << "," << p.z << " of triangle " << t;
                EXPECT_NEAR(it->second[1], uv[1], 0.01f) << "corner " << p.x << "," << p.y << "," << p.z << " of triangle " << t;
            }
    }
}

}  // namespace

TEST(ImportCharts, BoxFacesAreOneChartEach) {
    ImportMesh box = boxMesh("box", {0, 0, 0, 0}, {200, 100, 50, 0}, 0);
    const ChartLayout layout = buildLightmapCharts(box, 10.0f);
    EXPECT_EQ(layout.charts.size(), 6u);
    expectValidLayout(box, layout);
    // The 200 x 100 face at 10 units per texel: 20 texels plus one, plus the gutters.
    int widest = 0;
    for (const Chart& c : layout.charts) widest = std::max(widest, c.width);
    EXPECT_EQ(widest, 20 + 1 + 2 * LIGHTMAP_PADDING);
    EXPECT_FLOAT_EQ(layout.texelSize, 10.0f);
}

TEST(ImportCharts, SampleStairSideIsOneChart) {
    // The open side of the sample's stair (facing -y at y 660): one chart, so that its light runs
    // on smoothly instead of stepping from step to step.
    ImportScene scene = makeSampleHouse();
    ImportMesh* stairs = nullptr;
    for (ImportMesh& m : scene.meshes)
        if (m.name == "stairs") stairs = &m;
    ASSERT_NE(stairs, nullptr);
    const ChartLayout layout = buildLightmapCharts(*stairs, 10.0f);
    expectValidLayout(*stairs, layout);
    std::set<size_t> charts;
    size_t side = 0;
    for (size_t c = 0; c < layout.charts.size(); ++c)
        for (uint32_t t : layout.charts[c].triangles) {
            const ImportTriangle& tri = stairs->triangles[t];
            const bool onSide = tri.normal[0].y < -0.99f && std::fabs(tri.position[0].y - 660.0f) < 0.01f &&
                                tri.position[0].z < 300.0f;
            if (!onSide) continue;
            charts.insert(c);
            ++side;
        }
    EXPECT_GT(side, 12u);
    EXPECT_EQ(charts.size(), 1u) << "the stair's side is split into charts";
}

TEST(ImportCharts, CurvedAndScatteredTrianglesDoNotOverlap) {
    ImportMesh mesh;
    mesh.name = "soup";
    // A 24-sided cylinder (15 degrees a side: a few sides to a chart) and 300 random triangles.
    for (int i = 0; i < 24; ++i) {
        const float a0 = float(i) * 6.2831853f / 24.0f, a1 = float(i + 1) * 6.2831853f / 24.0f;
        const Vec4 p0{100 * std::cos(a0), 100 * std::sin(a0), 0, 0}, p1{100 * std::cos(a1), 100 * std::sin(a1), 0, 0};
        const Vec4 q0{p0.x, p0.y, 250, 0}, q1{p1.x, p1.y, 250, 0};
        for (const auto& tri : {std::array<Vec4, 3>{p0, p1, q1}, std::array<Vec4, 3>{p0, q1, q0}}) {
            ImportTriangle t;
            for (int k = 0; k < 3; ++k) t.position[k] = tri[size_t(k)];
            mesh.triangles.push_back(t);
        }
    }
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-300.0f, 300.0f);
    for (int i = 0; i < 300; ++i) {
        ImportTriangle t;
        const Vec4 c{d(rng), d(rng), d(rng), 0};
        for (int k = 0; k < 3; ++k) t.position[k] = {c.x + d(rng) * 0.1f, c.y + d(rng) * 0.1f, c.z + d(rng) * 0.1f, 0};
        mesh.triangles.push_back(t);
    }
    const ChartLayout layout = buildLightmapCharts(mesh, 4.0f);
    EXPECT_GT(layout.charts.size(), 300u + 4u);
    EXPECT_LE(layout.charts.size(), 300u + 8u);
    expectValidLayout(mesh, layout);
}

TEST(ImportCharts, VaultBecomesFewChartsWithBoundedStretch) {
    // A barrel vault: a half cylinder of 32 strips, 3 m across and 6 m long.
    ImportMesh mesh = vaultMesh("vault", 150.0f, 600.0f, 32);
    const ChartLayout layout = buildLightmapCharts(mesh, 5.0f);
    EXPECT_LE(layout.charts.size(), 6u) << "a chart per strip is a patchwork of seams";
    expectValidLayout(mesh, layout);
    // Each triangle's area in the atlas against its area on the surface, in texels.
    for (const ImportTriangle& t : mesh.triangles) {
        const float area = 0.5f * length3(cross3(sub3(t.position[1], t.position[0]), sub3(t.position[2], t.position[0])));
        float uv[3][2];
        for (int k = 0; k < 3; ++k) {
            uv[k][0] = t.lightmapUv[k][0] * float(layout.width);
            uv[k][1] = t.lightmapUv[k][1] * float(layout.height);
        }
        const float mapped = 0.5f * std::fabs((uv[1][0] - uv[0][0]) * (uv[2][1] - uv[0][1]) - (uv[2][0] - uv[0][0]) * (uv[1][1] - uv[0][1]));
        const float ratio = mapped * layout.texelSize * layout.texelSize / area;
        EXPECT_GT(ratio, 0.5f) << "stretched";
        EXPECT_LT(ratio, 1.01f);
    }
}

TEST(ImportCharts, GroinVaultChartsStayInOnePieceWhateverTheTriangleOrder) {
    // Two barrel vaults crossing over a 3 m bay, thin triangles along the groins, in a few
    // triangle orders: a chart grown from a seed in its middle must still be laid out whole.
    for (unsigned shuffle : {1u, 2u, 3u}) {
        SCOPED_TRACE(shuffle);
        ImportMesh mesh = groinVaultMesh("groin vault", 150.0f, 16, shuffle);
        const ChartLayout layout = buildLightmapCharts(mesh, 5.0f);
        expectValidLayout(mesh, layout);
    }
}

TEST(ImportCharts, TooManyTexelsLowerTheDensityUntilTheAtlasFits) {
    // A 100 m floor at one centimetre per texel would need 10000 texels a side.
    ImportMesh floor = floorMesh("floor", 0, 0, 10000, 10000, 0, 0);
    const ChartLayout layout = buildLightmapCharts(floor, 1.0f);
    expectValidLayout(floor, layout);
    EXPECT_GT(layout.texelSize, 9.0f);
    EXPECT_LE(layout.width, MAX_LIGHTMAP_SIZE);
}
