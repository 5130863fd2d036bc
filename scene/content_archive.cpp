/*
 * Stores byte sections in one file, a fixed-size header holding the table and then the section
 * bytes, and finds them again by the hash of their name. The opening calls end in adopt or create,
 * which set file once the header is loaded or written; while file is null the section calls do
 * nothing. Writing runs openSection, write, closeSection, and a section can be looked up once
 * closeSection has raised lastEntry. Table changes stay in memory until compact or close writes
 * the header. One cursor in the header serves reading and writing, so opening a section abandons
 * the one before.
 */
#include "scene/content_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include "common/hash.h"
#include "scene/package_file.h"

// The header is read and written as one block in the file's byte order.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr char ARCHIVE_MAGIC[4] = {'O', 'V', 'C', 'A'};
// The table is halved when full: entries 2048 to 4095 survive a compaction and become 0 to 2047.
constexpr int32_t HALF_TABLE = ARCHIVE_CAPACITY / 2;
// Small field reads dominate section reading; a larger stream buffer keeps system calls rare.
constexpr size_t STREAM_BUFFER = 64 * 1024;

void fillEmptyHeader(ArchiveHeader& header) {
    header = ArchiveHeader{};
    std::memcpy(header.magic, ARCHIVE_MAGIC, sizeof header.magic);
    header.capacity = ARCHIVE_CAPACITY;
    // -1 marks an empty table, so the first section written takes slot lastEntry + 1 = 0.
    header.lastEntry = -1;
}

// Widened before adding, since two int32_t values can sum past the 32-bit range: 2,000,000,000 +
// 2,000,000,000 must come out as 4,000,000,000 to be rejected.
int64_t entryEnd(const ArchiveEntry& entry) { return int64_t(entry.offset) + entry.size; }

bool seekTo(std::FILE* file, int64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

}  // namespace

// The order of the checks matters. The size comes first because a short file leaves the header
// only partly filled, and lastEntry is bounded before the loop uses it as an index.
std::string archiveHeaderFault(const ArchiveHeader& header, int64_t fileSize) {
    if (fileSize < ARCHIVE_HEADER_SIZE)
        return "archive header: the file has " + std::to_string(fileSize) + " bytes, fewer than the header's " +
               std::to_string(ARCHIVE_HEADER_SIZE);
    if (std::memcmp(header.magic, ARCHIVE_MAGIC, sizeof ARCHIVE_MAGIC) != 0)
        return "archive header: the file does not start with \"OVCA\"";
    if (header.capacity != ARCHIVE_CAPACITY)
        return "archive header: capacity " + std::to_string(header.capacity) + ", not 4096";
    if (header.lastEntry < -1 || header.lastEntry >= ARCHIVE_CAPACITY)
        return "archive header: last entry " + std::to_string(header.lastEntry) + " outside -1 to 4095";
    // Offsets count from the end of the header. A file of 49,276 bytes has 100 data bytes, so an
    // entry with offset 60 and size 50 ends at 110 and is refused. With lastEntry -1 the loop does
    // not run, and a bare header of 49,176 bytes passes.
    const int64_t dataSize = fileSize - ARCHIVE_HEADER_SIZE;
    for (int32_t i = 0; i <= header.lastEntry; ++i) {
        const ArchiveEntry& entry = header.entries[i];
        if (entry.offset < 0 || entry.size < 0 || entryEnd(entry) > dataSize)
            return "archive header, entry " + std::to_string(i) + ": offset " + std::to_string(entry.offset) +
                   " and size " + std::to_string(entry.size) + " do not lie inside the " + std::to_string(dataSize) +
                   " data bytes";
    }
    return {};
}

bool isValidArchiveHeader(const ArchiveHeader& header, int64_t fileSize) {
    return archiveHeaderFault(header, fileSize).empty();
}

