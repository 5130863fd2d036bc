/*
 * Turns a model description into the sections of a content archive and reads such an archive back
 * into a description. Writing checks the description once, then passes each section through a byte
 * sink that either streams to the archive or keeps the bytes for the caller. Small builder
 * functions fill a description with lights, materials, meshes, units and scenes, and return the
 * indices that other records refer to. Reading mirrors the layouts of the writing half, so a field
 * added on one side has to be added on the other at the same position. A model file is either the
 * bare archive or that archive packed into a password-protected package.
 */
#include "scene/model_writer.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "common/platform.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"
#include "scene/package_zip.h"
#include "scene/unit_keys.h"

namespace {

// Collects a section's bytes; with an archive, hands them over in large blocks as they come.
struct SectionSink {
    // Null means the bytes are collected and stay in the sink, as encodeModelSection needs.
    ContentArchive* archive = nullptr;
    std::vector<uint8_t> bytes;
    // Stays false after the first short write; writeSection returns it once the section is closed.
    bool ok = true;

    // Bytes are added before the size is tested, so a payload above 1,048,576 bytes goes out in
    // one write instead of being split.
    void put(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
        if (archive && bytes.size() >= (size_t(1) << 20)) flush();
    }
    template <typename T>
    void value(const T& v) {
        // Copies the value as it lies in memory, so the types passed here must match the file
        // field in size and byte order.
        put(&v, sizeof v);
    }
    void zeros(size_t n) { bytes.insert(bytes.end(), n, uint8_t(0)); }
    void flush() {
        if (!archive || bytes.empty()) return;
        // After a failure nothing more is written, but the buffer is still emptied, which keeps
        // memory bounded for the rest of the section.
        ok = ok && archive->write(bytes.data(), bytes.size()) == bytes.size();
        bytes.clear();
    }
};

// Materials and units share this field order. The pixel word is not part of it, because the 240
// layout puts two frame fields in between.
void putSlotHead(SectionSink& s, const TextureSlot& t) {
    s.value(t.scaleU);
    s.value(t.scaleV);
    s.value(t.textureIndex);
    s.value(t.width);
    s.value(t.height);
    s.value(t.components);
}

uint32_t pixelWord(const SlotPixels& p) { return p.present() ? 1u : 0u; }

void putLights(SectionSink& s, const ModelDescription& m, uint32_t version) {
    s.value(int32_t(m.lights.size()));
    // Each light is taken by value, since older versions need its colour rescaled and the
    // description must stay unchanged. The division undoes the multiplication done on reading.
    for (Light l : m.lights) {
        if (version < MODEL_VERSION_22) {
            l.colour.x /= OLD_LIGHT_SCALE;
            l.colour.y /= OLD_LIGHT_SCALE;
            l.colour.z /= OLD_LIGHT_SCALE;
            l.colour.w /= OLD_LIGHT_SCALE;
        }
        s.value(l);
    }
}

void putProbes(SectionSink& s, const ModelDescription& m, uint32_t version) {
    s.value(int32_t(m.probes.size()));
    for (const IrrCacheRecord& p : m.probes) {
        s.value(p.cubeTexture);
        // Only version 22 stores the level and radius; other versions get 12 zero bytes before the
        // position and lose both values.
        if (version == MODEL_VERSION_22) {
            s.value(p.minLevel);
            s.value(p.radius);
        } else {
            s.zeros(12);
        }
        s.value(p.position);
    }
}

void putMaterialAnimation(SectionSink& s, const Material& r) {
    s.value(r.params);
    s.value(r.paramWords);
    for (int32_t v : {r.texWaveMode, r.texWavePhase, r.texWaveRate, r.texWaveSteps, r.texWaveform}) s.value(v);
    s.value(r.waveAmplitude);
    s.value(r.waveBase);
    for (int32_t v : {r.wavePhase, r.waveRate, r.waveSteps, r.waveform}) s.value(v);
}

// Writes each record in one of three layouts, followed at once by its pixel payloads. The 240
// layout carries frames and a frame value per slot; the 176 layout ends in 4 zero bytes instead of
// colours B and C. The total per record has to equal materialFileBytes for the same version and
// layout, or all records after the first are read from the wrong offset.
void putMaterials(SectionSink& s, const ModelDescription& m, uint32_t version) {
    const int32_t layout = m.materialLayout;
    s.value(int32_t(m.materials.size()));
    for (const MaterialDescription& d : m.materials) {
        const Material& r = d.record;
        s.value(r.word0);
        s.value(r.flags);
        s.value(r.word2);
        if (layout == MATERIAL_LAYOUT_240) {
            for (auto [t, p] : {std::pair{&r.textureA, &d.pixelsA}, std::pair{&r.textureB, &d.pixelsB}}) {
                putSlotHead(s, *t);
                s.value(t->frames);
                s.value(t->frameValue);
                s.value(pixelWord(*p));
            }
        } else {
            putSlotHead(s, r.textureA);
            s.value(pixelWord(d.pixelsA));
            putSlotHead(s, r.textureB);
            s.value(pixelWord(d.pixelsB));
            if (layout == MATERIAL_LAYOUT_176 || version == MODEL_VERSION_10) s.zeros(12);
        }
        s.value(r.colourA);
        s.value(r.frontProgram);
        s.value(r.backProgram);
        putMaterialAnimation(s, r);
        if (layout == MATERIAL_LAYOUT_176) {
            s.zeros(4);
        } else {
            if (layout == MATERIAL_LAYOUT_208 && version == MODEL_VERSION_10) s.zeros(4);
            s.value(r.colourB);
            s.value(r.colourC);
        }
        for (auto [t, p] : {std::pair{&r.textureA, &d.pixelsA}, std::pair{&r.textureB, &d.pixelsB}}) {
            // A slot with 0 components gets no payload even when its pixel word says 1; both
            // readers skip it by the same test.
            if (!p->present() || t->components == 0) continue;
            size_t n = p->bytes.size();
            // The older layouts hold one image per slot: later frames are dropped.
            const size_t oneFrame = texturePayloadBytes(t->width, t->height, t->components, 1);
            if (layout != MATERIAL_LAYOUT_240 && oneFrame != 0) n = std::min(n, oneFrame);
            s.put(p->bytes.data(), n);
        }
    }
}

void putTriangle(SectionSink& s, const Triangle& t) {
    // Positions take floats 0 to 8, normals 9 to 17, the first texture coordinates 18 to 29 and
    // the second 30 to 35. Vertex 1, for example, fills 3 to 5, 12 to 14, 22 to 25 and 32 to 33.
    // With the four 16-bit words after them a triangle is 144 + 8 = 152 bytes.
    float f[36];
    for (int k = 0; k < 3; ++k) {
        for (int a = 0; a < 3; ++a) {
            f[3 * k + a] = t.position[k][a];
            f[9 + 3 * k + a] = t.normal[k][a];
        }
        for (int a = 0; a < 4; ++a) f[18 + 4 * k + a] = t.texA[k][a];
        f[30 + 2 * k] = t.texB[k].x;
        f[30 + 2 * k + 1] = t.texB[k].y;
    }
    s.put(f, sizeof f);
    // The material indices lose their upper 16 bits here; describable has already refused any
    // above 65535.
    const uint16_t words[4] = {uint16_t(t.frontMaterial), t.edgeFlags, uint16_t(t.backMaterial), 0};
    s.put(words, sizeof words);
}

void putMeshes(SectionSink& s, const ModelDescription& m) {
    s.value(int32_t(m.meshes.size()));
    for (const MeshDescription& g : m.meshes) {
        // The third word is written as 0 and both readers ignore it; the fifth is the triangle
        // count that readers check against the rest of the section.
        const int32_t words[5] = {g.word0, g.word1, 0, g.word3, int32_t(g.triangles.size())};
        s.put(words, sizeof words);
        for (const Triangle& t : g.triangles) putTriangle(s, t);
    }
}

void putUnits(SectionSink& s, const ModelDescription& m, uint32_t version) {
    s.value(int32_t(m.units.size()));
    for (const UnitDescription& d : m.units) {
        const Unit& u = d.record;
        s.value(u.unitWord0);
        s.value(u.geometry);
        putSlotHead(s, u.textureA);
        s.value(pixelWord(d.pixelsA));
        putSlotHead(s, u.textureB);
        s.value(pixelWord(d.pixelsB));
        s.zeros(12);   // batches and probe are computed by the reader
        s.value(u.billboard);
        s.value(u.billboardOrigin);
        s.value(u.billboardScale);
        s.value(u.billboardOffset);
        s.value(u.transform);
        // Computed afresh from the transform, so an inverse in the description that no longer
        // matches does not reach the file.
        s.value(inverseTransformOf(u.transform, Mat4{}));
        s.value(u.cullFace);
        s.value(u.material);
        s.value(u.unitFlags);
        // Version 22 and version 10 each add one trailing field to the record; other versions end
        // at the flags.
        if (version == MODEL_VERSION_22) s.value(u.levelOffset);
        if (version == MODEL_VERSION_10) s.zeros(4);
        for (const SlotPixels* p : {&d.pixelsA, &d.pixelsB})
            if (p->present()) s.put(p->bytes.data(), p->bytes.size());
    }
}

// The gate in front of all encoding. putMaterials treats every layout other than 240 and 176 as
// the 208 one, and putTriangle narrows material indices to 16 bits, so both depend on these checks
// having passed.
bool describable(const ModelDescription& m) {
    if (modelVersionFromNumber(m.version) == 0) return false;
    if (m.materialLayout != MATERIAL_LAYOUT_176 && m.materialLayout != MATERIAL_LAYOUT_208 &&
        m.materialLayout != MATERIAL_LAYOUT_240)
        return false;
    for (const MeshDescription& g : m.meshes)
        for (const Triangle& t : g.triangles)
            if (t.frontMaterial > 0xFFFF || t.backMaterial > 0xFFFF) return false;
    return true;
}

bool omitted(const ModelDescription& m, std::string_view name) {
    return std::find(m.omitSections.begin(), m.omitSections.end(), name) != m.omitSections.end();
}

// Writes one section into the sink; false when the model has no such section.
bool putSection(SectionSink& s, const ModelDescription& m, std::string_view name) {
    const uint32_t version = modelVersionFromNumber(m.version);
    if (name == "version") {
        s.value(version);
        // Explicit sizes in the description win over the computed ones, and are written without a
        // check that they match the layout used.
        const RecordSizes sizes = m.recordSizes ? *m.recordSizes : expectedRecordSizes(version, m.materialLayout);
        s.put(&sizes, recordSizesBytes(version));
    } else if (name == "lights") {
        if (!m.lightsSection) return false;
        putLights(s, m, version);
    } else if (name == "irrcache") {
        putProbes(s, m, version);
    } else if (name == "materials") {
        putMaterials(s, m, version);
    } else if (name == "geometry") {
        putMeshes(s, m);
    } else if (name == "units") {
        putUnits(s, m, version);
    } else if (name == "navigation") {
        if (!m.navigation) return false;
        // An explicit byte count wins over the record's own size, and a negative one becomes 0. Up
        // to the size of NavigationRecord the bytes come from the record, and the remainder is
        // zeros: a count 12 bytes above that size ends in 12 zero bytes.
        const int32_t n = m.navigationBytes ? *m.navigationBytes : m.navigation->recordSize;
        const size_t bytes = size_t(std::max(n, 0));
        const size_t kept = std::min(bytes, sizeof(NavigationRecord));
        s.put(&*m.navigation, kept);
        s.zeros(bytes - kept);
    } else if (name == "scenetimes") {
        if (!m.sceneTimes) return false;
        // Without an override 268 bytes are written; an override can shorten the section, not
        // lengthen it.
        const size_t bytes = size_t(std::clamp<int32_t>(m.sceneTimesBytes.value_or(268), 0, 268));
        s.put(&*m.sceneTimes, bytes);
    } else if (name == "watermark") {
        if (!m.watermark) return false;
        s.put(m.watermark->data(), m.watermark->size());
    } else if (name == "URL") {
        if (!m.url) return false;
        // The terminating zero is part of the section; reading stops at the first zero.
        s.put(m.url->c_str(), m.url->size() + 1);
    } else if (name == "skybox") {
        if (!m.skyBox) return false;
        s.value(m.skyBox->width);
        s.value(m.skyBox->height);
        s.put(m.skyBox->pixels.data(), m.skyBox->pixels.size());
    } else {
        return false;
    }
    return true;
}

// Exactly one of m and raw is given by the callers: a described section or ready bytes. The result
// covers opening and writing, not whether putSection knew the name.
bool writeSection(ContentArchive& archive, std::string_view name, const ModelDescription* m,
                  const std::vector<uint8_t>* raw) {
    const std::string n(name);
    if (archive.openSection(n.c_str(), "wb") != SECTION_WRITE) return false;
    SectionSink sink{&archive, {}, true};
    if (raw) sink.put(raw->data(), raw->size());
    if (m) putSection(sink, *m, name);
    // What is left below the streaming threshold must go out before the section closes.
    sink.flush();
    archive.closeSection();
    return sink.ok;
}

// Has to agree with the false answers of putSection: writeModel asks here first, because once a
// section is opened it exists in the archive even if nothing is put into it.
bool hasSection(const ModelDescription& m, std::string_view name) {
    if (name == "lights") return m.lightsSection;
    if (name == "navigation") return m.navigation.has_value();
    if (name == "scenetimes") return m.sceneTimes.has_value();
    if (name == "watermark") return m.watermark.has_value();
    if (name == "URL") return m.url.has_value();
    if (name == "skybox") return m.skyBox.has_value();
    return true;
}

}  // namespace

