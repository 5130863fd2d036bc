/*
 * Builds what the renderer needs in a GL context: shader programs, default textures, the model's
 * images and light maps, vertex buffers and empty probe cubes. checkRendererContext decides at
 * each scene pass whether buildRenderer has to run. buildRenderer then settles the driver's
 * abilities and the default colour format before the helpers that read them, and readies the
 * texture pool before anything is uploaded. Images that already hold a pool slot are passed over,
 * so a slot index has to be back at 0 before its image is uploaded again. Without the programmable
 * paths, only the textures are made.
 */
#include "render/renderer_setup.h"

#include <GL/glext.h>

#include <algorithm>
#include <cstring>

#include "common/debug_trace.h"
#include "scene/mesh.h"
#include "render/engine/engine.h"
#include "render/geometry_draw.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"
#include "render/probe_capture.h"
#include "scene/records.h"
#include "shaders/edge_fs.h"
#include "shaders/edge_vs.h"
#include "shaders/scene_back_vs.h"
#include "shaders/scene_basic_fs.h"
#include "shaders/scene_front_vs.h"
#include "shaders/scene_full_fs.h"
#include "shaders/scene_sun_basic_fs.h"
#include "shaders/scene_sun_full_fs.h"
#include "shaders/scene_unlit_fs.h"

