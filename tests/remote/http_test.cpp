// Request parsing and the text helpers of the control server's HTTP core.
#include <gtest/gtest.h>

#include <string>

#include "remote/http.h"

namespace {

// Hands literal text to the parsing and formatting functions of the HTTP core and compares what
// they return, without a socket or a running server. Most tests walk a table whose rows each state
// one rule or limit. The request functions all take the raw request as one string: requestComplete
// says whether enough has arrived, parseRequestLine yields path and query, and parseRequest
// returns these along with the header values that the server's checks need.
struct RequestLineCase {
    const char* name;
    std::string request;
    bool parsed;
    std::string path;
    std::string query;
};

// The path ends at white space or at a question mark, and the query at white space. Text that is
// too long is cut, not refused; a wrong method or a missing path gives no result at all.
TEST(RequestLine, TableOfCases) {
    // With its slash this is 71 characters, so the cut at 63 falls before the question mark. The
    // query is therefore never reached and stays empty.
    const std::string longPath = "/" + std::string(70, 'p');
    const std::string longQuery(300, 'q');
    const RequestLineCase cases[] = {
        {"plain path", "GET /status HTTP/1.1\r\n", true, "/status", ""},
        {"path and query", "GET /scenes?3 HTTP/1.1\r\n", true, "/scenes", "3"},
        {"query ends at white space", "GET /scenes?set=2 HTTP/1.1\r\n", true, "/scenes", "set=2"},
        {"query kept raw, not decoded", "GET /scenes?set%3D2 HTTP/1.1\r\n", true, "/scenes", "set%3D2"},
        {"empty query", "GET /scenes? HTTP/1.1\r\n", true, "/scenes", ""},
        {"path ends at CR", "GET /version\r\n", true, "/version", ""},
        {"path ends at LF", "GET /version\n", true, "/version", ""},
        {"no blank after GET", "GET/status HTTP/1.1\r\n", true, "/status", ""},
        {"several blanks after GET", "GET   /status HTTP/1.1\r\n", true, "/status", ""},
        {"path cut at 63 characters, then no query", "GET " + longPath + "?x HTTP/1.1\r\n", true,
         longPath.substr(0, 63), ""},
        {"query cut at 255 characters", "GET /a?" + longQuery + " HTTP/1.1\r\n", true, "/a", longQuery.substr(0, 255)},
        {"POST is refused", "POST /control?play HTTP/1.1\r\n", false, "", ""},
        {"lower-case get is refused", "get /status HTTP/1.1\r\n", false, "", ""},
        {"no path", "GET \r\n", false, "", ""},
        {"only the method", "GET", false, "", ""},
        {"empty request", "", false, "", ""},
    };
    for (const RequestLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HttpRequest> line = parseRequestLine(c.request);
        // Stops the test on a mismatch, because the lines below would otherwise dereference an
        // empty optional.
        ASSERT_EQ(line.has_value(), c.parsed);
        // A refused request has no path or query, so the empty strings in its row are only
        // fillers.
        if (!line) continue;
        EXPECT_EQ(line->path, c.path);
        EXPECT_EQ(line->query, c.query);
    }
}

// The second argument of hostValue is the listening port, used to build the fallback
// localhost:8080. The fallback applies when no finished Host line with a value stands between the
// request line and the blank line that ends the headers.
TEST(HostValue, TableOfCases) {
    // Longer than the limit of 1023, so the last 77 characters must be dropped.
    const std::string longHost(1100, 'h');
    const struct {
        const char* name;
        std::string request;
        std::string host;
    } cases[] = {
        {"header present", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "127.0.0.1:8080"},
        {"no blank after the colon", "GET / HTTP/1.1\r\nHost:example:1\r\n\r\n", "example:1"},
        {"missing header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "localhost:8080"},
        {"header name in any case", "GET / HTTP/1.1\r\nhOST: other\r\n\r\n", "other"},
        {"not in the request line", "GET /?Host:127.0.0.1 HTTP/1.1\r\nHost: other\r\n\r\n", "other"},
        {"not inside another header", "GET / HTTP/1.1\r\nX-A: Host: 127.0.0.1\r\n\r\n", "localhost:8080"},
        {"the first of two", "GET / HTTP/1.1\r\nHost: one\r\nHost: two\r\n\r\n", "one"},
        {"a line still arriving does not count", "GET / HTTP/1.1\r\nHost: 127.0.0.1:80", "localhost:8080"},
        {"nothing after the header block", "GET / HTTP/1.1\r\n\r\nHost: other\r\n", "localhost:8080"},
        {"bare LF lines", "GET / HTTP/1.1\nHost: other\n\n", "other"},
        {"empty value does not take the next line", "GET / HTTP/1.1\r\nHost:\r\nAccept: x\r\n\r\n", "localhost:8080"},
        {"value is the next word", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "a"},
        {"value cut at 1023 characters", "GET / HTTP/1.1\r\nHost: " + longHost + "\r\n\r\n", longHost.substr(0, 1023)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostValue(c.request, 8080), c.host);
    }
}

// The request mixes letter cases, extra blanks, a repeated header and a line without a colon, none
// of which may upset the other values.
TEST(Headers, ValuesCountsAndTheRequestAsParsed) {
    const std::string request =
        "GET /control?play HTTP/1.1\r\nHost: 127.0.0.1:8080\r\norigin:  http://a.test \r\n"
        "Sec-Fetch-Site: Cross-Site\r\nHost: again\r\nNoColon\r\n\r\n";
    // The name matches in any case, and the blanks on both sides of the value are removed.
    EXPECT_EQ(headerValue(request, "ORIGIN"), "http://a.test");
    EXPECT_EQ(headerValue(request, "Referer"), std::nullopt);
    // Both Host lines count although their values differ. parseRequest keeps the first value and
    // passes the count on, so that a caller can refuse a doubled header.
    EXPECT_EQ(headerCount(request, "host"), 2);
    const std::optional<HttpRequest> parsed = parseRequest(request, 8080);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->path, "/control");
    EXPECT_EQ(parsed->query, "play");
    EXPECT_EQ(parsed->host, "127.0.0.1:8080");
    EXPECT_EQ(parsed->hostHeaders, 2);
    EXPECT_EQ(parsed->origin, "http://a.test");
    // This value is turned to lower case, so code that uses it can compare it directly.
    EXPECT_EQ(parsed->fetchSite, "cross-site");
    // A missing header is an empty optional, not an empty string, which keeps "not sent" apart
    // from "sent without a value".
    EXPECT_EQ(parseRequest("GET / HTTP/1.1\r\n\r\n", 8080)->origin, std::nullopt);
}

// Complete means that the server can answer now, not that the request is valid. "GE" may still
// become GET and has to wait, whereas "P" never can, so its refusal need not wait for more bytes.
TEST(RequestComplete, TableOfCases) {
    const struct {
        const char* text;
        bool complete;
    } cases[] = {
        {"", false},
        {"GE", false},
        {"GET /status HTTP/1.1", false},
        {"GET /status HTTP/1.1\r\n", false},
        {"GET /status HTTP/1.1\r\nHost: a\r\n", false},
        {"GET /status HTTP/1.1\r\nHost: a\r\n\r", false},
        {"GET /status HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"GET /status HTTP/1.1\r\n\r\n", true},
        {"GET /status\n\n", true},
        // What can already be seen not to be a GET request is answered at once.
        {"P", true},
        {"POST /control?play HTTP/1.1", true},
        {"\x16\x03\x01", true},
        {"GET \r\n", true},
    };
    // The text itself is added to the failure message, as the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(requestComplete(c.text), c.complete) << c.text;
}

// With 16 added, 984 becomes 1000 and shows a full second, while 983 becomes 999 and stays below
// it. The last field is not hundredths: 999 ms shows as 30 and 516 ms as 15. Hours run on past 24,
// and the largest input wraps in 32 bits to 15 ms and so shows zero.
TEST(FormatClock, SplitsAfterAddingSixteenMilliseconds) {
    const struct {
        uint32_t ms;
        const char* text;
    } cases[] = {
        {0, "00:00:00.00"},           {984, "00:00:01.00"},          {983, "00:00:00.30"},
        {3723500, "01:02:03.15"},     {90000000, "25:00:00.00"},     {4294967295u, "00:00:00.00"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatClock(c.ms), c.text) << c.ms;
}

// Scanning resumes after the inserted text; otherwise replacing "a" by "aa" would never end. In
// "aaa" the pattern "aa" matches once and the last letter stays, giving "ba". An empty pattern
// leaves the text as it is.
TEST(ReplaceAll, ScansLeftToRightWithoutRescanning) {
    const struct {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* result;
    } cases[] = {
        {"a$HOSTb$HOST", "$HOST", "x", "axbx"},
        {"aaa", "a", "aa", "aaaaaa"},
        {"aaaa", "aa", "b", "bb"},
        {"aaa", "aa", "b", "ba"},
        {"no hit", "$HOST", "x", "no hit"},
        {"", "$HOST", "x", ""},
        {"abc", "", "x", "abc"},
        {"$HOST", "$HOST", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(replaceAll(c.text, c.pattern, c.replacement), c.result) << c.text;
}

// Host encoding keeps letters, digits, dots, hyphens, underscores, colons and square brackets, so
// ports and IPv6 addresses stay readable.
TEST(TextEscapes, HtmlAndHost) {
    EXPECT_EQ(escapeHtml("Garden & <Pool> \"a\" 'b'"), "Garden &amp; &lt;Pool&gt; &quot;a&quot; &#39;b&#39;");
    EXPECT_EQ(escapeHtml("Plain Hall"), "Plain Hall");
    EXPECT_EQ(percentEncodeHost("127.0.0.1:8080"), "127.0.0.1:8080");
    EXPECT_EQ(percentEncodeHost("[::1]:8080"), "[::1]:8080");
    EXPECT_EQ(percentEncodeHost("My-Host_1.local"), "My-Host_1.local");
    // Encoding goes byte by byte: the two UTF-8 bytes at the end become two escapes, %C3 and %A9.
    EXPECT_EQ(percentEncodeHost("a'b<c>/?&%\x7f\xc3\xa9"), "a%27b%3Cc%3E%2F%3F%26%25%7F%C3%A9");
}

}  // namespace