NavigationRecord defaultNavigation() {
    NavigationRecord n{};
    // Also the length of the navigation section when the description sets no byte count of its
    // own.
    n.recordSize = 3488;
    // The fourth component is the field of view, as in the scenes made by addScene.
    n.homeView.eye = Vec4{0.0f, -10.0f, 2.0f, 60.0f};
    n.homeView.dir = Vec4{0.0f, 1.0f, 0.0f, 0.0f};
    n.defaultFrontColour = Vec4{0.8f, 0.8f, 0.8f, 1.0f};
    n.defaultBackColour = Vec4{0.6f, 0.6f, 0.6f, 1.0f};
    n.skyColourA = Vec4{0.55f, 0.7f, 0.9f, 1.0f};
    n.skyColourB = Vec4{0.9f, 0.9f, 0.95f, 1.0f};
    n.clearColour[0] = n.clearColour[1] = n.clearColour[2] = 0.3f;
    n.fogColour[0] = n.fogColour[1] = n.fogColour[2] = 0.7f;
    n.fogColour[3] = 1.0f;
    n.viewDistance = 200.0f;
    n.moveSpeed = 1.0f;
    n.smoothMotion = 1;
    n.fogStart = 150.0f;
    n.fogEnd = 1000.0f;
    // Neutral grading: the chain applies exposure, saturation and contrast as (value + 1).
    n.postParams[0] = n.postParams[1] = n.postParams[2] = n.postParams[3] = 0.0f;
    n.bloomCutoff = 0.6f;
    n.dofRange = 10.0f;
    n.fixedFocus = 1;
    n.edgeWidth = 0.5f;
    n.edgeColour[3] = 1.0f;
    n.vignette = 0.5f;
    return n;
}

