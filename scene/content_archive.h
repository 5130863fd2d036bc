// The content archive: a header with a table of named sections, then the sections' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr int32_t ARCHIVE_CAPACITY = 4096;

struct ArchiveEntry {
    uint32_t nameHash;
    int32_t offset;   // from the end of the header
    int32_t size;
};
static_assert(sizeof(ArchiveEntry) == 12);

struct ArchiveHeader {
    char magic[4];
    int32_t capacity;
    int32_t lastEntry;
    ArchiveEntry entries[ARCHIVE_CAPACITY];
    int32_t currentEntry;
    int32_t position;
    int32_t writing;
};
static_assert(sizeof(ArchiveHeader) == 49176);

inline constexpr int64_t ARCHIVE_HEADER_SIZE = sizeof(ArchiveHeader);
// Byte offset of the open-section state (currentEntry, position, writing) inside the header.
inline constexpr int64_t ARCHIVE_STATE_OFFSET = offsetof(ArchiveHeader, currentEntry);
// The block size of the data move when the table is compacted.
inline constexpr int64_t ARCHIVE_MOVE_BLOCK = 1 << 20;

// Section lookups answer these.
inline constexpr int SECTION_NONE = 0;
inline constexpr int SECTION_READ = 1;
inline constexpr int SECTION_WRITE = 2;

// Whether a header read from a file of fileSize bytes describes an archive: magic "OVCA",
// capacity 4096, lastEntry from -1 to 4095 and every committed entry inside the file.
bool isValidArchiveHeader(const ArchiveHeader& header, int64_t fileSize);
// The same as a reason: what is wrong with the header, or an empty text when nothing is.
std::string archiveHeaderFault(const ArchiveHeader& header, int64_t fileSize);

struct ContentArchive {
    std::FILE* file = nullptr;
    ArchiveHeader header{};
    bool readOnly = false;        // opened without write access: nothing is ever written back
    bool sectionActive = false;   // a section was opened since the file was: read, write and
                                  // closeSection act only then, never on the state loaded from the file
    std::string openFailure;      // why the last open left no file open (empty when one is)

    ContentArchive() = default;
    ContentArchive(const ContentArchive&) = delete;
    ContentArchive& operator=(const ContentArchive&) = delete;
    ~ContentArchive() { close(); }

    // Opens or creates the archive file and loads its header. A file whose header is not
    // a valid archive is left closed: it has no sections and is never written to. A valid
    // archive that cannot be opened for update is opened read-only. A new archive (createNew,
    // or a missing file) is written whole under a fresh name and renamed into place, so a link
    // at path is replaced rather than followed; permissions apply to that new file (less umask).
    void open(const char* path, bool createNew, unsigned permissions = 0666);
    // Opens an existing archive for reading only; nothing is written back on close.
    void openReadOnly(const char* path);
    // Opens the archive on a descriptor, which it then owns (closed also when not an archive).
    void openDescriptor(int fd, bool readOnlyAccess);
    bool isOpen() const { return file != nullptr; }
    // mode "r..." or "w..."; answers SECTION_READ, SECTION_WRITE or SECTION_NONE.
    int openSection(const char* name, const char* mode);
    // The same by the name's hash, with mode 'r' or 'w'.
    int openSectionByHash(uint32_t nameHash, char mode);
    // Delivers at most elementSize * count bytes, clipped to what is left of the section.
    size_t read(void* buffer, size_t elementSize, size_t count);
    // Appends to a section opened with "w"; answers the bytes written.
    size_t write(const void* buffer, size_t size);
    // Commits a section opened for writing.
    void closeSection();
    // Writes the header back and closes the file; answers the close status.
    int close();

private:
    void adopt(int fd, bool readOnlyAccess);
    void create(const char* path, unsigned permissions);
    bool compact();
    int64_t dataEnd() const;
};
