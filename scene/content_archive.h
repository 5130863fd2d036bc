// The content archive: a header with a table of named sections, then the sections' bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Section lookups answer these.
inline constexpr int SECTION_NONE = 0;
inline constexpr int SECTION_READ = 1;
inline constexpr int SECTION_WRITE = 2;

struct ContentArchive {
    std::FILE* file = nullptr;
    ArchiveHeader header{};
    bool readOnly = false;   // opened without write access: nothing is ever written back

    // Opens or creates the archive file and loads its header. A file whose header is not
    // a valid archive is left closed: it has no sections and is never written to.
    void open(const char* path, bool createNew);
    bool isOpen() const { return file != nullptr; }
    // mode "r..." or "w..."; answers SECTION_READ, SECTION_WRITE or SECTION_NONE.
    int openSection(const char* name, const char* mode);
    // Delivers at most elementSize * count bytes, clipped to what is left of the section.
    size_t read(void* buffer, size_t elementSize, size_t count);
    // Appends to a section opened with "w"; answers the bytes written.
    size_t write(const void* buffer, size_t size);
    // Commits a section opened for writing.
    void closeSection();
    // Writes the header back and closes the file; answers the close status.
    int close();
};