int32_t addLight(ModelDescription& model, const Vec4& position, const Vec4& colour) {
    // Index 0 is kept for a zero light, so the first light added returns 1. The entry has to be in
    // the description because the file's lights replace those in the store.
    if (model.lights.empty()) model.lights.push_back(Light{});
    Light l{};
    l.position = position;
    l.colour = colour;
    model.lights.push_back(l);
    return int32_t(model.lights.size() - 1);
}

int32_t addProbe(ModelDescription& model, const Vec4& position, float radius, int32_t minLevel) {
    // Index 0 is a zero record here as well, and the first real probe returns 1.
    if (model.probes.empty()) model.probes.push_back(IrrCacheRecord{});
    IrrCacheRecord r{};
    r.position = position;
    r.radius = radius;
    r.minLevel = minLevel;
    model.probes.push_back(r);
    return int32_t(model.probes.size() - 1);
}

// Both slots have unit scale and one frame but no size or components, so the material has no
// pixels and is drawn with the default textures after loading.
Material plainMaterial(const Vec4& colour, uint32_t flags) {
    Material m{};
    m.flags = flags;
    for (TextureSlot* s : {&m.textureA, &m.textureB}) {
        s->scaleU = s->scaleV = 1.0f;
        s->frames = 1;
    }
    m.colourA = m.colourB = colour;
    m.colourC = Vec4{1.0f, 1.0f, 1.0f, 1.0f};
    m.frontProgram = 2;
    m.backProgram = 3;
    m.params[0] = m.params[1] = 1.0f;
    return m;
}

