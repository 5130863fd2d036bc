// One client connection of the control server, kept from poll to poll: the request as it
// arrives, then the answer as the client takes it, then the wait for the client to close.
// Nothing here waits on the socket; a connection that takes too long is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "remote/http.h"
#include "remote/socket.h"

// A client has this long from being accepted to send its whole request.
inline constexpr uint32_t REQUEST_TIME_MS = 1000;
// After its answer is ready, a client has this long to take it and close the connection.
inline constexpr uint32_t ANSWER_TIME_MS = 1000;

enum class ConnectionStage { reading, sending, closing, done };

struct Connection {
    SocketHandle socket;
    uint32_t deadlineMs = 0;   // a clockMs() value; the stage must end by then
    ConnectionStage stage = ConnectionStage::reading;
    std::array<char, REQUEST_BUFFER_SIZE> request{};
    size_t received = 0;       // bytes of request, at most REQUEST_BUFFER_SIZE - 1
    std::string answer;
    size_t sent = 0;           // bytes of answer the system has taken
};

// A connection just accepted at nowMs.
Connection openConnection(SocketHandle socket, uint32_t nowMs);

// Moves the connection on as far as it can without waiting: reads what has arrived, answers a
// complete request, sends what the socket takes, and ends it when the client closed, failed
// or missed its deadline. The stage is done once the socket may be closed.
void advanceConnection(Connection& connection, uint32_t nowMs, uint16_t listenPort);
