// Putting a mesh's triangles into their final order once its hierarchy is built: a streaming
// copy from the source, or an in-place reorder that follows the cycles of the permutation.
#include "raycast/mesh_build_order.h"

#include <emmintrin.h>

#include <algorithm>

#include "scene/records.h"

namespace meshbuild {

// Copies the source triangles into their final places, reading the source front to back and
// writing each triangle (four whole cache lines) with streaming stores: the destination is
// written once and not read again during the build. The material indices go to materials, by
// final place, for the draw orders. rank receives the final place of every source triangle.
// The OR of both sides' material flags and the largest material index are gathered on the way.
void copyInOrder(Geometry& g, const Triangle* source, const int32_t* order, int32_t count, DrawBatch* materials,
                 int32_t* rank) {
    for (int32_t i = 0; i < count; ++i) rank[order[i]] = i;
    const Material* table = g.materialTable ? *g.materialTable : nullptr;
    uint32_t flags = 0, maxMaterial = 0;
    constexpr int VECTORS = int(sizeof(Triangle) / 16);
    Triangle* dst = g.triangles;
    for (int32_t i = 0; i < count; ++i) {
        const Triangle& t = source[i];
        const int32_t to = rank[i];
        const auto* s = reinterpret_cast<const float*>(&t);
        auto* d = reinterpret_cast<float*>(dst + to);
        for (int v = 0; v < VECTORS; ++v) _mm_stream_ps(d + 4 * v, _mm_loadu_ps(s + 4 * v));
        materials[to] = {t.frontMaterial, t.backMaterial};
        if (table) flags |= table[t.frontMaterial].flags | table[t.backMaterial].flags;
        maxMaterial = std::max(maxMaterial, std::max(t.frontMaterial, t.backMaterial));
    }
    _mm_sfence();
    g.materialFlags = flags;
    g.maxMaterial = maxMaterial;
}

// Puts the triangles into leaf order where they are: triangle i <- old triangle order[i],
// following the cycles of the permutation. Finding a cycle's next place is a chain of dependent
// reads of order, and the moves jump through the whole storage, so several chases run at once,
// a step each in turn: each starts at a place not yet visited, holds that place's triangle
// aside, lists the places after it (one read of order per step, marking each place visited)
// and moves every triangle one place back along them, AHEAD places behind its listing so that
// the triangles are fetched well before they move. A chase ends where it meets a visited place:
// the start of a chase (its own, when it went round a whole cycle), whose held triangle goes to
// its last place. So the places of one long cycle are shared out among the chases, and their
// reads overlap: a read of order for a large mesh mostly waits on memory, and four chases left
// the reorder bound by that wait where sixteen are not. At most CHASES triangles are held at
// once: each chase that ends places one.
// order is used up (every entry ends as its own index). Then gathers, by final place, the
// material indices for the draw orders, the OR of both sides' material flags and the largest
// material index.
void reorderInPlace(Geometry& g, int32_t* order, int32_t count, DrawBatch* materials) {
    constexpr int32_t CHASES = 16;
    constexpr int32_t AHEAD = 8;
    constexpr int32_t RING = 16;   // listed places not yet moved, at most AHEAD + 2
    static_assert(RING >= AHEAD + 2 && (RING & (RING - 1)) == 0);
    Triangle* t = g.triangles;
    const auto fetch = [t](int32_t i) {
        const char* p = reinterpret_cast<const char*>(t + i);
        for (int line = 0; line < int(sizeof(Triangle)); line += 64) _mm_prefetch(p + line, _MM_HINT_T0);
    };
    struct Chase {
        bool active = false;
        bool open = false;     // still listing
        int32_t next = 0;      // the place to list next
        int32_t listed = 0;    // places listed so far
        int32_t moved = 0;     // moves done so far: triangle of place m + 1 to place m
        int32_t places[RING];  // the listed places, by count modulo RING
    };
    struct Held {
        int32_t start = -1;    // the start place whose triangle this is; -1 when free
        Triangle triangle;
    };
    Chase chases[CHASES];
    Held held[CHASES];
    int32_t active = 0;
    int32_t unvisited = 0;   // no place below it is left unvisited
    for (;;) {
        while (active < CHASES) {
            while (unvisited < count && order[unvisited] == unvisited) ++unvisited;
            if (unvisited == count) break;
            Chase* c = chases;
            while (c->active) ++c;
            Held* h = held;
            while (h->start >= 0) ++h;
            h->start = unvisited;
            h->triangle = t[unvisited];
            c->active = c->open = true;
            c->places[0] = unvisited;
            c->listed = 1;
            c->moved = 0;
            c->next = order[unvisited];
            order[unvisited] = unvisited;
            ++active;
        }
        if (active == 0) break;
        for (Chase& c : chases) {
            if (!c.active) continue;
            if (c.open) {
                const int32_t p = c.next;
                if (order[p] == p) {
                    c.open = false;
                } else {
                    c.places[c.listed++ & (RING - 1)] = p;
                    fetch(p);
                    c.next = order[p];
                    order[p] = p;
                }
            }
            if (c.moved + 1 < c.listed && (!c.open || c.listed - c.moved > AHEAD)) {
                t[c.places[c.moved & (RING - 1)]] = t[c.places[(c.moved + 1) & (RING - 1)]];
                ++c.moved;
            } else if (!c.open && c.moved + 1 == c.listed) {
                Held* h = held;
                while (h->start != c.next) ++h;
                t[c.places[c.moved & (RING - 1)]] = h->triangle;
                h->start = -1;
                c.active = false;
                --active;
            }
        }
    }
    const Material* table = g.materialTable ? *g.materialTable : nullptr;
    uint32_t flags = 0, maxMaterial = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t front = t[i].frontMaterial, back = t[i].backMaterial;
        materials[i] = {front, back};
        if (table) flags |= table[front].flags | table[back].flags;
        maxMaterial = std::max(maxMaterial, std::max(front, back));
    }
    g.materialFlags = flags;
    g.maxMaterial = maxMaterial;
}

}  // namespace meshbuild
