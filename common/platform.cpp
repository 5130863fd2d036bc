/*
 * Reads the clock and the environment directly, and starts the desktop's opener as a child process
 * whose id stays in a function-local list. Each later call of openWebAddress first collects the
 * children that have ended, then checks the new address.
 */
#include "common/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>
#include <cctype>

extern char** environ;

// Only the low 32 bits are kept, so the count wraps after about 49.7 days; unsigned differences
// stay right across one wrap.
uint32_t clockMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

std::string tempDirectory() {
    const char* env = std::getenv("TMPDIR");
    std::string dir = (env && *env) ? env : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
}

namespace {

bool isWebAddress(std::string_view url) {
    auto startsWithNoCase = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    if (!startsWithNoCase("http://") && !startsWithNoCase("https://")) return false;
    // Control characters never belong in an address handed to another program.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace

bool openWebAddress(const char* url) {
    // Openers started earlier are reaped here without waiting, so none stays a zombie for long.
    static std::vector<pid_t> started;
    // waitpid gives 0 only while the child still runs; an ended child or an error (-1) drops the
    // entry.
    std::erase_if(started, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
    if (!url || !isWebAddress(url)) return false;
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    char opener[] = "xdg-open";
    std::string target(url);
    char* argv[] = {opener, target.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, opener, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    started.push_back(pid);
    return true;
}