int32_t addMaterial(ModelDescription& model, const Vec4& colour, uint32_t flags) {
    model.materials.push_back(MaterialDescription{plainMaterial(colour, flags), {}, {}});
    // The two default materials precede the file's own, so the index is the position plus 2: after
    // the first push the size is 1 and the result is 2.
    return int32_t(model.materials.size() + 1);
}

int32_t addMesh(ModelDescription& model, std::vector<Triangle> triangles) {
    model.meshes.push_back(MeshDescription{0, 0, 0, std::move(triangles)});
    return int32_t(model.meshes.size() - 1);
}

// The material is an index as addMaterial returns it, with 0 and 1 naming the defaults; geometry
// is an index from addMesh. Neither is checked here.
int32_t addUnit(ModelDescription& model, int32_t geometry, const Mat4& transform, int32_t material) {
    Unit u{};
    u.geometry = geometry;
    for (TextureSlot* s : {&u.textureA, &u.textureB}) {
        s->scaleU = s->scaleV = 1.0f;
        s->frames = 1;
    }
    u.billboardScale = Vec4{1.0f, 1.0f, 1.0f, 0.0f};
    u.transform = transform;
    u.inverseTransform = inverseTransformOf(transform, Mat4{});
    u.cullFace = 1029;
    u.material = material;
    model.units.push_back(UnitDescription{u, {}, {}});
    return int32_t(model.units.size() - 1);
}

