// The facade that the shell and the control server talk to. It owns the one Engine,
// forwards each user-level operation to it and hands out handles to its switches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "render/engine/engine.h"

struct Viewer {
    std::unique_ptr<Engine> ownedEngine;
    int* postEffects;
    int* multisampleCount;
    int* lightingAlt;
    int* collision;
    int* fullBright;
    int* gravity;
    int* smoothMotion;
    int* currentScene;

    Viewer();

    Engine& engine() { return *ownedEngine; }

    // Loads a model; nothing on success, else the loader's error text.
    std::optional<std::string_view> open(const char* path);
    void unload();
    void render(uint32_t width, uint32_t height, uint32_t timeMs);
    void press(float x, float y, float aspect, uint32_t flags);
    int step(PointerState& pointer, uint32_t flags);
    void selectScene(int index);
    void playAnimation();
    void goToScene(int index);
    // The scene's name, or nothing for an index outside 0 .. count - 1.
    std::optional<std::string_view> sceneName(int index) const;
    void spaceballMove(float x, float y, float z, uint32_t flags);
    void spaceballTurn(float x, float y, float z, uint32_t flags);
};
