/*
 * Picks one answer for a parsed request by comparing its path, then tries the query forms in a
 * fixed order where the first match wins. The handlers act directly on the shared shell state and
 * its viewer, and test for a viewer before each use, so requests still get an answer while there
 * is none. Changes answer with a bodiless 204, lookups with plain text, and pages with HTML whose
 * variable text is escaped or encoded first.
 */
#include "remote/endpoints.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/shell_state.h"
#include "app/viewer.h"
#include "remote/assets.h"
#include "remote/control_server.h"

namespace {

constexpr std::string_view TEXT = "text/plain";
constexpr std::string_view HTML = "text/html";
constexpr std::string_view NOT_FOUND_PAGE = "<h1>Not Found</h1><i>Error 404</i>";
constexpr std::string_view IGNORED = "CONTROL IGNORED";
constexpr std::string_view UNKNOWN_SCENE = "[unknown]";
constexpr std::string_view INTERFACE_TEMPLATE_HEAD =
    "<html><head><title>Orvalis Player Rud-uz-Irad</title></head><body><iframe src='";
constexpr std::string_view INTERFACE_TEMPLATE_TAIL = "?h=$HOST' width='100%' height='100%' /></body></html>";

// Query forms. A key pattern matches optional blanks, the key, optional blanks, "=" and then
// the number with its own leading blanks; whatever follows the number is ignored.

const char* skipBlanks(const char* at) {
    while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n' || *at == '\v' || *at == '\f') ++at;
    return at;
}

// After "<blanks>key<blanks>=", or nothing.
const char* afterKey(const std::string& query, std::string_view key) {
    const char* at = skipBlanks(query.c_str());
    // The comparison stops at the query's terminator, so a query shorter than the key just fails.
    // A longer word that begins with the key passes here but fails at the "=" test: "settle=1"
    // does not count as "set".
    if (std::strncmp(at, key.data(), key.size()) != 0) return nullptr;
    at = skipBlanks(at + key.size());
    return *at == '=' ? at + 1 : nullptr;
}

// A decimal integer after optional blanks and sign; values beyond int are clamped.
std::optional<int> readInt(const char* at) {
    // A null from afterKey passes straight through, which lets keyedInt chain the two calls
    // without a test of its own.
    if (!at) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(at, &end, 10);
    // No digits were read, so "set=abc" gives nothing instead of a 0 that would select the first
    // scene.
    if (end == at) return std::nullopt;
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
    std::strtof(at, &end);
    return end != at;
}

std::optional<std::string_view> sceneName(int index) {
    if (!shell.viewer) return std::nullopt;
    return shell.viewer->sceneName(index);
}

int countScenes() {
    // Asks for names from 0 upwards until one is missing, so the count relies on indices without
    // gaps. Without a viewer the first lookup already fails and the count is 0.
    int count = 0;
    while (sceneName(count)) ++count;
    return count;
}

void answerScenes(Connection& connection, const std::string& query) {
    // "set=2" jumps to scene 2 and answers its name, while a bare "2" answers the name without
    // moving. The index goes to the viewer unchecked by this function; one without a name is
    // answered as unknown.
    if (std::optional<int> index = keyedInt(query, "set")) {
        if (shell.viewer) shell.viewer->goToScene(*index);
        sendResponse(connection, TEXT, 200, sceneName(*index).value_or(UNKNOWN_SCENE));
    } else if (std::optional<int> shown = readInt(query.c_str())) {
        sendResponse(connection, TEXT, 200, sceneName(*shown).value_or(UNKNOWN_SCENE));
    } else if (query == "count") {
        sendResponse(connection, TEXT, 200, std::to_string(countScenes()));
    } else {
        sendResponse(connection, TEXT, 200, "");
    }
}

void answerControl(Connection& connection, const std::string& query) {
    // Positions and targets are accepted and read but not applied.
    if (keyedNumbers(query, "pos") || keyedNumbers(query, "at")) {
        sendStatusBlock(connection, 204);
    } else if (query == "reset") {
        if (shell.viewer) shell.viewer->selectScene(-1);
        sendStatusBlock(connection, 204);
    } else if (query == "play") {
        if (shell.viewer) shell.viewer->playAnimation();
        sendStatusBlock(connection, 204);
    } else if (query == "pause") {
        // This is a toggle: a second "pause" resumes. It works on the shell, so it takes effect
        // without a viewer too.
        shell.paused = !shell.paused;
        sendStatusBlock(connection, 204);
    } else {
        sendResponse(connection, TEXT, 200, IGNORED);
    }
}

void answerRender(Connection& connection, const std::string& query) {
    if (std::optional<int> fse = keyedInt(query, "fse")) {
        // The number is stored as given through the viewer's pointer, with no range check here.
        if (shell.viewer) *shell.viewer->postEffects = *fse;
        sendStatusBlock(connection, 204);
    } else if (std::optional<int> bright = keyedInt(query, "fullbright")) {
        // Every nonzero number is stored as 2, so "fullbright=1" and "fullbright=7" have the same
        // effect.
        if (shell.viewer) *shell.viewer->fullBright = *bright ? 2 : 0;
        sendStatusBlock(connection, 204);
    } else {
        sendResponse(connection, TEXT, 200, IGNORED);
    }
}

}  // namespace

