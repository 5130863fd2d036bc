/*
 * Draws a progress bar on standard error from an atomic step counter that worker threads may raise
 * while one thread draws. Calls to tick reach draw about four times a second at most, and finish
 * sets the counter to the total before the closing draw. The drawing state is not atomic, so tick,
 * draw and finish belong on one thread.
 */
#include "tools/importer/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

Progress::Progress(std::string text, uint64_t all, bool on, unsigned steps)
    : label(std::move(text)), total(all), enabled(on), terminal(isatty(STDERR_FILENO) != 0), stepsPerItem(std::max(1u, steps)),
      start(std::chrono::steady_clock::now()), lastDrawn(start) {}

std::string formatDuration(double seconds) {
    const long s = std::max(0L, long(std::lround(seconds)));
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string formatCount(double value) {
    char text[32];
    if (value >= 1e6) std::snprintf(text, sizeof text, "%.2fM", value / 1e6);
    else if (value >= 1e4) std::snprintf(text, sizeof text, "%.1fk", value / 1e3);
    else std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

void Progress::draw(bool final) {
    if (!enabled) return;
    // Capping at total keeps the unsigned total - now below from wrapping when more steps were
    // added than announced.
    const uint64_t now = std::min(done.load(std::memory_order_relaxed), total);
    const double fraction = total ? double(now) / double(total) : 1.0;
    const int percent = int(fraction * 100.0);
    // Without a terminal the bar is written as separate lines, one per tenth.
    if (!terminal && !final && percent / 10 == lastTenth) return;
    // lastTenth starts at -1, so without a terminal the first draw prints even at 0 %.
    lastTenth = percent / 10;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = elapsed > 0 ? double(now) / elapsed : 0.0;
    // Assumes the mean rate so far holds: 300 of 1200 steps in 10 s give 30 per second and 30 s
    // left.
    const double left = rate > 0 ? double(total - now) / rate : 0.0;
    constexpr int WIDTH = 30;
    const int filled = int(fraction * WIDTH);
    char bar[WIDTH + 1];
    for (int i = 0; i < WIDTH; ++i) bar[i] = i < filled ? '#' : '-';
    bar[WIDTH] = 0;
    std::fprintf(stderr, "%s%s [%s] %3d%%  %s texels/s  %s %s%s", terminal ? "\r" : "", label.c_str(), bar, percent,
                 formatCount(rate / double(stepsPerItem)).c_str(), final ? formatDuration(elapsed).c_str() : formatDuration(left).c_str(),
                 final ? "total" : "left", terminal && !final ? "   " : "\n");
    std::fflush(stderr);
}

void Progress::tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDrawn < std::chrono::milliseconds(250)) return;
    lastDrawn = now;
    draw(false);
}

void Progress::finish() {
    done.store(total);
    draw(true);
}
