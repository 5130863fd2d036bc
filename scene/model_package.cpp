#include "scene/model_package.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/hash.h"
#include "common/platform.h"
#include "scene/package_file.h"
#include "scene/package_zip.h"

namespace {

// Cache files sit in a shared folder under predictable names: only their owner may read them.
constexpr unsigned CACHE_PERMISSIONS = 0600;
constexpr unsigned PACKAGE_PERMISSIONS = 0666;

bool copyPath(char (&target)[PACKAGE_PATH_CAPACITY], std::string_view text) {
    if (text.size() >= PACKAGE_PATH_CAPACITY) return false;
    std::memcpy(target, text.data(), text.size());
    target[text.size()] = '\0';
    return true;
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

std::optional<CachePath> packageCachePath(std::string_view sourcePath, const std::string& tempFolder) {
    CachePath path;
    path.folder = tempFolder;
    path.relative = "s" + std::to_string(fnv1Hash(sourcePath)) + "_" + packageBaseName(sourcePath) + ".cache";
    // A '\' in the base name separates folders, as it would where such names come from.
    for (char& c : path.relative)
        if (c == '\\') c = '/';
    for (size_t start = 0; start <= path.relative.size();) {
        const size_t end = std::min(path.relative.find('/', start), path.relative.size());
        if (std::string_view(path.relative).substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    path.full = path.folder + path.relative;
    if (path.full.size() >= PACKAGE_PATH_CAPACITY) return std::nullopt;
    return path;
}

std::unique_ptr<ModelPackage> ModelPackage::open(const char* path, PackageMode packageMode) {
    auto package = std::make_unique<ModelPackage>();
    package->mode = packageMode;
    if (!path || !copyPath(package->sourcePath, path)) return package;
    const std::optional<CachePath> cache = packageCachePath(path, tempDirectory());
    if (cache) copyPath(package->cachePath, cache->full);

    if (packageMode == PackageMode::Write) {
        if (cache) package->archive.open(package->cachePath, true, CACHE_PERMISSIONS);
        return package;
    }

    PackageEntry entry;
    bool passwordOpens = openPackageEntry(entry, path, packagePassword()) == PackageStatus::Ok;
    if (passwordOpens) {
        if (!cache) return package;
        std::fprintf(stderr, "uncompressing %s to %s\n", package->sourcePath, package->cachePath);
        // Extracted under a fresh private name and renamed into place only when complete, so a
        // failed extraction leaves an earlier cache file as it was; the archive then opens on that.
        PendingFile pending;
        if (pending.beginInside(cache->folder, cache->relative, CACHE_PERMISSIONS)) {
            const PackageStatus extracted = extractPackageEntry(entry, pending.fd, nullptr);
            if (extracted == PackageStatus::Ok) pending.commit();
            // The entry's password check is one byte, so one wrong password in 256 passes it and
            // shows only here: such a password is taken as any other wrong one, not as a failed
            // extraction that would open an earlier cache file of the package.
            passwordOpens = extracted != PackageStatus::WrongPassword;
        }
    }
    // Not a zip, or not one this password opens: the file itself is taken as the archive.
    if (!passwordOpens) copyPath(package->cachePath, path);
    package->archive.open(package->cachePath, false, CACHE_PERMISSIONS);
    return package;
}

int ModelPackage::close() {
    int status = archive.close();
    if (mode == PackageMode::Write && sourcePath[0] && cachePath[0]) {
        std::fprintf(stderr, "compressing %s to %s\n", cachePath, sourcePath);
        // A package that could not be written is reported, not passed off as success.
        if (writePackage(cachePath, sourcePath, packagePassword(), PACKAGE_PERMISSIONS, true) != PackageStatus::Ok &&
            status == 0)
            status = -1;
    }
    return status;
}