namespace {

constexpr int VERTEX_TEXT_CAPACITY = 4096;
constexpr char CLIP_VERTEX_DEFINE[] = "#define CLIPV\n";
constexpr int FRAGMENT_TEXT_CAPACITY = 8192;
// With explicit-gradient sampling the material textures' filter footprint is bounded in the
// shader (see material_texture.glsl); the directive must come before any code.
constexpr char GRADIENTS_PREFIX[] = "#extension GL_ARB_shader_texture_lod : enable\n#define GRADIENTS\n";
// buildScenePrograms copies at most the capacity minus one characters, so a longer shader text
// would silently lose its end; these checks stop the build instead.
static_assert(sizeof SCENE_FRONT_VS_SOURCE <= VERTEX_TEXT_CAPACITY);
static_assert(sizeof SCENE_BACK_VS_SOURCE <= VERTEX_TEXT_CAPACITY);
static_assert(sizeof SCENE_FULL_FS_SOURCE <= FRAGMENT_TEXT_CAPACITY);
static_assert(sizeof SCENE_BASIC_FS_SOURCE <= FRAGMENT_TEXT_CAPACITY);
static_assert(sizeof SCENE_UNLIT_FS_SOURCE <= FRAGMENT_TEXT_CAPACITY);
static_assert(sizeof SCENE_SUN_FULL_FS_SOURCE <= FRAGMENT_TEXT_CAPACITY);
static_assert(sizeof SCENE_SUN_BASIC_FS_SOURCE <= FRAGMENT_TEXT_CAPACITY);
static_assert(sizeof SCENE_FULL_FS_SOURCE <= UNSCRAMBLE_CAPACITY);

// The order must match UniformIndex: one index picks the name here, the bit in a recipe's
// uniformMask and the place in ShaderProgram::uniforms.
constexpr const char* UNIFORM_NAMES[UNIFORM_COUNT] = {
    "ltm", "vpscale", "viewpos", "lightviewpos", "metal", "lighttrans",
    "color2", "lightpos", "lightcolor", "sunvec", "suncolor", "ambient",
};

struct SamplerBinding {
    const char* name;
    int unit;
};
// The order matters because a recipe takes a leading part of the table: 2 gives albedo and lmap, 5
// goes up to reflection, and 6 adds smap.
constexpr SamplerBinding MATERIAL_SAMPLERS[] = {
    {"albedo", 0}, {"lmap", 1}, {"dudvmap", 2}, {"cube", 3}, {"reflection", 4}, {"smap", 5},
};

// What each program slot is built from and what it receives.
struct ProgramRecipe {
    const unsigned char* vertex;
    const unsigned char* fragment;
    int samplerCount;   // leading entries of MATERIAL_SAMPLERS
    uint32_t uniformMask;   // bit i: UNIFORM_NAMES[i] is looked up
};

// Bits 0 to 8, U_LTM to U_LIGHTCOLOR; the three sun and ambient entries, bits 9 to 11, are left
// out and keep location -1.
constexpr uint32_t MATERIAL_UNIFORMS = 0x1FF;   // the first nine
constexpr uint32_t DEFAULT_UNIFORMS = (1u << U_LTM) | (1u << U_LIGHTPOS) | (1u << U_LIGHTCOLOR);
constexpr uint32_t ALL_UNIFORMS = 0xFFF;
// Albedo images of materials with these bits keep their alpha, so they are never compressed.
constexpr uint32_t UNCOMPRESSED_BITS = MATERIAL_CUTOUT | MATERIAL_TRANSLUCENT | MATERIAL_ADDITIVE;

// Even slots pair a fragment shader with the front vertex shader, odd slots with the back one.
// withoutPointLights changes slots 2 and 3 alone. The default case stands for slot 7, since
// callers pass an index already reduced to 0 to 7.
ProgramRecipe programRecipe(int slot, bool withoutPointLights) {
    const unsigned char* front = SCENE_FRONT_VS_SOURCE;
    const unsigned char* back = SCENE_BACK_VS_SOURCE;
    const unsigned char* defaultFragment = withoutPointLights ? SCENE_UNLIT_FS_SOURCE : SCENE_BASIC_FS_SOURCE;
    switch (slot) {
    case 0: return {front, SCENE_FULL_FS_SOURCE, 5, MATERIAL_UNIFORMS};
    case 1: return {back, SCENE_FULL_FS_SOURCE, 5, MATERIAL_UNIFORMS};
    case 2: return {front, defaultFragment, 2, DEFAULT_UNIFORMS};
    case 3: return {back, defaultFragment, 2, DEFAULT_UNIFORMS};
    case 4: return {front, SCENE_SUN_FULL_FS_SOURCE, 6, ALL_UNIFORMS};
    case 5: return {back, SCENE_SUN_FULL_FS_SOURCE, 6, ALL_UNIFORMS};
    case 6: return {front, SCENE_SUN_BASIC_FS_SOURCE, 6, ALL_UNIFORMS};
    default: return {back, SCENE_SUN_BASIC_FS_SOURCE, 6, ALL_UNIFORMS};
    }
}

void buildEdgeProgram(RenderState& rs) {
    const GLuint program = buildProgram(EDGE_VS_SOURCE, EDGE_FS_SOURCE);
    rs.edgeProgram = int32_t(program);
    // The program has to be current here, because glUniform calls act on the program in use.
    gl.UseProgram(program);
    gl.Uniform1i(gl.GetUniformLocation(program, "style"), 0);
    rs.edgeStyleTexture = 0;
    rs.edgeWidthLocation = gl.GetUniformLocation(program, "width");
    gl.UseProgram(0);
}

// Fills both halves of rs.programs from the same eight recipes; the second half differs by the
// define ahead of its vertex text. Index 11, for example, is slot 3 with a 14-character prefix.
// rs.gradientSampling must be settled before the call, as it decides the prefix of each fragment
// text.
void buildScenePrograms(RenderState& rs, bool withoutPointLights) {
    for (ShaderProgram& p : rs.programs) {
        // GL ignores uniform writes to location -1, so uniforms outside a recipe's mask, or of a
        // program that was not built, can be set without effect.
        std::fill(std::begin(p.uniforms), std::end(p.uniforms), -1);
        p.secondLight[0] = p.secondLight[1] = -1;
    }
    // Each buffer holds a full text behind the longest prefix. Being static, they are shared
    // between calls, so the function must not run on two threads at once.
    static char vertexText[VERTEX_TEXT_CAPACITY + sizeof CLIP_VERTEX_DEFINE];
    static char fragmentText[FRAGMENT_TEXT_CAPACITY + sizeof GRADIENTS_PREFIX];
    const size_t fragmentPrefix = rs.gradientSampling ? sizeof GRADIENTS_PREFIX - 1 : 0;
    for (int index = 0; index < 2 * PROGRAM_SLOTS; ++index) {
        const int slot = index % PROGRAM_SLOTS;
        const ProgramRecipe recipe = programRecipe(slot, withoutPointLights);
        // strncpy adds no terminator when the text fills its whole count; the zeros written here,
        // past the copied range, then end the string.
        std::memset(vertexText, 0, sizeof vertexText);
        // The second table writes the clip vertex: the define goes ahead of the text.
        const size_t prefix = index >= PROGRAM_SLOTS ? sizeof CLIP_VERTEX_DEFINE - 1 : 0;
        std::memcpy(vertexText, CLIP_VERTEX_DEFINE, prefix);
        std::strncpy(vertexText + prefix, unscrambleSource(recipe.vertex), VERTEX_TEXT_CAPACITY - 1);
        std::memset(fragmentText, 0, sizeof fragmentText);
        std::memcpy(fragmentText, GRADIENTS_PREFIX, fragmentPrefix);
        std::strncpy(fragmentText + fragmentPrefix, unscrambleSource(recipe.fragment), FRAGMENT_TEXT_CAPACITY - 1);
        const GLuint program = buildProgram(vertexText, fragmentText);
        ShaderProgram& target = rs.programs[index];
        target.program = int32_t(program);
        // Without a program there is nothing to query: the locations stay at the -1 set above.
        if (program == 0) continue;
        gl.UseProgram(program);
        for (int s = 0; s < recipe.samplerCount; ++s)
            gl.Uniform1i(gl.GetUniformLocation(program, MATERIAL_SAMPLERS[s].name), MATERIAL_SAMPLERS[s].unit);
        for (int u = 0; u < UNIFORM_COUNT; ++u)
            if (recipe.uniformMask & (1u << u)) target.uniforms[u] = gl.GetUniformLocation(program, UNIFORM_NAMES[u]);
        // Asked for by name, since GL does not promise that the second element's location follows
        // the first. Programs without these arrays get -1.
        target.secondLight[0] = gl.GetUniformLocation(program, "lightpos[1]");
        target.secondLight[1] = gl.GetUniformLocation(program, "lightcolor[1]");
        gl.UseProgram(0);
    }
}

// Smallest alpha of an image (255 for images without alpha).
uint8_t smallestAlpha(const TextureSlot& slot, int32_t frame) {
    if (slot.components != 4) return 255;
    const size_t texels = size_t(slot.width) * size_t(slot.height);
    // Frames lie back to back: frame 2 of a 4 x 4 image starts 16 * 4 * 2 = 128 bytes in.
    const uint8_t* p = slot.pixels + texels * 4 * size_t(frame);
    uint8_t least = 255;
    for (size_t i = 0; i < texels; ++i) least = std::min(least, p[4 * i + 3]);
    return least;
}

void uploadDefaultTexture(uint32_t name, const uint8_t texel[4]) {
    uint8_t pixels[4 * 4 * 4];
    for (int i = 0; i < 16; ++i) std::memcpy(pixels + 4 * i, texel, 4);
    glBindTexture(GL_TEXTURE_2D, name);
    // The texture has level 0 alone. GL's default minifying filter expects mipmaps and would leave
    // it incomplete, so a filter without them is set.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(defaultColorFormat), 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

// Tested before a pool slot is allocated, so that an unusable image, such as one of 2 components,
// takes no slot and keeps index 0.
bool hasImage(const TextureSlot& slot) {
    return slot.pixels != nullptr && pixelFormatFor(slot.components) != 0 && slot.width > 0 && slot.height > 0;
}

// Uploads the frames of a material image into consecutive pool slots starting at its slot.
// Frames that the driver cannot take at their size (proxy check) stay empty.
void uploadMaterialImage(TexturePool& pool, const TextureSlot& slot, GLenum internalFormat, bool proxyCheck) {
    const GLenum format = pixelFormatFor(slot.components);
    const size_t frameBytes = size_t(slot.width) * size_t(slot.height) * size_t(slot.components);
    for (int32_t j = 0; j < slot.frames; ++j) {
        glBindTexture(GL_TEXTURE_2D, pool.name(slot.textureIndex + j));
        setMipmapParameters(GL_LINEAR);
        if (proxyCheck && (slot.width > 1024 || slot.height > 1024)) {
            glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GLint(internalFormat), slot.width, slot.height, 0, format,
                         GL_UNSIGNED_BYTE, nullptr);
            // A driver that cannot take the image reports a proxy width of 0. The frame is then
            // skipped and its smallest alpha stays unrecorded.
            GLint proxyWidth = 0;
            glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxyWidth);
            if (proxyWidth != slot.width) continue;
        }
        glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), slot.width, slot.height, 0, format, GL_UNSIGNED_BYTE,
                     slot.pixels + frameBytes * size_t(j));
        pool.setMinAlpha(slot.textureIndex + j, smallestAlpha(slot, j));
    }
}