std::string remoteControlPage() {
    const char* setting = std::getenv("ORVALIS_REMOTE_PAGE");
    return setting && *setting ? std::string(setting) : std::string(REMOTE_PAGE_PATH);
}

std::string statusPage() {
    // The path is a fixed array, and the bounded length keeps the read inside it even when no
    // terminator fits.
    const std::string_view file(shell.modelPath, strnlen(shell.modelPath, sizeof shell.modelPath));
    std::string page;
    page.reserve(1024);
    // The time shown runs up to the last tick, not to the moment of the request.
    page += "<b>Time:</b> " + formatClock(shell.lastTickMs - controlServer.serverStartMs) + "<br>\n";
    page += "<b>Player Version:</b> " + std::to_string(buildNumber()) + "<br>\n";
    page += "<b>Filename:</b> " + escapeHtml(file) + "<br>\n";
    page += "<b>Viewport:</b> " + std::to_string(shell.windowWidth) + " x " + std::to_string(shell.windowHeight) +
            "<br>\n";
    // The counter is both the index asked for and, once a name is missing, the total printed below
    // the list.
    int listed = 0;
    for (; std::optional<std::string_view> name = sceneName(listed); ++listed)
        page += "<b>Scene:</b> " + escapeHtml(*name) + "<br>\n";
    page += "<b>Total Scenes:</b> " + std::to_string(listed) + "<br>\n";
    return page;
}

std::string interfacePage(std::string_view host) {
    std::string page(INTERFACE_TEMPLATE_HEAD);
    page += remoteControlPage();
    page += INTERFACE_TEMPLATE_TAIL;
    // The host comes from the request and lands inside a quoted attribute, so it is encoded first:
    // a single quote becomes %27 and cannot end the attribute. The replacement runs over the
    // finished page, so a $HOST inside a configured page address is filled in as well.
    return replaceAll(page, "$HOST", percentEncodeHost(host));
}

// Paths are compared whole and with case, so "/Status" and "/status/" both end in the 404 branch.
// Each branch must send exactly one answer, because the caller finishes the connection right
// afterwards.
void answerRequest(Connection& connection, const HttpRequest& request) {
    const std::string& path = request.path;
    if (path == "/" || path == "/status") {
        sendResponse(connection, HTML, 200, statusPage());
    } else if (path == "/scenes") {
        answerScenes(connection, request.query);
    } else if (path == "/version") {
        sendResponse(connection, TEXT, 200, std::to_string(buildNumber()));
    } else if (path == "/control") {
        answerControl(connection, request.query);
    } else if (path == "/render") {
        answerRender(connection, request.query);
    } else if (path == "/interface") {
        sendResponse(connection, HTML, 200, interfacePage(request.host));
    } else if (path == "/preview") {
        // The announced length and the body come from the same span, so the client receives
        // exactly the number of bytes it was told to expect.
        const std::span<const char> image = previewImage();
        sendResponseHead(connection, "image/jpeg", 200, image.size());
        sendBody(connection, image);
    } else if (path == REMOTE_PAGE_PATH) {
        sendResponse(connection, "text/html; charset=utf-8", 200, remotePageHtml());
    } else {
        sendResponse(connection, HTML, 404, NOT_FOUND_PAGE);
    }
}
