/*
 * Packs a content archive into a zip with one deflated, encrypted entry and extracts it again;
 * minizip handles the zip structure, while the entry's bytes are decrypted, inflated, deflated and
 * encrypted here. Reading takes two calls that share a PackageEntry: openPackageEntry finds the
 * stored bytes, checks the password and saves the cipher state, then extractPackageEntry streams
 * blocks from there through an ExtractSink that validates them. Writing reads the archive twice,
 * first for its CRC, then to deflate and encrypt it, and commits the PendingFile only when all of
 * that succeeded. In both directions minizip works through an FdStream on a descriptor it never
 * closes.
 */
#include "scene/package_zip.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "scene/package_file.h"

// minizip's own cipher is not used: the Debian build reads zlib's 32-bit CRC table through a
// 64-bit pointer and so produces entries no other zip tool can decrypt. Entries are therefore
// written and read raw, and the cipher below does the encryption.

namespace {

constexpr size_t INPUT_BLOCK = 1 << 18;
constexpr size_t OUTPUT_BLOCK = 1 << 18;
static_assert(OUTPUT_BLOCK >= ARCHIVE_HEADER_SIZE, "the header is checked from the first output block");
// The largest size an entry may claim: the header plus 4,294,967,294 bytes. The product exceeds 32
// bits of signed range, hence the 64-bit factor.
constexpr uint64_t MAX_ARCHIVE_FILE = ARCHIVE_HEADER_SIZE + 2 * uint64_t(std::numeric_limits<int32_t>::max());
// Length of the encrypted prefix before the deflate data. It counts as part of the entry's
// compressed size in the zip, so openPackageEntry subtracts it again.
constexpr int ENCRYPTION_HEADER = 12;
constexpr int COMPRESSION_LEVEL = 6;
constexpr uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;

// Builds the reflected CRC-32 table at compile time, one entry for each byte value after eight
// shift steps. For i = 128, seven shifts leave 1 and the eighth gives 0 ^ 0xEDB88320, so
// table[128] is 0xEDB88320.
constexpr std::array<uint32_t, 256> makeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CRC_TABLE = makeCrcTable();

// The traditional PKWARE stream cipher: three keys updated with each byte of plain text.
struct ZipCipher {
    uint32_t k0 = 305419896u;
    uint32_t k1 = 591751049u;
    uint32_t k2 = 878082192u;