int32_t addScene(ModelDescription& model, std::string_view name, const Vec4& eye, const Vec4& direction, float fov) {
    if (!model.navigation) model.navigation = defaultNavigation();
    NavigationRecord& n = *model.navigation;
    // A negative count from a damaged record would index before the array, so it restarts at 0.
    if (n.sceneCount < 0) n.sceneCount = 0;
    // A full scene table is reported as -1 and leaves the record unchanged.
    if (n.sceneCount >= MAX_SCENES) return -1;
    Scene& s = n.scenes[n.sceneCount];
    s = Scene{};
    // The scene was just zeroed and one byte is held back, so a name that is too long is cut and
    // still ends in a zero.
    std::memcpy(s.name, name.data(), std::min(name.size(), sizeof s.name - 1));
    s.eye = Vec4{eye.x, eye.y, eye.z, fov};
    s.dir = Vec4{direction.x, direction.y, direction.z, 0.0f};
    return n.sceneCount++;
}

Triangle makeTriangle(const Vec4& p0, const Vec4& p1, const Vec4& p2, uint32_t material) {
    Triangle t{};
    t.position[0] = p0;
    t.position[1] = p1;
    t.position[2] = p2;
    // The normal follows the winding: (0,0,0), (1,0,0), (0,1,0) gives (0,0,1). A triangle without
    // area has length 0 and keeps its zero vector, which avoids a division by zero.
    Vec4 n = cross3(sub3(p1, p0), sub3(p2, p0));
    const float len = length3(n);
    if (len > 0.0f) n = scale3(n, 1.0f / len);
    for (int k = 0; k < 3; ++k) {
        t.position[k].w = 0.0f;
        t.normal[k] = n;
        // Texture coordinates are the x and y of the position, so a triangle standing upright
        // along z gets the same coordinates over its whole height.
        t.texA[k] = Vec4{t.position[k].x, t.position[k].y, 0.0f, 0.0f};
        t.texB[k] = t.texA[k];
    }
    t.frontMaterial = t.backMaterial = material;
    return t;
}

Mat4 translation(float x, float y, float z) {
    Mat4 m = Mat4::identity();
    // Elements 12 to 14 hold the translation, so the matrix is stored column by column.
    m.m[12] = x;
    m.m[13] = y;
    m.m[14] = z;
    return m;
}

Mat4 scaling(float x, float y, float z) {
    Mat4 m = Mat4::identity();
    m.m[0] = x;
    m.m[5] = y;
    m.m[10] = z;
    return m;
}

