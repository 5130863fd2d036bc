// Every endpoint answered by the real server on a real loopback socket.
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/shell_state.h"
#include "render/viewer.h"
#include "remote/assets.h"
#include "remote/control_server.h"
#include "remote/endpoints.h"
#include "remote/support/endpoint_fixture.h"
#include "remote/support/http_client.h"

namespace {

// Sends requests to the control server over a loopback socket and compares the replies with
// expected text. The fixture supplies the port, the shell state and the viewer with its engine,
// all in the test's own process, so a test can write that state directly, make a request and then
// look at both the reply and the state left behind. Short replies are compared as whole strings,
// headers included; long or binary ones are fetched with curl, parsed and checked in parts.
// ORVALIS_REMOTE_PAGE is process-wide, so the tests that set it unset it again.
const std::string STATUS_BODY =
    "<b>Time:</b> 01:02:03.15<br>\n"
    "<b>Player Version:</b> 4929<br>\n"
    "<b>Filename:</b> /models/Villa &amp; Garden &lt;2&gt;.ovp<br>\n"
    "<b>Viewport:</b> 800 x 600<br>\n"
    "<b>Scene:</b> Hall<br>\n"
    "<b>Scene:</b> Garden &amp; Pool<br>\n"
    "<b>Scene:</b> Roof &lt;top&gt;<br>\n"
    "<b>Total Scenes:</b> 3<br>\n"
    "<b>Post Effects:</b> off<br>\n"
    "<b>Full Bright:</b> off<br>\n"
    "<b>Paused:</b> no<br>\n"
    "<b>Lighting:</b> normal<br>\n";

// The refusal has neither body nor Content-Length, so the closing of the connection marks its end.
// It is compared whole, so one more header on the server's side fails every test that uses it.
const std::string STATUS_403 = "HTTP/1.1 403 OK\r\nConnection: close\r\nServer: reveZEZUVurazo\r\n\r\n";

TEST_F(ControlEndpoints, AnswersEveryPathByteForByte) {
    const std::string notFound = answer(404, "text/html", "<h1>Not Found</h1><i>Error 404</i>");
    // An unrecognised command is still answered with 200 and this text, while an accepted one
    // gives a bare 204, so a client tells them apart by the status code.
    const std::string ignored = answer(200, "text/plain", "CONTROL IGNORED");
    // The request is raw text, so a row can also send what no HTTP client would. For /scenes a
    // leading number picks the scene: "1abc" gives scene 1 and "5" is out of range and gives
    // [unknown], whereas a query with no number, such as "counts", gives an empty body. Names come
    // unescaped here because the type is text/plain; the status page shows the same names escaped.
    const struct {
        const char* name;
        std::string request;
        std::string expected;
    } cases[] = {
        {"status", get("/status"), answer(200, "text/html", STATUS_BODY)},
        {"root is the status", get("/"), answer(200, "text/html", STATUS_BODY)},
        {"status ignores its query", get("/status?x=1"), answer(200, "text/html", STATUS_BODY)},
        {"paths are case-sensitive", get("/STATUS"), notFound},
        {"unknown path", get("/favicon.ico"), notFound},
        {"a prefix is not the path", get("/statusx"), notFound},
        {"POST is refused", "POST /control?play HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 405 OK\r\nConnection: close\r\nServer: reveZEZUVurazo\r\n\r\n"},
        {"garbage is refused", "\x16\x03\x01 binary", "HTTP/1.1 405 OK\r\nConnection: close\r\nServer: reveZEZUVurazo\r\n\r\n"},
        {"scene count", get("/scenes?count"), answer(200, "text/plain", "3")},
        {"scene name by index", get("/scenes?2"), answer(200, "text/plain", "Roof <top>")},
        {"scene name out of range", get("/scenes?5"), answer(200, "text/plain", "[unknown]")},
        {"negative scene name", get("/scenes?-1"), answer(200, "text/plain", "[unknown]")},
        {"trailing text after the number", get("/scenes?1abc"), answer(200, "text/plain", "Garden & Pool")},
        {"other scene query", get("/scenes?hello"), answer(200, "text/plain", "")},
        {"count must be exact", get("/scenes?counts"), answer(200, "text/plain", "")},
        {"scenes without query", get("/scenes"), answer(200, "text/plain", "")},
        {"version", get("/version"), answer(200, "text/plain", "4929")},
        {"version ignores its query", get("/version?x"), answer(200, "text/plain", "4929")},
        {"pos read and ignored", get("/control?pos=1,2,3"), STATUS_ONLY_204},
        {"pos with one number", get("/control?pos=7"), STATUS_ONLY_204},
        {"at read and ignored", get("/control?at=4.5,0,1"), STATUS_ONLY_204},
        {"pos without a number", get("/control?pos="), ignored},
        {"play", get("/control?play"), STATUS_ONLY_204},
        {"control is exact", get("/control?Play"), ignored},
        {"control without query", get("/control"), ignored},
        {"render unknown switch", get("/render?brightness=1"), ignored},
        {"render without number", get("/render?fse=on"), ignored},
        {"interface", get("/interface"),
         answer(200, "text/html",
                "<html><head><title>Orvalis Player Rud-uz-Irad</title></head><body><iframe "
                "src='/remote?h=127.0.0.1:" + std::to_string(port) + "' width='100%' height='100%' /></body></html>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the complete reply also pins the header order, the blank line and the body
        // length.
        EXPECT_EQ(roundTrip(port, c.request), c.expected);
    }
}

// A bare number in the query only reads a name; set= is the form that starts a move to a scene.
TEST_F(ControlEndpoints, SceneNameQueryDoesNotMoveTheCamera) {
    // A copy, not a reference: it must keep the position from before the request to be worth
    // comparing afterwards.
    const Vec4 eye = engine().camera.eye;
    EXPECT_EQ(roundTrip(port, get("/scenes?2")), answer(200, "text/plain", "Roof <top>"));
    EXPECT_EQ(engine().camera.eye.x, eye.x);
    // The clock rests at -1 while no transition runs and is zero or more once one has begun, so
    // this catches a move that has started but not yet shifted the eye.
    EXPECT_EQ(engine().transition.clock, -1.0f);
}

// The same request is sent twice because it toggles: 0 becomes 1, then 1 becomes 0. A client that
// repeats it undoes its first command.
TEST_F(ControlEndpoints, PauseTogglesTheTicks) {
    EXPECT_EQ(roundTrip(port, get("/control?pause")), STATUS_ONLY_204);
    EXPECT_EQ(shell.clock.paused, 1);
    EXPECT_EQ(roundTrip(port, get("/control?pause")), STATUS_ONLY_204);
    EXPECT_EQ(shell.clock.paused, 0);
}

// Each step starts from what the previous one left, and both switches are checked every time, so a
// command that disturbs the other switch is noticed. After "fse=1", for example, "fullbright=5"
// must give 1 and 2.
TEST_F(ControlEndpoints, RenderSwitches) {
    const struct {
        const char* query;
        // The stored values differ in kind: fse=3 is kept as 3, while fullbright=5 is stored as 2.
        int postEffects;
        int fullBright;
    } steps[] = {
        {"fse=1", 1, 0}, {"fullbright=5", 1, 2}, {"fse=0", 0, 2}, {"fullbright=0", 0, 0}, {"fse=3", 3, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.query);
        EXPECT_EQ(roundTrip(port, get(std::string("/render?") + s.query)), STATUS_ONLY_204);
        // Read through the viewer's pointers, so the command must reach the very variables the
        // viewer looks at.
        EXPECT_EQ(*viewer->postEffects, s.postEffects);
        EXPECT_EQ(*viewer->fullBright, s.fullBright);
    }
}

TEST_F(ControlEndpoints, InterfaceEncodesTheHostAndNamesTheConfiguredPage) {
    // The expected page is prefix, page address, "?h=", host and suffix. The prefix ends just
    // inside the opening quote of src and the suffix begins with the closing one, so whatever
    // stands between them must not contain a bare quote.
    const std::string prefix =
        "<html><head><title>Orvalis Player Rud-uz-Irad</title></head><body><iframe src='";
    const std::string suffix = "' width='100%' height='100%' /></body></html>";

    // Without a Host header the host is localhost with the listening port.
    EXPECT_EQ(roundTrip(port, "GET /interface HTTP/1.1\r\n\r\n"),
              answer(200, "text/html", prefix + "/remote?h=localhost:" + std::to_string(port) + suffix));
    // The host that get sends by default, and so the one every page in the table below must carry.
    const std::string own = "127.0.0.1:" + std::to_string(port);
    // Host names are matched without regard to case, but the page repeats the client's own
    // spelling.
    EXPECT_EQ(roundTrip(port, get("/interface", "Host: LocalHost:" + std::to_string(port) + "\r\n")),
              answer(200, "text/html", prefix + "/remote?h=LocalHost:" + std::to_string(port) + suffix));

    // Each setting is paired with the src text it must produce. In the third row the quotes become
    // &#39;, the angle brackets &lt; and &gt;, and the ampersand &amp;, so the browser still sees
    // one attribute value. The last row begins with a slash but is no path: browsers read a double
    // slash as the start of another host.
    const struct {
        const char* setting;
        std::string src;
    } pages[] = {
        {"http://example.test/resources/player/zaz.php", "http://example.test/resources/player/zaz.php"},
        {"/other/page.html", "/other/page.html"},
        // A page address that tries to leave the attribute stays inside it.
        {"https://example.test/a'onload='alert(1)'<b>&", "https://example.test/a&#39;onload=&#39;alert(1)&#39;&lt;b&gt;&amp;"},
        // Only web addresses and paths are embedded; anything else gives the built-in page.
        {"javascript:alert(1)", "/remote"},
        {"data:text/html,<script>alert(1)</script>", "/remote"},
        {"example.test/page", "/remote"},
        {"//example.test/page", "/remote"},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.setting);
        // The setting is read when the request is answered, so it takes effect on a running
        // server. The final 1 lets each row overwrite the one before.
        setenv("ORVALIS_REMOTE_PAGE", p.setting, 1);
        EXPECT_EQ(roundTrip(port, get("/interface")), answer(200, "text/html", prefix + p.src + "?h=" + own + suffix));
    }
    // Left in place, the setting would change the /interface page and the permitted origin for
    // later tests in this process.
    unsetenv("ORVALIS_REMOTE_PAGE");
}

// With no model there is no scene to name or to go to, yet each request must still get a regular
// answer.
TEST_F(ControlEndpoints, EmptyViewerAnswersNoScenes) {
    // The count is -1 here, not 0, and both the status page and /scenes?count must show it as 0.
    engine().nav.sceneCount = -1;
    // Ending the text at its first byte makes the name empty; the Filename line stays in the page
    // with nothing after its label.
    shell.modelPath[0] = '\0';
    const std::string status =
        "<b>Time:</b> 01:02:03.15<br>\n<b>Player Version:</b> 4929<br>\n<b>Filename:</b> <br>\n"
        "<b>Viewport:</b> 800 x 600<br>\n<b>Total Scenes:</b> 0<br>\n<b>Post Effects:</b> off<br>\n"
        "<b>Full Bright:</b> off<br>\n<b>Paused:</b> no<br>\n<b>Lighting:</b> normal<br>\n";
    EXPECT_EQ(roundTrip(port, get("/status")), answer(200, "text/html", status));
    EXPECT_EQ(roundTrip(port, get("/scenes?count")), answer(200, "text/plain", "0"));
    EXPECT_EQ(roundTrip(port, get("/scenes?0")), answer(200, "text/plain", "[unknown]"));
    // Index 0 is already out of range without scenes, for setting as well as for reading.
    EXPECT_EQ(roundTrip(port, get("/scenes?set=0")), answer(200, "text/plain", "[unknown]"));
    // Commands are acknowledged with 204 even when there is nothing to reset or play.
    EXPECT_EQ(roundTrip(port, get("/control?reset")), STATUS_ONLY_204);
    EXPECT_EQ(roundTrip(port, get("/control?play")), STATUS_ONLY_204);
}

// Escaping makes the file name 1023 x 5 = 5115 bytes and the scene names 32 x 63 x 4 = 8064 bytes,
// so the page exceeds 13000 bytes and must arrive without being cut.
TEST_F(ControlEndpoints, LongestStatusPage) {
    // A 1023-byte file name and 32 scenes of 63 bytes, every byte needing an escape.
    std::memset(shell.modelPath, '&', 1023);
    // The terminator takes the 1024th byte; without it the server would read on past the name.
    shell.modelPath[1023] = '\0';
    engine().nav.sceneCount = MAX_SCENES;
    for (int i = 0; i < MAX_SCENES; ++i) {
        std::memset(engine().nav.scenes[i].name, '<', 63);
        // Same rule for a scene name: 63 characters and a terminator in the 64th byte.
        engine().nav.scenes[i].name[63] = '\0';
    }
    // The -i option makes curl print the headers too, which parseAnswer needs to split head from
    // body. The server is polled while curl runs, since nothing else in this process would answer
    // it.
    const std::optional<HttpAnswer> reply = parseAnswer(curlWhilePolling("-i http://127.0.0.1:" + std::to_string(port) + "/status"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 200);
    // The length must count the escaped bytes that are sent, not the shorter names they came from.
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
    std::string fileLine = "<b>Filename:</b> ";
    for (int i = 0; i < 1023; ++i) fileLine += "&amp;";
    // Including the line's ending in the search shows that the name was not cut short.
    EXPECT_NE(reply->body.find(fileLine + "<br>\n"), std::string::npos);
    std::string sceneLine = "<b>Scene:</b> ";
    for (int i = 0; i < 63; ++i) sceneLine += "&lt;";
    sceneLine += "<br>\n";
    size_t lines = 0;
    // Starting one character after each hit finds the next line without counting the same one
    // twice.
    for (size_t at = reply->body.find(sceneLine); at != std::string::npos; at = reply->body.find(sceneLine, at + 1)) ++lines;
    EXPECT_EQ(lines, 32u);
    // The count and the line after it follow the long list, so the page goes on past the scenes.
    EXPECT_NE(reply->body.find("<b>Total Scenes:</b> 32<br>\n<b>Post Effects:</b> "), std::string::npos);
}

// Reads the Exif pixel size (tags 0xA002 and 0xA003) from a JPEG's APP1 segment.
std::optional<std::pair<uint32_t, uint32_t>> exifPixelSize(const std::string& jpeg) {
    // A JPEG segment starts with a two-byte marker and a two-byte length, so its content begins
    // four bytes after the marker.
    const size_t app1 = jpeg.find("\xff\xe1");
    // The npos test must come first, since the offset is meaningless without a hit. The identifier
    // is built with an explicit length because it ends in two zero bytes that a plain literal
    // would lose.
    if (app1 == std::string::npos || jpeg.compare(app1 + 4, 6, std::string("Exif\0\0", 6)) != 0) return std::nullopt;
    // Four bytes of marker and length plus six of identifier make 10. Offsets inside the Exif data
    // count from here, so the rest is cut out to let them serve as plain indexes.
    const std::string tiff = jpeg.substr(app1 + 10);
    // II marks little-endian data, the only order the readers below handle; big-endian data ends
    // here with no result.
    if (tiff.compare(0, 4, "II*\0", 4) != 0) return std::nullopt;
    // The cast to uint8_t stops bytes from 0x80 up being sign-extended and filling the upper bits.
    // Using at() turns an offset beyond the data into an exception instead of a stray read.
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(tiff.at(at))) | uint32_t(uint8_t(tiff.at(at + 1))) << 8; };
    // The low half comes first: bytes 20 00 00 00 in hex give 0x20 | 0 << 16 = 32.
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    // Looks through one directory, which is a two-byte entry count followed by entries of 12
    // bytes: tag, type, value count and value. Returns nothing if the tag is absent.
    auto findTag = [&](size_t ifd, uint32_t tag) -> std::optional<uint32_t> {
        for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
            // Entry 1 of a directory at offset 8, for example, starts at 8 + 2 + 12 = 22.
            const size_t entry = ifd + 2 + 12 * i;
            // Type 3 is a 16-bit value that fills only the first two bytes of the value field, so
            // just those are read; other types are taken as 32 bits.
            if (u16(entry) == tag) return u16(entry + 2) == 3 ? u16(entry + 8) : u32(entry + 8);
        }
        return std::nullopt;
    };
    // Bytes 4 to 7 of the header hold the offset of the first directory. Its tag 0x8769 points to
    // the Exif directory, where the pixel sizes are kept, so two lookups are needed.
    const std::optional<uint32_t> exifIfd = findTag(u32(4), 0x8769);
    if (!exifIfd) return std::nullopt;
    const auto width = findTag(*exifIfd, 0xA002), height = findTag(*exifIfd, 0xA003);
    if (!width || !height) return std::nullopt;
    return std::pair(*width, *height);
}