void uploadMaterialTextures(Engine& engine) {
    RenderState& rs = engine.render;
    GrowArray<Material>& materials = engine.store.materials;
    // Material 0 is the working copy that takeUnitMaterial overwrites for each unit drawn. It
    // starts as material 1, which is also the fallback for a unit with an invalid material index.
    if (materials.count > 1) materials[0] = materials[1];
    for (Material& m : materials) {
        TextureSlot* images[2] = {&m.textureA, &m.textureB};
        for (int i = 0; i < 2; ++i) {
            TextureSlot& slot = *images[i];
            if (slot.textureIndex != 0 || !hasImage(slot) || slot.frames < 1) continue;
            slot.textureIndex = rs.texturePool.allocate(slot.frames);
            if (slot.textureIndex == 0) continue;
            // The DXT1 format used here stores no alpha, so it is kept to the first image of
            // materials whose flags do not need alpha.
            const bool compressed = i == 0 && rs.compressTextures && (m.flags & UNCOMPRESSED_BITS) == 0;
            const GLenum internalFormat = compressed ? GL_COMPRESSED_RGB_S3TC_DXT1_EXT : defaultColorFormat;
            uploadMaterialImage(rs.texturePool, slot, internalFormat, i == 0);
        }
    }
}

// Gives each unit's front (textureA) and back (textureB) light map one slot. They are stored as
// RGB whatever their components, so any alpha is dropped. A side left at index 0 is drawn with the
// white texture by bindLightMap.
void uploadLightMaps(Engine& engine) {
    TexturePool& pool = engine.render.texturePool;
    for (Unit& u : engine.store.units) {
        for (TextureSlot* slot : {&u.textureA, &u.textureB}) {
            if (slot->textureIndex != 0 || !hasImage(*slot)) continue;
            slot->textureIndex = pool.allocate(1);
            if (slot->textureIndex == 0) continue;
            glBindTexture(GL_TEXTURE_2D, pool.name(slot->textureIndex));
            setMipmapParameters(GL_LINEAR);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, slot->width, slot->height, 0, pixelFormatFor(slot->components),
                         GL_UNSIGNED_BYTE, slot->pixels);
        }
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

void makeProbeCubes(Engine& engine) {
    GrowArray<IrrCacheRecord>& probes = engine.store.irradiance;
    // Comes before the early return, so that progress from an earlier set-up is dropped even when
    // the model has no probes.
    restartProbeCaptures(engine.render.probeCapture);
    if (probes.empty()) return;
    // Record 0 borrows the sky box's texture name and gets no cube of its own; with 4 records,
    // cubes are made for 1 to 3. They hold no image until the capture steps fill them.
    probes[0].cubeTexture = int32_t(engine.skyBoxTexture);
    for (uint32_t i = 1; i < probes.count; ++i) {
        probes[i].cubeTexture = int32_t(createEmptyCubeMap(GLint(defaultColorFormat), 256, true));
    }
    glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
}

}  // namespace

