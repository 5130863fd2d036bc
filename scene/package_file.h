// Files written under a fresh private name beside their final name and renamed into place when
// complete. A reader never sees a half-written file, a failed write never replaces a good file,
// and a link planted at the final name is replaced instead of followed.
#pragma once

#include <string>
#include <string_view>

struct PendingFile {
    int dirFd = -1;          // the folder that holds both names
    int fd = -1;             // the new file, open for reading and writing
    std::string tempName;    // inside dirFd; empty once committed
    std::string finalName;   // inside dirFd

    PendingFile() = default;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { abandon(); }

    // Creates the new file (O_EXCL, the given permissions less umask) in the folder of path.
    bool begin(const char* path, unsigned permissions);
    // Creates it at relative inside the open folder folderFd, where relative's '/' separated
    // parts are created as needed (mode 0700) and must be real folders of this user closed to
    // others; no link is followed and a ".." part is refused, so the file never lands outside.
    bool beginInside(int folderFd, std::string_view relative, unsigned permissions);
    // Renames the new file over the final name; durable also syncs it to disk first.
    // The descriptor stays open (see releaseFd).
    bool commit(bool durable = false);
    // Takes the descriptor out; the caller closes it.
    int releaseFd();
    // Removes the new file unless committed and closes what is open.
    void abandon();

private:
    bool createIn(int folderFd, std::string_view name, unsigned permissions);
};

// Writes all of data to fd (at its current offset); answers whether it all went out.
bool writeAll(int fd, const void* data, size_t size);
// Reads exactly size bytes at offset; answers whether they all came.
bool readAllAt(int fd, void* data, size_t size, int64_t offset);
