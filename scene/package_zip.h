// The zip layer of model packages: a zip whose entry at index 0 holds a content archive,
// deflated and encrypted with the traditional PKWARE cipher. minizip reads and writes the zip
// structure; the cipher runs here, fused with inflate and deflate in one pass over the data.
#pragma once

#include <cstdint>
#include <span>

#include "scene/content_archive.h"

enum class PackageStatus {
    Ok,
    CannotRead,      // the file could not be opened or read
    NotZip,          // not a zip file, or one without entries
    WrongPassword,   // the entry's password check failed
    Unsupported,     // a compression method or encryption other than deflate/stored and PKWARE
    Damaged,         // the entry does not inflate to its recorded size and CRC
    NotArchive,      // the entry (or the file to pack) is not a content archive
    WriteFailed,     // the output could not be written
};

// A short English description for messages.
const char* packageStatusText(PackageStatus status);

// The entry at index 0 of an opened package, ready to be extracted.
struct PackageEntry {
    int fd = -1;
    uint16_t method = 0;           // 0 stored, 8 deflated
    bool encrypted = false;
    uint32_t crc = 0;
    uint64_t size = 0;             // uncompressed
    int64_t dataOffset = 0;        // first byte after the encryption header
    uint64_t dataSize = 0;         // compressed bytes after the encryption header
    uint32_t keys[3] = {};         // cipher state after the encryption header

    PackageEntry() = default;
    PackageEntry(const PackageEntry&) = delete;
    PackageEntry& operator=(const PackageEntry&) = delete;
    ~PackageEntry();
};

// Takes the 64-bit sizes from a central directory entry's zip64 field (id 0x0001) for those
// whose 32-bit field holds 0xFFFFFFFF, as Debian's minizip does not. Answers false when such a
// size is not in the extra field or the field is malformed.
bool applyZip64Sizes(std::span<const uint8_t> extra, uint64_t& compressedSize, uint64_t& uncompressedSize);

// Opens path as a zip, takes its entry at index 0 and checks the password against it.
PackageStatus openPackageEntry(PackageEntry& entry, const char* path, const char* password);

// Inflates and decrypts the entry, checking its size and CRC. The bytes go to outFd (none when
// it is -1) only after their first ARCHIVE_HEADER_SIZE bytes proved to be a valid archive header,
// which is also copied to header when given. On failure outFd may hold a part of the data;
// after WriteFailed errno tells why the write failed.
PackageStatus extractPackageEntry(PackageEntry& entry, int outFd, ArchiveHeader* header);

// Packs the content archive at archivePath into a new zip at packagePath with the one entry
// "content". The zip is written under a fresh name and renamed over packagePath when complete,
// so a failure leaves any earlier file there untouched. durable syncs it to disk first.
// The zip64 layout is used for archives of 4 GiB or more, or when asked for.
enum class ZipLayout { Automatic, Zip64 };
PackageStatus writePackage(const char* archivePath, const char* packagePath, const char* password,
                           unsigned permissions, bool durable, ZipLayout layout = ZipLayout::Automatic);
// The same from an archive open at descriptor in (read by position; the caller keeps it).
PackageStatus writePackageFrom(int in, const char* packagePath, const char* password, unsigned permissions,
                               bool durable, ZipLayout layout = ZipLayout::Automatic);
