// A model package: a password-protected zip whose one entry holds a content archive. Reading
// extracts the entry to a cache file in the temporary folder and opens the archive on it;
// writing creates an empty archive there and packs it into the zip on close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scene/content_archive.h"

enum class PackageMode : int32_t { Write = 0, Read = 1 };

inline constexpr size_t PACKAGE_PATH_CAPACITY = 1024;
inline constexpr const char* DEFAULT_PACKAGE_PASSWORD = "marbleway";
inline constexpr const char* PACKAGE_PASSWORD_VARIABLE = "ORVALIS_PACKAGE_PASSWORD";

// The package password: $ORVALIS_PACKAGE_PASSWORD when set and not empty, else "marbleway".
const char* packagePassword();

// The base name a cache file is named after: the text after the last '/' (or, when there is
// none, after the last '\'), cut at its last '.', with ' ' ',' '-' '<' '>' '[' ']' made '_'.
std::string packageBaseName(std::string_view sourcePath);

struct CachePath {
    std::string folder;     // the cache folder, with its trailing '/'
    std::string relative;   // "s<hash>_<base name>.cache", each '\' turned into '/'
    std::string full;       // folder + relative
};
// The cache file of a package path inside the cache folder (cacheFolderPath()). A '\' left in
// the base name implies folders below that folder. A part too long for one file name is cut
// and ends in '~' and the hash of what it was. Nothing when the path would not fit in
// PACKAGE_PATH_CAPACITY bytes or a ".." part would lead outside the folder.
std::optional<CachePath> packageCachePath(std::string_view sourcePath, const std::string& cacheFolder);

// Why a model path cannot be used at all (it does not open for reading, or is no regular file:
// a FIFO would block the first read for ever), or an empty text. Opening does not block.
std::string packageSourceProblem(const char* path);

// How a source that is a plain content archive is opened: for update (its header is written
// back on close) or only for reading (it stays byte for byte as it was).
enum class SourceAccess { Update, ReadOnly };

// Why a package that opens with the password has no archive open.
enum class PackageProblem {
    None,
    CannotExtract,   // the cache file could not be written (temporary folder full, read-only, ...)
    Damaged,         // the entry fails its CRC or ends early
    NotArchive,      // the entry is not a content archive
};

struct ModelPackage {
    ContentArchive archive;
    char cachePath[PACKAGE_PATH_CAPACITY] = {};
    PackageMode mode = PackageMode::Read;
    char sourcePath[PACKAGE_PATH_CAPACITY] = {};
    PackageProblem problem = PackageProblem::None;
    std::string problemText;   // the reason, for messages

    // Builds the package object and opens its archive; whether a file is open shows through
    // the archive. The object is large and lives on the heap. A package is extracted into a
    // new cache file in the private cache folder and used through the descriptor it was
    // written with; a failed extraction leaves no archive open (see problem).
    static std::unique_ptr<ModelPackage> open(const char* sourcePath, PackageMode mode,
                                              SourceAccess access = SourceAccess::Update);
    // Writes the archive header back and closes it; in PackageMode::Write packs the cache file
    // into the zip at sourcePath. Answers 0 on success (also when no file was open).
    int close();

    // The archive operations, applied to the package directly.
    int openSection(const char* name, const char* modeText) { return archive.openSection(name, modeText); }
    size_t read(void* buffer, size_t elementSize, size_t count) { return archive.read(buffer, elementSize, count); }
    size_t write(const void* buffer, size_t size) { return archive.write(buffer, size); }
    void closeSection() { archive.closeSection(); }
};
