// The private cache folder against files and links another user plants in a shared sticky
// temporary folder, stale partial files, the size bound and a rename that fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/hash.h"
#include "scene/cache_folder.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"
#include "scene/package_zip.h"
#include "scene/support/archive_files.h"

namespace {

namespace fs = std::filesystem;
using archive_files::Bytes;
using archive_files::readFile;
using archive_files::runAsNobody;
using archive_files::ScopedVariable;
using archive_files::writeArchive;

// The user the player runs as in the tests that need a user other than root and nobody.
constexpr uid_t PLAYER_UID = 12345;

std::string readVersion(ModelPackage& package) {
    if (package.openSection("version", "rb") != SECTION_READ) return "<absent>";
    char text[64] = {};
    package.read(text, 1, sizeof text - 1);
    package.closeSection();
    return text;
}

bool runAsPlayer(const std::function<bool()>& check) { return archive_files::runAsUser(PLAYER_UID, check); }

// A shared sticky temporary folder (TMPDIR) as /tmp is, and a folder of packages everyone reads.
class CacheTest : public testing::Test {
protected:
    void SetUp() override {
        root = archive_files::makeTestFolder("cache-test");
        ASSERT_FALSE(root.empty());
        temp = root / "tmp";
        fs::create_directory(temp);
        fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
        models = root / "models";
        fs::create_directory(models);
        fs::permissions(models, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                    fs::perms::group_read | fs::perms::others_read);
        tmpdir.emplace("TMPDIR", temp.c_str());
        password.emplace(PACKAGE_PASSWORD_VARIABLE, nullptr);
        limit.emplace(CACHE_LIMIT_VARIABLE, nullptr);
    }
    void TearDown() override {
        tmpdir.reset();
        password.reset();
        limit.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    // A package at models/name holding a "version" section with the text given, and filler.
    std::string makePackage(const std::string& name, const std::string& version, size_t filler = 1000) {
        const fs::path content = root / "content.ovca";
        writeArchive(content, {{"version", version}, {"geometry", std::string(filler, 'g')}});
        const fs::path package = models / name;
        EXPECT_EQ(writePackage(content.c_str(), package.c_str(), "marbleway", 0644, false), PackageStatus::Ok);
        return package.string();
    }
    static std::unique_ptr<ModelPackage> openQuietly(const std::string& path) {
        testing::internal::CaptureStderr();
        std::unique_ptr<ModelPackage> package = ModelPackage::open(path.c_str(), PackageMode::Read);
        testing::internal::GetCapturedStderr();
        return package;
    }
    static bool privileged() { return geteuid() == 0; }

    fs::path root, temp, models;
    std::optional<ScopedVariable> tmpdir, password, limit;
};

// What another user leaves at the name of the player's cache folder: each is refused with its
// reason, nothing is extracted and nothing planted changes.
TEST_F(CacheTest, RefusesWhatAnotherUserPlantsAtTheFolderName) {
    if (!privileged()) GTEST_SKIP() << "planting as another user needs root";
    const std::string package = makePackage("model.pkg", "mine");
    const fs::path name = temp / ("orvalis-cache-" + std::to_string(PLAYER_UID));
    // A folder of the player's own elsewhere, private and so passing every check but the link.
    const fs::path own = root / "own";
    fs::create_directory(own);
    ASSERT_EQ(chown(own.c_str(), PLAYER_UID, PLAYER_UID), 0);
    fs::permissions(own, fs::perms::owner_all);
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> plant;   // commands run as nobody
        const char* reason;
    };
    const Case cases[] = {
        {"folder", {{"mkdir", "-m", "0700", name}, {"touch", name / "planted"}}, "belongs to another user"},
        {"open folder", {{"mkdir", "-m", "0777", name}}, "belongs to another user"},
        {"link to a private folder", {{"ln", "-s", own, name}}, "is not a folder"},
        {"file", {{"touch", name}}, "is not a folder"},
        {"fifo", {{"mkfifo", name}}, "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(name, ignored);
        for (const auto& command : c.plant) ASSERT_EQ(runAsNobody(command), 0);
        const auto before = fs::symlink_status(name).type();
        EXPECT_TRUE(runAsPlayer([&] {
            std::unique_ptr<ModelPackage> opened = openQuietly(package);
            return !opened->archive.isOpen() && opened->problem == PackageProblem::CannotExtract &&
                   opened->problemText.find(c.reason) != std::string::npos;
        }));
        EXPECT_EQ(fs::symlink_status(name).type(), before);
        EXPECT_TRUE(fs::is_empty(own)) << "nothing is written through the link";
    }
    // The player's own folder with a mode that lets others in is refused too.
    fs::remove_all(name);
    fs::create_directory(name);
    ASSERT_EQ(chown(name.c_str(), PLAYER_UID, PLAYER_UID), 0);
    fs::permissions(name, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_TRUE(runAsPlayer([&] {
        std::unique_ptr<ModelPackage> opened = openQuietly(package);
        return !opened->archive.isOpen() && opened->problemText.find("has mode 0711, not 0700") != std::string::npos;
    }));
    EXPECT_TRUE(fs::is_empty(name));
}

// Links another user plants at the names cache files had in the shared folder itself, including
// the folder a '\' in the base name implies, lead nowhere: the player writes only into its
// private folder and shows its own package.
TEST_F(CacheTest, LinksAtTheSharedNamesAreNeverFollowed) {
    if (!privileged()) GTEST_SKIP() << "planting as another user needs root";
    const std::string plain = makePackage("model.pkg", "mine");
    const std::string folded = makePackage("sub\\house.pkg", "folded");
    const fs::path victim = root / "victim.ovca";
    writeArchive(victim, {{"version", "victim"}});
    ASSERT_EQ(chown(victim.c_str(), PLAYER_UID, PLAYER_UID), 0);
    const fs::path victimFolder = root / "victim-folder";
    fs::create_directory(victimFolder);
    ASSERT_EQ(chown(victimFolder.c_str(), PLAYER_UID, PLAYER_UID), 0);
    const Bytes victimBytes = readFile(victim);
    const std::string plainName = "s" + std::to_string(fnv1Hash(plain)) + "_model.cache";
    const std::string foldedName = "s" + std::to_string(fnv1Hash(folded)) + "_sub";
    ASSERT_EQ(runAsNobody({"ln", "-s", victim, temp / plainName}), 0);
    ASSERT_EQ(runAsNobody({"ln", "-s", victimFolder, temp / foldedName}), 0);
    EXPECT_TRUE(runAsPlayer([&] {
        std::unique_ptr<ModelPackage> a = openQuietly(plain);
        std::unique_ptr<ModelPackage> b = openQuietly(folded);
        return readVersion(*a) == "mine" && a->close() == 0 && readVersion(*b) == "folded" && b->close() == 0;
    }));
    EXPECT_EQ(readFile(victim), victimBytes);
    EXPECT_TRUE(fs::is_empty(victimFolder));
    const fs::path own = temp / ("orvalis-cache-" + std::to_string(PLAYER_UID));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / plainName)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(own / foldedName / "house.cache")));
}

