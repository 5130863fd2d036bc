// orvalis-pack sections FILE
#include <sys/stat.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "common/hash.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"
#include "scene/package_zip.h"
#include "tools/pack/commands.h"

namespace {

// The sections the player reads.
constexpr std::array<const char*, 11> PLAYER_SECTIONS = {
    "version", "lights", "irrcache", "materials", "geometry", "units",
    "watermark", "URL", "navigation", "scenetimes", "skybox",
};

// Entries carry only a name hash, so the name is found by hashing each known section name until
// one matches. A "-" means the hash belongs to none of the listed names.
const char* sectionName(uint32_t hash) {
    for (const char* name : PLAYER_SECTIONS)
        if (fnv1Hash(name) == hash) return name;
    return "-";
}

void printListing(const char* path, const char* kind, const ArchiveHeader& header, int64_t size) {
    // lastEntry is an index, not a count: 4 means five entries, and -1 gives a count of 0, which
    // stops after the summary line.
    const int32_t count = header.lastEntry + 1;
    std::printf("%s: %s, %" PRId64 " bytes, %d %s\n", path, kind, size, count, count == 1 ? "entry" : "entries");
    if (count == 0) return;
    // The newest entry of each hash is the one readers get; older ones are shadowed by it.
    std::unordered_map<uint32_t, int32_t> newest;
    // Ascending order matters: a later entry overwrites an earlier one with the same hash, leaving
    // the highest index.
    for (int32_t i = 0; i < count; ++i) newest[header.entries[i].nameHash] = i;
    std::printf("%5s  %-10s  %-10s  %10s  %10s  %s\n", "index", "hash", "name", "offset", "size", "shadowed by");
    for (int32_t i = header.lastEntry; i >= 0; --i) {
        const ArchiveEntry& entry = header.entries[i];
        const int32_t current = newest[entry.nameHash];
        std::printf("%5d  0x%08" PRIx32 "  %-10s  %10d  %10d", i, entry.nameHash, sectionName(entry.nameHash),
                    entry.offset, entry.size);
        // If entries 0 and 2 share a hash, row 0 ends with 2 and row 2 has an empty last column.
        if (current != i) std::printf("  %d", current);
        std::printf("\n");
    }
}

}  // namespace

int sectionsCommand(int argc, char** argv) {
    if (argc != 1) return reportUsage("sections");
    const char* path = argv[0];
    if (!checkReadable(path)) return EXIT_FAILURE;
    PackageEntry entry;
    PackageStatus status = openPackageEntry(entry, path, packagePassword());
    if (status == PackageStatus::Ok) {
        ArchiveHeader header;
        // With -1 there is no output descriptor; the call is made for the header, which the
        // listing needs.
        status = extractPackageEntry(entry, -1, &header);
        if (status != PackageStatus::Ok) return reportError("%s %s", path, packageStatusText(status));
        printListing(path, "package", header, static_cast<int64_t>(entry.size));
        return EXIT_SUCCESS;
    }
    // Only NotZip falls through to the plain archive attempt. Any other failure is reported as a
    // package error, so it is not mistaken for an unknown format.
    if (status != PackageStatus::NotZip) return reportError("%s %s", path, packageStatusText(status));
    ContentArchive archive;
    archive.openReadOnly(path);
    if (!archive.isOpen()) return reportError("%s is neither a package nor a content archive", path);
    struct stat info {};
    fstat(fileno(archive.file), &info);
    // Here the size is that of the whole file, while the package branch prints the entry's size.
    printListing(path, "content archive", archive.header, info.st_size);
    return EXIT_SUCCESS;
}
