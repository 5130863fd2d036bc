// A thin layer over BSD stream sockets for the control server: an owning handle, a loopback
// listener, waits with a timeout, and receive and send that never block for longer than asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Owns one socket descriptor and closes it when it goes out of scope.
struct SocketHandle {
    int fd = -1;

    SocketHandle() = default;
    explicit SocketHandle(int descriptor) : fd(descriptor) {}
    SocketHandle(SocketHandle&& other) noexcept : fd(other.fd) { other.fd = -1; }
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle() { close(); }

    bool valid() const { return fd >= 0; }
    void close();
};

// A TCP listener on the IPv4 loopback address (127.0.0.1) with address reuse, or nothing when
// the address cannot be resolved, the socket cannot be made or the port cannot be bound.
std::optional<SocketHandle> listenOnLoopback(uint16_t port, int backlog);

// The port a bound socket actually has (useful after binding port 0), or 0.
uint16_t boundPort(const SocketHandle& socket);

// Waits at most timeoutMs for the socket to become readable (for a listener: a client waits).
bool waitReadable(const SocketHandle& socket, int timeoutMs);

// Accepts one waiting connection; an invalid handle when none could be accepted.
SocketHandle acceptConnection(const SocketHandle& listener);

// Waits at most timeoutMs for data, then receives once into the buffer. Answers the number of
// bytes received; 0 when the peer sent nothing in time, closed, or failed.
size_t receiveOnce(const SocketHandle& socket, std::span<char> buffer, int timeoutMs);

// Sends every byte unless the deadline (a clockMs() value) passes or the peer goes away.
// Never raises SIGPIPE. Answers whether everything was handed to the system.
bool sendUntil(const SocketHandle& socket, std::span<const char> data, uint32_t deadlineMs);

// Ends a connection politely: no more output, whatever input already arrived is discarded
// (so that closing does not reset the connection under an unread answer), then closed.
void finishConnection(SocketHandle& socket);
