/*
 * Finds, checks and prunes a per-user cache folder below the temporary folder. CacheFolder::open
 * must succeed first: it leaves a checked descriptor in fd, or a reason and the absent flag.
 * Walking, trimming and cleaning then start from that descriptor and reach entries relative to
 * open folders, not by full path. Trimming and cleaning both run on forEachCacheItem, which passes
 * over entries of other users and symbolic links.
 */
#include "scene/cache_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <utility>
#include <vector>

#include "common/platform.h"

namespace {

constexpr mode_t FOLDER_MODE = 0700;
constexpr int MAX_DEPTH = 8;
constexpr std::string_view PARTIAL_PREFIX = ".orvalis-";
constexpr std::string_view PARTIAL_SUFFIX = ".part";
constexpr std::string_view CACHE_SUFFIX = ".cache";

// The effective uid in the name gives users who share one temporary folder separate cache folders.
std::string folderName() { return "orvalis-cache-" + std::to_string(::geteuid()); }

// Why a folder could not be made or written, in the words of the messages.
std::string folderProblem(int error, const std::string& temp) {
    switch (error) {
        case ENOENT: return "the temporary folder " + temp + " does not exist";
        case ENOTDIR: return "the temporary folder " + temp + " is not a folder";
        case EROFS: return "the temporary folder " + temp + " is read-only";
        case EACCES:
        case EPERM: return "the temporary folder " + temp + " cannot be written";
        case ENOSPC: return "no space left in the temporary folder " + temp;
        case EDQUOT: return "the disk quota of the temporary folder " + temp + " is used up";
        default: return "the temporary folder " + temp + ": " + std::strerror(error);
    }
}

// Whether a folder opened without following links may hold this user's cache files.
// A folder made just now may lack bits the umask took; its mode is set once it is open.
bool isPrivateFolder(int fd, std::string& reason, const std::string& path, bool madeNow) {
    // The checks read the open descriptor, not the path, so the answer holds for the very folder
    // the caller goes on to use.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        reason = "cannot examine the cache folder " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        reason = "the cache folder " + path + " is not a folder; it is not used";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        reason = "the cache folder " + path + " belongs to another user (uid " + std::to_string(info.st_uid) +
                 "); it is not used";
        return false;
    }
    // The mask 07777 takes in the setuid, setgid and sticky bits, so an existing folder with mode
    // 01700 is refused. One made just now passes if group and others have no bits: a umask of 0200
    // gives 0500, which is accepted here and set to 0700 by open.
    if ((info.st_mode & 07777) != FOLDER_MODE && !(madeNow && (info.st_mode & 077) == 0)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(info.st_mode & 07777));
        reason = "the cache folder " + path + " has mode " + mode + ", not 0700; it is not used";
        return false;
    }
    return true;
}

struct Entry {
    std::string name;
    struct stat info;
};

// The entries of an open folder (without "." and ".."), as they are now.
std::vector<Entry> listFolder(int dirFd) {
    // The list is complete before a caller acts on it, so callers may delete entries while they
    // loop over it.
    std::vector<Entry> out;
    // closedir closes the descriptor it was given, so it gets a duplicate and dirFd stays open for
    // the caller. Both share one read position, hence the rewind, without which a second listing
    // would start at the end.
    const int copy = ::dup(dirFd);
    if (copy < 0) return out;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return out;
    }
    ::rewinddir(dir);
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        Entry e{std::string(name), {}};
        // Links are examined themselves, not their targets, so they count neither as files nor as
        // folders later. An entry that vanished since readdir is left out.
        if (::fstatat(dirFd, item->d_name, &e.info, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(std::move(e));
    }
    ::closedir(dir);
    return out;
}

