// Placeholder until navigation lands: the operations of an Engine that holds no model.
#include "render/engine/engine.h"

Vec4 Engine::screenRay(float, float, float) const { return {}; }
float Engine::viewDepth(const Vec4&) const { return 0.0f; }
int Engine::spaceballMove(float, float, float) { return 1; }
int Engine::spaceballTurn(float, float, float) { return 1; }
int Engine::step(PointerState& pointer, uint32_t) {
    pointer[2] = pointer[0];
    pointer[3] = pointer[1];
    return 0;
}
void Engine::selectScene(int) {}
int Engine::animateScenes() { return -1; }
void Engine::press(float, float, float, uint32_t) {}
void Engine::pickOrbitCentre(float, float, float) {}
