/*
 * Turns the text of one request into the complete text of its answer. respondTo parses the
 * request, asks the policy whether to refuse it and only then lets answerRequest pick an endpoint
 * by path. The endpoints read and change the player through the pointers in controlTarget, and
 * each null pointer there has a fallback, so the paths answer even without a viewer. Commands take
 * effect while their answer is being written, which is why the refusal has to come first.
 */
#include "remote/endpoints.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/build_number.h"
#include "render/viewer.h"
#include "remote/assets.h"
#include "remote/control_server.h"
#include "remote/request_policy.h"

ControlTarget controlTarget;

namespace {

// Looks through two pointers on every call, so a viewer that the shell replaces or removes is
// noticed at the next use.
Viewer* targetViewer() { return controlTarget.viewer ? *controlTarget.viewer : nullptr; }
bool targetPaused() { return controlTarget.paused && *controlTarget.paused; }
uint32_t targetValue(const uint32_t* value) { return value ? *value : 0u; }

constexpr std::string_view TEXT = "text/plain";
constexpr std::string_view HTML = "text/html";
constexpr std::string_view NOT_FOUND_PAGE = "<h1>Not Found</h1><i>Error 404</i>";
constexpr std::string_view IGNORED = "CONTROL IGNORED";
constexpr std::string_view UNKNOWN_SCENE = "[unknown]";
constexpr std::string_view INTERFACE_TEMPLATE_HEAD =
    "<html><head><title>Orvalis Player Rud-uz-Irad</title></head><body><iframe src='";
// interfacePage fills in $HOST after joining head, page address and tail.
constexpr std::string_view INTERFACE_TEMPLATE_TAIL = "?h=$HOST' width='100%' height='100%' /></body></html>";

// Query forms. A key pattern matches optional blanks, the key, optional blanks, "=" and then
// the number with its own leading blanks; whatever follows the number is ignored.

const char* skipBlanks(const char* at) {
    while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n' || *at == '\v' || *at == '\f') ++at;
    return at;
}

// After "<blanks>key<blanks>=", or nothing.
const char* afterKey(const std::string& query, std::string_view key) {
    // The terminating NUL of c_str() is neither a blank nor part of a key, so it stops both the
    // skipping and the comparison at the end of a short query. The pointer returned points into
    // query and is valid only as long as that string.
    const char* at = skipBlanks(query.c_str());
    if (std::strncmp(at, key.data(), key.size()) != 0) return nullptr;
    at = skipBlanks(at + key.size());
    // The "=" check also rejects longer words that merely begin with the key: for "set", the query
    // "settle=3" has "t" here and gives nothing.
    return *at == '=' ? at + 1 : nullptr;
}

// A decimal integer after optional blanks and sign; values beyond int are clamped.
std::optional<int> readInt(const char* at) {
    // Accepts the null from afterKey, so keyedInt can chain the two without a check of its own.
    if (!at) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(at, &end, 10);
    // No digits were read, as in "set=" or "set=x". This differs from a real 0, and the caller
    // goes on to its next form. "set=3abc" does give 3.
    if (end == at) return std::nullopt;
    // Matters where long is wider than int; where both have the same size, strtol has already
    // clamped the value.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int(value);
}

std::optional<int> keyedInt(const std::string& query, std::string_view key) { return readInt(afterKey(query, key)); }

// " key = %f,%f,%f" with at least the first number read.
bool keyedNumbers(const std::string& query, std::string_view key) {
    const char* at = afterKey(query, key);
    if (!at) return false;
    char* end = nullptr;
    // The value is dropped; only the movement of end counts. "pos=1.5,2,3" stops at the first
    // comma and is accepted.
    std::strtof(at, &end);
    return end != at;
}

// Gives nothing without a viewer, so the loops over scenes end at once and a lookup falls back to
// UNKNOWN_SCENE.
std::optional<std::string_view> sceneName(int index) {
    if (!targetViewer()) return std::nullopt;
    return targetViewer()->sceneName(index);
}

int countScenes() {
    // Relies on the viewer giving names without a gap from index 0 and nothing after the last one;
    // the first index without a name ends the count.
    int count = 0;
    while (sceneName(count)) ++count;
    return count;
}

// "set=2" switches to scene 2 and answers its name, a bare "2" answers the name without switching,
// and "count" answers the number of scenes. An index without a name still gets status 200, with
// "[unknown]" as the text.
void answerScenes(std::string& out, const std::string& query) {
    if (std::optional<int> index = keyedInt(query, "set")) {
        if (targetViewer()) targetViewer()->goToScene(*index);
        // Names the scene that was asked for, not the one the viewer shows now.
        writeResponse(out, TEXT, 200, sceneName(*index).value_or(UNKNOWN_SCENE));
    } else if (std::optional<int> shown = readInt(query.c_str())) {
        writeResponse(out, TEXT, 200, sceneName(*shown).value_or(UNKNOWN_SCENE));
    } else if (query == "count") {
        writeResponse(out, TEXT, 200, std::to_string(countScenes()));
    } else {
        writeResponse(out, TEXT, 200, "");
    }
}

// The words must match the query exactly, so "play " or "Play" is answered as ignored. A known
// word gets 204 even when there is no viewer to act on.
void answerControl(std::string& out, const std::string& query) {
    // Positions and targets are accepted and read but not applied.
    if (keyedNumbers(query, "pos") || keyedNumbers(query, "at")) {
        writeStatusBlock(out, 204);
    } else if (query == "reset") {
        if (targetViewer()) targetViewer()->selectScene(-1);
        writeStatusBlock(out, 204);
    } else if (query == "play") {
        if (targetViewer()) targetViewer()->playAnimation();
        writeStatusBlock(out, 204);
    } else if (query == "pause") {
        // A toggle: a second "pause" resumes, and a repeated request undoes the first.
        if (controlTarget.paused) *controlTarget.paused = !*controlTarget.paused;
        writeStatusBlock(out, 204);
    } else {
        writeResponse(out, TEXT, 200, IGNORED);
    }
}

void answerRender(std::string& out, const std::string& query) {
    if (std::optional<int> fse = keyedInt(query, "fse")) {
        // postEffects is a pointer, so the write lands in the switch that the viewer refers to.
        // The number is stored as sent, not reduced to 0 or 1.
        if (targetViewer()) *targetViewer()->postEffects = *fse;
        writeStatusBlock(out, 204);
    } else if (std::optional<int> bright = keyedInt(query, "fullbright")) {
        // Any nonzero number is stored as 2: "fullbright=1" and "fullbright=7" have the same
        // effect.
        if (targetViewer()) *targetViewer()->fullBright = *bright ? 2 : 0;
        writeStatusBlock(out, 204);
    } else {
        writeResponse(out, TEXT, 200, IGNORED);
    }
}

std::string_view onOff(int value) { return value ? "on" : "off"; }

std::string_view lightingMode(int lightMapsOnly, int fullBright) {
    if (lightMapsOnly && fullBright) return "light maps only, full bright";
    if (fullBright) return "full bright";
    return lightMapsOnly ? "light maps only" : "normal";
}

// The switches the window and the remote page share, so that a page can show them as they are.
std::string switchLines() {
    // Without a viewer all three read as 0, so the page shows "off" and "normal".
    const int postEffects = targetViewer() ? *targetViewer()->postEffects : 0;
    const int lightMapsOnly = targetViewer() ? *targetViewer()->lightingAlt : 0;
    const int fullBright = targetViewer() ? *targetViewer()->fullBright : 0;
    std::string lines;
    lines += "<b>Post Effects:</b> " + std::string(onOff(postEffects)) + "<br>\n";
    lines += "<b>Full Bright:</b> " + std::string(onOff(fullBright)) + "<br>\n";
    lines += "<b>Paused:</b> " + std::string(targetPaused() ? "yes" : "no") + "<br>\n";
    lines += "<b>Lighting:</b> " + std::string(lightingMode(lightMapsOnly, fullBright)) + "<br>\n";
    return lines;
}

}  // namespace

