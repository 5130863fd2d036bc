// The control server's HTTP core: request parsing, the two response forms and text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "remote/socket.h"

inline constexpr size_t REQUEST_BUFFER_SIZE = 4096;   // one receive of at most 4095 bytes
inline constexpr size_t MAX_PATH_LENGTH = 63;
inline constexpr size_t MAX_QUERY_LENGTH = 255;
inline constexpr size_t MAX_HOST_LENGTH = 1023;

// A client that connects and then stays silent is given this long to send its request.
inline constexpr int RECEIVE_WAIT_MS = 200;
// The whole answer must be handed over within this time, or the client loses it.
inline constexpr uint32_t SEND_TIME_MS = 250;

inline constexpr std::string_view SERVER_NAME = "reveZEZUVurazo";

// One accepted connection and the time by which its answer must have been sent.
struct Connection {
    SocketHandle socket;
    uint32_t sendDeadlineMs = 0;
};

// The parts of a request that the endpoints look at. The query is the raw text after "?".
struct HttpRequest {
    std::string path;
    std::string query;
    std::string host;
};

// "GET" (blanks optional), then a path of 1 to 63 characters ending at "?", CR, LF or space, then,
// when a "?" follows, a query word of at most 255 characters. Nothing for any other request line.
std::optional<HttpRequest> parseRequestLine(std::string_view request);

// The word after the first "Host:" on the same line, at most 1023 characters; when the header is
// missing or empty, "localhost:<port>".
std::string hostValue(std::string_view request, int listenPort);

// The full parse of one request's first piece: request line and host value.
std::optional<HttpRequest> parseRequest(std::string_view request, int listenPort);

// The status block alone, ended by the empty line: the form of answers without a body.
void sendStatusBlock(Connection& connection, int code);
// The status block followed by the body headers; the caller sends exactly bodyLength bytes next.
void sendResponseHead(Connection& connection, std::string_view mediaType, int code, size_t bodyLength);
void sendBody(Connection& connection, std::span<const char> body);
// Head and body in one call.
void sendResponse(Connection& connection, std::string_view mediaType, int code, std::string_view body);

// "hh:mm:ss.ff" with ff the frame (33 ms) within the second, after adding 16 ms.
std::string formatClock(uint32_t ms);

// A copy of text with every occurrence of pattern replaced, left to right, never re-scanning
// replaced text. An empty pattern matches nothing.
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

// Text made safe for an HTML body or attribute: & < > " ' become character references.
std::string escapeHtml(std::string_view text);

// Every byte other than letters, digits and . - _ : [ ] becomes "%XX".
std::string percentEncodeHost(std::string_view text);