    // The order matters: k1 takes the low byte of the new k0, and k2 takes the top byte of the new
    // k1. decryptBlock holds an unrolled form of the same steps, so a change here must be made
    // there too.
    void update(uint8_t plain) {
        k0 = CRC_TABLE[(k0 ^ plain) & 0xFF] ^ (k0 >> 8);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1u;
        k2 = CRC_TABLE[(k2 ^ (k1 >> 24)) & 0xFF] ^ (k2 >> 8);
    }
    // Only the low 16 bits of k2 reach bits 8..15 of the product, so no mask is needed.
    uint8_t stream() const {
        // With an empty password k2 is still 0x34567890, so t is 0x34567892 and the first stream
        // byte is 0xAB.
        const uint32_t t = k2 | 2u;
        return static_cast<uint8_t>((t * (t ^ 1u)) >> 8);
    }
    // Mixes the password into the starting keys byte by byte. The pointer must not be null; the
    // callers here pass "" instead, which leaves the starting keys as they are.
    explicit ZipCipher(const char* password) {
        for (const char* p = password; *p; ++p) update(static_cast<uint8_t>(*p));
    }
    // Resumes from keys written by store, so extraction can go on behind the encryption header
    // without being given the password again.
    explicit ZipCipher(const uint32_t (&keys)[3]) : k0(keys[0]), k1(keys[1]), k2(keys[2]) {}
    void store(uint32_t (&keys)[3]) const {
        keys[0] = k0;
        keys[1] = k1;
        keys[2] = k2;
    }
};

// Keeps a value computed where it stands: without this the compiler folds the early parts of
// the key updates back into the chain of dependent operations, which makes every byte slower.
inline void computeHere(uint32_t& value) { asm("" : "+r"(value)); }

// Each byte's keys depend on the byte before, so the loop is bound by the latency of that
// chain; whatever does not depend on the current key stream byte is computed off the chain.
void decryptBlock(ZipCipher& cipher, uint8_t* data, size_t size) {
    // The keys live in locals during the loop and are written back after it. That lets the next
    // call continue where this block ended, so an entry can be decrypted in blocks of any size,
    // provided they come in order.
    uint32_t k0 = cipher.k0, k1 = cipher.k1, k2 = cipher.k2;
    const uint32_t* table = CRC_TABLE.data();
    for (size_t i = 0; i < size; ++i) {
        const uint32_t cipherByte = data[i];
        const uint32_t t = k2 | 2u;
        // Unlike in ZipCipher::stream, the mask is needed: the value stays 32 bits wide and
        // becomes part of a table index below.
        const uint32_t stream = ((t * (t ^ 1u)) >> 8) & 0xFF;
        data[i] = static_cast<uint8_t>(cipherByte ^ stream);
        // (k1 + b) * C + 1 as (k1 * C + 1) + b * C, and the index parts that are known early.
        uint32_t k1Base = k1 * 134775813u + 1u;
        // The plain byte is cipherByte ^ stream, so (k0 ^ plain) & 0xFF equals this value ^
        // stream. The part without stream can therefore be worked out before stream is known.
        uint32_t k0Index = (k0 ^ cipherByte) & 0xFF;
        uint32_t k2Low = k2 & 0xFF;
        computeHere(k1Base);
        computeHere(k0Index);
        computeHere(k2Low);
        k0 = table[k0Index ^ stream] ^ (k0 >> 8);
        k1 = k1Base + (k0 & 0xFF) * 134775813u;
        k2 = table[(k1 >> 24) ^ k2Low] ^ (k2 >> 8);
    }
    cipher.k0 = k0;
    cipher.k1 = k1;
    cipher.k2 = k2;
}

// The keys advance on plain text, so each byte is saved before it is overwritten, and its stream
// byte is taken before update changes k2.
void encryptBlock(ZipCipher& cipher, uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        const uint8_t plain = data[i];
        data[i] = plain ^ cipher.stream();
        cipher.update(plain);
    }
}

// minizip's file access over a descriptor this code owns, with positioned reads and writes.
struct FdStream {
    int fd = -1;
    // Kept apart from the descriptor's own offset, which pread and pwrite neither use nor move.
    uint64_t position = 0;
    // The base for seeks from the end. It starts as the file's size when reading and as 0 when
    // writing, and grows as streamWrite extends the file.
    uint64_t size = 0;
    // Set by a failed read or write and not cleared again, so one check after the zip is closed
    // covers all earlier writes.
    bool failed = false;
};

// The descriptor is already open, so path and mode are ignored. The FdStream set as opaque becomes
// the handle minizip passes to the other callbacks.
voidpf streamOpen(voidpf opaque, const void*, int) { return opaque; }

// Loops until size bytes have come, since pread may give fewer. The end of the file yields a short
// count without setting failed; only a real read error sets it.
uLong streamRead(voidpf, voidpf handle, void* buffer, uLong size) {
    auto* s = static_cast<FdStream*>(handle);
    uLong done = 0;
    while (done < size) {
        const ssize_t got = ::pread(s->fd, static_cast<char*>(buffer) + done, size - done,
                                    static_cast<off_t>(s->position));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) s->failed = true;
        if (got <= 0) break;
        done += static_cast<uLong>(got);
        s->position += static_cast<uint64_t>(got);
    }
    return done;
}

uLong streamWrite(voidpf, voidpf handle, const void* buffer, uLong size) {
    auto* s = static_cast<FdStream*>(handle);
    uLong done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(s->fd, static_cast<const char*>(buffer) + done, size - done,
                                     static_cast<off_t>(s->position));
        if (put < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too, otherwise the loop could spin without
        // progress.
        if (put <= 0) {
            s->failed = true;
            break;
        }
        done += static_cast<uLong>(put);
        s->position += static_cast<uint64_t>(put);
    }
    s->size = std::max(s->size, s->position);
    return done;
}

