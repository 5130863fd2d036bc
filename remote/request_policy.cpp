/*
 * Decides from a parsed request whether the server refuses it. The Host must name this server for
 * every request, reads included; commands must also come from an accepted origin. originOf brings
 * the configured page address into the form browsers send as Origin, so that refusalCode can
 * compare the two.
 */
#include "remote/request_policy.h"

namespace {

constexpr int FORBIDDEN = 403;

std::string lowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return result;
}

}  // namespace

// On port 8080 "LocalHost:8080" matches but "localhost" does not; on port 80 both "localhost" and
// "localhost:80" do.
bool isOwnHost(std::string_view host, uint16_t port) {
    const std::string name = lowerCase(host);
    const std::string suffix = ":" + std::to_string(port);
    for (std::string_view own : {"127.0.0.1", "localhost"}) {
        if (name == std::string(own) + suffix) return true;
        if (port == 80 && name == own) return true;
    }
    return false;
}

std::string originOf(std::string_view address) {
    const std::string text = lowerCase(address);
    std::string_view rest = text;
    std::string_view scheme;
    std::string_view defaultPort;
    if (rest.starts_with("http://")) {
        scheme = "http://";
        defaultPort = ":80";
    } else if (rest.starts_with("https://")) {
        scheme = "https://";
        defaultPort = ":443";
    } else {
        return "";
    }
    rest.remove_prefix(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.ends_with(defaultPort)) authority.remove_suffix(defaultPort.size());
    if (authority.empty()) return "";
    return std::string(scheme) + std::string(authority);
}

int refusalCode(const HttpRequest& request, uint16_t port, std::string_view trustedOrigin, bool command) {
    if (request.hostHeaders > 1 || !isOwnHost(request.host, port)) return FORBIDDEN;
    if (!command) return 0;
    if (request.origin) {
        const std::string_view origin = *request.origin;
        // The prefix test must come first: it fails for an origin shorter than 7 characters, such
        // as "null", for which substr(7) would throw.
        const bool own = equalsIgnoringCase(origin.substr(0, 7), "http://") && isOwnHost(origin.substr(7), port);
        // Without the emptiness test, an empty Origin header would equal an empty trustedOrigin.
        const bool trusted = !trustedOrigin.empty() && equalsIgnoringCase(origin, trustedOrigin);
        return own || trusted ? 0 : FORBIDDEN;
    }
    // Browsers that send no Origin still say where a request comes from. "same-site" is refused
    // too: another port of this machine is another program's page.
    const std::string& site = request.fetchSite;
    return site.empty() || site == "same-origin" || site == "none" ? 0 : FORBIDDEN;
}
