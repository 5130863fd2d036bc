/*
 * Checks how model packages are opened, read, written and turned away. A package is an encrypted
 * zip around one content archive: opening it for reading extracts the archive to a cache file and
 * reads sections from there, while writing fills the cache file, which close() compresses into the
 * package. A plain archive is used in place. The fixture points TMPDIR at the test's own folder
 * before a cache path is worked out. Helpers build packages with Info-ZIP's zip or writePackage,
 * and some patch zip bytes by hand. File comparisons must allow for close() writing state into an
 * archive's header.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/hash.h"
#include "scene/cache_folder.h"
#include "scene/content_archive.h"
#include "scene/support/archive_files.h"
#include "scene/model_package.h"
#include "scene/package_zip.h"

namespace {

namespace fs = std::filesystem;
using archive_files::Bytes;

constexpr const char* PLAYER_SECTIONS[] = {"version", "lights", "irrcache", "materials", "geometry", "units",
                                           "watermark", "URL", "navigation", "scenetimes", "skybox"};

using archive_files::readFile;
using archive_files::writeFile;
using archive_files::Section;
using archive_files::writeArchive;

// Gives "<absent>" when the section does not open, so that tests can compare one string for both
// outcomes. It reads until a read returns nothing, which lets a section be longer than the
// 4096-byte piece.
std::string readSection(ModelPackage& package, const char* name) {
    if (package.openSection(name, "rb") != SECTION_READ) return "<absent>";
    std::string text;
    char piece[4096];
    for (size_t n; (n = package.read(piece, 1, sizeof piece)) > 0;) text.append(piece, n);
    package.closeSection();
    return text;
}

using archive_files::run;

// The same package with the second half of its entry's stored bytes cut off, sizes and offsets
// adjusted so that the zip directory is intact. Expects a zip as writePackage makes it.
Bytes withTruncatedEntry(const Bytes& zip) {
    auto get16 = [&](size_t at) { return uint32_t(zip[at] | zip[at + 1] << 8); };
    // The top byte is made unsigned before its shift: as an int, a byte of 0x80 or more would go
    // into the sign bit.
    auto get32 = [&](const Bytes& b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | uint32_t(b[at + 3]) << 24; };
    auto put32 = [](Bytes& b, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    // The entry's data follow the local header: 30 fixed bytes, then a name and an extra field
    // whose lengths stand at 26 and 28.
    const size_t dataStart = 30 + get16(26) + get16(28);
    // The end record is 22 bytes long when the zip has no comment, so it is found from the back.
    const size_t end = zip.size() - 22;
    const uint32_t directorySize = get32(zip, end + 12), directoryOffset = get32(zip, end + 16);
    const uint32_t keep = uint32_t(directoryOffset - dataStart) / 2;
    Bytes out(zip.begin(), zip.begin() + long(dataStart + keep));
    // The stored size is corrected in both headers, at 18 here and at 20 in the directory. The
    // uncompressed size and the CRC stay those of the full entry, so the damage shows once the
    // entry is extracted.
    put32(out, 18, keep);
    Bytes directory(zip.begin() + directoryOffset, zip.begin() + directoryOffset + directorySize);
    put32(directory, 20, keep);
    out.insert(out.end(), directory.begin(), directory.end());
    Bytes tail(zip.begin() + long(end), zip.end());
    // The directory has moved up to follow the shortened data, so the end record needs its new
    // offset.
    put32(tail, 16, uint32_t(dataStart + keep));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

using archive_files::runUnprivileged;

using archive_files::ScopedVariable;

// Every test gets its own folder and its own temporary folder (TMPDIR) for the cache files.
class PackageTest : public testing::Test {
protected:
    void SetUp() override {
        // A private root above the test's folder, so that looking for files written outside
        // the folder never walks the shared temporary folder while other tests change it.
        root = archive_files::makeTestFolder("package-test");
        ASSERT_FALSE(root.empty());
        folder = root / "work";
        fs::create_directory(folder);
        // Other users may pass through the folder but not list it, which lets a process without
        // the owner's rights reach a file by its full path.
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        temp = folder / "tmp";
        fs::create_directory(temp);
        // Set before a test asks for a cache path, since that path depends on the temporary
        // folder. With the password variable unset the default password applies.
        tmpdir.emplace("TMPDIR", temp.c_str());
        password.emplace(PACKAGE_PASSWORD_VARIABLE, nullptr);
    }
    void TearDown() override {
        // The variables are reset first, so they no longer name the folder once it is gone. The
        // error_code form of remove_all reports a failed removal there instead of throwing.
        tmpdir.reset();
        password.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
public:
    // Public because the functions that build bad inputs are not members and get the fixture by
    // reference.
    fs::path path(const std::string& name) const { return folder / name; }

protected:
    std::string cacheOf(const fs::path& source) const {
        return packageCachePath(source.string(), cacheFolderPath())->full;
    }
    // Makes the private cache folder, for tests that put something into it first.
    static void makeCacheFolder() {
        CacheFolder made;
        ASSERT_TRUE(made.open(true)) << made.reason;
    }
    // An archive with two sections and its package made with Info-ZIP's zip.
    void makeZipPackage(const fs::path& package, const char* zipPassword = "marbleway") {
        writeArchive(path("content"), {{"version", "v1"}, {"geometry", std::string(100000, 'g')}});
        // -j stores the entry without its folders, so its name is just "content"; -P encrypts it.
        ASSERT_EQ(run({"zip", "-q", "-j", "-P", zipPassword, package.string(), path("content").string()}), 0);
    }

    fs::path root, folder, temp;
    std::optional<ScopedVariable> tmpdir, password;
};

TEST(PackageCachePath, FollowsTheNamingRules) {
    struct Case {
        const char* source;
        const char* relative;   // after "s<hash>_"
    };
    const Case cases[] = {
        {"scene.pkg", "scene.cache"},                          // no folder part
        {"/models/My House [v2].pkg", "My_House__v2_.cache"},
        {"C:\\models/sub\\house.pkg", "sub/house.cache"},      // a '/' exists: the '\' stays and makes a folder
        {"C:\\models\\house.pkg", "house.cache"},              // no '/': the last '\' separates
        {"dir/a.b.c", "a.b.cache"},                            // cut at the last '.'
        {"dir/noext", "noext.cache"},
        {"dir/x-y,z [1]<2>", "x_y_z__1__2_.cache"},
        {"dir/caf\xE9.pkg", "caf\xE9.cache"},                  // other bytes stay as they are
        {"dir/.pkg", ".cache"},
    };
    for (const Case& c : cases) {
        const std::optional<CachePath> path = packageCachePath(c.source, "/tmp/t/");
        ASSERT_TRUE(path) << c.source;
        // The hash runs over the source path as given, not the base name, so files of the same
        // name in different folders get cache names of their own.
        const std::string expected = "s" + std::to_string(fnv1Hash(c.source)) + "_" + c.relative;
        EXPECT_EQ(path->relative, expected) << c.source;
        EXPECT_EQ(path->full, "/tmp/t/" + expected) << c.source;
    }
    // The hash runs over sign-extended bytes: with 0xE9 in the path it differs from standard FNV-1.
    const std::string source = "dir/caf\xE9.pkg";
    // FNV-1 over unsigned bytes, multiplying before the xor. Sign-extended, 0xE9 is 0xFFFFFFE9,
    // which flips the upper 24 bits as well, hence the different result.
    uint32_t standard = 2166136261u;
    for (unsigned char b : source) standard = (standard * 16777619u) ^ b;
    EXPECT_NE(packageCachePath(source, "/tmp/")->relative, "s" + std::to_string(standard) + "_caf\xE9.cache");
}

// Backslashes become folder separators, so a ".." between them counts as a step up and is refused,
// even in a\..\b, which would end up inside. A single "." is accepted, and so are two dots within
// a longer name such as b..c.pkg.
TEST(PackageCachePath, StaysInsideTheTemporaryFolder) {
    EXPECT_FALSE(packageCachePath("x/..\\..\\etc\\passwd.pkg", "/tmp/"));
    EXPECT_FALSE(packageCachePath("x/a\\..\\b.pkg", "/tmp/"));
    EXPECT_TRUE(packageCachePath("x/a\\.\\b..c.pkg", "/tmp/"));
    std::string deep = "models/";
    for (int k = 0; k < 5; ++k) deep += std::string(250, 'n') + "\\";
    EXPECT_FALSE(packageCachePath(deep + "f.pkg", "/tmp/")) << "longer than a path may be";
}

// A base name too long for one file name is cut, whole UTF-8 sequences only, and keeps the
// hash of what it was, so that names differing only at their ends stay apart.
TEST(PackageCachePath, LongBaseNamesAreShortenedWithTheirHash) {
    // The whole name is s, the hash, _, the base with its extra letter, and .cache. At 237 that is
    // 1 + 10 + 1 + 238 + 6 = 256 with a ten-digit hash, one over 255, but 255 with nine digits, so
    // the lengths start where cutting begins.
    for (size_t length : {237u, 238u, 250u, 400u, 1000u}) {
        SCOPED_TRACE(length);
        std::string base;
        while (base.size() < length) base += "\xC3\xA9";   // two bytes each
        // For the odd length 237 the loop stops at 238, and the resize leaves a lone first byte
        // 0xC3 at the end.
        base.resize(length);
        const std::optional<CachePath> a = packageCachePath("/m/" + base + "a.pkg", "/tmp/c/");
        const std::optional<CachePath> b = packageCachePath("/m/" + base + "b.pkg", "/tmp/c/");
        ASSERT_TRUE(a && b);
        EXPECT_LE(a->relative.size(), size_t(NAME_MAX));
        EXPECT_NE(a->relative, b->relative);
        EXPECT_TRUE(a->relative.ends_with(".cache"));
        const size_t cut = a->relative.find('~');
        EXPECT_TRUE(a->relative.starts_with("s" + std::to_string(fnv1Hash("/m/" + base + "a.pkg")) + "_"));
        if (cut == std::string::npos) {
            EXPECT_LE(a->relative.size(), size_t(NAME_MAX));
            continue;   // fits whole
        }
        // 0xC3 opens a two-byte character, so finding it right before the '~' would mean that its
        // second byte was cut off.
        EXPECT_NE(static_cast<unsigned char>(a->relative[cut - 1]), 0xC3) << "a sequence was split";
    }
}

// The inner blocks end one setting before the next one starts. An empty variable counts as unset.
TEST(PackagePassword, IsASettingWithTheDefault) {
    {
        ScopedVariable unset(PACKAGE_PASSWORD_VARIABLE, nullptr);
        EXPECT_STREQ(packagePassword(), "marbleway");
    }
    {
        ScopedVariable empty(PACKAGE_PASSWORD_VARIABLE, "");
        EXPECT_STREQ(packagePassword(), "marbleway");
    }
    ScopedVariable set(PACKAGE_PASSWORD_VARIABLE, "another one");
    EXPECT_STREQ(packagePassword(), "another one");
}

TEST_F(PackageTest, WrittenPackageReadsBackAndExtractsWithUnzip) {
    const fs::path source = path("house.pkg");
    testing::internal::CaptureStderr();
    {
        // Sections are written to the cache file; the package itself is made when close()
        // compresses that file, which is why the message is compared after it.
        std::unique_ptr<ModelPackage> package = ModelPackage::open(source.c_str(), PackageMode::Write);
        ASSERT_TRUE(package->archive.isOpen());
        EXPECT_EQ(package->mode, PackageMode::Write);
        EXPECT_STREQ(package->cachePath, cacheOf(source).c_str());
        ASSERT_EQ(package->openSection("version", "wb"), SECTION_WRITE);
        package->write("v2", 2);
        package->closeSection();
        ASSERT_EQ(package->openSection("lights", "wb"), SECTION_WRITE);
        package->write("light data", 10);
        package->closeSection();
        EXPECT_EQ(package->close(), 0);
    }
    const std::string cache = cacheOf(source);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "compressing " + cache + " to " + source.string() + "\n");
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(run({"unzip", "-P", "marbleway", "-p", source.string()}, path("unzipped").string()), 0);
    EXPECT_EQ(readFile(path("unzipped")), readFile(cache));
    // One wrong password in 256 gets past the check byte, but -t then fails on the content's CRC,
    // so the result hardly depends on luck.
    EXPECT_NE(run({"unzip", "-P", "not it", "-t", source.string()}), 0) << "the entry is encrypted";

    // With the cache file gone, the sections read below can come from nowhere but the package.
    fs::remove(cache);
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package = ModelPackage::open(source.c_str(), PackageMode::Read);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output, "uncompressing " + source.string() + " to " + cache + "\n");
    EXPECT_EQ(output.find("marbleway"), std::string::npos);
    EXPECT_STREQ(package->sourcePath, source.c_str());
    // Read in the other order than written, so a section has to be found by its name.
    EXPECT_EQ(readSection(*package, "lights"), "light data");
    EXPECT_EQ(readSection(*package, "version"), "v2");
    EXPECT_EQ(package->close(), 0);
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PackageTest, InfoZipPackageOpensAndExtractsExactly) {
    makeZipPackage(path("model.pkg"));
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package = ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(package->archive.isOpen());
    EXPECT_EQ(readSection(*package, "version"), "v1");
    EXPECT_EQ(readSection(*package, "geometry"), std::string(100000, 'g'));
    package->close();
    // Apart from the state fields written back on close, the cache file is the archive itself.
    Bytes cache = readFile(package->cachePath), original = readFile(path("content"));
    ASSERT_EQ(cache.size(), original.size());
    // Both copies get zeros from ARCHIVE_STATE_OFFSET to the end of the header, so the comparison
    // covers everything but that range.
    std::fill(cache.begin() + ARCHIVE_STATE_OFFSET, cache.begin() + ARCHIVE_HEADER_SIZE, 0);
    std::fill(original.begin() + ARCHIVE_STATE_OFFSET, original.begin() + ARCHIVE_HEADER_SIZE, 0);
    EXPECT_EQ(cache, original);
}

TEST_F(PackageTest, PackedArchiveExtractsWithUnzipToIdenticalBytes) {
    std::string big(3 << 20, '\0');
    std::mt19937 random(3);
    // Every seventh byte is random and the others change once in 1000 bytes, so the data shrink
    // when packed but stay far from trivial.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i % 7 == 0 ? random() : i / 1000);
    writeArchive(path("content"), {{"geometry", big}, {"units", "u"}});
    ASSERT_EQ(writePackage(path("content").c_str(), path("big.pkg").c_str(), "marbleway", 0644, false),
              PackageStatus::Ok);
    ASSERT_EQ(run({"unzip", "-P", "marbleway", "-p", path("big.pkg").string()}, path("out").string()), 0);
    EXPECT_EQ(readFile(path("out")), readFile(path("content")));
    ASSERT_EQ(run({"unzip", "-Z1", path("big.pkg").string()}, path("names").string()), 0);
    EXPECT_EQ(readFile(path("names")), (Bytes{'c', 'o', 'n', 't', 'e', 'n', 't', '\n'}));
}

// A zip of the writer's zip64 layout with its entry's sizes recorded as the writer records them
// for an archive of 4 GiB or more: both 32-bit sizes 0xFFFFFFFF, in the local header and in the
// central directory, and the real ones in their zip64 fields.
Bytes withZip64Directory(const Bytes& zip) {
    auto get16 = [&](size_t at) { return uint32_t(zip[at] | zip[at + 1] << 8); };
    auto get32 = [&](size_t at) { return get16(at) | get16(at + 2) << 16; };
    auto put = [](Bytes& b, size_t at, uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * k));
    };
    const size_t end = zip.size() - 22, directory = get32(end + 16);
    const uint32_t compressed = get32(directory + 20), uncompressed = get32(directory + 24);
    // Name, extra field and comment follow the 46 fixed bytes of a directory entry; their lengths
    // give the place where the new field goes.
    const size_t variable = get16(directory + 28) + get16(directory + 30) + get16(directory + 32);
    Bytes out(zip.begin(), zip.begin() + long(directory + 46 + variable));
    const size_t localExtra = 30 + get16(26);
    EXPECT_EQ(get16(localExtra), 1u) << "the local header has its zip64 field";
    put(out, 18, 0xFFFFFFFFu, 4);
    put(out, 22, 0xFFFFFFFFu, 4);
    // A zip64 field starts with two bytes of id and two of length, then has the uncompressed size
    // before the compressed one, the reverse of the 32-bit fields.
    put(out, localExtra + 4, uncompressed, 8);
    put(out, localExtra + 12, compressed, 8);
    put(out, directory + 20, 0xFFFFFFFFu, 4);
    put(out, directory + 24, 0xFFFFFFFFu, 4);
    // The field takes 4 + 16 = 20 bytes, so the entry's extra length grows by 20 here, as the
    // directory size in the end record does below. The directory's offset stays, as the field is
    // added after its start.
    put(out, directory + 30, get16(directory + 30) + 20, 2);
    // The field goes after the name and the old extra field (the entry has no comment).
    Bytes field(20);
    put(field, 0, 1, 2);
    put(field, 2, 16, 2);
    put(field, 4, uncompressed, 8);
    put(field, 12, compressed, 8);
    out.insert(out.end(), field.begin(), field.end());
    Bytes tail(zip.begin() + long(end), zip.end());
    put(tail, 12, get32(end + 12) + 20, 4);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// zip64 packages: Info-ZIP's forced zip64, the writer's zip64 layout, and the central directory
// of an archive of 4 GiB or more, whose sizes are only in the zip64 field.
TEST_F(PackageTest, Zip64PackagesOpen) {
    writeArchive(path("content"), {{"version", "v64"}, {"geometry", std::string(70000, 'g')}});
    ASSERT_EQ(run({"zip", "-q", "-j", "-fz", "-P", "marbleway", path("infozip.pkg").string(), path("content").string()}), 0);
    ASSERT_EQ(writePackage(path("content").c_str(), path("ours.pkg").c_str(), "marbleway", 0644, false, ZipLayout::Zip64),
              PackageStatus::Ok);
    writeFile(path("large.pkg"), withZip64Directory(readFile(path("ours.pkg"))));
    for (const char* name : {"infozip.pkg", "ours.pkg", "large.pkg"}) {
        SCOPED_TRACE(name);
        // unzip has to accept the file first; then a failure to open it lies with the package code
        // and not with the bytes patched above.
        EXPECT_EQ(run({"unzip", "-qq", "-t", "-P", "marbleway", path(name).string()}), 0) << "a valid zip";
        testing::internal::CaptureStderr();
        std::unique_ptr<ModelPackage> package = ModelPackage::open(path(name).c_str(), PackageMode::Read);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(package->problem, PackageProblem::None) << package->problemText;
        EXPECT_EQ(readSection(*package, "version"), "v64");
        EXPECT_EQ(package->close(), 0);
    }
}

TEST(Zip64Field, GivesTheSizesWhoseFieldsAreFull) {
    struct Case {
        const char* name;
        Bytes extra;
        uint64_t compressed, uncompressed;   // as the 32-bit fields hold them
        bool ok;
        uint64_t wantCompressed, wantUncompressed;
    };
    // Id 1 and length 16, then the uncompressed size 0x100000001 and the compressed size 2, low
    // byte first.
    const Bytes both = {0x01, 0x00, 16, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    // A field of another id with one data byte has to be stepped over. The zip64 field after it
    // holds one size, 0xE708 = 59144, because only the uncompressed 32-bit field is full in that
    // case.
    const Bytes onlyUncompressed = {0x55, 0x54, 1, 0, 9, 0x01, 0x00, 8, 0, 0x08, 0xE7, 0, 0, 0, 0, 0, 0};
    const Case cases[] = {
        {"sizes in their fields", {}, 10, 20, true, 10, 20},
        {"both in the field", both, 0xFFFFFFFFu, 0xFFFFFFFFu, true, 2, 0x100000001ull},
        {"uncompressed after another field", onlyUncompressed, 1203, 0xFFFFFFFFu, true, 1203, 59144},
        {"no zip64 field", {0x55, 0x54, 1, 0, 9}, 5, 0xFFFFFFFFu, false, 0, 0},
        {"field shorter than its sizes", {0x01, 0x00, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFFu, 0xFFFFFFFFu, false, 0, 0},
        {"field past the end", {0x01, 0x00, 16, 0, 1, 0}, 0xFFFFFFFFu, 7, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sizes go in as the 32-bit fields give them and come out as the real ones. After a
        // failure their values are not looked at, so nothing is promised about them.
        uint64_t compressed = c.compressed, uncompressed = c.uncompressed;
        ASSERT_EQ(applyZip64Sizes(c.extra, compressed, uncompressed), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(compressed, c.wantCompressed);
        EXPECT_EQ(uncompressed, c.wantUncompressed);
    }
}

TEST_F(PackageTest, WrongPasswordFallsBackToTheFileItself) {
    // zip's random encryption header lets one wrong password in 256 past the entry's check byte
    // (that case has its own test below): this one makes a package the check turns away.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 50);
        // zip adds to a file that exists, so the old package goes first; the new one gets a new
        // random header.
        fs::remove(path("model.pkg"));
        makeZipPackage(path("model.pkg"), "other password");
        PackageEntry entry;
        if (openPackageEntry(entry, path("model.pkg").c_str(), DEFAULT_PACKAGE_PASSWORD) == PackageStatus::WrongPassword)
            break;
    }
    const std::string cache = cacheOf(path("model.pkg"));
    makeCacheFolder();
    // A readable cache file from before has to stay unused: opening it would show an older model
    // in place of the package.
    writeArchive(cache, {{"version", "earlier"}});
    const Bytes earlier = readFile(cache), package = readFile(path("model.pkg"));
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> opened = ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The fallback takes the source itself as the cache path. Being a zip it does not open as an
    // archive, and close() must leave its bytes alone.
    EXPECT_STREQ(opened->cachePath, path("model.pkg").c_str());
    EXPECT_FALSE(opened->archive.isOpen()) << "a zip is not an archive";
    EXPECT_EQ(opened->close(), 0);
    EXPECT_EQ(readFile(path("model.pkg")), package);
    EXPECT_EQ(readFile(cache), earlier);

    ScopedVariable setting(PACKAGE_PASSWORD_VARIABLE, "other password");
    testing::internal::CaptureStderr();
    opened = ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readSection(*opened, "version"), "v1") << "the password setting opens it";
}

// A wrong password that gets past the entry's one-byte check fails only when the entry is
// extracted: it must be taken as a wrong password too, not open an earlier cache file.
TEST_F(PackageTest, WrongPasswordPastTheCheckByteFallsBackToTheFileItself) {
    makeZipPackage(path("model.pkg"));
    std::string wrong;
    for (int k = 0; wrong.empty(); ++k) {
        // About 1 candidate in 256 passes the check byte, so 20000 tries are ample. Here the
        // package stays the same and the password varies.
        ASSERT_LT(k, 20000);
        const std::string candidate = "wrong " + std::to_string(k);
        PackageEntry entry;
        if (openPackageEntry(entry, path("model.pkg").c_str(), candidate.c_str()) == PackageStatus::Ok) wrong = candidate;
    }
    const std::string cache = cacheOf(path("model.pkg"));
    makeCacheFolder();
    writeArchive(cache, {{"version", "earlier"}});
    const Bytes earlier = readFile(cache), package = readFile(path("model.pkg"));
    // The password found goes in through the setting, so open() gets as far as extracting before
    // the mismatch can show.
    ScopedVariable setting(PACKAGE_PASSWORD_VARIABLE, wrong.c_str());
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> opened = ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(opened->cachePath, path("model.pkg").c_str());
    EXPECT_FALSE(opened->archive.isOpen()) << "a zip is not an archive";
    EXPECT_EQ(opened->close(), 0);
    EXPECT_EQ(readFile(path("model.pkg")), package);
    EXPECT_EQ(readFile(cache), earlier);
}

TEST_F(PackageTest, PlainArchiveIsReadInPlaceAndItsHeaderRewritten) {
    writeArchive(path("plain.ovca"), {{"version", "v3"}, {"lights", "abcdef"}});
    const Bytes before = readFile(path("plain.ovca"));
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package = ModelPackage::open(path("plain.ovca").c_str(), PackageMode::Read);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(package->cachePath, path("plain.ovca").c_str());
    EXPECT_EQ(readSection(*package, "version"), "v3");
    // Two bytes are read and the section is left open, so close() has a state worth saving: entry
    // 1, the second section, at position 2.
    ASSERT_EQ(package->openSection("lights", "rb"), SECTION_READ);
    char two[2];
    package->read(two, 1, 2);
    EXPECT_EQ(package->close(), 0);
    Bytes after = readFile(path("plain.ovca"));
    ArchiveHeader header;
    std::memcpy(&header, after.data(), sizeof header);
    EXPECT_EQ(header.currentEntry, 1);
    EXPECT_EQ(header.position, 2);
    // Puts the old state fields into the new bytes; whatever still differs after that was changed
    // outside them.
    std::copy(before.begin() + ARCHIVE_STATE_OFFSET, before.begin() + ARCHIVE_HEADER_SIZE,
              after.begin() + ARCHIVE_STATE_OFFSET);
    EXPECT_EQ(after, before) << "nothing but the state fields changes";
}

TEST_F(PackageTest, ReadOnlyPlainArchiveIsReadAndLeftAlone) {
    writeArchive(path("plain.ovca"), {{"version", "v3"}});
    fs::permissions(path("plain.ovca"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const Bytes before = readFile(path("plain.ovca"));
    const std::string source = path("plain.ovca").string();
    // Root may write to a file whatever its permission bits say, so the read-only case needs a
    // process without those rights.
    EXPECT_TRUE(runUnprivileged([&] {
        std::unique_ptr<ModelPackage> package = ModelPackage::open(source.c_str(), PackageMode::Read);
        return package->archive.readOnly && readSection(*package, "version") == "v3" && package->close() == 0;
    }));
    EXPECT_EQ(readFile(path("plain.ovca")), before);
}

struct BadInput {
    // Becomes part of the test's name, for which GoogleTest takes letters, digits and underscores.
    const char* name;
    std::function<Bytes(PackageTest&)> make;
};

class PackageBadInputTest : public PackageTest, public testing::WithParamInterface<BadInput> {};

TEST_P(PackageBadInputTest, HasNoSectionsAndStaysUnchanged) {
    const Bytes bytes = GetParam().make(*this);
    const fs::path source = path("bad.pkg");
    writeFile(source, bytes);
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package = ModelPackage::open(source.c_str(), PackageMode::Read);
    // None of the known sections may open, and close() must not write to the source either.
    for (const char* name : PLAYER_SECTIONS) EXPECT_EQ(package->openSection(name, "rb"), SECTION_NONE) << name;
    package->close();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(source), bytes);
    // Whatever is left in the temporary folder is an archive (an empty one at most), never a
    // part of the entry or a file that is not an archive.
    for (const auto& item : fs::recursive_directory_iterator(temp)) {
        if (!item.is_regular_file()) continue;
        ContentArchive archive;
        archive.openReadOnly(item.path().c_str());
        EXPECT_TRUE(archive.isOpen()) << item.path();
        EXPECT_EQ(archive.header.lastEntry, -1) << item.path();
    }
}

Bytes randomBytes(size_t size) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(11);
    Bytes bytes(size);
    for (auto& b : bytes) b = uint8_t(random());
    return bytes;
}

Bytes validArchive(PackageTest& test) {
    // lights is 300000 bytes long; the EntryPastTheEnd case writes 300001 into the header, one
    // more than there are.
    writeArchive(test.path("content"), {{"version", "v1"}, {"lights", std::string(300000, 'l')}});
    return readFile(test.path("content"));
}

Bytes patched(Bytes file, size_t offset, int32_t value) {
    // Stores the value low byte first. at() throws when the offset lies past the end, and file is
    // a copy, so the caller's bytes stay as they are.
    for (size_t k = 0; k < sizeof value; ++k) file.at(offset + k) = uint8_t(uint32_t(value) >> (8 * k));
    return file;
}

Bytes packed(PackageTest& test, const Bytes& content) {
    // The zip around the content is well formed and has the right password, so whatever is wrong
    // with the content shows only after extraction.
    writeFile(test.path("content"), content);
    EXPECT_EQ(run({"zip", "-q", "-j", "-P", "marbleway", test.path("packed.zip").string(),
                   test.path("content").string()}),
              0);
    return readFile(test.path("packed.zip"));
}

Bytes ourPackage(PackageTest& test) {
    validArchive(test);
    EXPECT_EQ(writePackage(test.path("content").c_str(), test.path("ours.zip").c_str(), "marbleway", 0644, false),
              PackageStatus::Ok);
    return readFile(test.path("ours.zip"));
}

INSTANTIATE_TEST_SUITE_P(
    Files, PackageBadInputTest,
    testing::Values(
        BadInput{"Empty", [](PackageTest&) { return Bytes{}; }},
        BadInput{"RandomBytes", [](PackageTest&) { return randomBytes(200000); }},
        BadInput{"TruncatedHeader",
                 [](PackageTest& fixture) {
                     Bytes b = validArchive(fixture);
                     b.resize(ARCHIVE_HEADER_SIZE - 1);
                     return b;
                 }},
        BadInput{"LastEntry9999", [](PackageTest& fixture) { return patched(validArchive(fixture), 8, 9999); }},
        BadInput{"EntryPastTheEnd",
                 [](PackageTest& fixture) { return patched(validArchive(fixture), offsetof(ArchiveHeader, entries) + 12 + 8, 300001); }},
        BadInput{"ZipCutInHalf",
                 [](PackageTest& fixture) {
                     Bytes b = ourPackage(fixture);
                     b.resize(b.size() / 2);
                     return b;
                 }},
        BadInput{"ZipWithTruncatedEntry", [](PackageTest& fixture) { return withTruncatedEntry(ourPackage(fixture)); }},
        BadInput{"ZipWithDamagedEntry",
                 [](PackageTest& fixture) {
                     Bytes b = ourPackage(fixture);
                     // Changes 40 bytes in place: the file keeps its length, unlike in the two
                     // cases before.
                     for (size_t i = 100; i < 140; ++i) b[i] ^= 0x5A;
                     return b;
                 }},
        BadInput{"ZipOfADocument", [](PackageTest& fixture) { return packed(fixture, randomBytes(60000)); }},
        BadInput{"ZipOfADamagedArchive", [](PackageTest& fixture) { return packed(fixture, patched(validArchive(fixture), 8, 9999)); }}),
    [](const testing::TestParamInfo<BadInput>& test) { return std::string(test.param.name); });

// A package whose new content cannot be extracted never shows what an earlier extraction left.
TEST_F(PackageTest, FailedExtractionNeverOpensTheEarlierCacheFile) {
    const fs::path source = path("model.pkg");
    writeFile(source, ourPackage(*this));
    testing::internal::CaptureStderr();
    // The first opening succeeds and leaves a good cache file, which the damaged package must not
    // fall back on.
    ModelPackage::open(source.c_str(), PackageMode::Read)->close();
    const std::string cache = cacheOf(source);
    const Bytes good = readFile(cache);
    ASSERT_GT(good.size(), size_t(ARCHIVE_HEADER_SIZE));

    writeFile(source, withTruncatedEntry(readFile(source)));
    std::unique_ptr<ModelPackage> package = ModelPackage::open(source.c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(package->archive.isOpen());
    EXPECT_EQ(package->problem, PackageProblem::Damaged);
    // The shortened data still sit in a well-formed zip, so the damage comes out in the check of
    // the extracted content.
    EXPECT_NE(package->problemText.find("CRC"), std::string::npos) << package->problemText;
    EXPECT_EQ(readSection(*package, "version"), "<absent>");
    EXPECT_EQ(package->close(), 0);
    EXPECT_EQ(readFile(cache), good) << "the earlier file is neither used nor changed";
}

TEST_F(PackageTest, ExtractionReplacesALinkPlantedAtTheCachePath) {
    makeZipPackage(path("model.pkg"));
    writeFile(path("victim"), Bytes{'m', 'i', 'n', 'e'});
    const std::string cache = cacheOf(path("model.pkg"));
    makeCacheFolder();
    // Writing to the cache path would follow the link and change victim; the extracted file has to
    // take the link's place instead.
    fs::create_symlink(path("victim"), cache);
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package = ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(readSection(*package, "version"), "v1");
    package->close();
    EXPECT_EQ(readFile(path("victim")), (Bytes{'m', 'i', 'n', 'e'}));
    // symlink_status looks at the path itself; status would follow a link and find a regular file
    // behind it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache)));
}

TEST_F(PackageTest, BackslashInTheNameMakesFoldersOnlyInsideTheTemporaryFolder) {
    const fs::path source = path("sub\\house.pkg");
    makeZipPackage(source);
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package = ModelPackage::open(source.c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    // On this platform the backslash is an ordinary character of the source's name, yet it splits
    // the cache name: sub ends up in the folder name s<hash>_sub, with house.cache inside it.
    const std::string expected = cacheFolderPath() + "s" + std::to_string(fnv1Hash(source.string())) + "_sub/house.cache";
    EXPECT_STREQ(package->cachePath, expected.c_str());
    EXPECT_EQ(readSection(*package, "version"), "v1");
    package->close();
    const fs::path made = fs::path(expected).parent_path();
    EXPECT_TRUE(fs::is_directory(made));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);

    const fs::path escaping = path("..\\..\\evil.pkg");
    makeZipPackage(escaping);
    testing::internal::CaptureStderr();
    package = ModelPackage::open(escaping.c_str(), PackageMode::Read);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(package->archive.isOpen());
    package->close();
    // The search starts at root, one level above the test's folder, so a file written one step up
    // would be found.
    for (const auto& item : fs::recursive_directory_iterator(folder.parent_path()))
        if (item.path().filename() == "evil.cache") ADD_FAILURE() << "written outside: " << item.path();
}

TEST_F(PackageTest, OpeningTwiceExtractsTwice) {
    makeZipPackage(path("model.pkg"));
    const std::string cache = cacheOf(path("model.pkg"));
    testing::internal::CaptureStderr();
    ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read)->close();
    ModelPackage::open(path("model.pkg").c_str(), PackageMode::Read)->close();
    // The line must come twice: a cache file that is already there is extracted anew, not reused.
    const std::string line = "uncompressing " + path("model.pkg").string() + " to " + cache + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    size_t files = 0;
    for (const auto& item : fs::directory_iterator(cacheFolderPath())) files += item.is_regular_file();
    EXPECT_EQ(files, 1u) << "one cache file, no temporary leftovers";
}

TEST_F(PackageTest, PackageThatCannotBeWrittenIsReported) {
    testing::internal::CaptureStderr();
    std::unique_ptr<ModelPackage> package =
        ModelPackage::open(path("missing-folder/out.pkg").c_str(), PackageMode::Write);
    // Opening succeeds because sections go to the cache file first. The missing folder is noticed
    // when close() writes the package, so callers have to check its result.
    ASSERT_TRUE(package->archive.isOpen());
    EXPECT_NE(package->close(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(path("missing-folder")));
}

}  // namespace