// The preview is checked at three levels: the bytes sent, the markers and Exif data inside them,
// and the picture that a decoder makes of them.
TEST_F(ControlEndpoints, PreviewIsTheBuiltInJpegOfItsOwnLength) {
    const std::optional<HttpAnswer> reply =
        parseAnswer(curlWhilePolling("-i http://127.0.0.1:" + std::to_string(port) + "/preview"));
    ASSERT_TRUE(reply);
    const std::span<const char> image = previewImage();
    // The whole head is compared, so the announced length must be that of the built-in image.
    EXPECT_EQ(reply->head, head(200, "image/jpeg", image.size()));
    // The explicit size keeps zero bytes in the image from ending the string. A mismatch stops the
    // test, since the checks below would then examine the wrong data.
    ASSERT_EQ(reply->body, std::string(image.data(), image.size()));

    // Baseline JFIF: SOI, APP0 "JFIF", a baseline frame header and no progressive one.
    const std::string& jpeg = reply->body;
    EXPECT_EQ(jpeg.compare(0, 4, "\xff\xd8\xff\xe0"), 0);
    // The identifier sits at offset 6, after two bytes each for the start marker, the APP0 marker
    // and the segment length.
    EXPECT_EQ(jpeg.compare(6, 5, std::string("JFIF\0", 5)), 0);
    EXPECT_NE(jpeg.find("\xff\xc0"), std::string::npos);
    EXPECT_EQ(jpeg.find("\xff\xc2"), std::string::npos);
    // If the Exif data cannot be read, the empty optional simply compares unequal and the test
    // fails here without dereferencing it.
    EXPECT_EQ(exifPixelSize(jpeg), std::pair(uint32_t(PREVIEW_WIDTH), uint32_t(PREVIEW_HEIGHT)));

    int width = 0, height = 0, channels = 0;
    // The last argument asks for three channels per pixel whatever the file has; channels receives
    // the file's own count.
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()), int(jpeg.size()),
                                                  &width, &height, &channels, 3);
    // Stops before the free and the size checks, which mean nothing if decoding failed.
    ASSERT_NE(pixels, nullptr);
    stbi_image_free(pixels);
    // The decoded size is held against plain numbers, independent of the constants used for the
    // Exif check.
    EXPECT_EQ(width, 32);
    EXPECT_EQ(height, 23);
}

