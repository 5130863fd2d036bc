/*
 * Copies a model's visible units into one Embree scene and traces single rays, packets of rays and
 * occlusion tests against it. buildBakeScene has to succeed first: it stores for each triangle a
 * front normal and a two-sided flag, which the filter reads during traversal and the queries read
 * to tell a hit's side. Unit and triangle indices serve as Embree's geometry and primitive IDs, so
 * a hit leads straight back to its records. The scene borrows the model's triangle arrays, which
 * must therefore stay in place as long as it is used.
 */
#include "tools/importer/bake_scene.h"

#include <algorithm>
#include <cmath>

#include "scene/records.h"

namespace {

// Drops hits on the back of double-sided triangles: the reversed twin answers for that side.
void passTwoSidedBacks(const RTCFilterFunctionNArguments* args) {
    // The pointer buildBakeScene attached to the geometry. Queries on several threads may be in
    // here at once, so the unit is only read.
    const auto* unit = static_cast<const BakeSceneUnit*>(args->geometryUserPtr);
    for (unsigned i = 0; i < args->N; ++i) {
        if (args->valid[i] != -1) continue;
        const unsigned prim = RTCHitN_primID(args->hit, args->N, i);
        if (prim >= unit->twoSided.size() || !unit->twoSided[prim]) continue;
        const Vec4& n = unit->frontNormal[prim];
        // Positive when the ray travels the way the front points, so it arrives from behind: with
        // normal (0,0,1), direction (0,0,1) gives 1 and is dropped, (0,0,-1) gives -1 and is kept.
        // An edge-on ray (0) is kept.
        const float d = n.x * RTCRayN_dir_x(args->ray, args->N, i) + n.y * RTCRayN_dir_y(args->ray, args->N, i) +
                        n.z * RTCRayN_dir_z(args->ray, args->N, i);
        // Clearing the lane rejects this hit, and Embree searches on along the ray.
        if (d > 0.0f) args->valid[i] = 0;
    }
}

// Sign of the determinant of the transform's 3x3 part: scaling by (-1,1,1) gives -1, a rotation 1.
// A flattening transform (determinant 0) counts as 1.
float handedness(const Mat4& t) {
    const float* m = t.m;
    const float det = m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) + m[8] * (m[1] * m[6] - m[5] * m[2]);
    return det < 0.0f ? -1.0f : 1.0f;
}

RTCRayHit makeRay(const Vec4& origin, const Vec4& dir, float far) {
    RTCRayHit r{};
    r.ray.org_x = origin.x;
    r.ray.org_y = origin.y;
    r.ray.org_z = origin.z;
    r.ray.dir_x = dir.x;
    r.ray.dir_y = dir.y;
    r.ray.dir_z = dir.z;
    r.ray.tnear = 0.0f;
    r.ray.tfar = far;
    r.ray.mask = 0xFFFFFFFFu;
    // Embree leaves this field alone on a miss, so the invalid ID set here is how a miss is
    // recognised.
    r.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    r.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    return r;
}

}  // namespace

// Handles still null are skipped, so a scene whose build stopped half way is released as well.
BakeScene::~BakeScene() {
    if (scene) rtcReleaseScene(scene);
    if (device) rtcReleaseDevice(device);
}

