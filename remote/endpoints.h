// The control server's answers to the paths it knows: status, scenes, version, playback
// control, render switches, the interface page, the preview picture and the remote page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "remote/http.h"

struct Viewer;

// What the endpoints read and steer, pointed at the shell's own state when it starts: the
// viewer (null while there is none), the clock's pause switch and last tick, the model's path
// and the window size. Fields left null read as no viewer, zero and empty.
struct ControlTarget {
    Viewer* const* viewer = nullptr;
    bool* paused = nullptr;
    const uint32_t* lastTickMs = nullptr;
    const char* modelPath = nullptr;
    size_t modelPathSize = 0;
    const uint32_t* windowWidth = nullptr;
    const uint32_t* windowHeight = nullptr;
};

extern ControlTarget controlTarget;

// Where the built-in remote control page is served.
inline constexpr std::string_view REMOTE_PAGE_PATH = "/remote";

// The address of the page that "/interface" embeds: $ORVALIS_REMOTE_PAGE when it is an http or
// https address or a path (starting with one "/"), else the built-in page.
std::string remoteControlPage();
// Whether $ORVALIS_REMOTE_PAGE is unset, empty or of a form remoteControlPage takes.
bool remotePageSettingUsable();

// The whole answer to the text of one request: 405 when it is not a GET request, 403 when it is
// refused (see refusalCode), else the endpoint's answer.
std::string respondTo(std::string_view requestText, uint16_t listenPort);

// Whether a request is a command: it changes the viewer (or would, with a model).
bool changesState(const HttpRequest& request);

// Appends the one answer to a parsed request (every path, known or not).
void answerRequest(std::string& out, const HttpRequest& request);

// The bodies, exposed for their tests.
std::string statusPage();
std::string interfacePage(std::string_view host);