// Depth-first walk; prefix grows with each level, so a file x in folder a/b is reported as
// "a/b/x". The dirFd in an item from a subfolder is closed once that subfolder is done, so visit
// must use it at once and not keep it.
void visitFolder(int dirFd, const std::string& prefix, int depth, const std::function<void(const CacheItem&)>& visit) {
    const uid_t self = ::geteuid();
    for (const Entry& e : listFolder(dirFd)) {
        if (e.info.st_uid != self) continue;
        if (S_ISREG(e.info.st_mode)) {
            visit(CacheItem{dirFd, e.name, prefix + e.name, uint64_t(e.info.st_size), int64_t(e.info.st_mtim.tv_sec) * 1000000000 + e.info.st_mtim.tv_nsec,
                            e.info.st_dev, e.info.st_ino});
        } else if (S_ISDIR(e.info.st_mode) && depth < MAX_DEPTH) {
            const int sub = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) continue;
            struct stat info {};
            // The owner is checked again on the opened folder, because the name may have come to
            // mean another one since it was listed.
            if (::fstat(sub, &info) == 0 && info.st_uid == self) visitFolder(sub, prefix + e.name + "/", depth + 1, visit);
            ::close(sub);
        }
    }
}

// Removes the folders below dirFd that are empty (or became so).
void removeEmptyFolders(int dirFd, int depth) {
    for (const Entry& e : listFolder(dirFd)) {
        if (!S_ISDIR(e.info.st_mode) || e.info.st_uid != ::geteuid() || depth >= MAX_DEPTH) continue;
        const int sub = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        // Children go first, so that a folder holding only empty folders is itself empty when its
        // turn comes. The folder behind the outermost dirFd is not removed.
        removeEmptyFolders(sub, depth + 1);
        ::close(sub);
        ::unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR);   // fails, as it should, when not empty
    }
}

bool isStale(const CacheItem& item) {
    // item.modified is in nanoseconds and is cut to whole seconds before the comparison. A younger
    // partial file is not stale, as it may still be being written.
    return isPartialFileName(item.name) && int64_t(std::time(nullptr)) - item.modified / 1000000000 >= STALE_PARTIAL_SECONDS;
}

}  // namespace

std::string temporaryFolderProblem(int error) { return folderProblem(error, tempDirectory()); }

// The name is appended without a separator, so tempDirectory() has to end in a slash.
std::string cacheFolderPath() { return tempDirectory() + folderName() + "/"; }

uint64_t cacheLimitBytes() {
    const char* value = std::getenv(CACHE_LIMIT_VARIABLE);
    // Unset, empty, non-digit ("-5", "10M") or overlong values fall back to the default. Twelve
    // digits stay below 2^40, so the shift by 20 from megabytes to bytes cannot overflow 64 bits.
    // "512" gives 536870912; "0" is valid and gives a limit of 0.
    if (!value || !*value || std::strspn(value, "0123456789") != std::strlen(value) || std::strlen(value) > 12)
        return DEFAULT_CACHE_LIMIT_MB << 20;
    return std::strtoull(value, nullptr, 10) << 20;
}

bool isCacheFileName(std::string_view name) {
    // The strict comparison demands something before the suffix: "a.cache" passes, ".cache" alone
    // does not.
    return name.size() > CACHE_SUFFIX.size() && name.substr(name.size() - CACHE_SUFFIX.size()) == CACHE_SUFFIX;
}

bool isPartialFileName(std::string_view name) {
    return name.size() > PARTIAL_PREFIX.size() + PARTIAL_SUFFIX.size() && name.substr(0, PARTIAL_PREFIX.size()) == PARTIAL_PREFIX &&
           name.substr(name.size() - PARTIAL_SUFFIX.size()) == PARTIAL_SUFFIX;
}

CacheFolder::~CacheFolder() {
    if (fd >= 0) ::close(fd);
}

