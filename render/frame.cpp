// Placeholder until the renderer lands: a frame without a model only clears the window.
#include <GL/gl.h>

#include "render/engine/engine.h"

void Engine::renderFrame(uint32_t, uint32_t, uint32_t timeMs) {
    render.clockMs = timeMs;
    glEnable(GL_DEPTH_TEST);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}
