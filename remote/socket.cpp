/*
 * Wraps the POSIX socket calls so that each descriptor has one owner and waiting is bounded by a
 * timeout or deadline. A listener yields connections; each is then read once, written until done
 * or out of time, and finished. Waits for readiness go through one poll helper that copes with
 * signals. Failures come back as an invalid handle, false, 0 or nothing.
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
    // Without this test, assigning a handle to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        close();
        fd = other.fd;
        // The source gives up the descriptor, or its destructor would close the one now held here.
        other.fd = -1;
    }
    return *this;
}

void SocketHandle::close() {
    if (fd >= 0) ::close(fd);
    // Resetting the value makes a further close, including the destructor's, do nothing.
    fd = -1;
}

std::optional<SocketHandle> listenOnLoopback(uint16_t port, int backlog) {
    // No host name and no passive flag: the resolver answers the loopback address.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The largest port, 65535, needs five digits and the terminator.
    char service[8];
    std::snprintf(service, sizeof service, "%u", unsigned(port));
    addrinfo* found = nullptr;
    if (getaddrinfo(nullptr, service, &hints, &found) != 0 || !found) return std::nullopt;

    SocketHandle socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    bool ok = socket.valid();
    if (ok) {
        const int reuse = 1;
        // Lets a restarted server bind its port while connections of the previous one still linger
        // in TIME_WAIT.
        setsockopt(socket.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        ok = bind(socket.fd, found->ai_addr, found->ai_addrlen) == 0 && listen(socket.fd, backlog) == 0;
    }
    // bind reads the address from this list, so it is freed only now, and before either return.
    freeaddrinfo(found);
    if (!ok) return std::nullopt;
    return socket;
}

uint16_t boundPort(const SocketHandle& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

namespace {

// poll() for one event, restarting after signals without extending the wait.
bool waitFor(int fd, short events, int timeoutMs) {
    const uint32_t start = clockMs();
    for (;;) {
        pollfd entry{fd, events, 0};
        const int rc = poll(&entry, 1, timeoutMs);
        // poll also reports errors and hang-ups this way, so true means that the next call has
        // something to report, not that data is there.
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
        const int elapsed = int(clockMs() - start);
        if (elapsed >= timeoutMs) return false;
        timeoutMs -= elapsed;
    }
}

}  // namespace

bool waitReadable(const SocketHandle& socket, int timeoutMs) {
    return socket.valid() && waitFor(socket.fd, POLLIN, timeoutMs);
}

SocketHandle acceptConnection(const SocketHandle& listener) {
    if (!listener.valid()) return {};
    // Close-on-exec keeps programs started by the viewer from inheriting the connection.
    SocketHandle connection(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.valid()) {
        // Head and body go out as separate writes; without this the second could wait for
        // the delayed acknowledgement of the first.
        const int on = 1;
        setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return connection;
}

size_t receiveOnce(const SocketHandle& socket, std::span<char> buffer, int timeoutMs) {
    if (!socket.valid() || buffer.empty() || !waitFor(socket.fd, POLLIN, timeoutMs)) return 0;
    ssize_t got;
    do {
        // If the readiness has gone by now, the flag makes recv fail at once instead of blocking.
        got = recv(socket.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got > 0 ? size_t(got) : 0;
}

bool sendUntil(const SocketHandle& socket, std::span<const char> data, uint32_t deadlineMs) {
    if (!socket.valid()) return false;
    while (!data.empty()) {
        const ssize_t sent = send(socket.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            // The system may take only part: if it accepts 400 of 1000 bytes, the loop goes on
            // with the remaining 600.
            data = data.subspan(size_t(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        // Only a full send buffer is worth waiting for; other errors end the attempt.
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Wrapping difference: a deadline in the past reads as a huge or negative remainder.
        const int32_t remaining = int32_t(deadlineMs - clockMs());
        if (remaining <= 0 || !waitFor(socket.fd, POLLOUT, remaining)) return false;
    }
    return true;
}

void finishConnection(SocketHandle& socket) {
    if (!socket.valid()) return;
    shutdown(socket.fd, SHUT_WR);
    // Bounded, so that a client that keeps sending cannot keep the poll here.
    char scratch[4096];
    // Discards at most 64 x 4096 = 262144 bytes and stops early when nothing is waiting, the peer
    // has closed or an error occurs.
    for (int i = 0; i < 64 && recv(socket.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
    socket.close();
}