bool CacheFolder::open(bool create) {
    // A folder object can be opened again: the earlier descriptor and messages go first, so a
    // failure leaves fd at -1.
    if (fd >= 0) ::close(fd);
    fd = -1;
    reason.clear();
    absent = false;
    const std::string temp = tempDirectory();
    const std::string name = folderName();
    path = temp + name + "/";
    const int tempFd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tempFd < 0) {
        absent = !create && errno == ENOENT;
        reason = folderProblem(errno, temp);
        return false;
    }
    bool made = false;
    if (create) {
        // An existing folder is no error, but made stays false, so it must already have the exact
        // mode.
        if (::mkdirat(tempFd, name.c_str(), FOLDER_MODE) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            reason = folderProblem(errno, temp);
            ::close(tempFd);
            return false;
        }
    }
    // Looked at first without being read (O_PATH), so that another user's folder is refused for
    // what it is, not for being unreadable.
    const int found = ::openat(tempFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno.
    const int openError = errno;
    ::close(tempFd);
    if (found < 0) {
        // absent separates a folder that does not exist from one that was refused, which leaves it
        // false.
        absent = openError == ENOENT;
        if (openError == ENOENT) reason = "there is no cache folder " + path;
        else if (openError == ELOOP || openError == ENOTDIR) reason = "the cache folder " + path + " is not a folder; it is not used";
        else reason = "cannot open the cache folder " + path + ": " + std::strerror(openError);
        return false;
    }
    if (!isPrivateFolder(found, reason, path, made)) {
        ::close(found);
        return false;
    }
    // Opening "." relative to the checked descriptor gives a readable handle on that same folder.
    // Going by name again could reach a different one.
    fd = ::openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(found);
    if (fd < 0) {
        reason = "cannot open the cache folder " + path + ": " + std::strerror(errno);
        return false;
    }
    // A folder made just now gets its mode whatever the umask.
    if (made) ::fchmod(fd, FOLDER_MODE);
    // Each successful open also sweeps out stale partial files; other files stay.
    forEachCacheItem(*this, [](const CacheItem& item) {
        if (isStale(item)) ::unlinkat(item.dirFd, item.name.c_str(), 0);
    });
    return true;
}

void forEachCacheItem(const CacheFolder& folder, const std::function<void(const CacheItem&)>& visit) {
    if (folder.fd >= 0) visitFolder(folder.fd, "", 0, visit);
}

// Deletes the oldest cache files until the total is within limit. The file named by keepDevice and
// keepInode counts towards the total but is never chosen, so the total can stay above limit if
// that file alone exceeds it.
CacheTally trimCache(const CacheFolder& folder, uint64_t limit, dev_t keepDevice, ino_t keepInode) {
    struct Found {
        int64_t modified;
        uint64_t size;
        std::pair<dev_t, ino_t> id;
    };
    std::vector<Found> files;
    uint64_t total = 0;
    forEachCacheItem(folder, [&](const CacheItem& item) {
        if (!isCacheFileName(item.name)) return;
        total += item.size;
        if (item.device == keepDevice && item.inode == keepInode) return;
        files.push_back(Found{item.modified, item.size, {item.device, item.inode}});
    });
    std::sort(files.begin(), files.end(), [](const Found& a, const Found& b) { return a.modified < b.modified; });
    std::set<std::pair<dev_t, ino_t>> doomed;
    // With limit 100 and sizes 60, 50 and 30 from oldest to newest, the total of 140 drops to 80
    // after the first file, and the loop stops.
    for (const Found& f : files) {
        if (total <= limit) break;
        doomed.insert(f.id);
        total -= f.size;
    }
    CacheTally removed;
    if (doomed.empty()) return removed;
    // A second walk is needed because the subfolder descriptors of the first are closed by now.
    // Files are recognised by device and inode, and the tally counts only deletions that
    // succeeded.
    forEachCacheItem(folder, [&](const CacheItem& item) {
        if (!isCacheFileName(item.name) || !doomed.count({item.device, item.inode})) return;
        if (::unlinkat(item.dirFd, item.name.c_str(), 0) != 0) return;
        ++removed.files;
        removed.bytes += item.size;
    });
    return removed;
}

// Deletes cache files of any age, but partial files only once stale. Files of other kinds stay,
// and so do the folders that hold them.
CacheTally cleanCache(const CacheFolder& folder) {
    CacheTally removed;
    forEachCacheItem(folder, [&](const CacheItem& item) {
        if (!isCacheFileName(item.name) && !isStale(item)) return;
        if (::unlinkat(item.dirFd, item.name.c_str(), 0) != 0) return;
        ++removed.files;
        removed.bytes += item.size;
    });
    if (folder.fd >= 0) removeEmptyFolders(folder.fd, 0);
    return removed;
}