// Takes ownership of fd: each failure closes it, and after fdopen it belongs to the stream, so
// fclose closes it instead. The header is loaded into a local copy, and the members change only
// when every step has succeeded.
void ContentArchive::adopt(int fd, bool readOnlyAccess) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        openFailure = "archive: not a regular file";
        ::close(fd);
        return;
    }
    // Opened without blocking so that a FIFO cannot stall the open; regular files read normally.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ArchiveHeader loaded;
    if (!readAllAt(fd, &loaded, sizeof loaded, 0)) {
        // For a short file the fault is derived from the size alone, so the unfilled parts of
        // loaded are not examined.
        openFailure = info.st_size < ARCHIVE_HEADER_SIZE ? archiveHeaderFault(loaded, info.st_size)
                                                         : "archive header: cannot be read";
        ::close(fd);
        return;
    }
    if (std::string fault = archiveHeaderFault(loaded, info.st_size); !fault.empty()) {
        openFailure = std::move(fault);
        ::close(fd);
        return;
    }
    std::FILE* stream = ::fdopen(fd, readOnlyAccess ? "rb" : "r+b");
    if (!stream) {
        openFailure = std::string("archive: ") + std::strerror(errno);
        ::close(fd);
        return;
    }
    // setvbuf has to come before any other operation on the stream, hence before the seek.
    std::setvbuf(stream, nullptr, _IOFBF, STREAM_BUFFER);
    if (!seekTo(stream, ARCHIVE_HEADER_SIZE)) {
        openFailure = "archive: cannot seek past the header";
        std::fclose(stream);
        return;
    }
    header = loaded;
    file = stream;
    readOnly = readOnlyAccess;
}

void ContentArchive::openDescriptor(int fd, bool readOnlyAccess) {
    // Comes first because it writes back and closes an archive still open here, and because it
    // clears openFailure, which the steps below may set.
    close();
    if (fd < 0) {
        openFailure = "archive: no file";
        return;
    }
    adopt(fd, readOnlyAccess);
}

// The new file gets its complete empty header before commit. The stream is then made from the
// descriptor already in hand, so path is not opened a second time.
void ContentArchive::create(const char* path, unsigned permissions) {
    fillEmptyHeader(header);
    PendingFile pending;
    if (!pending.begin(path, permissions) || !writeAll(pending.fd, &header, sizeof header) || !pending.commit()) {
        openFailure = std::string("archive: cannot be created: ") + std::strerror(errno);
        return;
    }
    std::FILE* stream = ::fdopen(pending.fd, "r+b");
    if (!stream) return;
    pending.releaseFd();
    std::setvbuf(stream, nullptr, _IOFBF, STREAM_BUFFER);
    if (!seekTo(stream, ARCHIVE_HEADER_SIZE)) {
        std::fclose(stream);
        return;
    }
    file = stream;
    readOnly = false;
}

void ContentArchive::open(const char* path, bool createNew, unsigned permissions) {
    close();
    if (!path || !*path) {
        openFailure = "archive: no path";
        return;
    }
    if (!createNew) {
        int fd = ::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            // A file that opens but is not an archive ends here too, with the reason in
            // openFailure; it does not fall through to create and get replaced.
            adopt(fd, false);
            return;
        }
        // These errors mean that writing is refused (permissions, a read-only file system, a
        // program being executed), so reading may still work. If the second open fails as well,
        // the check below sees its errno.
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY) {
            fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                adopt(fd, true);
                return;
            }
        }
        // Only a file that does not exist is made; one that exists but cannot be opened stays as it is.
        if (errno != ENOENT) {
            openFailure = std::string("archive: ") + std::strerror(errno);
            return;
        }
    }
    create(path, permissions);
}

void ContentArchive::openReadOnly(const char* path) {
    close();
    const int fd = path && *path ? ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd < 0) {
        openFailure = std::string("archive: ") + std::strerror(errno);
        return;
    }
    adopt(fd, true);
}

int ContentArchive::openSection(const char* name, const char* mode) {
    if (!file || !name || !mode) return SECTION_NONE;
    // Only the first letter of mode counts, so "rb" acts as "r" and an empty mode gives
    // SECTION_NONE. Names themselves are not stored: two names with the same hash share one
    // section.
    return openSectionByHash(fnv1Hash(name), mode[0]);
}

