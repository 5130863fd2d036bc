/*
 * Runs the remote control server on whatever thread calls the poll. Starting it records the clock
 * and opens the listener; each poll then takes one waiting client through accept, receive, parse,
 * answer and finish before it returns. The global record keeps the listener between polls, and an
 * invalid listener turns the poll into a no-op.
 */
#include "remote/control_server.h"

#include <array>
#include <cstring>

#include "common/platform.h"
#include "remote/endpoints.h"
#include "remote/http.h"

ControlServer controlServer;

namespace {

constexpr int LISTEN_BACKLOG = 5;
constexpr int ACCEPT_WAIT_MS = 1;

}  // namespace

bool startControlServer(uint16_t port) {
    stopControlServer();
    controlServer.serverStartMs = clockMs();
    std::optional<SocketHandle> listener = listenOnLoopback(port, LISTEN_BACKLOG);
    if (!listener) return false;
    controlServer.listenSocket = std::move(*listener);
    controlServer.listenPort = port;
    return true;
}

void pollControlServer() {
    ControlServer& server = controlServer;
    if (!server.listenSocket.valid() || !waitReadable(server.listenSocket, ACCEPT_WAIT_MS)) return;
    Connection connection{acceptConnection(server.listenSocket)};
    if (!connection.socket.valid()) return;

    // Only this first piece of the request is looked at. A client that sends nothing in time
    // is dropped unanswered so that it cannot hold up the viewer.
    std::array<char, REQUEST_BUFFER_SIZE> buffer;
    const size_t received = receiveOnce(connection.socket, std::span(buffer.data(), buffer.size() - 1), RECEIVE_WAIT_MS);
    if (received == 0) return;
    buffer[received] = '\0';
    // The view ends at the first zero byte, so anything a client sends after one is not parsed.
    const std::string_view text(buffer.data(), strnlen(buffer.data(), received));

    // The deadline counts from here, so time spent waiting for the request does not shorten the
    // time for the answer.
    connection.sendDeadlineMs = clockMs() + SEND_TIME_MS;
    if (std::optional<HttpRequest> request = parseRequest(text, server.listenPort))
        answerRequest(connection, *request);
    else
        sendStatusBlock(connection, 405);
    finishConnection(connection.socket);
}

void stopControlServer() { controlServer.listenSocket.close(); }