ZPOS64_T streamTell(voidpf, voidpf handle) { return static_cast<FdStream*>(handle)->position; }

// offset is unsigned, but the addition wraps modulo 2^64, so a negative distance converted to
// ZPOS64_T still moves the position backwards.
long streamSeek(voidpf, voidpf handle, ZPOS64_T offset, int origin) {
    auto* s = static_cast<FdStream*>(handle);
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: s->position = offset; break;
        case ZLIB_FILEFUNC_SEEK_CUR: s->position += offset; break;
        case ZLIB_FILEFUNC_SEEK_END: s->position = s->size + offset; break;
        default: return -1;
    }
    return 0;
}

// Leaves the descriptor open: a PackageEntry still reads from it after the zip handle is closed,
// and a PendingFile still has to commit it.
int streamClose(voidpf, voidpf) { return 0; }
int streamError(voidpf, voidpf handle) { return static_cast<FdStream*>(handle)->failed ? 1 : 0; }

// The table keeps the address of stream, so stream must outlive the zip handle opened with it.
zlib_filefunc64_def streamFunctions(FdStream& stream) {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = streamOpen;
    functions.zread_file = streamRead;
    functions.zwrite_file = streamWrite;
    functions.ztell64_file = streamTell;
    functions.zseek64_file = streamSeek;
    functions.zclose_file = streamClose;
    functions.zerror_file = streamError;
    functions.opaque = &stream;
    return functions;
}

// Opens an existing regular file for reading without blocking on FIFOs or devices.
int openRegularFile(const char* path, int64_t& size) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno itself. The result -2 tells callers that
        // something was opened but is no regular file, while -1 means the open failed.
        errno = EINVAL;
        return -2;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = info.st_size;
    return fd;
}

// unzFile is a plain void pointer, so unique_ptr<void> can hold it. The deleter is not called for
// a null handle.
struct UnzipCloser {
    void operator()(unzFile zip) const { unzClose(zip); }
};
using UnzipHandle = std::unique_ptr<void, UnzipCloser>;

struct InflateStream {
    z_stream z{};
    bool ready = false;
    // Negative window bits select raw deflate data without zlib header or checksum, which is how
    // zip entries store it.
    InflateStream() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
    ~InflateStream() {
        if (ready) inflateEnd(&z);
    }
};

