// The private folder of extracted packages: "orvalis-cache-UID" inside the temporary folder,
// made 0700 and used only while it is a real folder of this user with exactly that mode, so no
// other user can plant, read or replace a cache file. Least recently written files beyond a
// total size are removed whenever a new one is added.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr const char* CACHE_LIMIT_VARIABLE = "ORVALIS_CACHE_LIMIT_MB";
inline constexpr uint64_t DEFAULT_CACHE_LIMIT_MB = 4096;
// Partial files older than this are taken to be left over from a killed extraction.
inline constexpr int64_t STALE_PARTIAL_SECONDS = 300;

// Why a file or folder could not be made in the temporary folder, from the call's errno:
// "no space left in the temporary folder PATH", "... is read-only", "... does not exist".
std::string temporaryFolderProblem(int error);

// The folder's path inside the temporary folder, with its trailing '/'.
std::string cacheFolderPath();
// The total size the cache files may take: $ORVALIS_CACHE_LIMIT_MB mebibytes when it is a
// decimal number, else the default of 4 GiB.
uint64_t cacheLimitBytes();

struct CacheFolder {
    int fd = -1;
    std::string path;     // with its trailing '/'
    std::string reason;   // why it could not be opened, for messages
    bool absent = false;  // it could not be opened because it does not exist (and create was not set)

    CacheFolder() = default;
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;
    ~CacheFolder();

    // Opens the folder, making it when create is set and it does not exist, and removes this
    // user's stale partial files from it. Answers false (with reason) when the temporary
    // folder is missing, read-only or full, or the folder is a link, not a folder, another
    // user's, or open to others.
    bool open(bool create);
};

// One file found in the cache folder.
struct CacheItem {
    int dirFd;              // the folder holding it (valid during the visit only)
    std::string name;       // inside dirFd
    std::string relative;   // below the cache folder
    uint64_t size;
    int64_t modified;       // nanoseconds since the epoch: when it was last extracted
    dev_t device;
    ino_t inode;
};

// Visits the regular files of this user below the folder (links are never followed), in no
// particular order. Folders deeper than a few levels are not entered.
void forEachCacheItem(const CacheFolder& folder, const std::function<void(const CacheItem&)>& visit);
// Whether a name is a cache file or a partial one.
bool isCacheFileName(std::string_view name);
bool isPartialFileName(std::string_view name);

struct CacheTally {
    uint64_t files = 0;
    uint64_t bytes = 0;
};
// Removes the least recently written cache files until the rest fit in limit bytes; the file
// (device, inode) just written is kept whatever its size. Answers what was removed.
CacheTally trimCache(const CacheFolder& folder, uint64_t limit, dev_t keepDevice, ino_t keepInode);
// Removes every cache file, the partial files older than STALE_PARTIAL_SECONDS and the folders
// left empty. Answers what was removed.
CacheTally cleanCache(const CacheFolder& folder);