bool buildBakeScene(const ModelDescription& model, std::span<const uint8_t> twoSidedMaterial, BakeScene& out,
                    std::string& error) {
    out.device = rtcNewDevice(nullptr);
    if (!out.device) {
        error = "cannot start the ray tracer (Embree)";
        return false;
    }
    out.scene = rtcNewScene(out.device);
    rtcSetSceneBuildQuality(out.scene, RTC_BUILD_QUALITY_HIGH);
    // Embree's fast triangle test, not its watertight one (which costs about a fifth of the
    // bake): a ray that meets a shared edge exactly may slip between the two triangles. The
    // bake's jittered rays do so rarely, and one stray ray among a texel's dozens, smoothed over
    // its neighbours, stays below a step of the light map's bytes.
    out.units.resize(model.units.size());
    out.bounds = emptyBox();
    for (size_t u = 0; u < model.units.size(); ++u) {
        const Unit& record = model.units[u].record;
        BakeSceneUnit& unit = out.units[u];
        // Set before the skips below, so that skipped units keep their slot and indices match the
        // model's.
        unit.transform = record.transform;
        unit.material = uint32_t(record.material);
        if (record.unitFlags & UNIT_HIDDEN) continue;
        if (record.geometry < 0 || size_t(record.geometry) >= model.meshes.size()) continue;
        const std::vector<Triangle>& tris = model.meshes[size_t(record.geometry)].triangles;
        if (tris.empty()) continue;
        unit.triangles = tris.data();
        unit.triangleCount = uint32_t(tris.size());
        unit.frontNormal.resize(tris.size());
        unit.twoSided.resize(tris.size());
        RTCGeometry g = rtcNewGeometry(out.device, RTC_GEOMETRY_TYPE_TRIANGLE);
        // Corners are not shared: triangle k owns vertices 3k to 3k + 2. Corner 1 of triangle 2 is
        // vertex 7, at floats 21 to 23.
        auto* vertices = static_cast<float*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), tris.size() * 3));
        auto* indices = static_cast<uint32_t*>(
            rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(uint32_t), tris.size()));
        if (!vertices || !indices) {
            // Not attached to the scene yet, so nothing else would release it; the scene and
            // device are left to the destructor.
            rtcReleaseGeometry(g);
            error = "not enough memory for the ray tracer's scene";
            return false;
        }
        // A mirroring transform turns the winding around; the unit's front stays its front.
        const float sign = handedness(record.transform);
        bool anyTwoSided = false;
        for (size_t k = 0; k < tris.size(); ++k) {
            Vec4 w[3];
            for (int c = 0; c < 3; ++c) {
                w[c] = transformPoint(record.transform, tris[k].position[c]);
                float* v = &vertices[(k * 3 + size_t(c)) * 3];
                v[0] = w[c].x;
                v[1] = w[c].y;
                v[2] = w[c].z;
                indices[k * 3 + size_t(c)] = uint32_t(k * 3 + size_t(c));
                growBox(out.bounds, w[c]);
            }
            const Vec4 n = cross3(sub3(w[1], w[0]), sub3(w[2], w[0]));
            const float len = length3(n);
            // A triangle without area has no direction to normalise; the fixed normal avoids
            // dividing by zero.
            unit.frontNormal[k] = len > 0.0f ? scale3(n, sign / len) : Vec4{0, 0, 1, 0};
            const uint32_t m = tris[k].frontMaterial ? tris[k].frontMaterial : unit.material;
            unit.twoSided[k] = m < twoSidedMaterial.size() ? twoSidedMaterial[m] : 0;
            anyTwoSided |= unit.twoSided[k] != 0;
        }
        // Embree keeps this address, so out.units must not be resized or moved from here on.
        rtcSetGeometryUserData(g, &unit);
        // Only units that need the callback pay for it. It is set for nearest-hit queries alone;
        // in occludedRay either side of a triangle stops the ray.
        if (anyTwoSided) rtcSetGeometryIntersectFilterFunction(g, passTwoSidedBacks);
        rtcCommitGeometry(g);
        // The explicit ID makes geomID the unit's index even when earlier units were skipped.
        rtcAttachGeometryByID(out.scene, g, unsigned(u));
        // The scene holds its own reference after attaching, so this one can go.
        rtcReleaseGeometry(g);
    }
    rtcCommitScene(out.scene);
    // Errors of the Embree calls above are kept by the device and show up here.
    if (rtcGetDeviceError(out.device) != RTC_ERROR_NONE) {
        error = "the ray tracer cannot build the model's scene";
        return false;
    }
    // A box still inside out means that no triangle grew it; it collapses to the origin so that
    // sizes taken from it are zero.
    if (out.bounds.min.x > out.bounds.max.x) out.bounds = Box3{{0, 0, 0, 0}, {0, 0, 0, 0}};
    out.extent = 1.0f;
    // Corners (-12,0,0) and (5,8,3) give 12; small models keep the starting value 1.
    for (const Vec4& p : {out.bounds.min, out.bounds.max})
        out.extent = std::max({out.extent, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    return true;
}

// On a miss hit is left as it was, so read it only after true.
bool intersectRay(const BakeScene& scene, const Vec4& origin, const Vec4& dir, float far, BakeHit& hit) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRayHit r = makeRay(origin, dir, far);
    rtcIntersect1(scene.scene, &context, &r);
    if (r.hit.geomID == RTC_INVALID_GEOMETRY_ID) return false;
    // Embree shortens tfar to the nearest hit.
    hit.t = r.ray.tfar;
    hit.unit = r.hit.geomID;
    hit.triangle = r.hit.primID;
    hit.b1 = r.hit.u;
    hit.b2 = r.hit.v;
    hit.backFace = dot3(scene.units[hit.unit].frontNormal[hit.triangle], dir) > 0.0f;
    return true;
}

