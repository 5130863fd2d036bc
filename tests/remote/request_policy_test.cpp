// The names this server answers to and the origins of page addresses.
#include <gtest/gtest.h>

#include "remote/request_policy.h"

namespace {

TEST(OwnHost, TableOfCases) {
    const struct {
        const char* host;
        uint16_t port;
        bool own;
    } cases[] = {
        {"127.0.0.1:8080", 8080, true},  {"localhost:8080", 8080, true}, {"LocalHost:8080", 8080, true},
        {"127.0.0.1:8081", 8080, false}, {"127.0.0.1", 8080, false},     {"127.0.0.1", 80, true},
        {"localhost", 80, true},         {"127.0.0.1:80", 80, true},     {"localhost.:8080", 8080, false},
        {"127.1:8080", 8080, false},     {"[::1]:8080", 8080, false},    {"evil.test:8080", 8080, false},
        {"127.0.0.1:8080.evil", 8080, false}, {"", 8080, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isOwnHost(c.host, c.port), c.own) << c.host << " on " << c.port;
}

// An origin keeps a port only if it is not the scheme's default: 443 disappears from https, 8000
// stays on http. User and password are dropped, and an address without an http or https scheme, or
// without a host, gives empty text.
TEST(OriginOf, TableOfCases) {
    const struct {
        const char* address;
        const char* origin;
    } cases[] = {
        {"https://Example.test/player/remote.php", "https://example.test"},
        {"http://example.test:8000/a?b#c", "http://example.test:8000"},
        {"https://example.test:443/", "https://example.test"},
        {"http://example.test:80", "http://example.test"},
        {"http://user:pw@example.test/x", "http://example.test"},
        {"HTTP://EXAMPLE.TEST?x", "http://example.test"},
        {"/remote", ""},
        {"//example.test/x", ""},
        {"javascript:alert(1)", ""},
        {"ftp://example.test/", ""},
        {"http:///path", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(originOf(c.address), c.origin) << c.address;
}

}  // namespace
