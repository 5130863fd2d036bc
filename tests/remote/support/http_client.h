// Test clients for the control server: raw loopback connections whose requests wait in the
// listen backlog until the test polls, and a parsed view of an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/socket.h"

// A free loopback port at the time of asking.
uint16_t freeLoopbackPort();

// Starts the control server on a free port and answers that port (retrying on a lost race).
uint16_t startServerOnFreePort();

// Connects to 127.0.0.1:port; the connection waits in the backlog until a poll accepts it.
SocketHandle connectClient(uint16_t port);
void sendText(const SocketHandle& client, std::string_view text);

// Everything the server sent until it closed, waiting at most timeoutMs; nothing when the
// connection was closed without a byte.
std::string readAll(const SocketHandle& client, int timeoutMs);

// Whether the server has already answered or closed this client (without consuming data).
bool hasAnswer(const SocketHandle& client);

// Sends one raw request, polls the server once, and answers what came back.
std::string roundTrip(uint16_t port, std::string_view request);

struct HttpAnswer {
    int code = 0;
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;   // in the order sent
    std::string head;   // every byte up to and including the empty line
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Nothing when the text is not a complete HTTP answer.
std::optional<HttpAnswer> parseAnswer(const std::string& raw);

// Runs curl with the arguments (shell words) while polling the server until curl exits;
// answers curl's standard output.
std::string curlWhilePolling(const std::string& arguments);
