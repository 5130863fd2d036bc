// orvalis-pack cache [clean]
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "scene/cache_folder.h"
#include "tools/pack/commands.h"

namespace {

// One row of the listing. It holds its own copy of the name, so rows can be sorted and printed
// after the folder walk has ended.
struct Listed {
    std::string relative;
    uint64_t size;
    int64_t modified;
};

int listCache(const CacheFolder& folder) {
    std::vector<Listed> files;
    uint64_t total = 0;
    forEachCacheItem(folder, [&](const CacheItem& item) {
        // Files with other names are neither listed nor added to the total.
        if (!isCacheFileName(item.name)) return;
        files.push_back(Listed{item.relative, item.size, item.modified});
        total += item.size;
    });
    // Sorts by descending time; files with equal times come in no fixed order.
    std::sort(files.begin(), files.end(), [](const Listed& a, const Listed& b) { return a.modified > b.modified; });
    std::printf("%s: %zu cache %s, %" PRIu64 " bytes, limit %" PRIu64 " bytes\n", folder.path.c_str(), files.size(),
                files.size() == 1 ? "file" : "files", total, cacheLimitBytes());
    for (const Listed& f : files) {
        // The time is in nanoseconds since the epoch, and the division drops the fraction:
        // 1700000000500000000 becomes 1700000000.
        const std::time_t seconds = std::time_t(f.modified / 1000000000);
        std::tm local{};
        // The question mark stays in the column when the time cannot be converted to local time.
        char when[32] = "?";
        if (localtime_r(&seconds, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
        std::printf("%s  %12" PRIu64 "  %s\n", when, f.size, f.relative.c_str());
    }
    return EXIT_SUCCESS;
}

}  // namespace

// No argument lists, the single word "clean" removes, and anything else is a usage error.
int cacheCommand(int argc, char** argv) {
    const bool clean = argc == 1 && std::string_view(argv[0]) == "clean";
    if (argc > 1 || (argc == 1 && !clean)) return reportUsage("cache");
    CacheFolder folder;
    // A folder that is absent counts as success with zero files; any other failure to open is
    // reported with its reason and gives a failure status.
    if (!folder.open(false)) {
        if (!folder.absent) return reportError("%s", folder.reason.c_str());
        // Nothing was ever extracted: an empty cache.
        if (clean) std::printf("%s: removed 0 files, 0 bytes\n", folder.path.c_str());
        else std::printf("%s: 0 cache files, 0 bytes, limit %" PRIu64 " bytes\n", folder.path.c_str(), cacheLimitBytes());
        return EXIT_SUCCESS;
    }
    if (!clean) return listCache(folder);
    const CacheTally removed = cleanCache(folder);
    std::printf("%s: removed %" PRIu64 " %s, %" PRIu64 " bytes\n", folder.path.c_str(), removed.files,
                removed.files == 1 ? "file" : "files", removed.bytes);
    return EXIT_SUCCESS;
}