int ContentArchive::openSectionByHash(uint32_t nameHash, char mode) {
    if (!file) return SECTION_NONE;
    if (mode == 'r') {
        // Searched from the newest entry down, so a section written again under the same name
        // hides the older one. With the same hash in slots 3 and 7, slot 7 is read.
        for (int32_t i = header.lastEntry; i >= 0; --i) {
            if (header.entries[i].nameHash != nameHash) continue;
            header.currentEntry = i;
            header.position = 0;
            header.writing = 0;
            sectionActive = true;
            seekTo(file, ARCHIVE_HEADER_SIZE + header.entries[i].offset);
            return SECTION_READ;
        }
        return SECTION_NONE;
    }
    if (mode == 'w') {
        if (readOnly) return SECTION_NONE;
        // A table filled to its last slot by another writer is compacted before it grows.
        if (header.lastEntry == ARCHIVE_CAPACITY - 1 && !compact()) return SECTION_NONE;
        // Taken after the compaction above, which moves the end of the data. Committed entries
        // ending at 100 and 150 give start 150, which is file offset 49,176 + 150 = 49,326.
        const int64_t start = dataEnd();
        if (start > std::numeric_limits<int32_t>::max()) return SECTION_NONE;
        const int32_t i = header.lastEntry + 1;
        // The slot lies one past lastEntry, which stays unchanged here. Until closeSection the
        // section cannot be found, and opening another one for writing reuses both its slot and
        // its bytes.
        header.entries[i] = ArchiveEntry{nameHash, static_cast<int32_t>(start), 0};
        header.currentEntry = i;
        header.position = 0;
        header.writing = 1;
        sectionActive = true;
        seekTo(file, ARCHIVE_HEADER_SIZE + start);
        return SECTION_WRITE;
    }
    return SECTION_NONE;
}

size_t ContentArchive::read(void* buffer, size_t elementSize, size_t count) {
    if (!file || !sectionActive || !buffer) return 0;
    const int32_t current = header.currentEntry;
    if (current < 0 || current >= ARCHIVE_CAPACITY) return 0;
    const int64_t remaining = int64_t(header.entries[current].size) - header.position;
    if (remaining <= 0) return 0;
    // A product too large for size_t is taken as the largest request, then clipped to the rest of
    // the section like any other.
    const bool overflows = count != 0 && elementSize > std::numeric_limits<size_t>::max() / count;
    const size_t asked = overflows ? std::numeric_limits<size_t>::max() : elementSize * count;
    const size_t wanted = std::min<size_t>(asked, static_cast<size_t>(remaining));
    if (wanted == 0) return 0;
    // What the file delivers is what is counted, so a failed read is never passed off as data.
    const size_t got = std::fread(buffer, 1, wanted, file);
    header.position += static_cast<int32_t>(got);
    return got;
}

size_t ContentArchive::write(const void* buffer, size_t size) {
    if (!file || readOnly || !sectionActive || header.writing != 1 || !buffer || size == 0) return 0;
    const int32_t current = header.currentEntry;
    // Only the entry being started (not yet committed) grows.
    if (current != header.lastEntry + 1 || current >= ARCHIVE_CAPACITY) return 0;
    ArchiveEntry& entry = header.entries[current];
    if (int64_t(size) > int64_t(std::numeric_limits<int32_t>::max()) - entryEnd(entry)) return 0;
    const size_t put = std::fwrite(buffer, 1, size, file);
    // Counts what fwrite accepted, so a short write leaves the entry describing just those bytes.
    // Position advances in step with size, so read on a section being written finds nothing
    // remaining and returns 0.
    entry.size += static_cast<int32_t>(put);
    header.position += static_cast<int32_t>(put);
    return put;
}

void ContentArchive::closeSection() {
    if (!file || readOnly || !sectionActive || header.writing != 1) return;
    const int32_t current = header.currentEntry;
    // Current is normally lastEntry + 1. On a repeated call it equals lastEntry, and the commit
    // changes nothing.
    if (current < 0 || current >= ARCHIVE_CAPACITY || current > header.lastEntry + 1) return;
    header.lastEntry = current;
    if (header.lastEntry == ARCHIVE_CAPACITY - 1) compact();
}

