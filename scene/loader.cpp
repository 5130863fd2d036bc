// Placeholder until the model reader lands: answers what the loader answers for a file
// that holds no model.
#include "scene/loader.h"

#include <cstdio>

#include "render/engine/engine.h"

std::optional<std::string_view> loadModel(Engine& engine, const char* path) {
    if (engine.holdsModel()) return LOAD_IN_USE;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return LOAD_CANNOT_OPEN;
    std::fclose(f);
    return LOAD_WRONG_FORMAT;
}