struct DeflateStream {
    z_stream z{};
    bool ready = false;
    DeflateStream() {
        // Level, window bits, memory level and strategy match those given to
        // zipOpenNewFileInZip4_64, which only records the method while the data is deflated here.
        ready = deflateInit2(&z, COMPRESSION_LEVEL, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~DeflateStream() {
        if (ready) deflateEnd(&z);
    }
};

// Receives the extracted bytes block by block: checks the archive header in the first block,
// keeps the CRC and passes the bytes on.
struct ExtractSink {
    // With -1 the data is checked but written nowhere.
    int outFd;
    ArchiveHeader* header;
    uint64_t expectedSize;
    uint64_t produced = 0;
    uint32_t crc = 0;
    int writeError = 0;   // errno of a failed write

    // The checks run before the write, so bytes beyond the recorded size or behind a bad header
    // don't reach outFd. The CRC can only be judged by the caller once all blocks are in.
    PackageStatus take(const uint8_t* data, size_t size) {
        if (size == 0) return PackageStatus::Ok;
        if (produced + size > expectedSize) return PackageStatus::Damaged;
        if (produced == 0) {
            // The header must lie whole in the first block. Both block sizes are large enough and
            // the recorded size was checked, so a shorter first block means the deflate stream
            // ended early.
            if (size < size_t(ARCHIVE_HEADER_SIZE)) return PackageStatus::NotArchive;
            ArchiveHeader loaded;
            std::memcpy(&loaded, data, sizeof loaded);
            if (!isValidArchiveHeader(loaded, static_cast<int64_t>(expectedSize))) return PackageStatus::NotArchive;
            if (header) *header = loaded;
        }
        crc = static_cast<uint32_t>(crc32(crc, data, static_cast<uInt>(size)));
        produced += size;
        if (outFd >= 0 && !writeAll(outFd, data, size)) {
            // Saved at once, because the cleanup on the way out may change errno.
            writeError = errno;
            return PackageStatus::WriteFailed;
        }
        return PackageStatus::Ok;
    }
};

}  // namespace

bool applyZip64Sizes(std::span<const uint8_t> extra, uint64_t& compressedSize, uint64_t& uncompressedSize) {
    constexpr uint64_t IN_EXTRA = 0xFFFFFFFFu;
    constexpr uint16_t ZIP64_FIELD = 0x0001;
    if (uncompressedSize != IN_EXTRA && compressedSize != IN_EXTRA) return true;
    // Extra fields are little-endian: the bytes 01 00 read as 0x0001. The loop condition
    // guarantees the four bytes that the two calls below need.
    auto get16 = [&](size_t at) { return uint16_t(extra[at] | extra[at + 1] << 8); };
    for (size_t at = 0; at + 4 <= extra.size();) {
        const uint16_t id = get16(at), size = get16(at + 2);
        const size_t data = at + 4;
        // data is at most extra.size() here, so the subtraction cannot wrap, and a field claiming
        // more than what is left is refused.
        if (size > extra.size() - data) return false;
        if (id == ZIP64_FIELD) {
            // The 64-bit values follow in this order, each present only where its 32-bit field is full.
            size_t next = data;
            // Both sizes full need a field of 16 bytes. With only 8, the uncompressed size is
            // taken and the compressed one fails the length check, so after false one size may
            // already have been replaced.
            for (uint64_t* value : {&uncompressedSize, &compressedSize}) {
                if (*value != IN_EXTRA) continue;
                if (next + 8 > data + size) return false;
                uint64_t v = 0;
                // Goes from the last byte to the first, as the low byte is stored first.
                for (int k = 7; k >= 0; --k) v = v << 8 | extra[next + size_t(k)];
                *value = v;
                next += 8;
            }
            return true;
        }
        // Skips a field with another id. Each round moves on by at least its 4-byte head, so the
        // loop ends.
        at = data + size;
    }
    // A 32-bit field was full but no zip64 field followed, so the real size is unknown.
    return false;
}

const char* packageStatusText(PackageStatus status) {
    switch (status) {
        case PackageStatus::Ok: return "ok";
        case PackageStatus::CannotRead: return "cannot be read";
        case PackageStatus::NotZip: return "is not a zip package";
        case PackageStatus::WrongPassword: return "cannot be opened with the package password (or is damaged)";
        case PackageStatus::Unsupported: return "uses a compression or encryption method that is not supported";
        case PackageStatus::Damaged: return "is damaged: its entry does not extract to its recorded size and CRC";
        case PackageStatus::NotArchive: return "does not hold a content archive";
        case PackageStatus::WriteFailed: return "cannot be written";
    }
    return "failed";
}

PackageEntry::~PackageEntry() {
    if (fd >= 0) ::close(fd);
}

// An entry may be reused: the earlier descriptor is closed first. The new one belongs to entry as
// soon as it is stored, so it stays open after a later failure until the next call or the
// destructor. Only an entry that gave Ok is ready for extraction.
PackageStatus openPackageEntry(PackageEntry& entry, const char* path, const char* password) {
    if (entry.fd >= 0) ::close(entry.fd);
    entry.fd = -1;
    entry.method = 0;
    entry.encrypted = false;
    entry.crc = 0;
    entry.size = entry.dataSize = 0;
    entry.dataOffset = 0;
    if (!path || !*path) return PackageStatus::CannotRead;
    int64_t fileSize = 0;
    const int fd = openRegularFile(path, fileSize);
    if (fd == -2) return PackageStatus::NotZip;
    if (fd < 0) return PackageStatus::CannotRead;
    entry.fd = fd;

    FdStream stream{fd, 0, static_cast<uint64_t>(fileSize), false};
    zlib_filefunc64_def functions = streamFunctions(stream);
    // minizip finds the directory by seeking from the end, which works because stream carries the
    // file size. The path is only handed to streamOpen, which ignores it.
    UnzipHandle zip(unzOpen2_64(path, &functions));
    if (!zip || unzGoToFirstFile(zip.get()) != UNZ_OK) return PackageStatus::NotZip;
    unz_file_info64 info{};
    // The extra field's length is a 16-bit number, so this holds the longest one possible.
    std::vector<uint8_t> extra(0xFFFF);
    if (unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, extra.data(), uLong(extra.size()), nullptr, 0) != UNZ_OK)
        return PackageStatus::NotZip;
    // Cut to the real length, otherwise the zero padding would be parsed as further fields.
    extra.resize(std::min<size_t>(extra.size(), info.size_file_extra));
    uint64_t compressedSize = info.compressed_size, uncompressedSize = info.uncompressed_size;
    if (!applyZip64Sizes(extra, compressedSize, uncompressedSize)) return PackageStatus::Damaged;
    info.compressed_size = compressedSize;
    info.uncompressed_size = uncompressedSize;
    if ((info.compression_method != 0 && info.compression_method != Z_DEFLATED) ||
        (info.flag & FLAG_STRONG_ENCRYPTION))
        return PackageStatus::Unsupported;
    // Opened raw: minizip checks the local header and reports where the stored bytes begin.
    if (unzOpenCurrentFile2(zip.get(), nullptr, nullptr, 1) != UNZ_OK) return PackageStatus::Damaged;
    // The position is only available while the entry is open, so it is taken before the entry is
    // closed.
    const uint64_t dataStart = unzGetCurrentFileZStreamPos64(zip.get());
    unzCloseCurrentFile(zip.get());
    // Testing dataStart first keeps the subtraction from wrapping. In a file of 100 bytes with
    // data at 60, a compressed size of 50 is refused, since only 40 bytes are left.
    if (dataStart > uint64_t(fileSize) || info.compressed_size > uint64_t(fileSize) - dataStart)
        return PackageStatus::Damaged;

