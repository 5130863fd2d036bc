// orvalis-pack info PACKAGE
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "render/engine/engine.h"
#include "render/engine/model_load.h"
#include "render/engine/model_store_ops.h"
#include "scene/mesh.h"
#include "scene/model_format.h"
#include "tools/pack/commands.h"

// Loads the model into a local engine, prints its counts to standard output and tears it down
// again. Load errors go to standard error, so standard output holds only results.
int infoCommand(int argc, char** argv) {
    if (argc != 1) return reportUsage("info");
    const char* path = argv[0];
    // The player's own loader, reader and scene preparation, without a window. A plain archive
    // is only read: looking at a model leaves it byte for byte as it was.
    auto engine = std::make_unique<Engine>();
    // The options keep a pointer to this string, so it must outlive the load. It gives the second
    // error line, which is left out when the string is empty.
    std::string reason;
    LoadOptions options;
    options.sourceAccess = SourceAccess::ReadOnly;
    options.reason = &reason;
    if (const auto error = loadModel(*engine, path, options)) {
        resetModelStore(*engine, 10.0f, engine->nav.defaultFrontColour, engine->nav.defaultBackColour);
        reportError("%s: %.*s", path, int(error->size()), error->data());
        if (!reason.empty()) reportError("%s: %s", path, reason.c_str());
        return EXIT_FAILURE;
    }

    const ModelStore& s = engine->store;
    // Sums over geometry entries, not units: a 12-triangle mesh placed by three units adds 12, not
    // 36. Entries without a mesh add nothing.
    int64_t triangles = 0;
    for (const GeometryEntry& g : s.geometries)
        if (g.mesh) triangles += g.mesh->triangleCount;
    std::printf("version: %d\n", modelVersionNumber(s.modelVersion));
    std::printf("lights: %u\n", s.lights.count);
    std::printf("irradiance records: %u\n", s.irradiance.count);
    // The store counts its two default materials too, so 7 in the store prints as 5.
    std::printf("materials: %u\n", s.materials.count - 2);
    std::printf("geometries: %u\n", s.geometries.count);
    std::printf("triangles: %lld\n", static_cast<long long>(triangles));
    std::printf("units: %u\n", s.units.count);
    std::printf("scenes: %d\n", engine->nav.sceneCount);
    for (int i = 0; i < engine->nav.sceneCount; ++i) std::printf("scene %d: %s\n", i, engine->nav.scenes[i].name);
    std::printf("reflectors: %u\n", s.reflectors.count);
    const Box3 b = engine->bounds();
    std::printf("bounds: %g %g %g %g %g %g\n", b.min.x, b.min.y, b.min.z, b.max.x, b.max.y, b.max.z);
    std::printf("navigation record size: %d\n", engine->nav.recordSize);
    // Everything above reads the engine's store and navigation data directly, so the teardown has
    // to come after the last print.
    teardownModel(*engine);
    resetModelStore(*engine, 10.0f, engine->nav.defaultFrontColour, engine->nav.defaultBackColour);
    return EXIT_SUCCESS;
}
