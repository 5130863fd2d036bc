// A direct, unoptimised transcription of the mesh hierarchy build, to check the real build's
// tree and triangle order against.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/mesh.h"

struct ReferenceNode {
    uint32_t word = BVH_FRESH_WORD;
    float clipLeft = 0.0f;
    float clipRight = 0.0f;
    int32_t left = -1;   // index of the children in nodes, -1 for a leaf
    int32_t right = -1;
};

struct ReferenceMeshBvh {
    std::vector<ReferenceNode> nodes;   // nodes[0] is the root
    std::vector<int32_t> order;         // source index of every triangle in final order
    std::vector<DrawChunk> chunks;
};

ReferenceMeshBvh buildReferenceMeshBvh(const std::vector<Triangle>& triangles);

// Expects the built tree under node to equal the reference's from nodes[index] on: the words,
// and the clip planes bit for bit (zero signs included).
void expectSameTreeAsReference(const BvhNode& node, const ReferenceMeshBvh& ref, int32_t index = 0);
// Builds the triangles, tagged in order, and expects the tree and the triangle order of the
// reference.
void expectSameBuildAsReference(std::vector<Triangle> triangles);