    entry.method = static_cast<uint16_t>(info.compression_method);
    entry.encrypted = (info.flag & FLAG_ENCRYPTED) != 0;
    entry.crc = static_cast<uint32_t>(info.crc);
    entry.size = info.uncompressed_size;
    entry.dataOffset = static_cast<int64_t>(dataStart);
    entry.dataSize = info.compressed_size;
    if (entry.encrypted) {
        if (entry.dataSize < ENCRYPTION_HEADER) return PackageStatus::Damaged;
        uint8_t head[ENCRYPTION_HEADER];
        if (!readAllAt(fd, head, sizeof head, entry.dataOffset)) return PackageStatus::CannotRead;
        ZipCipher cipher(password ? password : "");
        decryptBlock(cipher, head, sizeof head);
        // The last header byte repeats the CRC's top byte, or the time's when sizes follow the data.
        const uint8_t check = (info.flag & FLAG_DATA_DESCRIPTOR) ? static_cast<uint8_t>(info.dosDate >> 8)
                                                                 : static_cast<uint8_t>(info.crc >> 24);
        // A match is only a hint, as a single byte is compared; extraction has the final say
        // through inflate, size and CRC.
        if (head[ENCRYPTION_HEADER - 1] != check) return PackageStatus::WrongPassword;
        // The keys have advanced over the 12 header bytes, so they fit the first data byte. Offset
        // and size must move by the same 12 bytes.
        cipher.store(entry.keys);
        entry.dataOffset += ENCRYPTION_HEADER;
        entry.dataSize -= ENCRYPTION_HEADER;
    }
    return PackageStatus::Ok;
}

