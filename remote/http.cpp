/*
 * Parses request text and builds answer text, without touching sockets or the player. parseRequest
 * reads the request line first and gives up if that fails, then collects the headers the policy
 * needs through forEachHeader, the one place that splits header lines. requestComplete applies the
 * same request-line parser to partly received text, so both agree on what is malformed. The
 * writers append to a string that the caller owns, and the remaining helpers return new strings
 * for use in pages.
 */
#include "remote/http.h"

#include <cstdio>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Narrower than isBlank: header values lose only spaces and tabs at their ends.
bool isLineBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isLineBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isLineBlank(text.back())) text.remove_suffix(1);
    return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Calls visit(name, value) for every complete header line, in order, until it answers false.
template <typename Visit>
void forEachHeader(std::string_view request, Visit visit) {
    // The first LF ends the request line, so the walk starts with the line after it.
    size_t at = request.find('\n');
    while (at != std::string_view::npos) {
        const size_t start = at + 1;
        at = request.find('\n', start);
        if (at == std::string_view::npos) return;   // a line still arriving, or cut off
        std::string_view line = request.substr(start, at - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return;                    // the end of the header block
        // Splits at the first colon, so "Host: localhost:8080" gives the value "localhost:8080"
        // with its port. A line without a colon is skipped and the walk goes on.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (!visit(line.substr(0, colon), trimBlanks(line.substr(colon + 1)))) return;
    }
}

}  // namespace

