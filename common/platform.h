// The small layer between the player and the operating system.
#pragma once

#include <cstdint>
#include <string>

// Milliseconds from a monotonic clock, as a wrapping unsigned 32-bit count.
uint32_t clockMs();

// The user's temporary folder with its trailing '/': $TMPDIR when set, else /tmp.
std::string tempDirectory();

// Hands a web address to the desktop's default handler (xdg-open) without a shell and
// without waiting. Only http and https addresses are handed over; answers whether one was.
bool openWebAddress(const char* url);
