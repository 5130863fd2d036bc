#include "scene/model_package.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hash.h"
#include "scene/cache_folder.h"
#include "scene/package_file.h"
#include "scene/package_zip.h"

namespace {

// Cache files are for their owner alone, also inside the private folder.
constexpr unsigned CACHE_PERMISSIONS = 0600;
constexpr unsigned PACKAGE_PERMISSIONS = 0666;

bool copyPath(char (&target)[PACKAGE_PATH_CAPACITY], std::string_view text) {
    if (text.size() >= PACKAGE_PATH_CAPACITY) return false;
    std::memcpy(target, text.data(), text.size());
    target[text.size()] = '\0';
    return true;
}

// One part of a cache path made to fit in a file name: a longer one keeps its start (whole
// UTF-8 sequences only), then '~' and the hash of the whole part, then ".cache" for the last.
std::string fitFileName(std::string_view part, bool last) {
    if (part.size() <= NAME_MAX) return std::string(part);
    char tag[16];
    std::snprintf(tag, sizeof tag, "~%08x", unsigned(fnv1Hash(part)));
    const std::string_view suffix = last ? std::string_view(".cache") : std::string_view();
    size_t keep = NAME_MAX - std::strlen(tag) - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(part[keep]) & 0xC0) == 0x80) --keep;
    return std::string(part.substr(0, keep)) + tag + std::string(suffix);
}

// Why the cache file could not be written, as the temporary folder's problem.
void cannotExtract(ModelPackage& package, int error) {
    package.problem = PackageProblem::CannotExtract;
    package.problemText = temporaryFolderProblem(error);
}

// Extracts the entry into a new file of the cache folder and opens the archive on its
// descriptor. Answers false when the password turned out wrong (the caller then takes the file
// itself as the archive); any other failure leaves the archive closed and says why.
bool extractToCache(ModelPackage& package, PackageEntry& entry, const CachePath& cache) {
    CacheFolder folder;
    if (!folder.open(true)) {
        package.problem = PackageProblem::CannotExtract;
        package.problemText = folder.reason;
        return true;
    }
    // Written under a fresh private name and renamed into place when complete. Nothing is ever
    // reopened by name: should the rename fail, the file is still used through its descriptor.
    PendingFile pending;
    if (!pending.beginInside(folder.fd, cache.relative, CACHE_PERMISSIONS)) {
        cannotExtract(package, errno);
        return true;
    }
    const PackageStatus extracted = extractPackageEntry(entry, pending.fd, nullptr);
    switch (extracted) {
        case PackageStatus::Ok: break;
        // The entry's password check is one byte, so one wrong password in 256 passes it and
        // shows only here: such a password is taken as any other wrong one.
        case PackageStatus::WrongPassword: return false;
        case PackageStatus::WriteFailed: cannotExtract(package, errno); return true;
        case PackageStatus::NotArchive:
            package.problem = PackageProblem::NotArchive;
            package.problemText = "the package's entry is not a content archive";
            return true;
        default:
            package.problem = PackageProblem::Damaged;
            package.problemText = std::string("the package ") + packageStatusText(extracted);
            return true;
    }
    struct stat info {};
    ::fstat(pending.fd, &info);
    pending.commit();
    const int fd = pending.releaseFd();
    pending.abandon();   // removes the fresh name when the rename failed
    package.archive.openDescriptor(fd, false);
    trimCache(folder, cacheLimitBytes(), info.st_dev, info.st_ino);
    return true;
}

// The empty archive a package in PackageMode::Write collects its sections in.
void createEmptyCache(ModelPackage& package, const CachePath& cache) {
    CacheFolder folder;
    PendingFile pending;
    if (!folder.open(true) || !pending.beginInside(folder.fd, cache.relative, CACHE_PERMISSIONS)) return;
    ArchiveHeader header{};
    std::memcpy(header.magic, "OVCA", 4);
    header.capacity = ARCHIVE_CAPACITY;
    header.lastEntry = -1;
    if (!writeAll(pending.fd, &header, sizeof header)) return;
    pending.commit();
    const int fd = pending.releaseFd();
    pending.abandon();
    package.archive.openDescriptor(fd, false);
}

}  // namespace

const char* packagePassword() {
    const char* value = std::getenv(PACKAGE_PASSWORD_VARIABLE);
    return (value && *value) ? value : DEFAULT_PACKAGE_PASSWORD;
}

