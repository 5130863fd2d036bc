// The Engine's navigation members: each hands the navigation function of nav/ the parts of the
// Engine it works on.
#include "render/engine/engine.h"

// The initialisers go by position, so their order must match NavContext. Exchanging collision and
// lightingAlt, both int, would still compile.
NavContext Engine::navContext() {
    return NavContext{camera, transition, nav, timing, store, rayScratch, watermark, collision, lightingAlt, render.fullBright};
}

// The leading :: is needed here and below: inside a member the plain name finds the member itself,
// which hides the free function.
Vec4 Engine::screenRay(float sx, float sy, float aspect) const { return ::screenRay(camera, nav, sx, sy, aspect); }
float Engine::viewDepth(const Vec4& point) const { return ::viewDepth(store.bounds, point); }
int Engine::spaceballMove(float x, float y, float z) { return ::spaceballMove(camera, x, y, z); }
int Engine::spaceballTurn(float x, float y, float z) { return ::spaceballTurn(camera, x, y, z); }

int Engine::step(PointerState& pointer, uint32_t flags) {
    NavContext c = navContext();
    return ::step(c, pointer, flags);
}

float Engine::probeGround(const Vec4& point) {
    NavContext c = navContext();
    return ::probeGround(c, point);
}

// Needs only the store, so it stays const and builds no context.
float Engine::hitNormal(const RayQuery& query, Vec4& normal) const { return ::hitNormal(store, query, normal); }

void Engine::walk(Vec4& velocity) {
    NavContext c = navContext();
    ::walk(c, velocity);
}

void Engine::moveEye(const Vec4& offset) {
    NavContext c = navContext();
    ::moveEye(c, offset);
}

// Walking or flying is decided from the camera and the navigation record alone.
bool Engine::gravityActs() const { return ::gravityActs(camera, nav); }
std::optional<bool> Engine::switchWalking() { return ::switchWalking(camera, nav); }

void Engine::dolly(float steps) {
    NavContext c = navContext();
    ::dolly(c, steps);
}

// loadModel calls this with -1 after the navigation and scene timing are read but before the
// geometry, so it must work on an empty store.
void Engine::selectScene(int index) {
    NavContext c = navContext();
    ::selectScene(c, index);
}

std::optional<int> Engine::animateScenes() {
    NavContext c = navContext();
    // A result of 0 still counts as a result; test the optional for presence, not its number.
    return ::animateScenes(c);
}

void Engine::press(float x, float y, float aspect, uint32_t flags) {
    NavContext c = navContext();
    ::press(c, x, y, aspect, flags);
}

void Engine::pickOrbitCentre(float x, float y, float aspect) {
    NavContext c = navContext();
    ::pickOrbitCentre(c, x, y, aspect);
}

void Engine::orbitModelCentre() {
    NavContext c = navContext();
    ::orbitModelCentre(c);
}
