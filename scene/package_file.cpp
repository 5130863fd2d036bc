#include "scene/package_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace {

// Resets the descriptor to -1, so a second call does nothing and cannot close a number the system
// has since reused.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string randomTempName() {
    static std::random_device device;
    // Two 32-bit draws make 64 bits, printed as 16 hex digits; the name is 30 characters, which
    // fits the buffer with its NUL.
    const uint64_t bits = (uint64_t(device()) << 32) ^ device();
    char name[40];
    std::snprintf(name, sizeof name, ".orvalis-%016llx.part", static_cast<unsigned long long>(bits));
    return name;
}

}  // namespace

// Takes ownership of folderFd: it goes into dirFd first, so that abandon closes it on each failure
// path.
bool PendingFile::createIn(int folderFd, std::string_view name, unsigned permissions) {
    dirFd = folderFd;
    if (name.empty() || name == "." || name == "..") {
        abandon();
        return false;
    }
    finalName.assign(name);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = randomTempName();
        // O_EXCL makes the call fail if the name exists, so no existing file is opened or
        // truncated. Only that failure is worth another random name; other errors end the loop.
        const int made = ::openat(dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                  static_cast<mode_t>(permissions));
        if (made >= 0) {
            fd = made;
            tempName = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) break;
    }
    abandon();
    return false;
}

bool PendingFile::begin(const char* path, unsigned permissions) {
    abandon();
    if (!path || !*path) return false;
    const std::string_view whole(path);
    const size_t slash = whole.rfind('/');
    // "a.bin" gives folder "." and name "a.bin", "/a.bin" gives "/", and "out/a.bin" gives "out".
    // The root case is separate because the text before its slash is empty.
    const std::string folder = slash == std::string_view::npos ? std::string(".")
                               : slash == 0                    ? std::string("/")
                                                               : std::string(whole.substr(0, slash));
    const std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return false;
    return createIn(folderFd, name, permissions);
}

bool PendingFile::beginInside(int folderFd, std::string_view relative, unsigned permissions) {
    abandon();
    int current = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (current < 0) return false;
    const uid_t self = ::geteuid();
    for (;;) {
        const size_t slash = relative.find('/');
        if (slash == std::string_view::npos) break;
        const std::string part(relative.substr(0, slash));
        relative.remove_prefix(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            closeFd(current);
            return false;
        }
        const bool made = ::mkdirat(current, part.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
            closeFd(current);
            return false;
        }
        int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        closeFd(current);
        if (next >= 0 && made) ::fchmod(next, 0700);
        struct stat info {};
        if (next < 0 || ::fstat(next, &info) != 0 || info.st_uid != self || (info.st_mode & 077) != 0) {
            if (next >= 0) errno = EPERM;
            closeFd(next);
            return false;
        }
        current = next;
    }
    return createIn(current, relative, permissions);
}

// Needs fd still open, so releaseFd may only follow it. On failure tempName stays set, and abandon
// can still delete the file.
bool PendingFile::commit(bool durable) {
    if (fd < 0 || tempName.empty()) return false;
    if (durable && ::fsync(fd) != 0) return false;
    if (::renameat(dirFd, tempName.c_str(), dirFd, finalName.c_str()) != 0) return false;
    // The temporary name no longer exists, so clearing it keeps a later abandon from trying to
    // unlink it. fd stays open for further use.
    tempName.clear();
    closeFd(dirFd);
    return true;
}

int PendingFile::releaseFd() {
    const int out = fd;
    fd = -1;
    return out;
}

void PendingFile::abandon() {
    // Must run before dirFd is closed, since the name is relative to that folder.
    if (!tempName.empty() && dirFd >= 0) ::unlinkat(dirFd, tempName.c_str(), 0);
    tempName.clear();
    closeFd(fd);
    closeFd(dirFd);
}

bool writeAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            // A signal interrupted the call before any byte was written, so the same range is
            // tried again. Short writes just advance the pointer.
            if (errno == EINTR) continue;
            return false;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

bool readAllAt(int fd, void* data, size_t size, int64_t offset) {
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        // pread leaves the descriptor's own file position unchanged.
        const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file before size bytes counts as failure, though the buffer may already be partly
        // filled.
        if (got == 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}
