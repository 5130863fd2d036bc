// Which requests the control server answers. A page on another site must not read or steer the
// player: requests must name this server itself as their Host (a name that merely resolves to
// the loopback address does not), and commands must not come from another origin's page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "remote/http.h"

// Whether a Host value names this server: 127.0.0.1 or localhost with its port (or without a
// port when that is 80), letters in any case.
bool isOwnHost(std::string_view host, uint16_t port);

// The origin of an absolute http or https address ("scheme://host[:port]" in lower case, no
// user part, no default port); empty for anything else.
std::string originOf(std::string_view address);

// 0 when the request may be answered, else the status of the refusal (403). A command (one
// that changes the viewer) is refused when its Origin is neither this server nor
// trustedOrigin (the configured remote page's), or, without an Origin, when Sec-Fetch-Site
// says another site sent it.
int refusalCode(const HttpRequest& request, uint16_t port, std::string_view trustedOrigin, bool command);