Mat4 rotationZ(float degrees) {
    const float a = degrees * std::numbers::pi_v<float> / 180.0f;
    Mat4 m = Mat4::identity();
    // In column order, 90 degrees gives element 1 = 1 and element 4 = -1, which takes the x axis
    // to the y axis: counter-clockwise seen from +z.
    m.m[0] = std::cos(a);
    m.m[1] = std::sin(a);
    m.m[4] = -std::sin(a);
    m.m[5] = std::cos(a);
    return m;
}

// Returns the bytes writeModel would store for a section, without an archive. Nothing is returned
// for an unknown or absent section; the omitSections list is not consulted.
std::optional<std::vector<uint8_t>> encodeModelSection(const ModelDescription& model, std::string_view name) {
    if (!describable(model)) return std::nullopt;
    SectionSink sink;
    if (!putSection(sink, model, name)) return std::nullopt;
    return std::move(sink.bytes);
}

// Sections go out in the order of MODEL_SECTION_NAMES, then the extra ones as raw bytes. A failure
// stops at once and leaves the sections already written in the archive, which the caller still has
// to close.
bool writeModel(ContentArchive& archive, const ModelDescription& model) {
    if (!describable(model) || !archive.isOpen()) return false;
    for (std::string_view name : MODEL_SECTION_NAMES) {
        if (omitted(model, name) || !hasSection(model, name)) continue;
        if (!writeSection(archive, name, &model, nullptr)) return false;
    }
    for (const auto& [name, bytes] : model.extraSections)
        if (!writeSection(archive, name, nullptr, &bytes)) return false;
    return true;
}

namespace {

// Bounds-checked reads of the current section, plus the error text. The error pointer may be null,
// in which case only the false result reports the failure.
struct DescriptionReader {
    ContentArchive& archive;
    std::string* error;

