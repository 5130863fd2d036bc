// The control server: a small HTTP/1.1 server on the loopback address through which a browser
// page on the same machine reads the viewer's status and steers it. It has no thread of its
// own; the paced tick polls it, and each poll answers at most one connection.
#pragma once

#include <cstdint>

#include "remote/socket.h"

struct ControlServer {
    SocketHandle listenSocket;   // invalid while the server is absent
    int listenPort = 0;          // the port asked for; names the default Host value
    uint32_t serverStartMs = 0;  // clockMs() at start; the status page's time counts from it
};

extern ControlServer controlServer;

// Opens the listening socket on 127.0.0.1:port (a server already listening is stopped first).
// Answers whether it listens; on failure the server stays absent and the viewer runs without it.
bool startControlServer(uint16_t port);

// Serves at most one request: waits 1 ms for a client, gives it a bounded time to send its
// request, answers it and closes the connection.
void pollControlServer();

// Closes the listening socket, if any.
void stopControlServer();
