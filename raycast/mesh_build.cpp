// The entry points of a mesh's build and release: the mesh's arrays, the working memory a
// thread keeps between builds, and the phases run in turn (the record pass and the recursion
// in mesh_build_nodes, then the final order in mesh_build_order and the draw orders).
#include "raycast/mesh_build.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/large_block.h"
#include "raycast/draw_batching.h"
#include "raycast/mesh_build_nodes.h"
#include "raycast/mesh_build_order.h"
#include "raycast/mesh_build_tables.h"

namespace {

using meshbuild::BOUNDS_MARGIN;
using meshbuild::BuildTables;

// Working memory a thread keeps from one build to the next, so that builds on the same thread
// (the model reader's workers build mesh after mesh) do not fault in fresh pages each time: the
// tables of ranges below the sweep limit (a fixed few hundred KiB) and the records and centres
// of in-place builds, kept only up to KEPT_RECORD_BYTES. Nothing in it is read before a build
// writes it.
// A reader's workers may each keep one; kept small, they add little to the peak of a load.
constexpr size_t KEPT_RECORD_BYTES = size_t(2) << 20;

struct ThreadScratch {
    char* tableMemory = nullptr;
    void* recordMemory = nullptr;
    size_t recordBytes = 0;

    ThreadScratch() = default;
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    ~ThreadScratch() {
        std::free(tableMemory);
        std::free(recordMemory);
    }

    // bytes is the same on every call.
    char* tables(size_t bytes) {
        if (!tableMemory) tableMemory = static_cast<char*>(std::aligned_alloc(16, bytes));
        if (!tableMemory) std::abort();
        return tableMemory;
    }

    void* records(size_t bytes) {
        if (bytes > recordBytes) {
            std::free(recordMemory);
            recordMemory = allocLargeBlock(bytes);
            recordBytes = bytes;
        }
        return recordMemory;
    }

    // Gives back a record block larger than what a thread keeps.
    void releaseLargeRecords() {
        if (recordBytes <= KEPT_RECORD_BYTES) return;
        std::free(recordMemory);
        recordMemory = nullptr;
        recordBytes = 0;
    }
};

ThreadScratch& threadScratch() {
    thread_local ThreadScratch scratch;
    return scratch;
}

void resetEmpty(Geometry& g, Material* const* materialTable) {
    g = Geometry{};
    g.materialTable = materialTable;
    g.bounds = emptyBox();
    g.bounds.min.x -= BOUNDS_MARGIN;
    g.bounds.min.y -= BOUNDS_MARGIN;
    g.bounds.min.z -= BOUNDS_MARGIN;
    g.bounds.max.x += BOUNDS_MARGIN;
    g.bounds.max.y += BOUNDS_MARGIN;
    g.bounds.max.z += BOUNDS_MARGIN;
    g.chunks = new GrowArray<DrawChunk>(32);
}

// Sets up the arrays every mesh has (orders, runs, chunks); the triangle storage is the caller's.
void allocateMeshArrays(Geometry& g, int32_t count) {
    const size_t n = size_t(count);
    g.triangleCount = count;
    g.frontOrder = static_cast<int32_t*>(allocLargeBlock(n * sizeof(int32_t)));
    g.backOrder = static_cast<int32_t*>(allocLargeBlock(n * sizeof(int32_t)));
    g.frontMaterialRuns = static_cast<DrawBatch*>(allocLargeBlock(n * sizeof(DrawBatch)));
    g.backMaterialRuns = static_cast<DrawBatch*>(allocLargeBlock(n * sizeof(DrawBatch)));
}

}  // namespace

void* allocTriangleStorage(int32_t count) {
    return allocLargeBlock(size_t(std::max(count, 0)) * sizeof(Triangle) + 16);
}

Triangle* alignedTriangles(void* storage) {
    return reinterpret_cast<Triangle*>((reinterpret_cast<uintptr_t>(storage) + 15) & ~uintptr_t(15));
}