TEST_F(ControlEndpoints, RemotePageIsSelfContained) {
    const std::optional<HttpAnswer> reply =
        parseAnswer(curlWhilePolling("-i http://127.0.0.1:" + std::to_string(port) + "/remote"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 200);
    EXPECT_EQ(reply->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply->header("Content-Length"), std::to_string(reply->body.size()));
    // The page must be sent exactly as remotePageHtml gives it, with nothing filled in on the way.
    EXPECT_EQ(reply->body, remotePageHtml());
    // Everything it needs is inside it: no address outside the player.
    for (const char* outside : {"http:", "https:", "src=", "@import", "url("})
        EXPECT_EQ(reply->body.find(outside), std::string::npos) << outside;
    // The compared text is 12 characters long and admits only data: addresses, which carry their
    // content in themselves and so cause no request.
    for (size_t at = reply->body.find("href="); at != std::string::npos; at = reply->body.find("href=", at + 1))
        EXPECT_EQ(reply->body.compare(at, 12, "href=\"data:,"), 0) << reply->body.substr(at, 40);
}

// Repeats a few requests with an independent client, so that the server is not judged only by the
// tests' own socket code.
TEST_F(ControlEndpoints, CurlReadsStatusAndInterface) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Without -i curl prints the body alone, so no headers are expected here.
    EXPECT_EQ(curlWhilePolling(base + "/status"), STATUS_BODY);
    EXPECT_EQ(curlWhilePolling(base + "/scenes?count"), "3");
    const std::string localhost = "localhost:" + std::to_string(port);
    EXPECT_NE(curlWhilePolling("-H 'Host: " + localhost + "' " + base + "/interface").find("?h=" + localhost + "'"),
              std::string::npos);
    // The body is thrown away and only the status code printed. The port in the Host is right, so
    // the name alone causes the refusal.
    EXPECT_EQ(curlWhilePolling("-o /dev/null -w '%{http_code}' -H 'Host: attacker.test:" + std::to_string(port) + "' " +
                               base + "/status"),
              "403");
    EXPECT_EQ(curlWhilePolling("-o /dev/null -w '%{http_code}' -X POST " + base + "/control?play"), "405");
}