GLenum pixelFormatFor(int32_t components) {
    switch (components) {
    case 1: return GL_LUMINANCE;
    case 3: return GL_RGB;
    case 4: return GL_RGBA;
    default: return 0;
    }
}

void applyTextureAnisotropy(Engine& engine) {
    const TexturePool& pool = engine.render.texturePool;
    // Starts behind the white, distortion and spare slots, whose filtering is left as it is.
    for (uint32_t slot = uint32_t(SPARE_SLOT) + 1; slot < pool.names.count; ++slot) {
        glBindTexture(GL_TEXTURE_2D, pool.names.storage[slot]);
        glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, textureAnisotropy);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

void checkRendererContext(Engine& engine) {
    // GL hands out one error flag per call, so the loop runs until none is left and later checks
    // do not see old errors.
    while (glGetError() != GL_NO_ERROR) {
    }
    GLint index = 0;
    glGetIntegerv(GL_CURRENT_INDEX, &index);
    // A replaced context does not carry the index stored in the old one, so a mismatch asks for a
    // set-up. The marker then moves on within 1 to 255 (7 becomes 8, 255 wraps to 1) and is
    // written into the context for the next comparison.
    if (index != engine.contextMarker) {
        engine.store.rendererSetupPending = true;
        engine.contextMarker = (engine.contextMarker + 1) % 256;
        if (engine.contextMarker == 0) engine.contextMarker = 1;
        glIndexi(engine.contextMarker);
    }
    if (engine.store.rendererSetupPending) {
        buildRenderer(engine);
        engine.store.rendererSetupPending = false;
    }
}

void buildRenderer(Engine& engine) {
    RenderState& rs = engine.render;
    const bool advanced = advancedGlEnabled();
    rs.gradientSampling = advanced && driverHasExtension("GL_ARB_shader_texture_lod");
    // The fixed-function path filters without anisotropy.
    rs.anisotropyLimit = 1.0f;
    if (advanced) {
        // If the query fails, GL leaves the variable untouched and the limit is worked out from 1,
        // meaning no anisotropy.
        GLfloat largest = 1.0f;
        glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &largest);
        rs.anisotropyLimit = anisotropyLimit(reinterpret_cast<const char*>(glGetString(GL_RENDERER)), largest);
        textureAnisotropy = rs.anisotropyLimit;
        buildEdgeProgram(rs);
        // Exactly one light record selects the unlit fragment shader for slots 2 and 3; any other
        // count keeps the basic one.
        buildScenePrograms(rs, engine.store.lights.count == 1);
    } else {
        // No program object exists on this path; the 1 merely differs from the -1 that means not
        // built.
        rs.programs[0].program = 1;
    }

    GLint bits[5] = {};
    glGetIntegerv(GL_RED_BITS, &bits[0]);
    glGetIntegerv(GL_GREEN_BITS, &bits[1]);
    glGetIntegerv(GL_BLUE_BITS, &bits[2]);
    glGetIntegerv(GL_ALPHA_BITS, &bits[3]);
    glGetIntegerv(GL_DEPTH_BITS, &bits[4]);
    debugTrace("Starting Orvalis with model @ %s\n", "");
    debugTrace("framebuffer(%d %d %d %d : %d)\n", bits[0], bits[1], bits[2], bits[3], bits[4]);
    // Must precede the uploads and the probe cubes, which take this format: a framebuffer with
    // alpha bits gives RGBA8, one without gives RGB8.
    defaultColorFormat = bits[3] > 0 ? GL_RGBA8 : GL_RGB8;

    // Counting down leaves unit 0 active, which is what activeUnit records afterwards.
    for (int unit = 3; unit >= 0; --unit) {
        gl.ActiveTexture(GLenum(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, 0);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    }
    rs.activeUnit = 0;

    // The pool exists from the first model-store reset on; an Engine that never had one gets
    // its default slots here.
    if (rs.texturePool.names.count <= uint32_t(SPARE_SLOT)) rs.texturePool.reset();
    // Image rows are packed without padding. With GL's default alignment of 4, a 5-texel RGB row
    // of 15 bytes would be read as 16 and the image would come out slanted.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const uint8_t white[4] = {255, 255, 255, 255};
    const uint8_t neutral[4] = {128, 128, 0, 0};
    uploadDefaultTexture(rs.texturePool.name(rs.whiteSlot), white);
    uploadDefaultTexture(rs.texturePool.name(rs.neutralDudvSlot), neutral);
    // uploadDefaultTexture records no alpha, and an unrecorded slot reads as 0, the value for
    // unknown.
    rs.texturePool.setMinAlpha(rs.whiteSlot, 255);

    uploadMaterialTextures(engine);
    uploadLightMaps(engine);

    // One entry is added per geometry, an empty one where there is no mesh, because
    // recordOccluders looks patches up by geometry index. A negative triangle count is taken as 0,
    // as it would turn into a huge size.
    rs.occluderPatches.clear();
    if (advanced) {
        for (GeometryEntry& entry : engine.store.geometries) {
            if (entry.mesh) buildGeometryBuffers(*entry.mesh);
            rs.occluderPatches.push_back(entry.mesh && entry.mesh->triangles
                                             ? occluderPatchBounds(std::span(entry.mesh->triangles,
                                                                             size_t(std::max(entry.mesh->triangleCount, 0))))
                                             : std::vector<Box3>());
        }
        makeProbeCubes(engine);
        // Asks the scene pass to redo its refresh work; it keeps the probe request standing over
        // several frames until advanceProbeCaptures reports all records done.
        engine.refreshFlags |= 0xFF;
    }
}