bool buildGeometry(Geometry& g, const Triangle* source, int32_t count, Material* const* materialTable) {
    resetEmpty(g, materialTable);
    if (count < 0 || count > MAX_MESH_TRIANGLES) return false;
    if (count == 0) return true;

    allocateMeshArrays(g, count);
    g.triangleStorage = allocTriangleStorage(count);
    g.triangles = alignedTriangles(g.triangleStorage);

    // Working space: the records and centres in the triangle storage (48 of its 256 bytes per
    // triangle), the two working orders in the draw orders, the leaf order in the front material
    // runs, the split marks in the back material runs.
    static_assert(meshbuild::workingBytes(1) <= sizeof(Triangle));
    const int32_t* leafOrder = meshbuild::buildHierarchy(g, source, count, meshbuild::tablesIn(g.triangles, size_t(count)),
                                                           threadScratch().tables(meshbuild::localTableBytes()));

    // The records are done with; the storage now receives the triangles in leaf order.
    // The rank goes where the first working order was; the draw orders overwrite it.
    meshbuild::copyInOrder(g, source, leafOrder, count, g.backMaterialRuns, g.frontOrder);
    buildDrawOrders(g, g.backMaterialRuns);
    return true;
}

bool buildGeometryInPlace(Geometry& g, void* storage, int32_t count, Material* const* materialTable) {
    const bool built = buildGeometryOnTriangles(g, storage ? alignedTriangles(storage) : nullptr, count, materialTable);
    g.triangleStorage = storage;
    return built;
}

bool buildGeometryOnTriangles(Geometry& g, Triangle* triangles, int32_t count, Material* const* materialTable) {
    resetEmpty(g, materialTable);
    g.triangles = triangles;
    if (count < 0 || count > MAX_MESH_TRIANGLES) return false;
    if (count == 0) return true;

    allocateMeshArrays(g, count);
    g.triangleCount = count;
    const size_t n = size_t(count);
    const BuildTables tables = meshbuild::tablesIn(threadScratch().records(meshbuild::workingBytes(n)), n);
    const int32_t* leafOrder =
        meshbuild::buildHierarchy(g, g.triangles, count, tables, threadScratch().tables(meshbuild::localTableBytes()));
    threadScratch().releaseLargeRecords();
    meshbuild::reorderInPlace(g, const_cast<int32_t*>(leafOrder), count, g.backMaterialRuns);
    buildDrawOrders(g, g.backMaterialRuns);
    return true;
}

void releaseSubtree(BvhNode& node) {
    if (isLeaf(node) || !node.children) return;
    releaseSubtree(node.children[0]);
    releaseSubtree(node.children[1]);
    freeNodePair(node.children);
    node.children = nullptr;
}

void releaseGeometry(Geometry& g) {
    releaseSubtree(g.root);
    g.root = BvhNode{};
    delete g.chunks;
    g.chunks = nullptr;
    std::free(g.triangleStorage);
    std::free(g.frontOrder);
    std::free(g.backOrder);
    std::free(g.frontMaterialRuns);
    std::free(g.backMaterialRuns);
    g.triangleStorage = nullptr;
    g.triangles = nullptr;
    g.triangleCount = 0;
    g.frontOrder = g.backOrder = nullptr;
    g.frontMaterialRuns = g.backMaterialRuns = nullptr;
    g.leafBoxes = {};
}

namespace {
void addLeafBoxes(const Geometry& g, const BvhNode& n, std::vector<Box3>& out) {
    if (!isLeaf(n)) {
        addLeafBoxes(g, n.children[0], out);
        addLeafBoxes(g, n.children[1], out);
        return;
    }
    const uint32_t first = leafFirst(n), count = leafCount(n);
    if (count == 0) return;
    Box3 b;
    for (uint32_t k = first; k < first + count; ++k)
        for (const Vec4& p : g.triangles[k].position) growBox(b, p);
    out.push_back(b);
}
}  // namespace

void leafBoxesOf(const Geometry& g, std::vector<Box3>& out) {
    out.clear();
    if (g.triangleCount > 0) addLeafBoxes(g, g.root, out);
}

void makeLeafBoxes(Geometry& g) {
    // Gathered in a vector the thread keeps, so that the mesh's own is allocated once, exactly.
    thread_local std::vector<Box3> gathered;
    leafBoxesOf(g, gathered);
    g.leafBoxes.assign(gathered.begin(), gathered.end());
}

int32_t countSubtreeNodes(const BvhNode& node) {
    if (isLeaf(node) || !node.children) return 1;
    return 1 + countSubtreeNodes(node.children[0]) + countSubtreeNodes(node.children[1]);
}

int32_t countBvhNodes(const Geometry& g) { return countSubtreeNodes(g.root); }
