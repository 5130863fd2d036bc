/*
 * Opens the loopback listener, takes connections from it and moves bytes through them, each
 * descriptor owned by a SocketHandle. Listener and connections are both non-blocking, so
 * waitReadable does the waiting and the other calls take what is there. Accepting, receiving and
 * sending start again when a signal interrupts them, then fold errno into their answer: nothing at
 * the moment, or the connection is over. Only listenOnLoopback passes an errno value on to its
 * caller.
 */
#include "remote/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/platform.h"

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    // Without this test, assigning a handle to itself would close its own descriptor and leave it
    // invalid.
    if (this != &other) {
        close();
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

void SocketHandle::close() {
    if (fd >= 0) ::close(fd);
    // Makes a second close, such as the destructor's after an explicit one, do nothing; the number
    // may by then belong to another descriptor.
    fd = -1;
}

Listener listenOnLoopback(uint16_t port, int backlog) {
    // No host name and no passive flag: the resolver answers the loopback address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo* found = nullptr;
    // getaddrinfo reports failures by its own codes, not reliably through errno, so a fixed errno
    // value stands for them.
    if (getaddrinfo(nullptr, service, &hints, &found) != 0 || !found) return {SocketHandle(), EADDRNOTAVAIL};

    Listener result;
    result.socket = SocketHandle(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                          found->ai_protocol));
    bool ok = result.socket.valid();
    if (ok) {
        const int reuse = 1;
        setsockopt(result.socket.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        ok = bind(result.socket.fd, found->ai_addr, found->ai_addrlen) == 0 && listen(result.socket.fd, backlog) == 0;
    }
    if (!ok) {
        // Saved before close(), which may overwrite errno.
        result.error = errno;
        result.socket.close();
    }
    freeaddrinfo(found);
    return result;
}

uint16_t boundPort(const SocketHandle& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    // The port arrives in network byte order: 8080 (0x1F90) would read as 0x901F on a
    // little-endian machine.
    return ntohs(address.sin_port);
}

bool waitReadable(const SocketHandle& socket, int timeoutMs) {
    if (!socket.valid()) return false;
    // poll() for one event, restarting after signals without extending the wait.
    const uint32_t start = clockMs();
    for (;;) {
        pollfd entry{socket.fd, POLLIN, 0};
        const int rc = poll(&entry, 1, timeoutMs);
        // Errors and hang-ups also count as events, so true can mean that the next receive finds
        // the end.
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
        const int elapsed = int(clockMs() - start);
        if (elapsed >= timeoutMs) return false;
        timeoutMs -= elapsed;
    }
}

SocketHandle acceptConnection(const SocketHandle& listener) {
    if (!listener.valid()) return {};
    int fd;
    do {
        // On Linux a connection does not inherit the listener's non-blocking mode, so the flags
        // are given again.
        fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    SocketHandle connection(fd);
    if (connection.valid()) {
        // Answers go out in one write, but a client may read while more is queued; without
        // this a short tail could wait for the delayed acknowledgement of the part before it.
        const int on = 1;
        setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return connection;
}

Received receiveAvailable(const SocketHandle& socket, std::span<char> buffer) {
    if (!socket.valid()) return {0, true};
    // Answered early because recv() into an empty buffer returns 0, which below means that the
    // peer has finished.
    if (buffer.empty()) return {};
    ssize_t got;
    do {
        got = recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) return {size_t(got), false};
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
    return {0, true};
}

std::optional<size_t> sendAvailable(const SocketHandle& socket, std::span<const char> data) {
    if (!socket.valid()) return std::nullopt;
    if (data.empty()) return 0;
    ssize_t sent;
    do {
        sent = send(socket.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return size_t(sent);
    // A full socket is 0, to be tried again later; only nullopt tells the caller to give up.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
}

void shutdownOutput(const SocketHandle& socket) {
    // Receiving still works afterwards, and the descriptor stays open until its handle closes it.
    if (socket.valid()) shutdown(socket.fd, SHUT_WR);
}