int64_t ContentArchive::dataEnd() const {
    // Sections lie back to back, so this is the end of the newest entry; the largest end is
    // taken so that a file laid out otherwise never has live bytes overwritten.
    int64_t end = 0;
    // An unfinished section lies past lastEntry and is not counted, so its bytes are free to be
    // overwritten. An empty table gives 0.
    for (int32_t i = 0; i <= header.lastEntry; ++i) end = std::max(end, entryEnd(header.entries[i]));
    return end;
}

bool ContentArchive::compact() {
    // Drops the older half of the table and moves the newer half's bytes to the start of the
    // data area. With the sections back to back the newer half begins where entry 2047 ends.
    int64_t from = std::numeric_limits<int64_t>::max();
    int64_t end = 0;
    for (int32_t j = HALF_TABLE; j < ARCHIVE_CAPACITY; ++j) {
        from = std::min<int64_t>(from, header.entries[j].offset);
        end = std::max(end, entryEnd(header.entries[j]));
    }
    // For example, if the newer half spans 5,000,000 to 8,000,000, from is 5,000,000 and total
    // 3,000,000, and an entry at 5,200,000 gets the new offset 200,000.
    const int64_t total = end - from;
    header.lastEntry = HALF_TABLE - 1;
    for (int32_t j = 0; j < HALF_TABLE; ++j) {
        ArchiveEntry& newer = header.entries[HALF_TABLE + j];
        header.entries[j] = ArchiveEntry{newer.nameHash, static_cast<int32_t>(newer.offset - from), newer.size};
        newer.offset = 0;
        newer.size = 0;
    }
    // Keeps the cursor on the same section under its new number: 4095 becomes 2047.
    if (header.currentEntry >= HALF_TABLE) header.currentEntry -= HALF_TABLE;

    bool ok = seekTo(file, 0) && std::fwrite(&header, sizeof header, 1, file) == 1 && std::fflush(file) == 0;
    // With from 0 the bytes are already in place, and a block size of 0 would keep the loop from
    // advancing.
    if (ok && from > 0 && total > 0) {
        // A block is read before anything writes over it because a block never exceeds the distance moved.
        const int64_t block = std::min(from, ARCHIVE_MOVE_BLOCK);
        auto buffer = std::make_unique<char[]>(static_cast<size_t>(block));
        for (int64_t moved = 0; ok && moved < total;) {
            const size_t n = static_cast<size_t>(std::min(block, total - moved));
            // Blocks go in ascending order, so each write lands below the bytes still to be read.
            // The seeks between fread and fwrite are also required by C when an update stream
            // changes direction. In the example above, blocks of 1,048,576 bytes take three
            // rounds, the last of 902,848.
            ok = seekTo(file, ARCHIVE_HEADER_SIZE + from + moved) && std::fread(buffer.get(), 1, n, file) == n &&
                 seekTo(file, ARCHIVE_HEADER_SIZE + moved) && std::fwrite(buffer.get(), 1, n, file) == n;
            moved += static_cast<int64_t>(n);
        }
    }
    ok = std::fflush(file) == 0 && ok;
    // The stream is left at the start of the file, so whoever uses it next must seek first, as
    // openSectionByHash and close do.
    seekTo(file, 0);
    return ok;
}

int ContentArchive::close() {
    openFailure.clear();
    if (!file) return 0;
    int status = 0;
    // A writable archive has its header written back even if no section changed; a read-only one
    // is just closed.
    if (!readOnly && (!seekTo(file, 0) || std::fwrite(&header, sizeof header, 1, file) != 1)) status = EOF;
    // fclose flushes the buffer, so a full disk may show up only here. The stream is gone even
    // when it fails, which is why file is cleared either way.
    if (std::fclose(file) != 0) status = EOF;
    file = nullptr;
    readOnly = false;
    sectionActive = false;
    return status;
}
