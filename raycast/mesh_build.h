// Building a mesh's hierarchy, chunks and draw orders, and the process-wide node pool.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "raycast/mesh.h"

// Builds every field of geometry from count source triangles (copied).
void buildGeometry(Geometry& geometry, const Triangle* source, int32_t count, Material* const* materialTable);
// Releases what buildGeometry made (hierarchy, chunks, triangles, orders, runs); not the GL buffers.
void releaseGeometry(Geometry& geometry);
int32_t countBvhNodes(const Geometry& geometry);

void packLeaf(BvhNode& node, uint32_t first, uint32_t count);
BvhNode* allocNodePair();
void freeNodePair(BvhNode* pair);
// Releases a node's subtrees and then its pair (left subtree, right subtree, pair).
void releaseSubtree(BvhNode& node);