bool remotePageSettingUsable() {
    const char* setting = std::getenv("ORVALIS_REMOTE_PAGE");
    if (!setting || !*setting) return true;
    const std::string_view page(setting);
    // A path such as "/page" is fine, but browsers read "//name/page" as an address on another
    // host, so two slashes are refused. For other addresses originOf decides: it is empty unless
    // there is an http or https scheme and a host.
    return !originOf(page).empty() || (page.starts_with('/') && !page.starts_with("//"));
}

std::string remoteControlPage() {
    const char* setting = std::getenv("ORVALIS_REMOTE_PAGE");
    return setting && *setting && remotePageSettingUsable() ? std::string(setting) : std::string(REMOTE_PAGE_PATH);
}

std::string statusPage() {
    // strnlen stops at modelPathSize, so a path that fills its buffer without a terminating NUL is
    // not read past the end.
    const std::string_view file = controlTarget.modelPath
                                     ? std::string_view(controlTarget.modelPath, strnlen(controlTarget.modelPath, controlTarget.modelPathSize))
                                     : std::string_view();
    std::string page;
    page.reserve(1024);
    page += "<b>Time:</b> " + formatClock(targetValue(controlTarget.lastTickMs) - controlServer.serverStartMs) + "<br>\n";
    page += "<b>Player Version:</b> " + std::to_string(buildNumber()) + "<br>\n";
    page += "<b>Filename:</b> " + escapeHtml(file) + "<br>\n";
    page += "<b>Viewport:</b> " + std::to_string(targetValue(controlTarget.windowWidth)) + " x " + std::to_string(targetValue(controlTarget.windowHeight)) +
            "<br>\n";
    // Serves as the index and, after the loop, as the total, which saves a second pass through
    // countScenes.
    int listed = 0;
    for (; std::optional<std::string_view> name = sceneName(listed); ++listed)
        page += "<b>Scene:</b> " + escapeHtml(*name) + "<br>\n";
    page += "<b>Total Scenes:</b> " + std::to_string(listed) + "<br>\n";
    page += switchLines();
    return page;
}

