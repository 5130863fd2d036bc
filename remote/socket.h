// A thin layer over BSD stream sockets for the control server: an owning handle, a loopback
// listener, and accept, receive and send calls that never wait.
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

// A listening socket, or the errno value that kept it from listening.
struct Listener {
    SocketHandle socket;
    int error = 0;
};

// A non-blocking TCP listener on the IPv4 loopback address (127.0.0.1) with address reuse.
// On failure the socket is invalid and error says why (EADDRINUSE: the port is taken).
Listener listenOnLoopback(uint16_t port, int backlog);

// The port a bound socket actually has (useful after binding port 0), or 0.
uint16_t boundPort(const SocketHandle& socket);

// Waits at most timeoutMs for the socket to become readable (for a listener: a client waits).
bool waitReadable(const SocketHandle& socket, int timeoutMs);

// Accepts one waiting connection without waiting, made non-blocking; an invalid handle when
// none is waiting or it could not be accepted.
SocketHandle acceptConnection(const SocketHandle& listener);

// What one receive found: bytes copied into the buffer, and whether the peer has finished
// sending (closed its side, or the connection failed).
struct Received {
    size_t bytes = 0;
    bool ended = false;
};

// Receives what has already arrived, at most the buffer's size, without waiting.
Received receiveAvailable(const SocketHandle& socket, std::span<char> buffer);

// Sends as much as the system takes at once, without waiting and without SIGPIPE. Answers the
// number of bytes taken (0 when the socket is full), or nothing when the connection failed.
std::optional<size_t> sendAvailable(const SocketHandle& socket, std::span<const char> data);

// No more output: the peer reads the end of the answer after what was sent.
void shutdownOutput(const SocketHandle& socket);
