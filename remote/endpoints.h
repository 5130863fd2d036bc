// The control server's answers to the paths it knows: status, scenes, version, playback
// control, render switches, the interface page, the preview picture and the remote page.
#pragma once

#include <string>
#include <string_view>

#include "remote/http.h"

// Where the built-in remote control page is served.
inline constexpr std::string_view REMOTE_PAGE_PATH = "/remote";

// The address of the page that "/interface" embeds: $ORVALIS_REMOTE_PAGE when set and not
// empty, else the built-in page.
std::string remoteControlPage();

// Sends the one answer to a parsed request (every path, known or not).
void answerRequest(Connection& connection, const HttpRequest& request);

// The bodies, exposed for their tests.
std::string statusPage();
std::string interfacePage(std::string_view host);