// A command needs every check to pass. Host may be missing, but if present must occur once and
// name this server with its port; Origin, if present, must be the server's own; Sec-Fetch-Site, if
// present, must be same-origin or none. The last row shows that a good value in one header does
// not make up for a bad one in another.
TEST_F(ControlEndpoints, OnlyRequestsToThisServerFromItsOwnPagesAreObeyed) {
    const std::string portText = std::to_string(port);
    const std::string own = "Host: 127.0.0.1:" + portText + "\r\n";
    const struct {
        const char* name;
        std::string request;
        // True means that the command takes effect, false that it gets a 403 and changes nothing.
        bool obeyed;
    } cases[] = {
        {"own address", get("/control?pause", own), true},
        {"localhost in capitals", get("/control?pause", "Host: LOCALHOST:" + portText + "\r\n"), true},
        {"host name in lower case", get("/control?pause", "host: 127.0.0.1:" + portText + "\r\n"), true},
        {"no Host at all", get("/control?pause", ""), true},
        {"curl-like, no browser headers", get("/scenes?set=1", own), true},
        {"own page (same origin)", get("/control?pause", own + "Sec-Fetch-Site: same-origin\r\n"), true},
        {"typed into the address bar", get("/control?pause", own + "Sec-Fetch-Site: none\r\n"), true},
        {"own origin", get("/render?fse=1", own + "Origin: http://127.0.0.1:" + portText + "\r\n"), true},
        {"own origin by name", get("/render?fse=1", own + "Origin: http://localhost:" + portText + "\r\n"), true},
        // A name that resolves to the loopback address is not this server.
        {"rebound name", get("/control?pause", "Host: attacker.test:" + portText + "\r\n"), false},
        {"own address, other port", get("/control?pause", "Host: 127.0.0.1:1\r\n"), false},
        {"own address without port", get("/control?pause", "Host: 127.0.0.1\r\n"), false},
        {"two Host lines", get("/control?pause", own + "Host: attacker.test\r\n"), false},
        {"Host hidden in the query", get("/control?pause&Host:127.0.0.1:" + portText, "Host: attacker.test\r\n"), false},
        {"Host hidden in another header", get("/control?pause", "X-Note: Host: 127.0.0.1:" + portText +
                                                                    "\r\nHost: attacker.test\r\n"), false},
        {"other origin", get("/control?pause", own + "Origin: http://attacker.test\r\n"), false},
        {"other port of this machine", get("/control?pause", own + "Origin: http://127.0.0.1:1\r\n"), false},
        {"opaque origin", get("/control?pause", own + "Origin: null\r\n"), false},
        {"an image on another site", get("/control?pause", own + "Sec-Fetch-Site: cross-site\r\n"), false},
        {"another site in capitals", get("/control?pause", own + "sec-fetch-site: Cross-Site\r\n"), false},
        {"a page on another port", get("/control?pause", own + "Sec-Fetch-Site: same-site\r\n"), false},
        {"other origin even if it claims same-origin",
         get("/control?pause", own + "Origin: http://attacker.test\r\nSec-Fetch-Site: same-origin\r\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three places where the rows' commands leave a trace are reset each time. Otherwise
        // an earlier row's effect could pass for this one's, and a pause request would toggle back
        // to 0.
        shell.clock.paused = 0;
        engine().postEffects = 0;
        engine().transition = SceneTransition{};
        const std::string reply = roundTrip(port, c.request);
        if (c.obeyed) {
            EXPECT_NE(reply, STATUS_403);
            // The obeyed rows use pause, fse=1 or set=1, and each leaves its mark in a different
            // one of these, so one mark is enough.
            EXPECT_TRUE(shell.clock.paused || engine().postEffects || engine().transition.clock >= 0.0f);
        } else {
            EXPECT_EQ(reply, STATUS_403);
            // The reply alone would not show a command that was carried out and then refused, so
            // all three traces are checked as well.
            EXPECT_EQ(shell.clock.paused, 0);
            EXPECT_EQ(engine().postEffects, 0);
            EXPECT_EQ(engine().transition.clock, -1.0f);
        }
    }
}

// Origin and Sec-Fetch-Site limit commands only, whereas the Host check covers reads too,
// including the /remote page.
TEST_F(ControlEndpoints, ReadsAreAnsweredToAnyPageButOnlyForThisServer) {
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Another page cannot read the answer (no CORS headers), so reads need only the Host check.
    EXPECT_EQ(roundTrip(port, get("/status", own + "Origin: http://attacker.test\r\nSec-Fetch-Site: cross-site\r\n")),
              answer(200, "text/html", STATUS_BODY));
    EXPECT_EQ(roundTrip(port, get("/scenes?2", own + "Sec-Fetch-Site: cross-site\r\n")),
              answer(200, "text/plain", "Roof <top>"));
    EXPECT_EQ(roundTrip(port, get("/status", "Host: attacker.test:" + std::to_string(port) + "\r\n")), STATUS_403);
    EXPECT_EQ(roundTrip(port, get("/remote", "Host: attacker.test\r\n")), STATUS_403);
}

TEST_F(ControlEndpoints, TheConfiguredRemotePageMaySendCommands) {
    const std::string own = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    setenv("ORVALIS_REMOTE_PAGE", "https://Example.test:443/player/remote.php", 1);
    // For the configured origin even a cross-site request is obeyed, which the other tests see
    // refused.
    EXPECT_EQ(roundTrip(port, get("/control?pause", own + "Origin: https://example.test\r\nSec-Fetch-Site: cross-site\r\n")),
              STATUS_ONLY_204);
    EXPECT_EQ(shell.clock.paused, 1);
    // The host is the same, but http is a different origin from https.
    EXPECT_EQ(roundTrip(port, get("/control?pause", own + "Origin: http://example.test\r\n")), STATUS_403);
    // Since pause toggles, a wrongly obeyed request would turn this back to 0.
    EXPECT_EQ(shell.clock.paused, 1);
    // The permission ends with the setting: the next request from that origin is refused without a
    // restart.
    unsetenv("ORVALIS_REMOTE_PAGE");
    EXPECT_EQ(roundTrip(port, get("/control?pause", own + "Origin: https://example.test\r\n")), STATUS_403);
    EXPECT_EQ(shell.clock.paused, 1);
}

// Any of the shown non-zero values counts as on: 3 for post effects, 2 for full bright. The
// Lighting line combines two switches, with "normal" when neither is set and a comma between the
// words when both are.
TEST_F(ControlEndpoints, StatusShowsTheSwitchesAsTheWindowHasThem) {
    const struct {
        int postEffects, lightingAlt, fullBright, paused;
        const char* lines;
    } cases[] = {
        {1, 0, 0, 0, "<b>Post Effects:</b> on<br>\n<b>Full Bright:</b> off<br>\n<b>Paused:</b> no<br>\n<b>Lighting:</b> normal<br>\n"},
        {0, 1, 0, 1, "<b>Post Effects:</b> off<br>\n<b>Full Bright:</b> off<br>\n<b>Paused:</b> yes<br>\n<b>Lighting:</b> light maps only<br>\n"},
        {3, 0, 2, 0, "<b>Post Effects:</b> on<br>\n<b>Full Bright:</b> on<br>\n<b>Paused:</b> no<br>\n<b>Lighting:</b> full bright<br>\n"},
        {0, 1, 2, 0, "<b>Post Effects:</b> off<br>\n<b>Full Bright:</b> on<br>\n<b>Paused:</b> no<br>\n<b>Lighting:</b> light maps only, full bright<br>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        engine().postEffects = c.postEffects;
        engine().lightingAlt = c.lightingAlt;
        engine().render.fullBright = c.fullBright;
        shell.clock.paused = c.paused;
        const std::optional<HttpAnswer> reply = parseAnswer(roundTrip(port, get("/status")));
        ASSERT_TRUE(reply);
        // Matching the end of the page from the scene total onwards also fixes the order of the
        // lines and shows that nothing follows them.
        EXPECT_TRUE(reply->body.ends_with(std::string("<b>Total Scenes:</b> 3<br>\n") + c.lines)) << reply->body;
    }
    // A command shows in the next status.
    shell.clock.paused = 0;
    EXPECT_EQ(roundTrip(port, get("/control?pause")), STATUS_ONLY_204);
    EXPECT_NE(roundTrip(port, get("/status")).find("<b>Paused:</b> yes<br>\n"), std::string::npos);
}

// Scene names are sent as plain text without escaping, so one like "Roof <top>" must not be taken
// for HTML by a browser that guesses types. The ignored command is included because its reply is
// plain text too.
TEST_F(ControlEndpoints, PlainTextIsNeverSniffedAsAnotherType) {
    for (const char* target : {"/version", "/scenes?1", "/scenes?count", "/control?nothing"}) {
        SCOPED_TRACE(target);
        const std::optional<HttpAnswer> reply = parseAnswer(roundTrip(port, get(target)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header("Content-Type"), "text/plain");
        EXPECT_EQ(reply->header("X-Content-Type-Options"), "nosniff");
    }
}

}  // namespace
