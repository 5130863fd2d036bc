/*
 * Drives the control server from the test's own thread. A client can connect and send before the
 * server accepts it, because the kernel completes the connection and buffers the bytes; roundTrip
 * relies on this to send, poll once and then read. curl blocks until it is answered, so it runs on
 * a second thread while the calling thread keeps polling.
 */
#include "remote/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "remote/control_server.h"

// The probe closes on return, which frees the port but also lets another process take it first.
// Returns 0 if no listener could be opened.
uint16_t freeLoopbackPort() {
    const Listener probe = listenOnLoopback(0, 1);
    return probe.socket.valid() ? boundPort(probe.socket) : 0;
}

uint16_t startServerOnFreePort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const uint16_t port = freeLoopbackPort();
        if (port && startControlServer(port)) return port;
    }
    throw std::runtime_error("no free loopback port for the control server");
}

SocketHandle connectClient(uint16_t port) {
    SocketHandle client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect is reported through a closed handle, not an exception.
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) client.close();
    return client;
}

void sendText(const SocketHandle& client, std::string_view text) {
    while (!text.empty()) {
        // A send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error return, which ends the sending silently.
        const ssize_t sent = send(client.fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        text.remove_prefix(size_t(sent));
    }
}

std::string readAll(const SocketHandle& client, int timeoutMs) {
    std::string data;
    char chunk[4096];
    for (;;) {
        pollfd entry{client.fd, POLLIN, 0};
        // The timeout starts anew for each chunk, so it limits the silence between chunks and not
        // the whole read. Timeout, error and close all return what was gathered so far.
        if (poll(&entry, 1, timeoutMs) <= 0) break;
        const ssize_t got = recv(client.fd, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        data.append(chunk, size_t(got));
    }
    return data;
}

bool hasAnswer(const SocketHandle& client) {
    pollfd entry{client.fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

std::string roundTrip(uint16_t port, std::string_view request) {
    SocketHandle client = connectClient(port);
    sendText(client, request);
    // Nothing reads the request before this poll, so one too large for the socket buffers would
    // block in sendText.
    pollControlServer();
    return readAll(client, 2000);
}

// The name must match in exact case, and the first of several equal headers wins.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<HttpAnswer> parseAnswer(const std::string& raw) {
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    HttpAnswer answer;
    answer.head = raw.substr(0, headEnd + 4);
    answer.body = raw.substr(headEnd + 4);
    size_t lineStart = 0;
    // For "HTTP/1.1 204 OK", CRLF, "A: b" and the empty line, headEnd is 21. The lines start at 0
    // and 17, and the next start, 23, lies past headEnd and ends the loop.
    for (size_t lineEnd = raw.find("\r\n"); lineStart < headEnd; lineEnd = raw.find("\r\n", lineStart)) {
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        if (lineStart == 0) {
            answer.statusLine = line;
            if (std::sscanf(line.c_str(), "HTTP/1.1 %d", &answer.code) != 1) return std::nullopt;
        } else {
            const size_t colon = line.find(": ");
            if (colon == std::string::npos) return std::nullopt;
            answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        lineStart = lineEnd + 2;
    }
    return answer;
}

std::string curlWhilePolling(const std::string& arguments) {
    const std::string command = "curl --silent --show-error --max-time 10 " + arguments;
    std::atomic<bool> done{false};
    std::string output;
    // Only this thread touches output until join, and the caller reads it afterwards. done is set
    // even when popen fails, so the polling loop still ends.
    std::thread runner([&] {
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            size_t got;
            while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, got);
            pclose(pipe);
        }
        done = true;
    });
    while (!done) {
        pollControlServer();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    return output;
}