std::string interfacePage(std::string_view host) {
    std::string page(INTERFACE_TEMPLATE_HEAD);
    page += escapeHtml(remoteControlPage());
    page += INTERFACE_TEMPLATE_TAIL;
    // Runs over the joined page, so a $HOST inside a configured page address is filled in too;
    // escapeHtml leaves it intact. Percent-encoding keeps quotes in the host from ending the src
    // attribute. With the built-in page and host "localhost:8080" the frame loads
    // "/remote?h=localhost:8080".
    return replaceAll(page, "$HOST", percentEncodeHost(host));
}

void answerRequest(std::string& out, const HttpRequest& request) {
    const std::string& path = request.path;
    if (path == "/" || path == "/status") {
        writeResponse(out, HTML, 200, statusPage());
    } else if (path == "/scenes") {
        answerScenes(out, request.query);
    } else if (path == "/version") {
        writeResponse(out, TEXT, 200, std::to_string(buildNumber()));
    } else if (path == "/control") {
        answerControl(out, request.query);
    } else if (path == "/render") {
        answerRender(out, request.query);
    } else if (path == "/interface") {
        writeResponse(out, HTML, 200, interfacePage(request.host));
    } else if (path == "/preview") {
        const std::span<const char> image = previewImage();
        writeResponse(out, "image/jpeg", 200, std::string_view(image.data(), image.size()));
    } else if (path == REMOTE_PAGE_PATH) {
        writeResponse(out, "text/html; charset=utf-8", 200, remotePageHtml());
    } else {
        writeResponse(out, HTML, 404, NOT_FOUND_PAGE);
    }
}

// Has to be kept in step with the answer functions: refusalCode checks where a request comes from
// only when this is true. A new path or query form that changes something must be added here.
// "/scenes?set=2" counts as a command, "/scenes?2" does not.
bool changesState(const HttpRequest& request) {
    if (request.path == "/control" || request.path == "/render") return true;
    return request.path == "/scenes" && keyedInt(request.query, "set").has_value();
}

std::string respondTo(std::string_view requestText, uint16_t listenPort) {
    std::string out;
    const std::optional<HttpRequest> request = parseRequest(requestText, listenPort);
    if (!request) {
        writeStatusBlock(out, 405);
    } else if (const int refusal = refusalCode(*request, listenPort, originOf(remoteControlPage()), changesState(*request))) {
        // When the remote page is a plain path, originOf gives an empty string and no outside
        // origin is accepted.
        writeStatusBlock(out, refusal);
    } else {
        answerRequest(out, *request);
    }
    return out;
}
