// The control server: a small HTTP/1.1 server on the loopback address through which a browser
// page on the same machine reads the viewer's status and steers it. It has no thread of its
// own; the paced tick polls it, and a poll never waits on a socket.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "remote/connection.h"
#include "remote/socket.h"

inline constexpr uint16_t DEFAULT_CONTROL_PORT = 8080;
// Open connections at most; a new client beyond them pushes out the oldest one still sending
// its request, so a crowd of silent clients cannot shut out a real one.
inline constexpr size_t MAX_CONNECTIONS = 32;

struct ControlServer {
    SocketHandle listenSocket;   // invalid while the server is absent
    int listenPort = 0;          // the port asked for; names the default Host value
    uint32_t serverStartMs = 0;  // clockMs() at start; the status page's time counts from it
    std::vector<Connection> connections;   // oldest first
    int startError = 0;          // errno of the last start that failed (EADDRINUSE: port taken)
};

extern ControlServer controlServer;

// Opens the listening socket on 127.0.0.1:port (a server already listening is stopped first).
// Answers whether it listens; on failure startError says why, the server stays absent and the
// viewer runs without it.
bool startControlServer(uint16_t port);

// The port to listen on: $ORVALIS_CONTROL_PORT when it is a number from 1 to 65535, else 8080
// (a value that is not a port is reported on report).
uint16_t controlPortSetting(FILE* report);

// Starts the server on the configured port. When it cannot listen, one line on report says
// why (a port taken by another program is named as such) and the viewer runs without it.
bool startConfiguredControlServer(FILE* report);

// Moves every open connection on, then accepts the clients that wait and serves what they have
// sent. Returns at once: nothing in it waits for a client.
void pollControlServer();

// Closes the listening socket and every open connection.
void stopControlServer();
