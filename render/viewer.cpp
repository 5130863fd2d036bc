/*
 * Passes user-level calls on to the Engine and adds the little logic they need around loading,
 * unloading and scenes. A model goes through loadModel and then uploadLoadedModel; unload tears it
 * down and resets the store. The switch pointers handed out point into that same Engine, so a
 * write through one changes engine state directly.
 */
#include "render/viewer.h"

#include "render/engine/model_load.h"
#include "render/engine/model_store_ops.h"
#include "render/load_resources.h"
#include "render/post_chain.h"

#include <cstring>

// The pointers aim into the heap Engine, so ownedEngine must stay the first member: members are
// initialised in declaration order. Replacing the Engine later would leave them dangling.
Viewer::Viewer()
    : ownedEngine(std::make_unique<Engine>()),
      postEffects(&ownedEngine->postEffects),
      multisampleCount(&ownedEngine->multisampleCount),
      lightingAlt(&ownedEngine->lightingAlt),
      collision(&ownedEngine->collision),
      fullBright(&ownedEngine->render.fullBright),
      gravity(&ownedEngine->nav.gravity),
      smoothMotion(&ownedEngine->nav.smoothMotion),
      currentScene(&ownedEngine->transition.currentScene) {}

std::optional<std::string_view> Viewer::open(const char* path) {
    // The error is held back until the upload has run, which happens whether or not loading
    // succeeded.
    const auto error = loadModel(*ownedEngine, path);
    uploadLoadedModel(*ownedEngine);
    return error;
}

void Viewer::unload() {
    Engine& e = *ownedEngine;
    teardownModel(e);
    resetModelStore(e, 10.0f, e.nav.defaultFrontColour, e.nav.defaultBackColour);
    if (e.postEffects) e.post.release();
    e.camera.fov() = 0.0f;
}

void Viewer::render(uint32_t width, uint32_t height, uint32_t timeMs) {
    ownedEngine->renderFrame(width, height, timeMs);
}

void Viewer::press(float x, float y, float aspect, uint32_t flags) { ownedEngine->press(x, y, aspect, flags); }

int Viewer::step(PointerState& pointer, uint32_t flags) { return ownedEngine->step(pointer, flags); }

void Viewer::selectScene(int index) { ownedEngine->selectScene(index); }

void Viewer::playAnimation() { selectScene(ownedEngine->transition.currentScene); }

void Viewer::goToScene(int index) {
    selectScene(index);
    // Written after selectScene, so that -1 stands whatever the selection did to the field.
    ownedEngine->transition.holdDuration = -1.0f;
}

std::optional<std::string_view> Viewer::sceneName(int index) const {
    const Engine& e = *ownedEngine;
    // The count alone does not bound the array, hence the second test against MAX_SCENES.
    if (index < 0 || index >= e.nav.sceneCount || index >= MAX_SCENES) return std::nullopt;
    const char* name = e.nav.scenes[index].name;
    // strnlen stops at the array's end, so a name that fills it needs no terminator. The view
    // points into the engine's scene table and must not outlive that entry.
    return std::string_view(name, strnlen(name, sizeof e.nav.scenes[index].name));
}

void Viewer::spaceballMove(float x, float y, float z, uint32_t) { ownedEngine->spaceballMove(x, y, z); }

void Viewer::spaceballTurn(float x, float y, float z, uint32_t) { ownedEngine->spaceballTurn(x, y, z); }
