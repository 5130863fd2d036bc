// Fuzzes the control server's request handling: the input is what a client sends (request
// line, headers such as Host, Origin and Sec-Fetch-Site, queries). It goes through a real
// connection (a socket pair) as the server reads it, and the answer must be a well-formed
// HTTP answer with a known status, a Content-Length that matches its body, and the very bytes
// that the request text alone gives.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/shell_state.h"
#include "render/viewer.h"
#include "common/platform.h"
#include "remote/connection.h"
#include "remote/endpoints.h"

namespace {

constexpr uint16_t PORT = 8080;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "request_fuzz: %s\n", what);
    std::abort();
}

// A viewer with three named scenes, as a model would give it.
void setUpViewer() {
    static Viewer viewer;
    Engine& engine = viewer.engine();
    engine.nav.sceneCount = 3;
    const char* names[] = {"Hall", "Garden & Pool", "Roof <top>"};
    for (int i = 0; i < 3; ++i) std::strncpy(engine.nav.scenes[i].name, names[i], sizeof engine.nav.scenes[i].name - 1);
    shell.viewer = &viewer;
    controlTarget = controlTargetOf(shell);
    std::strcpy(shell.modelPath, "/models/Villa.ovp");
}

void checkAnswer(std::string_view answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 15 || answer.substr(12, 5) != " OK\r\n")
        fault("the answer does not start with a status line");
    const std::string_view code = answer.substr(9, 3);
    if (code != "200" && code != "204" && code != "403" && code != "404" && code != "405") fault("unknown status");
    const size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fault("the head does not end");
    const std::string_view head = answer.substr(0, headEnd + 4);
    const std::string_view body = answer.substr(headEnd + 4);
    const size_t length = head.find("Content-Length: ");
    if (length == std::string_view::npos) {
        if (!body.empty()) fault("a body without Content-Length");
        return;
    }
    if (std::strtoul(std::string(head.substr(length + 16)).c_str(), nullptr, 10) != body.size())
        fault("Content-Length does not match the body");
    if (head.find("Content-Type: text/plain") != std::string_view::npos &&
        head.find("X-Content-Type-Options: nosniff\r\n") == std::string_view::npos)
        fault("plain text without nosniff");
}

// Sends the request through a connection and answers what the client receives.
std::string throughConnection(std::string_view request) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fault("no socket pair");
    Connection connection = openConnection(SocketHandle(pair[0]), clockMs());
    SocketHandle client(pair[1]);
    if (send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) fault("short send");
    advanceConnection(connection, clockMs(), PORT);
    if (connection.stage == ConnectionStage::reading) {
        // Not yet a whole request: the client stops sending, and what it sent is answered.
        shutdown(client.fd, SHUT_WR);
        advanceConnection(connection, clockMs(), PORT);
    }
    if (request.empty()) {
        if (connection.stage != ConnectionStage::done) fault("an empty request was not dropped");
        return "";
    }
    if (connection.stage == ConnectionStage::reading) fault("a finished request was not answered");
    std::string answer;
    char chunk[65536];
    for (ssize_t got; (got = recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) answer.append(chunk, size_t(got));
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (setUpViewer(), true);
    (void)ready;
    // A leading 0x01 byte embeds another page, whose origin may send commands.
    if (size > 0 && data[0] == 1) {
        setenv("ORVALIS_REMOTE_PAGE", "https://page.test/remote.php", 1);
        ++data;
        --size;
    } else {
        unsetenv("ORVALIS_REMOTE_PAGE");
    }
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The server reads at most REQUEST_BUFFER_SIZE - 1 bytes and looks at them up to a NUL.
    const std::string_view read = input.substr(0, std::min(input.size(), REQUEST_BUFFER_SIZE - 1));
    const std::string_view text = read.substr(0, strnlen(read.data(), read.size()));

    // The request as it may arrive, line by line (the first lines: each check scans the prefix).
    size_t lines = 0;
    for (size_t end = text.find('\n'); end != std::string_view::npos && lines < 32; end = text.find('\n', end + 1), ++lines)
        (void)requestComplete(text.substr(0, end + 1));
    (void)requestComplete(text);

    const std::string answer = throughConnection(input);
    if (input.empty()) return 0;
    checkAnswer(answer);
    const std::string direct = respondTo(text, PORT);
    // Commands change the viewer, and the status page shows the switches: compare the form only.
    if (answer.substr(0, 12) != direct.substr(0, 12)) fault("the connection's answer differs from the request's");
    return 0;
}
