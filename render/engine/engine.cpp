#include "render/engine/engine.h"

#include <GL/gl.h>

#include <cstdlib>
#include <cstring>

#include "common/hash.h"
#include "render/gl_resources.h"
#include "render/load_resources.h"

Engine::Engine() {
    // The model store starts empty: arrays absent, no hierarchy, empty bounds, no sky.
    skyNameHash = fnv1Hash("");
    skyBoxTexture = 0;
    camera.bodyHeight = 50.0f;
    camera.fov() = 0.0f;
    nav.sceneCount = -1;
    governor = makeFrameGovernor(std::getenv("ORVALIS_QUALITY"), std::getenv("ORVALIS_FRAME_BUDGET_MS"));
    // Without a current context (orvalis-pack) there is no driver to ask.
    const auto* extensions =
        glContextCurrent() ? reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS)) : nullptr;
    npotTextures = extensions && std::strstr(extensions, "ARB_texture_non_power_of_two") ? 1 : 0;
    // The render targets read the process-wide flag, which an incomplete framebuffer clears.
    ::npotTextures = npotTextures;
}