namespace {

// decoded receives how many bytes the entry had inflated to when inflating stopped.
PackageStatus extractEntryBytes(PackageEntry& entry, int outFd, ArchiveHeader* header, uint64_t& decoded,
                                int& writeError) {
    // Entry fields are only read here and the cipher works on a copy of the keys, so the same
    // entry can be extracted more than once.
    decoded = 0;
    if (entry.fd < 0) return PackageStatus::CannotRead;
    if (entry.size < uint64_t(ARCHIVE_HEADER_SIZE) || entry.size > MAX_ARCHIVE_FILE) return PackageStatus::NotArchive;
    ZipCipher cipher(entry.keys);
    ExtractSink sink{outFd, header, entry.size};
    // Copies the write error out on each return path. It is declared after sink so that it is
    // destroyed before it.
    struct ErrorOut {
        ExtractSink& sink;
        int& out;
        ~ErrorOut() { out = sink.writeError; }
    } errorOut{sink, writeError};
    auto input = std::make_unique_for_overwrite<uint8_t[]>(INPUT_BLOCK);
    int64_t inputOffset = entry.dataOffset;
    uint64_t inputLeft = entry.dataSize;
    // Reads, decrypts and answers the next input block (empty at the end of the entry).
    auto nextInput = [&](size_t& got) {
        got = static_cast<size_t>(std::min<uint64_t>(INPUT_BLOCK, inputLeft));
        if (got == 0) return true;
        if (!readAllAt(entry.fd, input.get(), got, inputOffset)) return false;
        inputOffset += static_cast<int64_t>(got);
        inputLeft -= got;
        // The keys run on from block to block, so the entry's bytes must pass here once each and
        // in file order.
        if (entry.encrypted) decryptBlock(cipher, input.get(), got);
        return true;
    };

    PackageStatus status = PackageStatus::Ok;
    if (entry.method == 0) {
        // Stored data has the same length on both sides once the encryption header is subtracted.
        if (entry.dataSize != entry.size) return PackageStatus::Damaged;
        for (size_t got = 0; status == PackageStatus::Ok && inputLeft > 0;) {
            if (!nextInput(got)) return PackageStatus::CannotRead;
            status = sink.take(input.get(), got);
        }
    } else {
        InflateStream inflater;
        if (!inflater.ready) return PackageStatus::Damaged;
        z_stream& z = inflater.z;
        auto output = std::make_unique_for_overwrite<uint8_t[]>(OUTPUT_BLOCK);
        size_t filled = 0;
        for (;;) {
            // The input buffer is refilled only when inflate has used it up. At the end of the
            // entry avail_in stays 0, and inflate reports an error once it can make no progress,
            // which ends the loop.
            if (z.avail_in == 0) {
                size_t got = 0;
                if (!nextInput(got)) return PackageStatus::CannotRead;
                z.next_in = input.get();
                z.avail_in = static_cast<uInt>(got);
            }
            // Output is gathered until the block is full, even if inflate stops for input. With
            // 1000 bytes filled, the next call gets the remaining 261144, so the sink's first
            // block is not cut short by an input boundary.
            z.next_out = output.get() + filled;
            z.avail_out = static_cast<uInt>(OUTPUT_BLOCK - filled);
            const int rc = inflate(&z, Z_NO_FLUSH);
            filled = OUTPUT_BLOCK - z.avail_out;
            decoded = z.total_out;
            if (rc == Z_STREAM_END) break;
            // Out of input before the end of the stream, or bytes that are not deflate data.
            if (rc != Z_OK) return PackageStatus::Damaged;
            if (filled == OUTPUT_BLOCK) {
                status = sink.take(output.get(), filled);
                if (status != PackageStatus::Ok) return status;
                filled = 0;
            }
        }
        // Hands over the last, partly filled block; an empty one is accepted without effect.
        status = sink.take(output.get(), filled);
    }
    if (status != PackageStatus::Ok) return status;
    // The sink refuses too many bytes as they come; too few can only be seen here.
    if (sink.produced != entry.size || sink.crc != entry.crc) return PackageStatus::Damaged;
    return PackageStatus::Ok;
}

}  // namespace