std::string packageBaseName(std::string_view sourcePath) {
    std::string_view base = sourcePath;
    const size_t slash = sourcePath.rfind('/');
    if (slash != std::string_view::npos) {
        base = sourcePath.substr(slash + 1);
    } else if (const size_t backslash = sourcePath.rfind('\\'); backslash != std::string_view::npos) {
        base = sourcePath.substr(backslash + 1);
    }
    if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
    std::string name(base);
    for (char& c : name) {
        switch (c) {
            case ' ': case ',': case '-': case '<': case '>': case '[': case ']': c = '_'; break;
            default: break;
        }
    }
    return name;
}

std::optional<CachePath> packageCachePath(std::string_view sourcePath, const std::string& cacheFolder) {
    CachePath path;
    path.folder = cacheFolder;
    std::string relative = "s" + std::to_string(fnv1Hash(sourcePath)) + "_" + packageBaseName(sourcePath) + ".cache";
    // A '\' in the base name separates folders, as it would where such names come from.
    for (char& c : relative)
        if (c == '\\') c = '/';
    for (size_t start = 0; start <= relative.size();) {
        const size_t end = std::min(relative.find('/', start), relative.size());
        const std::string_view part = std::string_view(relative).substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (start > 0) path.relative += '/';
        path.relative += fitFileName(part, end == relative.size());
        start = end + 1;
    }
    path.full = path.folder + path.relative;
    if (path.full.size() >= PACKAGE_PATH_CAPACITY) return std::nullopt;
    return path;
}

std::unique_ptr<ModelPackage> ModelPackage::open(const char* path, PackageMode packageMode, SourceAccess access) {
    auto package = std::make_unique<ModelPackage>();
    package->mode = packageMode;
    if (!path || !copyPath(package->sourcePath, path)) return package;
    const std::optional<CachePath> cache = packageCachePath(path, cacheFolderPath());
    if (cache) copyPath(package->cachePath, cache->full);

    if (packageMode == PackageMode::Write) {
        if (cache) createEmptyCache(*package, *cache);
        return package;
    }

    PackageEntry entry;
    const PackageStatus zip = openPackageEntry(entry, path, packagePassword());
    if (zip == PackageStatus::Ok) {
        if (!cache) {
            package->problem = PackageProblem::CannotExtract;
            package->problemText = "the cache file's name would be longer than " +
                                   std::to_string(PACKAGE_PATH_CAPACITY - 1) + " bytes";
            return package;
        }
        std::fprintf(stderr, "uncompressing %s to %s\n", package->sourcePath, package->cachePath);
        if (extractToCache(*package, entry, *cache)) return package;
    }
    // Kept for messages: why the file is not taken as a package.
    package->problemText = std::string("the file ") +
                           packageStatusText(zip == PackageStatus::Ok ? PackageStatus::WrongPassword : zip);
    // Not a zip, or not one this password opens: the file itself is taken as the archive.
    copyPath(package->cachePath, path);
    if (access == SourceAccess::ReadOnly)
        package->archive.openReadOnly(package->cachePath);
    else
        package->archive.open(package->cachePath, false, CACHE_PERMISSIONS);
    return package;
}

std::string packageSourceProblem(const char* path) {
    if (!path) return "no path";
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!examined) return std::strerror(errno);
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return "a folder, not a file";
    if (S_ISFIFO(info.st_mode)) return "a FIFO, not a regular file";
    if (S_ISSOCK(info.st_mode)) return "a socket, not a regular file";
    return "a device, not a regular file";
}

int ModelPackage::close() {
    // The zip is made from the cache file's own descriptor, never from its name.
    int cacheFd = -1;
    if (mode == PackageMode::Write && archive.isOpen()) cacheFd = ::fcntl(fileno(archive.file), F_DUPFD_CLOEXEC, 0);
    int status = archive.close();
    if (mode == PackageMode::Write && sourcePath[0] && cachePath[0]) {
        std::fprintf(stderr, "compressing %s to %s\n", cachePath, sourcePath);
        // A package that could not be written is reported, not passed off as success.
        if (writePackageFrom(cacheFd, sourcePath, packagePassword(), PACKAGE_PERMISSIONS, true) != PackageStatus::Ok &&
            status == 0)
            status = -1;
    }
    if (cacheFd >= 0) ::close(cacheFd);
    return status;
}