// When the finished file cannot be renamed into place (here a folder has the name), the
// package is read through the descriptor it was written with, and no partial file remains.
TEST_F(CacheTest, AFailedRenameStillUsesTheExtractedFile) {
    const std::string package = makePackage("model.pkg", "fresh");
    CacheFolder folder;
    ASSERT_TRUE(folder.open(true)) << folder.reason;
    const std::string cacheName = packageCachePath(package, folder.path)->relative;
    fs::create_directories(fs::path(folder.path) / cacheName / "occupied");
    std::unique_ptr<ModelPackage> opened = openQuietly(package);
    EXPECT_EQ(readVersion(*opened), "fresh");
    EXPECT_EQ(opened->close(), 0);
    for (const auto& item : fs::recursive_directory_iterator(folder.path))
        EXPECT_FALSE(isPartialFileName(item.path().filename().string())) << item.path();
    EXPECT_TRUE(fs::is_directory(fs::path(folder.path) / cacheName / "occupied"));
}

TEST_F(CacheTest, StalePartialFilesAreRemovedWhenTheFolderOpens) {
    CacheFolder folder;
    ASSERT_TRUE(folder.open(true)) << folder.reason;
    const fs::path base = folder.path;
    fs::create_directory(base / "sub");
    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(STALE_PARTIAL_SECONDS + 60);
    struct Item {
        fs::path path;
        bool old;
        bool stays;
    };
    const Item items[] = {
        {base / ".orvalis-00112233aabbccdd.part", true, false},
        {base / "sub" / ".orvalis-0011223344556677.part", true, false},
        {base / ".orvalis-8899aabbccddeeff.part", false, true},   // an extraction may be writing it
        {base / "s1_old.cache", true, true},
        {base / "notes.txt", true, true},
    };
    for (const Item& item : items) {
        archive_files::writeFile(item.path, Bytes{'x'});
        if (item.old) fs::last_write_time(item.path, old);
    }
    CacheFolder again;
    ASSERT_TRUE(again.open(true)) << again.reason;
    for (const Item& item : items) EXPECT_EQ(fs::exists(item.path), item.stays) << item.path;
}

// Beyond the limit the least recently written cache files go, never the one just written.
TEST_F(CacheTest, LeastRecentlyWrittenFilesGoBeyondTheLimit) {
    ScopedVariable setting(CACHE_LIMIT_VARIABLE, "1");
    const size_t filler = 400 * 1024;
    std::vector<std::string> caches;
    for (const char* name : {"a.pkg", "b.pkg", "c.pkg"}) {
        const std::string package = makePackage(name, name, filler);
        openQuietly(package)->close();
        caches.push_back(packageCachePath(package, cacheFolderPath())->full);
        // Apart in time, so that the order of writing is clear whatever the file system's clock.
        fs::last_write_time(caches.back(), fs::file_time_type::clock::now() - std::chrono::hours(3 - caches.size()));
    }
    EXPECT_FALSE(fs::exists(caches[0])) << "the oldest goes once the third is written";
    EXPECT_TRUE(fs::exists(caches[1]));
    EXPECT_TRUE(fs::exists(caches[2]));

    ScopedVariable none(CACHE_LIMIT_VARIABLE, "0");
    const std::string big = makePackage("big.pkg", "big", 3 << 20);
    std::unique_ptr<ModelPackage> opened = openQuietly(big);
    EXPECT_EQ(readVersion(*opened), "big") << "a file above the limit is kept while it is used";
    opened->close();
    std::vector<std::string> left;
    for (const auto& item : fs::directory_iterator(cacheFolderPath())) left.push_back(item.path().string());
    EXPECT_EQ(left, std::vector<std::string>{packageCachePath(big, cacheFolderPath())->full});
}

TEST(CacheLimit, IsASettingInMebibytes) {
    struct Case {
        const char* value;
        uint64_t bytes;
    };
    const Case cases[] = {
        {nullptr, 4096ull << 20}, {"", 4096ull << 20},  {"100", 100ull << 20},
        {"0", 0},                 {"12abc", 4096ull << 20}, {"-5", 4096ull << 20},
    };
    for (const Case& c : cases) {
        ScopedVariable setting(CACHE_LIMIT_VARIABLE, c.value);
        EXPECT_EQ(cacheLimitBytes(), c.bytes) << (c.value ? c.value : "unset");
    }
}

}  // namespace