    bool fail(const char* what) {
        if (error) *error = what;
        return false;
    }
    bool open(const char* name) { return archive.openSection(name, "rb") == SECTION_READ; }
    bool exact(void* p, size_t n) { return n == 0 || (sectionBytesLeft(archive) >= n && archive.read(p, 1, n) == n); }
    bool count(int32_t& n, size_t recordBytes) {
        n = 0;
        // The sign test comes before the widening to 64 bits, where a negative count would become
        // enormous.
        return exact(&n, 4) && n >= 0 && uint64_t(n) * recordBytes <= sectionBytesLeft(archive);
    }
    bool pixels(SlotPixels& p, const TextureSlot& t, int32_t frames) {
        const size_t n = texturePayloadBytes(t.width, t.height, t.components, frames);
        if (n == 0 || n > sectionBytesLeft(archive)) return false;
        p.bytes.resize(n);
        p.announced = true;
        return exact(p.bytes.data(), n);
    }
    std::vector<uint8_t> rest(size_t limit) {
        std::vector<uint8_t> b(std::min(sectionBytesLeft(archive), limit));
        // Shrinks to what was actually read, so a short read leaves no zero padding at the end.
        b.resize(archive.read(b.data(), 1, b.size()));
        return b;
    }
};

// Fills the record sections and checks them by the rules the engine's loader uses. Within a
// section failures gather in a flag instead of returning, so that closeSection runs before the
// error is reported. The local version is the value stored in the file, which the layout functions
// expect, while m.version holds the number derived from it.
bool describeRecords(DescriptionReader& r, ModelDescription& m) {
    uint32_t version = 0;
    RecordSizes sizes{};
    if (!r.open("version")) return r.fail("no version section");
    const bool versionOk = r.exact(&version, 4) && modelVersionNumber(version) != 0 &&
                           r.exact(&sizes, recordSizesBytes(version)) && recordSizesValid(version, sizes);
    r.archive.closeSection();
    if (!versionOk) return r.fail("unknown version or record sizes");
    m.version = modelVersionNumber(version);
    m.materialLayout = sizes.materialSize;

    int32_t n;
    // Absence is not an error but is remembered, so that writing the description again leaves the
    // section out too.
    m.lightsSection = r.open("lights");
    m.lights.clear();
    if (m.lightsSection) {
        const bool ok = r.count(n, LIGHT_FILE_BYTES);
        if (ok) {
            m.lights.resize(size_t(n));
            r.exact(m.lights.data(), size_t(n) * LIGHT_FILE_BYTES);
        }
        r.archive.closeSection();
        if (!ok) return r.fail("damaged lights section");
        if (version < MODEL_VERSION_22)
            for (Light& l : m.lights)
                for (float* c : {&l.colour.x, &l.colour.y, &l.colour.z, &l.colour.w}) *c *= OLD_LIGHT_SCALE;
    }

    if (!r.open("irrcache")) return r.fail("no irrcache section");
    const size_t probeBytes = irrCacheFileBytes(version);
    bool ok = r.count(n, probeBytes);
    // On a bad count the list becomes empty and the loop below does nothing; the other sections
    // use the same pattern.
    m.probes.assign(ok ? size_t(n) : 0, IrrCacheRecord{});
    // Shared by probe, material and unit records, so it must hold the longest of them.
    uint8_t record[MATERIAL_LAYOUT_240 + 80];
    for (auto& p : m.probes) {
        ok = ok && r.exact(record, probeBytes);
        if (ok) decodeIrrCacheRecord({record, probeBytes}, version, p);
    }
    r.archive.closeSection();
    if (!ok) return r.fail("damaged irrcache section");

    if (!r.open("materials")) return r.fail("no materials section");
    const size_t materialBytes = materialFileBytes(version, m.materialLayout);
    ok = r.count(n, materialBytes);
    m.materials.assign(ok ? size_t(n) : 0, MaterialDescription{});
    for (MaterialDescription& d : m.materials) {
        ok = ok && r.exact(record, materialBytes);
        if (!ok) break;
        const std::span<const uint8_t> bytes{record, materialBytes};
        decodeMaterialRecord(bytes, version, m.materialLayout, d.record);
        for (int k = 0; k < 2 && ok; ++k) {
            SlotPixels& p = k == 0 ? d.pixelsA : d.pixelsB;
            const TextureSlot& t = k == 0 ? d.record.textureA : d.record.textureB;
            // The word is kept even when the slot has 0 components and therefore no payload.
            p.announced = materialPixelWord(bytes, m.materialLayout, k) != 0;
            if (p.announced && t.components != 0) ok = r.pixels(p, t, t.frames);
        }
    }
    r.archive.closeSection();
    if (!ok) return r.fail("damaged materials section");
    // Indices in the file count the two default materials, which are not stored: with 3 materials
    // in the section, 0 to 4 are valid.
    const uint32_t materialCount = uint32_t(m.materials.size()) + 2;

    if (!r.open("geometry")) return r.fail("no geometry section");
    ok = r.count(n, GEOMETRY_HEADER_BYTES + 4);
    m.meshes.assign(ok ? size_t(n) : 0, MeshDescription{});
    std::vector<uint8_t> block;
    for (MeshDescription& g : m.meshes) {
        int32_t words[4];
        int32_t triangles;
        ok = ok && r.exact(words, sizeof words) && r.count(triangles, FILE_TRIANGLE_BYTES);
        if (!ok) break;
        g.word0 = words[0];
        g.word1 = words[1];
        g.word3 = words[3];
        // The count was checked against the section, so this cannot grow past the bytes really
        // present. The buffer is reused from mesh to mesh.
        block.resize(size_t(triangles) * FILE_TRIANGLE_BYTES);
        ok = r.exact(block.data(), block.size());
        g.triangles.resize(ok ? size_t(triangles) : 0);
        for (size_t i = 0; i < g.triangles.size() && ok; ++i) {
            decodeFileTriangle(block.data() + i * FILE_TRIANGLE_BYTES, g.triangles[i]);
            ok = g.triangles[i].frontMaterial < materialCount && g.triangles[i].backMaterial < materialCount;
        }
    }
    r.archive.closeSection();
    if (!ok) return r.fail("damaged geometry section");

    if (!r.open("units")) return r.fail("no units section");
    const size_t unitBytes = unitFileBytes(version);
    ok = r.count(n, unitBytes);
    m.units.assign(ok ? size_t(n) : 0, UnitDescription{});
    for (UnitDescription& d : m.units) {
        ok = ok && r.exact(record, unitBytes);
        if (!ok) break;
        const std::span<const uint8_t> bytes{record, unitBytes};
        decodeUnitRecord(bytes, version, d.record);
        // The sign tests come first, because the casts would turn -1 into a very large index.
        ok = d.record.geometry >= 0 && size_t(d.record.geometry) < m.meshes.size() && d.record.material >= 0 &&
             uint32_t(d.record.material) < materialCount;
        for (int k = 0; k < 2 && ok; ++k) {
            SlotPixels& p = k == 0 ? d.pixelsA : d.pixelsB;
            if (unitPixelWord(bytes, k) != 0) ok = r.pixels(p, k == 0 ? d.record.textureA : d.record.textureB, 1);
        }
    }
    r.archive.closeSection();
    if (!ok) return r.fail("damaged units section");
    return true;
}

// These sections are optional and none of them fails the read: an absent one leaves its member
// empty, and a short navigation or timing record keeps zeros in its tail.
void describeDisplaySections(DescriptionReader& r, ModelDescription& m) {
    m.navigation.reset();
    if (r.open("navigation")) {
        NavigationRecord nav{};
        const size_t n = r.archive.read(&nav, 1, sizeof nav);
        r.archive.closeSection();
        m.navigation = nav;
        // Keeping the length read lets a shorter record be written back at its original size: 100
        // bytes read are 100 bytes written.
        m.navigationBytes = int32_t(n);
    }
    if (r.open("scenetimes")) {
        SceneTiming t{};
        const size_t n = r.archive.read(&t, 1, sizeof t);
        r.archive.closeSection();
        m.sceneTimes = t;
        if (n < sizeof t) m.sceneTimesBytes = int32_t(n);
    }
    if (r.open("watermark")) {
        m.watermark = r.rest(SIZE_MAX);
        r.archive.closeSection();
    }
    if (r.open("URL")) {
        const std::vector<uint8_t> b = r.rest(SIZE_MAX);
        r.archive.closeSection();
        // Without a terminating zero the whole section is taken as the text.
        const auto end = std::find(b.begin(), b.end(), uint8_t(0));
        m.url = std::string(b.begin(), end);
    }
    if (r.open("skybox")) {
        SkyBoxDescription sky;
        r.exact(&sky.width, 4);
        r.exact(&sky.height, 4);
        sky.pixels = r.rest(SIZE_MAX);
        r.archive.closeSection();
        m.skyBox = std::move(sky);
    }
}

}  // namespace

