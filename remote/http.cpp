/*
 * Turns the first piece of an HTTP request into path, query and host, and formats answers for the
 * socket layer. Parsing stays within the given view and cuts overlong parts at their limits
 * instead of refusing them. Head and body are sent against the one deadline stored in the
 * connection, so they share a single time budget. The text helpers build new strings and leave
 * their input untouched.
 */
#include "remote/http.h"

#include <cstdio>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

void sendText(Connection& connection, std::string_view text) {
    sendUntil(connection.socket, std::span<const char>(text.data(), text.size()), connection.sendDeadlineMs);
}

}  // namespace

std::optional<HttpRequest> parseRequestLine(std::string_view request) {
    if (!request.starts_with("GET")) return std::nullopt;
    size_t at = 3;
    while (at < request.size() && isBlank(request[at])) ++at;
    const size_t pathStart = at;
    auto endsPath = [](char c) { return c == '?' || c == '\r' || c == '\n' || c == ' '; };
    while (at < request.size() && at - pathStart < MAX_PATH_LENGTH && !endsPath(request[at])) ++at;
    // A request with nothing between the method and the "?" or line end has no path and is
    // refused, which the poll answers with 405.
    if (at == pathStart) return std::nullopt;

    HttpRequest result;
    result.path = std::string(request.substr(pathStart, at - pathStart));
    // A path cut at its limit normally stops on a path character, not on "?", so its query stays
    // empty: with a path of 70 characters, "?a" after it is never reached.
    if (at < request.size() && request[at] == '?') {
        const size_t queryStart = ++at;
        while (at < request.size() && at - queryStart < MAX_QUERY_LENGTH && !isBlank(request[at])) ++at;
        result.query = std::string(request.substr(queryStart, at - queryStart));
    }
    return result;
}

std::string hostValue(std::string_view request, int listenPort) {
    const size_t header = request.find("Host:");
    if (header != std::string_view::npos) {
        size_t at = header + 5;
        while (at < request.size() && (request[at] == ' ' || request[at] == '\t')) ++at;
        const size_t start = at;
        while (at < request.size() && at - start < MAX_HOST_LENGTH && !isBlank(request[at])) ++at;
        if (at > start) return std::string(request.substr(start, at - start));
    }
    return "localhost:" + std::to_string(listenPort);
}

std::optional<HttpRequest> parseRequest(std::string_view request, int listenPort) {
    std::optional<HttpRequest> result = parseRequestLine(request);
    if (result) result->host = hostValue(request, listenPort);
    return result;
}

void sendStatusBlock(Connection& connection, int code) {
    char head[128];
    // snprintf returns the length the full text needs, even if it had to cut it, so the view below
    // is right only while the block fits. With a three-digit code it takes 62 of the 128 bytes; a
    // longer server name must keep within that. The head with body headers has the same condition
    // for its 256 bytes. The name is passed with its length because a string_view need not be
    // terminated.
    const int length = std::snprintf(head, sizeof head,
                                     "HTTP/1.1 %d OK\r\nConnection: close\r\nServer: %.*s\r\n\r\n", code,
                                     int(SERVER_NAME.size()), SERVER_NAME.data());
    sendText(connection, std::string_view(head, size_t(length)));
}

void sendResponseHead(Connection& connection, std::string_view mediaType, int code, size_t bodyLength) {
    char head[256];
    const int length = std::snprintf(head, sizeof head,
                                     "HTTP/1.1 %d OK\r\nConnection: close\r\nServer: %.*s\r\n"
                                     "Cache-Control: no-cache,no-store\r\nContent-Type: %.*s\r\n"
                                     "Content-Length: %zu\r\n\r\n",
                                     code, int(SERVER_NAME.size()), SERVER_NAME.data(), int(mediaType.size()),
                                     mediaType.data(), bodyLength);
    sendText(connection, std::string_view(head, size_t(length)));
}

void sendBody(Connection& connection, std::span<const char> body) {
    sendUntil(connection.socket, body, connection.sendDeadlineMs);
}

void sendResponse(Connection& connection, std::string_view mediaType, int code, std::string_view body) {
    sendResponseHead(connection, mediaType, code, body.size());
    sendText(connection, body);
}

std::string formatClock(uint32_t ms) {
    // For 61500 ms the sum is 61516: s is 61 and the rest 516, and 516 / 33 is 15, so the text is
    // "00:01:01.15". The frame part runs from 00 to 30, since 999 / 33 is 30. Hours are not
    // wrapped at 24.
    ms += 16;
    const uint32_t s = ms / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%02u", s / 3600, (s / 60) % 60, s % 60, (ms % 1000) / 33);
    return text;
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
    // An empty pattern would be found at the same position forever, because the step past the hit
    // would be 0.
    if (pattern.empty()) return std::string(text);
    std::string result;
    size_t from = 0;
    for (size_t hit = text.find(pattern); hit != std::string_view::npos; hit = text.find(pattern, from)) {
        result.append(text.substr(from, hit - from)).append(replacement);
        from = hit + pattern.size();
    }
    result.append(text.substr(from));
    return result;
}

std::string escapeHtml(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    // One pass over the input keeps the inserted "&" from being escaped again: "<" becomes "&lt;",
    // not "&amp;lt;".
    for (char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&#39;"; break;
            default: result += c;
        }
    }
    return result;
}

std::string percentEncodeHost(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string result;
    for (char c : text) {
        // Where char is signed, bytes above 127 are negative; without this cast the shift below
        // would give a negative index into HEX.
        const auto byte = static_cast<unsigned char>(c);
        // Colon and brackets are kept so that "localhost:8080" and "[::1]" pass unchanged. Other
        // bytes are split into two hex digits: "/" is 0x2F, giving 2 and 15, so "%2F". A "%"
        // itself becomes "%25".
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '.' || byte == '-' || byte == '_' || byte == ':' || byte == '[' || byte == ']';
        if (kept) {
            result += c;
        } else {
            result += '%';
            result += HEX[byte >> 4];
            result += HEX[byte & 15];
        }
    }
    return result;
}
