// Fuzzes the reading of content archives and packages: the input is taken as a file that is
// opened as a package (zip layer, decryption, inflation, header check) and as a plain archive
// whose every section is then read through. Whatever the bytes, nothing may crash or read
// outside a buffer, and a file that is not a valid archive must come out byte for byte as it
// went in; a valid one may change in its header's state fields only.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/platform.h"
#include "scene/content_archive.h"
#include "scene/package_file.h"
#include "scene/package_zip.h"

namespace {

constexpr const char* PLAYER_SECTIONS[] = {"version", "lights", "irrcache", "materials", "geometry", "units",
                                           "watermark", "URL", "navigation", "scenetimes", "skybox"};

const std::string& inputPath() {
    static const std::string path = [] {
        std::string p = tempDirectory() + "orvalis-archive-fuzz-" + std::to_string(getpid()) + ".ovca";
        std::atexit([] { unlink(inputPath().c_str()); });
        return p;
    }();
    return path;
}

std::vector<uint8_t> readBack(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    uint8_t block[65536];
    for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) bytes.insert(bytes.end(), block, block + n);
    close(fd);
    return bytes;
}

void readThrough(ContentArchive& archive) {
    static uint8_t block[4096];
    size_t total = 0;
    for (size_t n; (n = archive.read(block, 1, sizeof block)) > 0;) total += n;
    const int32_t current = archive.header.currentEntry;
    if (total != size_t(archive.header.entries[current].size)) std::abort();
    archive.closeSection();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = inputPath();
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !writeAll(fd, data, size)) std::abort();
        close(fd);
    }

    PackageEntry entry;
    if (openPackageEntry(entry, path.c_str(), "marbleway") == PackageStatus::Ok) {
        ArchiveHeader header;
        if (extractPackageEntry(entry, -1, &header) == PackageStatus::Ok && !isValidArchiveHeader(header, int64_t(entry.size)))
            std::abort();
    }

    bool valid = false;
    {
        ContentArchive archive;
        archive.open(path.c_str(), false);
        valid = archive.isOpen();
        if (valid) {
            for (int32_t i = archive.header.lastEntry; i >= 0; --i) {
                if (archive.openSectionByHash(archive.header.entries[i].nameHash, 'r') != SECTION_READ) std::abort();
                readThrough(archive);
            }
            for (const char* name : PLAYER_SECTIONS)
                if (archive.openSection(name, "rb") == SECTION_READ) readThrough(archive);
        }
        archive.close();
    }

    const std::vector<uint8_t> after = readBack(path);
    if (after.size() != size) std::abort();
    for (size_t i = 0; i < size; ++i) {
        const bool stateField = valid && int64_t(i) >= ARCHIVE_STATE_OFFSET && int64_t(i) < ARCHIVE_HEADER_SIZE;
        if (!stateField && after[i] != data[i]) std::abort();
    }
    return 0;
}
