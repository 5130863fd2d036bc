/*
 * Builds a mesh tree in a plain, recursive way and checks the real build against it bit by bit.
 * buildNode asks findSplit for the cheapest split of its range of the order array, partitions that
 * range and recurses into both halves; the triangles themselves never move. Since the comparison
 * covers node words, clip planes and the final triangle order, the sequence of float operations,
 * the tie rules and the partition order here are all part of the expected result.
 */
#include "raycast/support/reference_mesh_bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "raycast/support/fixtures.h"

namespace {

// Shared by the whole recursion. order stays a permutation of the triangle indices, and each node
// owns one contiguous range of it. tris is a reference, so the caller's vector must outlive the
// build.
struct Ref {
    const std::vector<Triangle>& tris;
    std::vector<int32_t> order;
    ReferenceMeshBvh out;
};

float lo(const Triangle& t, int a) { return std::min(std::min(t.position[0][a], t.position[1][a]), t.position[2][a]); }
float hi(const Triangle& t, int a) { return std::max(std::max(t.position[0][a], t.position[1][a]), t.position[2][a]); }
float area(float dx, float dy, float dz) { return 2.0f * (dx * dy + dx * dz + dy * dz); }

// Tries three kinds of split in turn: cutting off empty space, the mean centre, and clean gaps. A
// candidate must be strictly cheaper than the best so far, so ties go to the earlier one. If none
// wins, axis keeps the caller's -1 and the returned position means nothing.
float findSplit(Ref& r, const Box3& box, int32_t start, int32_t n, int32_t& axis, float clip[2]) {
    float d[3];
    for (int a = 0; a < 3; ++a) d[a] = box.max[a] - box.min[a];
    const float invA = 1.0f / area(d[0], d[1], d[2]);
    const auto areaWith = [&](int a, float e) {
        float x[3] = {d[0], d[1], d[2]};
        x[a] = e;
        return area(x[0], x[1], x[2]);
    };
    const auto cost = [&](int32_t nL, int32_t nR, float al, float ar, bool imbalance) {
        // An empty child makes the area part of the cost 30% cheaper, which favours cutting off
        // empty space.
        const float k = (nL == 0 || nR == 0) ? 0.7f : 1.0f;
        float c = 25.0f * k * (al * float(nL) + ar * float(nR)) * invA + 15.0f;
        if (imbalance) c += float(std::abs(nL - nR)) / float(n);
        return c;
    };
    // The bar to beat. For n = 10 it is 515, while a split whose children both keep the full box
    // area costs 265 plus the imbalance, which is at most 1.
    float best = 25.0f * 2.0f * float(n) + 15.0f;
    float position = 0.0f;
    Box3 tight;
    double sum[3] = {0, 0, 0};
    for (int32_t i = 0; i < n; ++i) {
        const Triangle& t = r.tris[size_t(r.order[size_t(start + i)])];
        for (int k = 0; k < 3; ++k) growBox(tight, t.position[k]);
        // Each centre is rounded to float before it joins the double sum; the mean's last bits,
        // and so the split, depend on this.
        for (int a = 0; a < 3; ++a)
            sum[a] += double((t.position[0][a] + t.position[1][a] + t.position[2][a]) * 0.3333333f);
    }
    float mean[3];
    for (int a = 0; a < 3; ++a) mean[a] = float(sum[a] * (1.0 / double(n)));
    int shortest = 0;
    if (d[0] > d[1]) shortest = 1;
    if (d[shortest] > d[2]) shortest = 2;

    if (n > 8) {
        for (int a = 0; a < 3; ++a) {
            if (a == shortest) continue;
            const float e = tight.max[a] - tight.min[a];
            // Written as a negated test so that a NaN share is rejected too. With a box from 0 to
            // 10 and triangles from 6 to 9, the share is 0.3 and the larger gap lies below, so the
            // cut falls at 5.9999 with an empty left child.
            if (!(e >= 0.0002f && e / d[a] < 0.6f)) continue;
            const float gapLow = tight.min[a] - box.min[a], gapHigh = box.max[a] - tight.max[a];
            float s;
            int32_t nL;
            if (gapHigh >= gapLow) {
                s = tight.max[a] + 0.0001f;
                nL = n;
            } else {
                s = tight.min[a] - 0.0001f;
                nL = 0;
            }
            const float c = cost(nL, n - nL, areaWith(a, s - box.min[a]), areaWith(a, box.max[a] - s), false);
            if (c < best) {
                best = c;
                axis = a;
                clip[0] = clip[1] = position = s;
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        if (!(tight.min[a] <= mean[a] && mean[a] <= tight.max[a])) continue;
        const float s = mean[a];
        int32_t nL = 0;
        float lm = tight.min[a], rm = tight.max[a];
        for (int32_t i = 0; i < n; ++i) {
            const Triangle& t = r.tris[size_t(r.order[size_t(start + i)])];
            // Goes left when the middle of the triangle's extent lies below s; a tie goes right.
            // With s = 5, an extent of 3 to 6 goes left (1 < 2) and 4 to 6 goes right. buildNode
            // must partition with the same test, or the counts priced here would not be the ones
            // it gets.
            if ((hi(t, a) - s) < (s - lo(t, a))) {
                ++nL;
                lm = std::max(lm, hi(t, a));
            } else {
                rm = std::min(rm, lo(t, a));
            }
        }
        const int32_t nR = n - nL;
        const float c = cost(nL, nR, areaWith(a, lm - box.min[a]), areaWith(a, box.max[a] - rm), true);
        if (c < best && nL > 0 && nR > 0) {
            best = c;
            axis = a;
            // The cost uses the exact extents, while the stored planes are widened by 0.0001. The
            // children may overlap, as a left triangle can reach past s.
            clip[0] = lm + 0.0001f;
            clip[1] = rm - 0.0001f;
            position = s;
        }
    }
    if (n < 2000) {
        for (int a = 0; a < 3; ++a) {
            std::vector<std::pair<float, float>> e;
            for (int32_t i = 0; i < n; ++i) {
                const Triangle& t = r.tris[size_t(r.order[size_t(start + i)])];
                e.emplace_back(lo(t, a), hi(t, a));
            }
            // Sorted by lower bound, the first i triangles are separated from the rest once their
            // highest upper bound lies below the next lower bound. Extents 0-1, 0.5-2, 3-4 and
            // 3.5-5 give a gap at i = 2, with s = 2.0001.
            std::sort(e.begin(), e.end());
            float runMax = e[0].second;
            for (int32_t i = 1; i <= n - 2; ++i) {
                const float s = runMax + 0.0001f;
                if (s < e[size_t(i)].first) {
                    const float c = cost(i, n - i, areaWith(a, runMax - box.min[a]), areaWith(a, box.max[a] - runMax),
                                         true);
                    if (c < best) {
                        best = c;
                        axis = a;
                        clip[0] = s;
                        clip[1] = runMax;
                        position = s;
                    }
                }
                runMax = std::max(runMax, e[size_t(i)].second);
            }
        }
    }
    return position;
}

void buildNode(Ref& r, int32_t nodeIndex, Box3 box, int32_t start, int32_t count, int32_t depth, bool chunkDone) {
    // Records a chunk at the first node on each path that is small enough. The flag passed down
    // stops its descendants from adding another, so chunks do not overlap.
    if (!chunkDone && count >= 1 && count <= MAX_CHUNK_TRIANGLES) {
        r.out.chunks.push_back({start, count});
        chunkDone = true;
    }
    const auto leaf = [&] {
        ReferenceNode& node = r.out.nodes[size_t(nodeIndex)];
        node.word |= 4;
        // The low three bits hold the axis or the leaf flag, the next seven the count, and the
        // rest the start. Count 5 and start 100 give (5 + 12800) * 8 = 102440 above the low bits.
        // A count of 128 or more does not fit and is stored as 0.
        node.word = (node.word & 7) | ((uint32_t(count < 128 ? count : 0) | uint32_t(start) * 128) * 8);
    };
    if (count < 4 || depth == MAX_DEPTH) return leaf();
    int32_t axis = -1;
    float clip[2] = {0, 0};
    const float s = findSplit(r, box, start, count, axis, clip);
    int32_t nL;
    // Without a useful split, small ranges become leaves and larger ones are halved in their
    // present order along the longest axis. Both children then keep the full box, since nothing is
    // known about where their triangles lie.
    if (axis < 0) {
        if (count < 16) return leaf();
        axis = 0;
        if (box.max.y - box.min.y > box.max.x - box.min.x) axis = 1;
        if (box.max.z - box.min.z > box.max[axis] - box.min[axis]) axis = 2;
        clip[0] = box.max[axis];
        clip[1] = box.min[axis];
        nL = count / 2;
    } else {
        // Left triangles fill scratch from the front and right ones from the back, which reverses
        // the right half: 1 2 3 4 with 1 and 3 going left becomes 1 3 4 2.
        std::vector<int32_t> scratch(static_cast<size_t>(count));
        int32_t l = 0, rr = count - 1;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t id = r.order[size_t(start + i)];
            const Triangle& t = r.tris[size_t(id)];
            if ((hi(t, axis) - s) < (s - lo(t, axis)))
                scratch[size_t(l++)] = id;
            else
                scratch[size_t(rr--)] = id;
        }
        std::copy(scratch.begin(), scratch.end(), r.order.begin() + start);
        nL = l;
    }
    const int32_t left = int32_t(r.out.nodes.size());
    r.out.nodes.emplace_back();
    r.out.nodes.emplace_back();
    // Taken only after both children are added, because growing the vector can move its nodes.
    ReferenceNode& node = r.out.nodes[size_t(nodeIndex)];
    node.clipLeft = clip[0];
    node.clipRight = clip[1];
    node.word = (node.word & ~7u) + uint32_t(axis);
    node.left = left;
    node.right = left + 1;
    Box3 lb = box, rb = box;
    lb.max[axis] = clip[0];
    rb.min[axis] = clip[1];
    buildNode(r, left, lb, start, nL, depth + 1, chunkDone);
    buildNode(r, left + 1, rb, start + nL, count - nL, depth + 1, chunkDone);
}

}  // namespace

ReferenceMeshBvh buildReferenceMeshBvh(const std::vector<Triangle>& triangles) {
    Ref r{triangles, {}, {}};
    const int32_t n = int32_t(triangles.size());
    for (int32_t i = 0; i < n; ++i) r.order.push_back(i);
    Box3 bounds;
    for (const Triangle& t : triangles)
        for (int k = 0; k < 3; ++k) growBox(bounds, t.position[k]);
    for (int a = 0; a < 3; ++a) {
        // The small margin gives even a flat mesh a box with some thickness, so the root's area is
        // not zero.
        bounds.min[a] -= 1e-5f;
        bounds.max[a] += 1e-5f;
    }
    r.out.nodes.emplace_back();
    buildNode(r, 0, bounds, 0, n, 0, false);
    r.out.order = r.order;
    // r.out is a member, so without the move the return would copy it.
    return std::move(r.out);
}

void expectSameTreeAsReference(const BvhNode& node, const ReferenceMeshBvh& ref, int32_t index) {
    const ReferenceNode& r = ref.nodes[size_t(index)];
    // A fatal failure ends this call before it descends, so subtrees of different shape are not
    // walked in step.
    ASSERT_EQ(node.word, r.word) << "node " << index;
    if (isLeaf(node)) return;
    EXPECT_EQ(std::bit_cast<uint32_t>(node.clipLeft), std::bit_cast<uint32_t>(r.clipLeft))
        << "node " << index << ": " << node.clipLeft << " against " << r.clipLeft;
    EXPECT_EQ(std::bit_cast<uint32_t>(node.clipRight), std::bit_cast<uint32_t>(r.clipRight))
        << "node " << index << ": " << node.clipRight << " against " << r.clipRight;
    expectSameTreeAsReference(node.children[0], ref, r.left);
    expectSameTreeAsReference(node.children[1], ref, r.right);
}

// Takes a copy because tagging changes the triangles. The tags travel with them through the build,
// so the tag at position i names the input index to compare with the reference order.
void expectSameBuildAsReference(std::vector<Triangle> triangles) {
    tagInOrder(triangles);
    const OwnedGeometry g = buildMesh(triangles);
    const ReferenceMeshBvh ref = buildReferenceMeshBvh(triangles);
    expectSameTreeAsReference(g->root, ref);
    ASSERT_EQ(ref.order.size(), size_t(g->triangleCount));
    for (int32_t i = 0; i < g->triangleCount; ++i)
        ASSERT_EQ(triangleTag(g->triangles[i]), float(ref.order[size_t(i)])) << "position " << i;
}