PackageStatus extractPackageEntry(PackageEntry& entry, int outFd, ArchiveHeader* header) {
    uint64_t decoded = 0;
    int writeError = 0;
    const PackageStatus status = extractEntryBytes(entry, outFd, header, decoded, writeError);
    // What the caller reports of a failed write is the write's own error.
    if (status == PackageStatus::WriteFailed) errno = writeError;
    // The encryption header checks only one byte, so one wrong password in 256 gets past it and
    // decrypts to bytes that do not inflate: say so, not just "damaged". An entry that inflated
    // at least as far as an archive header had the right password, and a later failure is damage.
    if (entry.encrypted && status == PackageStatus::Damaged && decoded < uint64_t(ARCHIVE_HEADER_SIZE))
        return PackageStatus::WrongPassword;
    return status;
}

PackageStatus writePackage(const char* archivePath, const char* packagePath, const char* password,
                           unsigned permissions, bool durable, ZipLayout layout) {
    if (!archivePath || !packagePath || !*packagePath) return PackageStatus::CannotRead;
    int64_t size = 0;
    const int in = openRegularFile(archivePath, size);
    if (in == -2) return PackageStatus::NotArchive;
    if (in < 0) return PackageStatus::CannotRead;
    // Closes the archive on return, since writePackageFrom leaves its descriptor to the caller.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{in};
    return writePackageFrom(in, packagePath, password, permissions, durable, layout);
}