// count may be at most RAY_PACKET. Entries of hits whose found is false are not written.
void intersectPacket(const BakeScene& scene, const Vec4* origins, const Vec4* dirs, const bool* live, int count, float far,
                     BakeHit* hits, bool* found) {
    // Embree requires 64-byte alignment for the mask and the rays of its 16-wide calls.
    alignas(64) int valid[RAY_PACKET];
    alignas(64) RTCRayHit16 r;
    for (int i = 0; i < RAY_PACKET; ++i) {
        // Tested before the arrays are read, so origins and dirs need only count entries; the
        // remaining lanes get a harmless dummy ray and stay switched off.
        const bool on = i < count && live[i];
        valid[i] = on ? -1 : 0;
        const Vec4 o = on ? origins[i] : Vec4{0, 0, 0, 0};
        const Vec4 d = on ? dirs[i] : Vec4{0, 0, 1, 0};
        r.ray.org_x[i] = o.x;
        r.ray.org_y[i] = o.y;
        r.ray.org_z[i] = o.z;
        r.ray.dir_x[i] = d.x;
        r.ray.dir_y[i] = d.y;
        r.ray.dir_z[i] = d.z;
        r.ray.tnear[i] = 0.0f;
        r.ray.tfar[i] = far;
        r.ray.time[i] = 0.0f;
        r.ray.mask[i] = 0xFFFFFFFFu;
        r.ray.id[i] = unsigned(i);
        r.ray.flags[i] = 0;
        r.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
        r.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
    }
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    rtcIntersect16(valid, scene.scene, &context, &r);
    for (int i = 0; i < count; ++i) {
        found[i] = valid[i] && r.hit.geomID[i] != RTC_INVALID_GEOMETRY_ID;
        if (!found[i]) continue;
        BakeHit& hit = hits[i];
        hit.t = r.ray.tfar[i];
        hit.unit = r.hit.geomID[i];
        hit.triangle = r.hit.primID[i];
        hit.b1 = r.hit.u[i];
        hit.b2 = r.hit.v[i];
        hit.backFace = dot3(scene.units[hit.unit].frontNormal[hit.triangle], dirs[i]) > 0.0f;
    }
}

// Any hit ends the search, not just the nearest, which makes this cheaper than intersectRay when
// only visibility matters. far must not be negative, or the ray would read as blocked.
bool occludedRay(const BakeScene& scene, const Vec4& origin, const Vec4& dir, float far) {
    RTCIntersectContext context;
    rtcInitIntersectContext(&context);
    RTCRay r = makeRay(origin, dir, far).ray;
    rtcOccluded1(scene.scene, &context, &r);
    // Embree reports a blocked ray by setting tfar to minus infinity and otherwise leaves it at
    // far.
    return r.tfar < 0.0f;
}
