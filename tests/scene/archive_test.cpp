/*
 * Drives ContentArchive against real files and judges it three ways: by the sections it reads
 * back, by its public header fields, and by the raw bytes left on disk. Well-formed inputs come
 * from writeArchive, while damaged ones start from an image built in memory and patched. The calls
 * follow the order open, openSection, read or write, closeSection, close: a written section joins
 * the archive at closeSection, and the read position reaches the file at close. Tests that need
 * proof of what was stored open the file again with a second archive object. The fixture supplies
 * the folder for these files and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/hash.h"
#include "scene/content_archive.h"
#include "scene/support/archive_files.h"

namespace {

namespace fs = std::filesystem;
using archive_files::Bytes;

using archive_files::readFile;
using archive_files::writeFile;
using archive_files::Section;
using archive_files::writeArchive;

// The whole of a section, read in small pieces as the model reader does.
std::string readSection(ContentArchive& archive, const char* name) {
    // "<absent>" keeps a section that cannot be opened apart from one that exists with no bytes,
    // which gives an empty string.
    if (archive.openSection(name, "rb") != SECTION_READ) return "<absent>";
    std::string text;
    char piece[3];
    // With an element size of 1 the result is a byte count, and 0 ends the loop. A section of 5000
    // bytes takes 1666 full pieces, one of 2 bytes and a last read of 0.
    for (size_t n; (n = archive.read(piece, 1, sizeof piece)) > 0;) text.append(piece, n);
    archive.closeSection();
    return text;
}

// Copies no more than the file holds, so a file shorter than a header leaves the remaining fields
// zero.
ArchiveHeader headerOf(const Bytes& file) {
    ArchiveHeader header{};
    std::memcpy(&header, file.data(), std::min(file.size(), sizeof header));
    return header;
}

// A valid archive file image with the given entries (name, size) laid back to back.
Bytes archiveImage(const std::vector<std::pair<const char*, int32_t>>& entries) {
    ArchiveHeader header{};
    std::memcpy(header.magic, "OVCA", 4);
    header.capacity = ARCHIVE_CAPACITY;
    // lastEntry is an index, not a count: two entries give 1, and an empty list gives -1.
    header.lastEntry = int32_t(entries.size()) - 1;
    int32_t offset = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Offsets count from the end of the header, not from the start of the file. Sizes 4 and
        // 100 give offsets 0 and 4, and 104 bytes of data.
        header.entries[i] = {fnv1Hash(entries[i].first), offset, entries[i].second};
        offset += entries[i].second;
    }
    Bytes file(sizeof header + size_t(offset));
    std::memcpy(file.data(), &header, sizeof header);
    // The filler varies with its place in the file, so data that was moved or overwritten shows up
    // in a byte comparison.
    for (size_t i = sizeof header; i < file.size(); ++i) file[i] = uint8_t(i * 7);
    return file;
}

using archive_files::runUnprivileged;

class ArchiveTest : public testing::Test {
protected:
    void SetUp() override {
        folder = archive_files::makeTestFolder("archive-test");
        // A fatal failure here keeps the test body from running; with an empty folder, path("a")
        // would name a file in the working directory.
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        // The error_code overload reports a failed removal without throwing, so cleanup cannot
        // fail a test that passed.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path path(const char* name) const { return folder / name; }
    fs::path folder;
};

TEST_F(ArchiveTest, SectionsWrittenBackToBackReadBack) {
    // The length is given because the data starts with a zero byte; built from the pointer alone
    // the string would be empty.
    const std::string binary("\0\1\2\0\xff", 5);
    writeArchive(path("a"), {{"version", "v7"}, {"lights", binary}, {"geometry", std::string(5000, 'g')}});
    const Bytes file = readFile(path("a"));
    // No padding lies between sections: sizes 2, 5 and 5000 put them at offsets 0, 2 and 7.
    ASSERT_EQ(file.size(), size_t(ARCHIVE_HEADER_SIZE) + 2 + 5 + 5000);
    const ArchiveHeader header = headerOf(file);
    EXPECT_EQ(header.lastEntry, 2);
    EXPECT_EQ(header.entries[1].nameHash, fnv1Hash("lights"));
    EXPECT_EQ(header.entries[1].offset, 2);
    EXPECT_EQ(header.entries[2].offset, 7);
    EXPECT_EQ(header.entries[2].size, 5000);

    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    ASSERT_TRUE(archive.isOpen());
    EXPECT_FALSE(archive.readOnly);
    // Reading in the reverse of the stored order shows that opening a section moves to its own
    // offset rather than going on from the previous one.
    EXPECT_EQ(readSection(archive, "geometry"), std::string(5000, 'g'));
    EXPECT_EQ(readSection(archive, "lights"), binary);
    EXPECT_EQ(readSection(archive, "version"), "v7");
    EXPECT_EQ(archive.close(), 0);
}

TEST_F(ArchiveTest, NewestEntryOfANameWins) {
    // Both "lights" entries stay in the table, at slots 0 and 2, so the lookup has to prefer the
    // higher slot.
    writeArchive(path("a"), {{"lights", "old"}, {"units", "u"}, {"lights", "newer"}});
    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    EXPECT_EQ(readSection(archive, "lights"), "newer");
    // closeSection has already run inside readSection, yet currentEntry still names the slot that
    // was read.
    EXPECT_EQ(archive.header.currentEntry, 2);
}

TEST_F(ArchiveTest, NamesWithOneHashAreOneSection) {
    // Entries hold a hash and no name, so two colliding names cannot be told apart. The collision
    // is checked at compile time because the test means nothing without it.
    static_assert(fnv1Hash("clxwq") == fnv1Hash("ydbaab"));
    writeArchive(path("a"), {{"clxwq", "first"}});
    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    EXPECT_EQ(readSection(archive, "ydbaab"), "first");
}

TEST_F(ArchiveTest, ReadsAreClippedToTheSection) {
    // "after" directly follows the ten bytes of "units", so a read that runs over the end would
    // deliver Z characters.
    writeArchive(path("a"), {{"units", "abcdefghij"}, {"after", "ZZZZ"}});
    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    ASSERT_EQ(archive.openSection("units", "rb"), SECTION_READ);
    struct Step {
        size_t elementSize, count, delivered;
        const char* bytes;
    };
    // The steps share one open section and depend on their order: 4, 4 and 2 bytes use up all ten.
    // The delivered figure counts bytes, not elements, so one element of size 4 gives 4, or 2 when
    // only half of it is left.
    const Step steps[] = {
        {4, 1, 4, "abcd"},
        {1, 4, 4, "efgh"},
        {4, 1, 2, "ij"},                 // 4 asked, 2 left
        {4, 1, 0, ""},                   // at the end
        {SIZE_MAX, 2, 0, ""},            // a product that overflows is clipped, not wrapped
    };
    for (const Step& step : steps) {
        char buffer[8];
        // Refilled for each step, so the byte just past the delivered count exposes a read that
        // writes too much.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(archive.read(buffer, step.elementSize, step.count), step.delivered);
        EXPECT_EQ(std::string(buffer, step.delivered), step.bytes);
        EXPECT_EQ(buffer[step.delivered], '#') << "bytes past the delivered count stay untouched";
    }
    // The steps above left the position at the end, and opening the section again brings it back
    // to the start.
    ASSERT_EQ(archive.openSection("units", "rb"), SECTION_READ);
    char all[16] = {};
    // With a 64-bit size_t this product wraps to 2^64 - 4, which is -4 as a signed number; the
    // read must still give the ten bytes available. The zeroed buffer terminates the text for the
    // comparison below.
    EXPECT_EQ(archive.read(all, SIZE_MAX / 2, 4), 10u);
    EXPECT_STREQ(all, "abcdefghij");
}

TEST_F(ArchiveTest, ReopeningASectionRestartsAtZero) {
    writeArchive(path("a"), {{"units", "abcdef"}});
    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    char buffer[4] = {};
    ASSERT_EQ(archive.openSection("units", "rb"), SECTION_READ);
    ASSERT_EQ(archive.read(buffer, 1, 4), 4u);
    // Opened again with no closeSection in between, which is allowed and drops the position from 4
    // to 0.
    ASSERT_EQ(archive.openSection("units", "rb"), SECTION_READ);
    EXPECT_EQ(archive.header.position, 0);
    ASSERT_EQ(archive.read(buffer, 1, 2), 2u);
    EXPECT_EQ(std::string(buffer, 2), "ab");
}

TEST_F(ArchiveTest, AbsentSectionsAreReportedAndLeaveTheOpenOne) {
    writeArchive(path("empty"), {});
    ContentArchive empty;
    empty.open(path("empty").c_str(), false);
    ASSERT_TRUE(empty.isOpen());
    // The value for an archive without entries; it is valid and leaves every lookup without a
    // match.
    EXPECT_EQ(empty.header.lastEntry, -1);
    for (const char* name : {"version", "lights", "geometry"}) EXPECT_EQ(empty.openSection(name, "rb"), SECTION_NONE);
    char buffer[4];
    EXPECT_EQ(empty.read(buffer, 1, 4), 0u);

    writeArchive(path("a"), {{"lights", "abcdef"}});
    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    ASSERT_EQ(archive.openSection("lights", "rb"), SECTION_READ);
    ASSERT_EQ(archive.read(buffer, 1, 2), 2u);
    // A failed open must not touch the current entry or position, whether the name is unknown or,
    // as in the next two lines, the name exists but the mode is not accepted.
    EXPECT_EQ(archive.openSection("skybox", "rb"), SECTION_NONE);
    EXPECT_EQ(archive.openSection("lights", "x"), SECTION_NONE);
    EXPECT_EQ(archive.openSection("lights", ""), SECTION_NONE);
    EXPECT_EQ(archive.header.position, 2);
    // A caller that reads anyway continues where the open section stood.
    ASSERT_EQ(archive.read(buffer, 1, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "cdef");

    ContentArchive unopened;
    // The parent folder is missing, so the file can be neither opened nor created. Later calls on
    // the object then answer with SECTION_NONE or 0, and close reports success.
    unopened.open(path("no-folder/a").c_str(), false);
    EXPECT_FALSE(unopened.isOpen());
    EXPECT_EQ(unopened.openSection("lights", "rb"), SECTION_NONE);
    EXPECT_EQ(unopened.openSection("lights", "wb"), SECTION_NONE);
    EXPECT_EQ(unopened.read(buffer, 1, 4), 0u);
    EXPECT_EQ(unopened.close(), 0);
}

TEST_F(ArchiveTest, WritingAppendsAndCommitsOnClose) {
    writeArchive(path("a"), {{"version", "12345"}});
    ContentArchive archive;
    archive.open(path("a").c_str(), false);
    ASSERT_EQ(archive.openSection("lights", "wb"), SECTION_WRITE);
    // The new section takes the slot after lastEntry and starts where the data of "version" ends,
    // at offset 5.
    EXPECT_EQ(archive.header.currentEntry, 1);
    EXPECT_EQ(archive.header.entries[1].offset, 5);
    EXPECT_EQ(archive.header.lastEntry, 0) << "not committed before closeSection";
    EXPECT_EQ(archive.write("ab", 2), 2u);
    EXPECT_EQ(archive.write("cde", 3), 3u);
    // Size and position grow with each write, 2 + 3 = 5, while lastEntry still leaves the section
    // out of the archive.
    EXPECT_EQ(archive.header.entries[1].size, 5);
    EXPECT_EQ(archive.header.position, 5);
    archive.closeSection();
    EXPECT_EQ(archive.header.lastEntry, 1);
    EXPECT_EQ(archive.write("late", 4), 0u) << "a committed section does not grow";
    // A section opened for writing but never closed is not part of the archive.
    ASSERT_EQ(archive.openSection("units", "wb"), SECTION_WRITE);
    archive.write("lost", 4);
    ASSERT_EQ(archive.close(), 0);

    // Read from the file by a new object, because the first one's header could hold changes that
    // never reached the disk.
    ContentArchive reread;
    reread.open(path("a").c_str(), false);
    EXPECT_EQ(reread.header.lastEntry, 1);
    EXPECT_EQ(readSection(reread, "lights"), "abcde");
    EXPECT_EQ(readSection(reread, "units"), "<absent>");
    // The first archive was closed in the middle of writing "units", and the stored header must
    // not carry that state over.
    EXPECT_EQ(reread.header.writing, 0);
}

TEST_F(ArchiveTest, StateFieldsAreWrittenBackOnClose) {
    writeArchive(path("a"), {{"version", "v"}, {"lights", "abcdefgh"}, {"units", "u"}});
    const Bytes before = readFile(path("a"));
    {
        ContentArchive archive;
        archive.open(path("a").c_str(), false);
        ASSERT_EQ(archive.openSection("lights", "rb"), SECTION_READ);
        char buffer[5];
        ASSERT_EQ(archive.read(buffer, 1, 5), 5u);
        // Closed with the section still open, so the position in the middle of it, 5 of 8 bytes,
        // is what gets stored.
        ASSERT_EQ(archive.close(), 0);
    }
    const Bytes after = readFile(path("a"));
    ASSERT_EQ(after.size(), before.size());
    const ArchiveHeader header = headerOf(after);
    EXPECT_EQ(header.currentEntry, 1);
    EXPECT_EQ(header.position, 5);
    EXPECT_EQ(header.writing, 0);
    for (size_t i = 0; i < after.size(); ++i) {
        // Only the state fields, from ARCHIVE_STATE_OFFSET to the end of the header, may differ
        // after a session that just read. The entry table and all section data must match byte for
        // byte.
        if (i >= size_t(ARCHIVE_STATE_OFFSET) && i < size_t(ARCHIVE_HEADER_SIZE)) continue;
        ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the state fields changed";
    }
}

// The two sizes set how far and how much data moves: the distance is 2048 * olderSize, the amount
// 2048 * newerSize. With {1, 700}, 1433600 bytes move down by 2048, so the target overlaps the
// source.
struct CompactionCase {
    int32_t olderSize;   // bytes in each of the entries 0..2047
    int32_t newerSize;   // bytes in each of the entries 2048..4095
};

class ArchiveCompactionTest : public ArchiveTest, public testing::WithParamInterface<CompactionCase> {};

// Neighbouring sections start 31 apart, so data that lands in the next section's place is noticed:
// section 2048 begins with byte 0 and section 2049 with byte 31.
std::string sectionBytes(int i, int32_t size) {
    std::string bytes(size_t(size), '\0');
    for (int32_t k = 0; k < size; ++k) bytes[size_t(k)] = char((i * 31 + k) & 0xFF);
    return bytes;
}

TEST_P(ArchiveCompactionTest, CommittingSlot4095DropsTheOlderHalf) {
    const CompactionCase c = GetParam();
    ContentArchive archive;
    archive.open(path("a").c_str(), true);
    ASSERT_TRUE(archive.isOpen());
    auto sizeOf = [&](int i) { return i < 2048 ? c.olderSize : c.newerSize; };
    ArchiveHeader before{};
    for (int i = 0; i < ARCHIVE_CAPACITY; ++i) {
        const std::string name = "s" + std::to_string(i);
        const std::string bytes = sectionBytes(i, sizeOf(i));
        ASSERT_EQ(archive.openSection(name.c_str(), "wb"), SECTION_WRITE);
        ASSERT_EQ(archive.write(bytes.data(), bytes.size()), bytes.size());
        if (i == ARCHIVE_CAPACITY - 1) {
            // Taken before closeSection, because committing the last slot compacts the table at
            // once and the old offsets would be lost.
            before = archive.header;
            before.lastEntry = i;
        }
        archive.closeSection();
    }
    // The data dropped with slots 0 to 2047, which is the amount each surviving offset shrinks by;
    // 2097152 for sections of 1024 bytes.
    const int64_t moved = int64_t(2048) * c.olderSize;
    EXPECT_EQ(archive.header.lastEntry, 2047);
    for (int j = 0; j < 2048; ++j) {
        ASSERT_EQ(archive.header.entries[j].nameHash, before.entries[2048 + j].nameHash);
        ASSERT_EQ(archive.header.entries[j].offset, before.entries[2048 + j].offset - moved);
        ASSERT_EQ(archive.header.entries[j].size, before.entries[2048 + j].size);
        ASSERT_EQ(archive.header.entries[2048 + j].offset, 0);
        ASSERT_EQ(archive.header.entries[2048 + j].size, 0);
        // The vacated slots lose offset and size but keep their hash, so "s4095" now stands in
        // slot 2047 and, empty, in slot 4095. A lookup has to stop at lastEntry to find the one
        // with data.
        ASSERT_EQ(archive.header.entries[2048 + j].nameHash, before.entries[2048 + j].nameHash);
    }
    EXPECT_EQ(archive.header.entries[0].offset, 0);

    // The header went to the file at once and the newer half's data now starts the data area.
    const Bytes file = readFile(path("a"));
    EXPECT_EQ(headerOf(file).lastEntry, 2047);
    std::string expected;
    for (int i = 2048; i < ARCHIVE_CAPACITY; ++i) expected += sectionBytes(i, c.newerSize);
    // The file may be longer than the surviving data, since compaction is not required to cut off
    // the old tail.
    ASSERT_GE(file.size(), size_t(ARCHIVE_HEADER_SIZE) + expected.size());
    EXPECT_EQ(std::string(file.begin() + ARCHIVE_HEADER_SIZE, file.begin() + ARCHIVE_HEADER_SIZE + expected.size()),
              expected);

    EXPECT_EQ(readSection(archive, "s4095"), sectionBytes(4095, c.newerSize));
    EXPECT_EQ(readSection(archive, "s2048"), sectionBytes(2048, c.newerSize));
    EXPECT_EQ(readSection(archive, "s2047"), "<absent>");
    ASSERT_EQ(archive.openSection("next", "wb"), SECTION_WRITE);
    // Writing goes on directly behind the surviving half, in slot 2048 and at the end of its data;
    // with {0, 5} that is offset 10240.
    EXPECT_EQ(archive.header.currentEntry, 2048);
    EXPECT_EQ(archive.header.entries[2048].offset, int32_t(expected.size()));
    archive.write("n", 1);
    archive.closeSection();
    ASSERT_EQ(archive.close(), 0);

    ContentArchive reread;
    reread.open(path("a").c_str(), false);
    ASSERT_TRUE(reread.isOpen());
    EXPECT_EQ(readSection(reread, "s3000"), sectionBytes(3000, c.newerSize));
    EXPECT_EQ(readSection(reread, "next"), "n");
}

INSTANTIATE_TEST_SUITE_P(Moves, ArchiveCompactionTest,
                         testing::Values(CompactionCase{1024, 1024},   // 2 MiB moved in two 1 MiB blocks
                                         CompactionCase{1, 700},       // blocks of 2 KiB, source and target overlap
                                         CompactionCase{0, 5}),        // older half empty: nothing moves
                         [](const testing::TestParamInfo<CompactionCase>& test) {
                             // Puts both sizes into the test's name, such as older1_newer700; the
                             // names must differ between cases.
                             return "older" + std::to_string(test.param.olderSize) + "_newer" +
                                    std::to_string(test.param.newerSize);
                         });

// make is a function, so the file's bytes are built when the case runs and not when the cases are
// registered.
struct DamagedCase {
    const char* name;
    std::function<Bytes()> make;
};

// Works on its own copy and stores the value with its lowest byte first: 4095 becomes FF 0F 00 00.
// An offset beyond the image throws from at().
Bytes patched(Bytes file, size_t offset, int32_t value) {
    for (size_t k = 0; k < sizeof value; ++k) file.at(offset + k) = uint8_t(uint32_t(value) >> (8 * k));
    return file;
}

// The starting point for the patched cases, each of which changes one field, so a refusal can be
// traced to that field alone.
const Bytes validImage = archiveImage({{"version", 4}, {"lights", 100}});

class ArchiveDamagedTest : public ArchiveTest, public testing::WithParamInterface<DamagedCase> {};

TEST_P(ArchiveDamagedTest, IsNotAnArchiveAndStaysUnchanged) {
    writeFile(path("f"), GetParam().make());
    const Bytes before = readFile(path("f"));
    ContentArchive archive;
    // With this flag a missing file would be created, so the test also shows that a damaged file
    // is not taken for a missing one and replaced.
    archive.open(path("f").c_str(), false);
    EXPECT_FALSE(archive.isOpen());
    EXPECT_EQ(archive.openSection("version", "rb"), SECTION_NONE);
    EXPECT_EQ(archive.openSection("lights", "wb"), SECTION_NONE);
    char buffer[8];
    EXPECT_EQ(archive.read(buffer, 1, sizeof buffer), 0u);
    EXPECT_EQ(archive.write("x", 1), 0u);
    // Closing a section when none was ever opened must do no harm, and the close after it has
    // nothing to write and returns 0.
    archive.closeSection();
    EXPECT_EQ(archive.close(), 0);
    archive.openReadOnly(path("f").c_str());
    EXPECT_FALSE(archive.isOpen());
    // Compared last, so that it covers both ways of opening as well as the refused write.
    EXPECT_EQ(readFile(path("f")), before);
}

// An entry is 12 bytes: hash at 0, offset at 4, size at 8. ENTRY0 + 12 + 8 is therefore the size
// of the second entry.
constexpr size_t ENTRY0 = offsetof(ArchiveHeader, entries);

// Offsets 0, 4 and 8 are the magic, capacity and lastEntry. Several values sit just past a limit:
// -1 is a valid lastEntry, so -2 is tried, and a size of 101 at offset 4 ends at 105 with only 104
// bytes of data.
INSTANTIATE_TEST_SUITE_P(
    Files, ArchiveDamagedTest,
    testing::Values(
        DamagedCase{"Empty", [] { return Bytes{}; }},
        DamagedCase{"RandomBytes",
                    [] {
                        // The fixed seed yields the same bytes on every run, so a failure can be
                        // repeated.
                        std::mt19937 random(7);
                        Bytes bytes(100000);
                        for (auto& b : bytes) b = uint8_t(random());
                        return bytes;
                    }},
        DamagedCase{"TruncatedHeader", [] { return Bytes(validImage.begin(), validImage.begin() + ARCHIVE_HEADER_SIZE - 1); }},
        DamagedCase{"WrongMagic", [] { return patched(validImage, 0, 0x4143564F ^ 0x20); }},
        DamagedCase{"Capacity4095", [] { return patched(validImage, 4, 4095); }},
        DamagedCase{"LastEntry9999", [] { return patched(validImage, 8, 9999); }},
        DamagedCase{"LastEntryMinus2", [] { return patched(validImage, 8, -2); }},
        DamagedCase{"EntryPastTheEnd", [] { return patched(validImage, ENTRY0 + 12 + 8, 101); }},
        DamagedCase{"NegativeOffset", [] { return patched(validImage, ENTRY0 + 4, -1); }},
        DamagedCase{"NegativeSize", [] { return patched(validImage, ENTRY0 + 8, -4); }},
        DamagedCase{"TextDocument", [] {
                        const std::string text = "Dear reader,\nthis is a letter and not an archive.\n";
                        return Bytes(text.begin(), text.end());
                    }}),
    [](const testing::TestParamInfo<DamagedCase>& test) { return std::string(test.param.name); });

TEST_F(ArchiveTest, FoldersAndFifosAreNotArchives) {
    fs::create_directory(path("dir"));
    // No process opens the other end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const char* name : {"dir", "fifo"}) {
        ContentArchive archive;
        archive.open(path(name).c_str(), false);   // must not block on the FIFO
        EXPECT_FALSE(archive.isOpen()) << name;
    }
    // Both must still be what they were, which shows that open did not put a new archive in their
    // place.
    EXPECT_TRUE(fs::is_directory(path("dir")));
    EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(ArchiveTest, MissingFileIsCreatedEmpty) {
    ContentArchive archive;
    archive.open(path("new").c_str(), false);
    ASSERT_TRUE(archive.isOpen());
    EXPECT_EQ(archive.header.lastEntry, -1);
    EXPECT_EQ(archive.openSection("version", "rb"), SECTION_NONE);
    ASSERT_EQ(archive.close(), 0);
    const Bytes file = readFile(path("new"));
    // An archive without sections is exactly one header long, with no data behind it.
    ASSERT_EQ(file.size(), size_t(ARCHIVE_HEADER_SIZE));
    EXPECT_EQ(std::memcmp(file.data(), "OVCA", 4), 0);
    EXPECT_EQ(headerOf(file).capacity, ARCHIVE_CAPACITY);
}

TEST_F(ArchiveTest, NewArchiveReplacesALinkInsteadOfWritingThroughIt) {
    writeFile(path("victim"), Bytes{'k', 'e', 'e', 'p'});
    fs::create_symlink(path("victim"), path("link"));
    ContentArchive archive;
    archive.open(path("link").c_str(), true);
    ASSERT_TRUE(archive.isOpen());
    ASSERT_EQ(archive.close(), 0);
    EXPECT_EQ(readFile(path("victim")), (Bytes{'k', 'e', 'e', 'p'}));
    // symlink_status looks at the link itself; a status that follows links would report a regular
    // file even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("link"))));
}

TEST_F(ArchiveTest, ReadOnlyFileIsReadAndNeverWritten) {
    writeArchive(path("a"), {{"lights", "abc"}});
    fs::permissions(path("a"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    writeFile(path("locked"), Bytes{1, 2, 3});
    fs::permissions(path("locked"), fs::perms::none);
    const Bytes before = readFile(path("a"));
    const std::string file = path("a").string(), locked = path("locked").string();
    // Root passes permission checks regardless of the mode bits, so the modes set above count only
    // for an unprivileged user.
    EXPECT_TRUE(runUnprivileged([&] {
        ContentArchive archive;
        archive.open(file.c_str(), false);
        // The caller did not ask for read-only access; open falls back to it when the file cannot
        // be written, and sets readOnly to say so.
        if (!archive.isOpen() || !archive.readOnly) return false;
        if (readSection(archive, "lights") != "abc") return false;
        if (archive.openSection("units", "wb") != SECTION_NONE) return false;
        if (archive.close() != 0) return false;
        // A file that exists but cannot be opened at all is neither read nor replaced.
        ContentArchive none;
        none.open(locked.c_str(), false);
        return !none.isOpen();
    }));
    // Reading "lights" moved the position in memory, but for a read-only archive close returns 0
    // and leaves the stored state fields as they were.
    EXPECT_EQ(readFile(path("a")), before);
    // Without this the test itself could not read the file back when it is not run as root.
    fs::permissions(path("locked"), fs::perms::owner_all);
    EXPECT_EQ(readFile(path("locked")), (Bytes{1, 2, 3}));
}

}  // namespace
