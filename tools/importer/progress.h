// A progress bar on standard error for long tool steps: percent, rate and time left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

struct Progress {
    // total counts steps; a texel that takes `stepsPerItem` steps is shown as one in the rate.
    Progress(std::string label, uint64_t total, bool enabled, unsigned stepsPerItem = 1);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void add(uint64_t n) { done.fetch_add(n, std::memory_order_relaxed); }
    // Redraws the bar when it was last drawn a while ago; called by the thread that waits for
    // the workers, between its waits.
    void tick();
    // Draws the bar at 100 % and ends its line.
    void finish();

    std::string label;
    uint64_t total;
    bool enabled;
    bool terminal;
    unsigned stepsPerItem;
    std::atomic<uint64_t> done{0};
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point lastDrawn;
    int lastTenth = -1;
    void draw(bool final);
};

// "1:05" or "2:03:10".
std::string formatDuration(double seconds);
// "812", "12.3k", "1.25M".
std::string formatCount(double value);
