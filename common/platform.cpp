#include "common/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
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
    if (!url || !isWebAddress(url)) return false;
    // The opener is started from a short-lived intermediate process that is waited for here:
    // the opener then belongs to the system's reaper and never stays behind as a zombie.
    char opener[] = "xdg-open";
    std::string target(url);
    char* argv[] = {opener, target.data(), nullptr};
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return false;
    const pid_t middle = fork();
    if (middle < 0) {
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }
    if (middle == 0) {
        close(pipeEnds[0]);
        pid_t pid = 0;
        const char started = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) == 0 ? 1 : 0;
        (void)!write(pipeEnds[1], &started, 1);
        _exit(0);
    }
    close(pipeEnds[1]);
    char started = 0;
    const bool told = read(pipeEnds[0], &started, 1) == 1;
    close(pipeEnds[0]);
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return told && started == 1;
}