std::optional<HttpRequest> parseRequestLine(std::string_view request) {
    if (!request.starts_with("GET")) return std::nullopt;
    size_t at = 3;
    while (at < request.size() && isBlank(request[at])) ++at;
    const size_t pathStart = at;
    auto endsPath = [](char c) { return c == '?' || c == '\r' || c == '\n' || c == ' '; };
    while (at < request.size() && at - pathStart < MAX_PATH_LENGTH && !endsPath(request[at])) ++at;
    // "GET ?x" ends up here, since the path must have at least one character.
    if (at == pathStart) return std::nullopt;

    HttpRequest result;
    result.path = std::string(request.substr(pathStart, at - pathStart));
    // In "GET /scenes?set=2 HTTP/1.1" the path runs from index 4 up to the "?" at 11, and the
    // query is "set=2", ended by the space. A path longer than MAX_PATH_LENGTH is cut there, and
    // its query is read only if the "?" stands right at the cut.
    if (at < request.size() && request[at] == '?') {
        const size_t queryStart = ++at;
        while (at < request.size() && at - queryStart < MAX_QUERY_LENGTH && !isBlank(request[at])) ++at;
        result.query = std::string(request.substr(queryStart, at - queryStart));
    }
    return result;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<std::string_view> headerValue(std::string_view request, std::string_view name) {
    std::optional<std::string_view> found;
    forEachHeader(request, [&](std::string_view key, std::string_view value) {
        if (equalsIgnoringCase(key, name)) found = value;
        // Answering false after a match ends the walk, so the first of several equal headers wins.
        // The value is a view into request and must not outlive it.
        return !found;
    });
    return found;
}

// Walks the whole header block, because headerValue alone cannot reveal a repeated header;
// refusalCode refuses a request with more than one Host.
int headerCount(std::string_view request, std::string_view name) {
    int count = 0;
    forEachHeader(request, [&](std::string_view key, std::string_view) {
        if (equalsIgnoringCase(key, name)) ++count;
        return true;
    });
    return count;
}

std::string hostValue(std::string_view request, int listenPort) {
    if (std::optional<std::string_view> value = headerValue(request, "Host")) {
        size_t end = 0;
        while (end < value->size() && end < MAX_HOST_LENGTH && !isBlank((*value)[end])) ++end;
        // A Host header with an empty value falls through to the default, just like a missing one.
        if (end > 0) return std::string(value->substr(0, end));
    }
    // Built from the server's own port, so a request without a Host passes isOwnHost.
    return "localhost:" + std::to_string(listenPort);
}

std::optional<HttpRequest> parseRequest(std::string_view request, int listenPort) {
    std::optional<HttpRequest> result = parseRequestLine(request);
    if (!result) return result;
    result->host = hostValue(request, listenPort);
    result->hostHeaders = headerCount(request, "Host");
    // Stays unset when the header is missing, which the policy treats differently from an Origin
    // that is present but empty.
    if (std::optional<std::string_view> origin = headerValue(request, "Origin")) result->origin = std::string(*origin);
    if (std::optional<std::string_view> site = headerValue(request, "Sec-Fetch-Site"))
        for (char c : *site) result->fetchSite += lower(c);
    return result;
}

bool requestComplete(std::string_view received) {
    constexpr std::string_view METHOD = "GET";
    // With fewer than three bytes, "GE" or nothing at all may still become a GET and has to wait,
    // while "PO" cannot and is answered at once.
    if (received.size() < METHOD.size()) return !METHOD.starts_with(received);
    if (!received.starts_with(METHOD)) return true;
    const size_t lineEnd = received.find('\n');
    if (lineEnd == std::string_view::npos) return false;
    // A malformed request line is final as soon as it has ended, so there is no need to wait for
    // headers.
    if (!parseRequestLine(received)) return true;
    // The empty line: the request line or a header line followed by a bare LF or CR LF.
    return received.find("\n\n", lineEnd) != std::string_view::npos ||
           received.find("\n\r\n", lineEnd) != std::string_view::npos;
}

void writeStatusBlock(std::string& out, int code) {
    // snprintf returns the length it wanted to write, and append trusts that number. The array
    // must therefore hold the whole head; enlarge it if SERVER_NAME or the fixed text grows much.
    char head[128];
    const int length = std::snprintf(head, sizeof head,
                                     "HTTP/1.1 %d OK\r\nConnection: close\r\nServer: %.*s\r\n\r\n", code,
                                     int(SERVER_NAME.size()), SERVER_NAME.data());
    out.append(head, size_t(length));
}

void writeResponseHead(std::string& out, std::string_view mediaType, int code, size_t bodyLength) {
    // Compares only the beginning, so a text/plain type with a charset after it gets the header
    // too.
    const std::string_view noSniff =
        mediaType.starts_with("text/plain") ? "X-Content-Type-Options: nosniff\r\n" : "";
    char head[320];
    const int length = std::snprintf(head, sizeof head,
                                     "HTTP/1.1 %d OK\r\nConnection: close\r\nServer: %.*s\r\n"
                                     "Cache-Control: no-cache,no-store\r\nContent-Type: %.*s\r\n%.*s"
                                     "Content-Length: %zu\r\n\r\n",
                                     code, int(SERVER_NAME.size()), SERVER_NAME.data(), int(mediaType.size()),
                                     mediaType.data(), int(noSniff.size()), noSniff.data(), bodyLength);
    out.append(head, size_t(length));
}

void writeResponse(std::string& out, std::string_view mediaType, int code, std::string_view body) {
    writeResponseHead(out, mediaType, code, body.size());
    out.append(body);
}

std::string formatClock(uint32_t ms) {
    // The shift can carry into the next second: 990 ms becomes 1006 and prints as "00:00:01.00".
    // Hours are not wrapped at 24.
    ms += 16;
    const uint32_t s = ms / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u.%02u", s / 3600, (s / 60) % 60, s % 60, (ms % 1000) / 33);
    return text;
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement) {
    // find matches an empty pattern everywhere without moving on, so the loop below would never
    // end.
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
    // One pass over the source keeps the "&" of an inserted reference from being escaped again.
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
        // char may be signed; without the cast a byte above 127 could give a negative index into
        // HEX. A single quote, 39, gives 39 >> 4 = 2 and 39 & 15 = 7, hence "%27".
        const auto byte = static_cast<unsigned char>(c);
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
