#include "remote/connection.h"

#include <cstring>

#include "remote/endpoints.h"

namespace {

bool passed(uint32_t deadlineMs, uint32_t nowMs) { return int32_t(nowMs - deadlineMs) >= 0; }

void read(Connection& c, uint32_t nowMs, uint16_t listenPort) {
    const size_t capacity = c.request.size() - 1;
    Received got;
    do {
        got = receiveAvailable(c.socket, std::span(c.request.data() + c.received, capacity - c.received));
        c.received += got.bytes;
    } while (got.bytes > 0 && c.received < capacity);

    // The request is read as text up to its first NUL, as the parser sees it.
    const std::string_view text(c.request.data(), strnlen(c.request.data(), c.received));
    const bool answerable = requestComplete(text) || c.received == capacity || text.size() < c.received ||
                            (got.ended && c.received > 0);
    if (answerable) {
        c.answer = respondTo(text, listenPort);
        c.stage = ConnectionStage::sending;
        c.deadlineMs = nowMs + ANSWER_TIME_MS;
    } else if (got.ended || passed(c.deadlineMs, nowMs)) {
        c.stage = ConnectionStage::done;   // closed or silent: dropped unanswered
    }
}

void send(Connection& c, uint32_t nowMs) {
    while (c.sent < c.answer.size()) {
        const std::optional<size_t> taken =
            sendAvailable(c.socket, std::span(c.answer.data() + c.sent, c.answer.size() - c.sent));
        if (!taken) {
            c.stage = ConnectionStage::done;   // the client went away; it only loses its answer
            return;
        }
        if (*taken == 0) break;
        c.sent += *taken;
    }
    if (c.sent == c.answer.size()) {
        shutdownOutput(c.socket);
        c.stage = ConnectionStage::closing;
    } else if (passed(c.deadlineMs, nowMs)) {
        c.stage = ConnectionStage::done;
    }
}

// Whatever else the client sends is read and dropped until it closes: closing a socket with
// unread input would reset the connection under an answer the client has not read yet.
void drain(Connection& c, uint32_t nowMs) {
    std::array<char, 4096> scratch;
    for (int i = 0; i < 16; ++i) {
        const Received got = receiveAvailable(c.socket, scratch);
        if (got.ended) {
            c.stage = ConnectionStage::done;
            return;
        }
        if (got.bytes == 0) break;
    }
    if (passed(c.deadlineMs, nowMs)) c.stage = ConnectionStage::done;
}

}  // namespace

Connection openConnection(SocketHandle socket, uint32_t nowMs) {
    Connection connection;
    connection.socket = std::move(socket);
    connection.deadlineMs = nowMs + REQUEST_TIME_MS;
    return connection;
}

void advanceConnection(Connection& connection, uint32_t nowMs, uint16_t listenPort) {
    if (connection.stage == ConnectionStage::reading) read(connection, nowMs, listenPort);
    if (connection.stage == ConnectionStage::sending) send(connection, nowMs);
    if (connection.stage == ConnectionStage::closing) drain(connection, nowMs);
}
