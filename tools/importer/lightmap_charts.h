// Light-map coordinates for a mesh: charts of connected triangles that face about the same way
// (no crease of 30 degrees or more inside, none 35 degrees or more from the chart's first),
// each projected onto its plane at a fixed texel density and packed into one atlas with a padding gutter.
//
// The layout belongs to the mesh, so every unit that shows the mesh uses the same coordinates
// and bakes its own texture with them.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/importer/import_scene.h"

inline constexpr int LIGHTMAP_PADDING = 2;       // texels of gutter around every chart
inline constexpr int MAX_LIGHTMAP_SIZE = 1024;   // atlas side limit

struct Chart {
    std::vector<uint32_t> triangles;   // indices into the mesh's triangles
    int x = 0, y = 0;                  // atlas position of the rectangle, gutter included
    int width = 0, height = 0;         // rectangle size in texels, gutter included
};

struct ChartLayout {
    int width = 0, height = 0;   // atlas size in texels
    float texelSize = 0.0f;      // mesh units per texel actually used
    std::vector<Chart> charts;
};

// Groups the mesh's triangles into charts, packs them and writes every triangle's lightmapUv
// (0..1 over the atlas). texelSize is in mesh units; when the charts do not fit into
// MAX_LIGHTMAP_SIZE squared the density is lowered until they do.
ChartLayout buildLightmapCharts(ImportMesh& mesh, float texelSize, int maxSize = MAX_LIGHTMAP_SIZE);

// Layout for a mesh whose light-map coordinates came with the model: one chart per triangle,
// atlas of the given size, nothing moved.
ChartLayout suppliedLayout(const ImportMesh& mesh, int width, int height);

// One point of an edge that two charts share (a seam), in light-map coordinates (0..1) on
// either side: the baker gives both the same light, so that no seam shows.
struct SeamPoint {
    float a[2], b[2];
};

// Points along the seams between the layout's charts, where the triangles on both sides meet
// smoothly (less than a 45 degree bend), about two per texel of edge.
std::vector<SeamPoint> chartSeams(const ImportMesh& mesh, const ChartLayout& layout);
