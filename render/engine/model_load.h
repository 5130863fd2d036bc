// Loading a model package into the Engine: the package opened, the store emptied once, the
// sections read (scene/loader.h, render/engine/model_reader.h) and the model's settings handed
// to the renderer and navigation. No GL call: what GL needs waits in engine.uploads.
#pragma once

#include <optional>
#include <string_view>

#include "scene/loader.h"

struct Engine;

// Nothing on success, else one of the four texts. The reason of a failure (section, record,
// what was wrong) goes to options.reason when given; otherwise it is written to standard error
// as "TEXT: PATH: REASON", always when the package could not be extracted into the cache and
// else when ORVALIS_DEBUG_TRACE is 1.
std::optional<std::string_view> loadModel(Engine& engine, const char* path, const LoadOptions& options = {});
