// Building a mesh's hierarchy, chunks and draw orders, and releasing them again.
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "scene/mesh.h"
#include "raycast/node_pool.h"

// The largest triangle count a mesh can have: a leaf's first index has 22 bits.
inline constexpr int32_t MAX_MESH_TRIANGLES = 4194303;

// Builds every field of geometry from count source triangles (copied; the caller keeps and
// releases the source). materialTable points at the current base of the model's materials; of
// a material only its flags are read, and every material index of the source must be valid.
// A count below 0 or above MAX_MESH_TRIANGLES builds an empty mesh and answers false.
bool buildGeometry(Geometry& geometry, const Triangle* source, int32_t count, Material* const* materialTable);
// Storage for count triangles that buildGeometryInPlace can take over (release it with
// std::free while no geometry owns it); the triangles start at alignedTriangles(storage).
void* allocTriangleStorage(int32_t count);
Triangle* alignedTriangles(void* storage);
// Like buildGeometry, but the triangles are the count records at alignedTriangles(storage),
// which the geometry takes over (also when it answers false): they are reordered where they
// are, and releaseGeometry frees the storage. Builds the same mesh as buildGeometry would.
bool buildGeometryInPlace(Geometry& geometry, void* storage, int32_t count, Material* const* materialTable);
// The same on count triangles (16-byte aligned) that the geometry uses but does not own: its
// triangleStorage stays null, and the triangles must outlive it.
bool buildGeometryOnTriangles(Geometry& geometry, Triangle* triangles, int32_t count, Material* const* materialTable);
// Releases what either build made (hierarchy, chunks, triangles, orders, runs), leaving an
// empty mesh; the renderer's GL buffers are its own to delete.
void releaseGeometry(Geometry& geometry);
// The boxes of the triangles of each leaf with triangles, in tree order.
void leafBoxesOf(const Geometry& geometry, std::vector<Box3>& out);
// Keeps them in geometry.leafBoxes, for a reader that makes them while the triangles are in
// cache; users of the boxes make them themselves when the mesh has none kept.
void makeLeafBoxes(Geometry& geometry);
// Nodes of the mesh hierarchy, the root included.
int32_t countBvhNodes(const Geometry& geometry);

// word = (word AND 7) OR ((count if below 128, else 0) OR first * 128) * 8.
void packLeaf(BvhNode& node, uint32_t first, uint32_t count);
// Releases a node's subtrees and then its pair (left subtree, right subtree, pair).
void releaseSubtree(BvhNode& node);
// Nodes below and including node.
int32_t countSubtreeNodes(const BvhNode& node);
