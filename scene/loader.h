// Loading a model package into the Engine.
#pragma once

#include <optional>
#include <string_view>

struct Engine;

// The four error texts the loader answers.
inline constexpr std::string_view LOAD_IN_USE = "IN USE";
inline constexpr std::string_view LOAD_CANNOT_OPEN = "CANNOT OPEN FILE";
inline constexpr std::string_view LOAD_WRONG_FORMAT = "WRONG FORMAT";
inline constexpr std::string_view LOAD_FAILED = "FAILED TO LOAD";

// Nothing on success, else one of the four texts.
std::optional<std::string_view> loadModel(Engine& engine, const char* path);