// Nothing is returned if a record section is damaged or a required one is absent; error, when
// given, then names the cause. On success it is left untouched.
std::optional<ModelDescription> readModelDescription(ContentArchive& archive, std::string* error) {
    DescriptionReader reader{archive, error};
    ModelDescription m;
    if (!archive.isOpen()) {
        reader.fail("not an archive");
        return std::nullopt;
    }
    if (!describeRecords(reader, m)) return std::nullopt;
    describeDisplaySections(reader, m);
    return m;
}

bool writeModelFile(const char* path, const ModelDescription& model, ModelFileKind kind) {
    if (kind == ModelFileKind::Archive) {
        ContentArchive archive;
        archive.open(path, true);
        if (!archive.isOpen() || archive.readOnly) return false;
        const bool written = writeModel(archive, model);
        // close stands first so that it runs even after a failed write; its result counts as well,
        // since it writes the header back.
        return archive.close() == 0 && written;
    }
    // The archive goes to a private file first and is then packed; the package replaces any
    // file at path only once it is complete.
    std::string staging = tempDirectory() + "orvalis-model-XXXXXX";
    // mkstemp replaces the X characters in place, so staging holds the real name from here on. The
    // file exists already, and the archive reopens it by that name.
    const int fd = mkstemp(staging.data());
    if (fd < 0) return false;
    ::close(fd);
    bool written = false;
    {
        ContentArchive archive;
        archive.open(staging.c_str(), true);
        written = archive.isOpen() && !archive.readOnly && writeModel(archive, model);
        // The archive must be closed before packing, because its header reaches the file only
        // then.
        written = archive.close() == 0 && written;
    }
    // Skipped after any earlier failure, which leaves a file already at path as it was.
    written = written && writePackage(staging.c_str(), path, packagePassword(), 0666, false) == PackageStatus::Ok;
    // Runs after success and failure alike, so no staging file is left in the temporary folder.
    std::remove(staging.c_str());
    return written;
}