PackageStatus writePackageFrom(int in, const char* packagePath, const char* password, unsigned permissions,
                               bool durable, ZipLayout layout) {
    if (in < 0 || !packagePath || !*packagePath) return PackageStatus::CannotRead;
    struct stat archiveInfo {};
    if (::fstat(in, &archiveInfo) != 0 || !S_ISREG(archiveInfo.st_mode)) return PackageStatus::NotArchive;
    // Both passes read exactly this many bytes, whatever happens to the file meanwhile.
    const int64_t size = archiveInfo.st_size;

    ArchiveHeader header;
    if (size < ARCHIVE_HEADER_SIZE || !readAllAt(in, &header, sizeof header, 0) || !isValidArchiveHeader(header, size))
        return PackageStatus::NotArchive;

    // The encryption header carries the CRC, so it is computed in a first pass.
    auto input = std::make_unique_for_overwrite<uint8_t[]>(INPUT_BLOCK);
    uint32_t crc = 0;
    for (int64_t offset = 0; offset < size;) {
        // An archive of 600000 bytes is read as blocks of 262144, 262144 and 75712.
        const size_t n = static_cast<size_t>(std::min<int64_t>(INPUT_BLOCK, size - offset));
        if (!readAllAt(in, input.get(), n, offset)) return PackageStatus::CannotRead;
        crc = static_cast<uint32_t>(crc32(crc, input.get(), static_cast<uInt>(n)));
        offset += static_cast<int64_t>(n);
    }

    // Removes the unfinished file on each return before a commit, so failures below need no
    // cleanup of their own.
    PendingFile out;
    if (!out.begin(packagePath, permissions)) return PackageStatus::WriteFailed;
    FdStream stream{out.fd, 0, 0, false};
    zlib_filefunc64_def functions = streamFunctions(stream);
    // The path is only a name to minizip here: streamOpen ignores it and the bytes go to the
    // pending file.
    zipFile zip = zipOpen2_64(packagePath, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip) return PackageStatus::WriteFailed;

    zip_fileinfo info{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the local time cannot be had, the date fields stay zero and packing goes on. The year is
    // passed in full, so tm_year 124 becomes 2024, while the month keeps its 0 to 11 range.
    if (localtime_r(&now, &local)) {
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    }
    // The limit includes 0xFFFFFFFF itself, because that value in a 32-bit size field means that
    // the size is in the zip64 field.
    const int zip64 = uint64_t(size) >= 0xFFFFFFFFu || layout == ZipLayout::Zip64 ? 1 : 0;
    // Raw mode makes minizip store the bytes as they come, so the encrypted flag is set by hand
    // and no password is passed.
    bool ok = zipOpenNewFileInZip4_64(zip, "content", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      COMPRESSION_LEVEL, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                      FLAG_ENCRYPTED, zip64) == ZIP_OK;

    // A null password counts as an empty one, as in openPackageEntry, so both sides start from the
    // same keys.
    ZipCipher cipher(password ? password : "");
    uint8_t head[ENCRYPTION_HEADER];
    std::random_device random;
    // The random bytes pass through the cipher first, so the same archive and password still lead
    // to different key states for the data.
    for (int i = 0; i < ENCRYPTION_HEADER - 2; ++i) head[i] = static_cast<uint8_t>(random());
    head[ENCRYPTION_HEADER - 2] = static_cast<uint8_t>(crc >> 16);
    // This is the byte openPackageEntry compares, as the entry is written without the data
    // descriptor flag. For a CRC of 0x12345678 the last two bytes are 0x34 and 0x12.
    head[ENCRYPTION_HEADER - 1] = static_cast<uint8_t>(crc >> 24);
    encryptBlock(cipher, head, sizeof head);
    ok = ok && zipWriteInFileInZip(zip, head, sizeof head) == ZIP_OK;

    DeflateStream deflater;
    ok = ok && deflater.ready;
    z_stream& z = deflater.z;
    auto output = std::make_unique_for_overwrite<uint8_t[]>(OUTPUT_BLOCK);
    uint32_t check = 0;
    for (int64_t offset = 0; ok;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(INPUT_BLOCK, size - offset));
        if (n > 0 && !readAllAt(in, input.get(), n, offset)) {
            ok = false;
            break;
        }
        check = static_cast<uint32_t>(crc32(check, input.get(), static_cast<uInt>(n)));
        offset += static_cast<int64_t>(n);
        // The last block carries Z_FINISH; in the 600000 byte example that is the third one.
        const int flush = offset >= size ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = input.get();
        z.avail_in = static_cast<uInt>(n);
        int rc = Z_OK;
        // Output that exactly fills the buffer may mean more is waiting, so deflate is called
        // again. Space left over means it has taken the whole input block, and the buffer can be
        // reused.
        do {
            z.next_out = output.get();
            z.avail_out = static_cast<uInt>(OUTPUT_BLOCK);
            rc = deflate(&z, flush);
            const size_t produced = OUTPUT_BLOCK - z.avail_out;
            // Encrypting in place does not disturb deflate, which keeps its history in its own
            // window. Only the bytes produced may be passed, or the keys would run ahead of the
            // data.
            encryptBlock(cipher, output.get(), produced);
            if (produced > 0 && zipWriteInFileInZip(zip, output.get(), static_cast<unsigned>(produced)) != ZIP_OK)
                ok = false;
        } while (ok && rc != Z_STREAM_END && z.avail_out == 0);
        if (flush == Z_FINISH) {
            ok = ok && rc == Z_STREAM_END;
            break;
        }
    }
    // A file that changed between the two passes would carry the wrong CRC.
    ok = ok && check == crc;
    // The close call stands before ok so that it runs after a failure as well. In raw mode minizip
    // cannot know the uncompressed size and CRC, so they are given here.
    ok = zipCloseFileInZipRaw64(zip, static_cast<ZPOS64_T>(size), crc) == ZIP_OK && ok;
    // Also called after a failure, as it frees the handle. It writes the central directory, so
    // stream.failed is only final after it.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    // Commit comes last and only if nothing failed; otherwise the PendingFile destructor discards
    // the new file and the one at packagePath stays.
    ok = ok && !stream.failed && out.commit(durable);
    return ok ? PackageStatus::Ok : PackageStatus::WriteFailed;
}
