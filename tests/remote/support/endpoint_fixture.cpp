/*
 * Builds the expected answer bytes and puts one shared Viewer back into a known three-scene state
 * before each test. SetUp fills the engine, ties the global shell and control target to it, and
 * then starts the server; TearDown stops the server before it detaches the viewer. Since these
 * globals are shared, the tests of the fixture depend on SetUp writing the state again each time.
 */
#include "remote/support/endpoint_fixture.h"

#include <cstdlib>
#include <cstring>

#include "app/shell_state.h"
#include "remote/control_server.h"
#include "remote/support/http_client.h"

const std::string STATUS_ONLY_204 = "HTTP/1.1 204 OK\r\nConnection: close\r\nServer: reveZEZUVurazo\r\n\r\n";

// Tests compare whole answers as text, so the order of these header lines matters. The nosniff
// line appears only when the type is exactly text/plain.
std::string head(int code, const std::string& type, size_t length) {
    return "HTTP/1.1 " + std::to_string(code) + " OK\r\nConnection: close\r\nServer: reveZEZUVurazo\r\n" +
           "Cache-Control: no-cache,no-store\r\nContent-Type: " + type + "\r\n" +
           (type == "text/plain" ? "X-Content-Type-Options: nosniff\r\n" : "") + "Content-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

std::string answer(int code, const std::string& type, const std::string& body) {
    return head(code, type, body.size()) + body;
}

// Reads the port of the running server. It is also the default argument of get, evaluated at each
// call, so requests must be built after SetUp has started the server.
std::string ownHost() { return "Host: 127.0.0.1:" + std::to_string(controlServer.listenPort) + "\r\n"; }

std::string get(const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "User-Agent: test\r\n\r\n";
}

namespace {

void setScene(Engine& engine, int index, const char* name, Vec4 eye, Vec4 dir) {
    Scene& scene = engine.nav.scenes[index];
    // Clearing the whole field and copying at most one byte less than its size keeps the name
    // terminated and leaves nothing of a longer earlier name.
    std::memset(scene.name, 0, sizeof scene.name);
    std::strncpy(scene.name, name, sizeof scene.name - 1);
    scene.eye = eye;
    scene.dir = dir;
}

}  // namespace

Viewer* ControlEndpoints::viewer = nullptr;

void ControlEndpoints::SetUpTestSuite() { viewer = new Viewer(); }

void ControlEndpoints::TearDownTestSuite() {
    delete viewer;
    viewer = nullptr;
}

void ControlEndpoints::SetUp() {
    Engine& e = viewer->engine();
    e.nav.sceneCount = 3;
    setScene(e, 0, "Hall", {0, 0, 2, 60}, {1, 0, 0, 0});
    setScene(e, 1, "Garden & Pool", {10, 0, 2, 60}, {0, 1, 0, 0});
    setScene(e, 2, "Roof <top>", {0, 10, 20, 50}, {0, 0, -1, 0});
    e.nav.homeView = {{5, 5, 5, 60}, {0, 1, 0, 0}};
    e.timing = {1.5f, 1.0f, {}, {}, PLAY_ANIMATE | PLAY_LOOP};
    for (int i = 0; i < MAX_SCENES; ++i) e.timing.moveTime[i] = e.timing.holdTime[i] = -1.0f;
    e.transition = SceneTransition{};
    e.camera.eye = {1, 2, 3, 60};
    e.camera.dir = {1, 0, 0, 0};
    e.postEffects = 0;
    e.render.fullBright = 0;
    e.lightingAlt = 0;
    shell.viewer = viewer;
    controlTarget = controlTargetOf(shell);
    shell.clock.paused = 0;
    shell.window.windowWidth = 800;
    shell.window.windowHeight = 600;
    std::strcpy(shell.modelPath, "/models/Villa & Garden <2>.ovp");
    unsetenv("ORVALIS_REMOTE_PAGE");
    port = startServerOnFreePort();
    // Sets the last tick 3723500 ms, which is 1 h 2 min 3.5 s, after the server's start time, so
    // the span between them is the same in every run.
    shell.clock.lastTickMs = controlServer.serverStartMs + 3723500;
}

void ControlEndpoints::TearDown() {
    stopControlServer();
    shell.viewer = nullptr;
    shell.modelPath[0] = '\0';
}
