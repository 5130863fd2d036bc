/*
 * Runs the loopback server as one global object that is driven by polling. A start first stops
 * whatever was running, then either takes over a new listening socket or leaves an error code for
 * the startup report. A poll advances the kept connections, drops the done ones and then accepts
 * new clients, keeping those that are not done yet. Without a valid listening socket a poll
 * returns at once.
 */
#include "remote/control_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform.h"
#include "remote/endpoints.h"

ControlServer controlServer;

namespace {

// Room for a crowd of clients that connect between two polls (about half a second apart).
constexpr int LISTEN_BACKLOG = 64;
constexpr int MAX_ACCEPTS_PER_POLL = 64;

bool finished(const Connection& c) { return c.stage == ConnectionStage::done; }

// Must run before push_back, so that the list never grows past MAX_CONNECTIONS. New connections go
// to the back, so the first one found reading is the oldest; when none is reading, the front one
// goes.
void makeRoom(std::vector<Connection>& connections) {
    if (connections.size() < MAX_CONNECTIONS) return;
    auto oldest = std::find_if(connections.begin(), connections.end(),
                               [](const Connection& c) { return c.stage == ConnectionStage::reading; });
    connections.erase(oldest != connections.end() ? oldest : connections.begin());
}

}  // namespace

bool startControlServer(uint16_t port) {
    stopControlServer();
    controlServer.serverStartMs = clockMs();
    Listener listener = listenOnLoopback(port, LISTEN_BACKLOG);
    // Read before the socket is moved out below. An invalid socket with error 0 becomes EINVAL, so
    // a failed start never leaves startError at 0.
    controlServer.startError = listener.socket.valid() ? 0 : listener.error ? listener.error : EINVAL;
    if (controlServer.startError) return false;
    controlServer.listenSocket = std::move(listener.socket);
    controlServer.listenPort = port;
    return true;
}

uint16_t controlPortSetting(FILE* report) {
    const char* setting = std::getenv("ORVALIS_CONTROL_PORT");
    if (!setting || !*setting) return DEFAULT_CONTROL_PORT;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(setting, &end, 10);
    // The whole text must be a number: "80x" stops at "x" and "abc" stops at "a", so both fall
    // through to the report.
    if (errno == 0 && *end == '\0' && value >= 1 && value <= 65535) return uint16_t(value);
    std::fprintf(report, "ORVALIS_CONTROL_PORT=\"%s\" is not a port (1 to 65535); the control server uses %u.\n",
                 setting, unsigned(DEFAULT_CONTROL_PORT));
    return DEFAULT_CONTROL_PORT;
}

bool startConfiguredControlServer(FILE* report) {
    const uint16_t port = controlPortSetting(report);
    const int error = startControlServer(port) ? 0 : controlServer.startError;
    if (error == EADDRINUSE)
        std::fprintf(report, "Control server not started: port %u is already in use; the player runs without it.\n",
                     unsigned(port));
    else if (error)
        std::fprintf(report, "Control server not started on port %u: %s; the player runs without it.\n",
                     unsigned(port), std::strerror(error));
    if (!remotePageSettingUsable())
        std::fprintf(report, "ORVALIS_REMOTE_PAGE is not an http or https address or a /path; /interface shows %.*s.\n",
                     int(REMOTE_PAGE_PATH.size()), REMOTE_PAGE_PATH.data());
    std::fflush(report);
    return error == 0;
}

void pollControlServer() {
    ControlServer& server = controlServer;
    if (!server.listenSocket.valid()) return;
    const uint32_t now = clockMs();
    const auto port = uint16_t(server.listenPort);
    for (Connection& c : server.connections) advanceConnection(c, now, port);
    std::erase_if(server.connections, finished);

    // Clients that connected since the last poll usually have their whole request waiting,
    // so most are answered right here.
    for (int i = 0; i < MAX_ACCEPTS_PER_POLL; ++i) {
        SocketHandle socket = acceptConnection(server.listenSocket);
        if (!socket.valid()) break;
        Connection connection = openConnection(std::move(socket), now);
        advanceConnection(connection, now, port);
        // A client answered on this first try never enters the list, so it pushes nobody out.
        if (finished(connection)) continue;
        makeRoom(server.connections);
        server.connections.push_back(std::move(connection));
    }
}

void stopControlServer() {
    // The port, start time and startError keep their values.
    controlServer.connections.clear();
    controlServer.listenSocket.close();
}
