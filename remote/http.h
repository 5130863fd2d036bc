// The control server's HTTP core: request parsing, the two response forms and text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr size_t REQUEST_BUFFER_SIZE = 4096;   // a request is read up to 4095 bytes
inline constexpr size_t MAX_PATH_LENGTH = 63;
inline constexpr size_t MAX_QUERY_LENGTH = 255;
inline constexpr size_t MAX_HOST_LENGTH = 1023;

inline constexpr std::string_view SERVER_NAME = "reveZEZUVurazo";

// The parts of a request that the server looks at. The query is the raw text after "?".
struct HttpRequest {
    std::string path;
    std::string query;
    std::string host;                     // the Host value, or "localhost:<port>" without one
    int hostHeaders = 0;                  // how many Host lines the request has
    std::optional<std::string> origin;    // the Origin value, when sent
    std::string fetchSite;                // the Sec-Fetch-Site value, lower case; empty when not sent
};

// "GET" (blanks optional), then a path of 1 to 63 characters ending at "?", CR, LF or space, then,
// when a "?" follows, a query word of at most 255 characters. Nothing for any other request line.
std::optional<HttpRequest> parseRequestLine(std::string_view request);

// The value of the first header line named name (compared without regard to case) after the
// request line, without the blanks around it. Only lines ended by LF count, up to the empty
// line that ends the header block.
std::optional<std::string_view> headerValue(std::string_view request, std::string_view name);
int headerCount(std::string_view request, std::string_view name);

// The first word of the Host header, at most 1023 characters; when the header is missing or
// empty, "localhost:<port>".
std::string hostValue(std::string_view request, int listenPort);

// The full parse of a request: request line and the headers above.
std::optional<HttpRequest> parseRequest(std::string_view request, int listenPort);

// Whether the received text is a whole request to answer: its header block has ended, or it
// can already be seen not to be a GET request line. A request that fills the buffer, holds a
// NUL or whose client stopped sending is answered as it is.
bool requestComplete(std::string_view received);

// The status block alone, ended by the empty line: the form of answers without a body.
void writeStatusBlock(std::string& out, int code);
// The status block followed by the body headers; the caller appends exactly bodyLength bytes.
// Plain-text answers also tell the browser not to guess another type from the content.
void writeResponseHead(std::string& out, std::string_view mediaType, int code, size_t bodyLength);
// Head and body in one call.
void writeResponse(std::string& out, std::string_view mediaType, int code, std::string_view body);

// "hh:mm:ss.ff" with ff the frame (33 ms) within the second, after adding 16 ms.
std::string formatClock(uint32_t ms);

// A copy of text with every occurrence of pattern replaced, left to right, never re-scanning
// replaced text. An empty pattern matches nothing.
std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement);

// Text made safe for an HTML body or attribute: & < > " ' become character references.
std::string escapeHtml(std::string_view text);

// Every byte other than letters, digits and . - _ : [ ] becomes "%XX".
std::string percentEncodeHost(std::string_view text);

// ASCII case-insensitive equality.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
