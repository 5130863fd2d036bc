// Loading packages when the cache cannot take them (temporary folder full, read-only, missing),
// a damaged entry, a FIFO as the model path and a base name too long for one file name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "render/engine/model_load.h"
#include "scene/cache_folder.h"
#include "scene/model_package.h"
#include "scene/support/archive_files.h"

using namespace fixtures;

namespace {

namespace fs = std::filesystem;
using archive_files::ScopedVariable;

class CacheLoadTest : public testing::Test {
protected:
    void SetUp() override {
        root = archive_files::makeTestFolder("cache-load-test");
        ASSERT_FALSE(root.empty());
        temp = root / "tmp";
        fs::create_directory(temp);
        tmpdir.emplace("TMPDIR", temp.c_str());
    }
    void TearDown() override {
        tmpdir.reset();
        if (mounted) umount2(temp.c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    // A tmpfs of size bytes at the temporary folder; false (the test then skips) where the
    // machine does not allow mounting.
    bool mountTemp(const char* options, unsigned long flags = 0) {
        mounted = mount("tmpfs", temp.c_str(), "tmpfs", flags, options) == 0;
        return mounted;
    }
    std::string writePackage(const std::string& name, const ModelDescription& m = threeScenes()) {
        const std::string path = (root / name).string();
        EXPECT_TRUE(writeModelFile(path.c_str(), m, ModelFileKind::Package));
        return path;
    }
    // Loads path into a fresh engine; stderr is what the loader wrote there.
    std::optional<std::string_view> load(const std::string& path, std::string& stderrText) {
        engine = makeEngine();
        testing::internal::CaptureStderr();
        const auto result = loadModel(*engine, path.c_str());
        stderrText = testing::internal::GetCapturedStderr();
        return result;
    }

    fs::path root, temp;
    std::optional<ScopedVariable> tmpdir;
    bool mounted = false;
    EnginePtr engine;
};

// Fills the file system of folder to its last byte.
void fill(const fs::path& folder) {
    const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    static const char block[4096] = {};
    for (size_t size = sizeof block; size > 0; size /= 2)
        while (::write(fd, block, size) == ssize_t(size)) {
        }
    ::close(fd);
}

// A package whose new content does not fit says so and never shows the model an earlier
// extraction left; nothing partial stays behind.
TEST_F(CacheLoadTest, AFullTemporaryFolderIsCannotOpenFileWithTheReason) {
    if (!mountTemp("size=256k")) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    const std::string package = writePackage("house.pkg", emptyRoom());
    std::string err;
    ASSERT_EQ(load(package, err), std::nullopt) << err;
    writePackage("house.pkg", threeScenes());
    fill(temp);
    EXPECT_EQ(load(package, err), LOAD_CANNOT_OPEN);
    EXPECT_NE(err.find("CANNOT OPEN FILE: " + package + ": cannot unpack the package: no space left in the temporary folder"),
              std::string::npos)
        << err;
    EXPECT_EQ(engine->store.units.count, 0u);
    for (const auto& item : fs::recursive_directory_iterator(cacheFolderPath()))
        EXPECT_FALSE(isPartialFileName(item.path().filename().string())) << item.path();
}

TEST_F(CacheLoadTest, AReadOnlyOrMissingTemporaryFolderIsCannotOpenFileWithTheReason) {
    const std::string package = writePackage("house.pkg");
    std::string err;
    {
        ScopedVariable missing("TMPDIR", (root / "gone").c_str());
        EXPECT_EQ(load(package, err), LOAD_CANNOT_OPEN);
        EXPECT_NE(err.find("the temporary folder " + (root / "gone").string() + "/ does not exist"), std::string::npos)
            << err;
    }
    if (!mountTemp("size=64k", MS_RDONLY)) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    EXPECT_EQ(load(package, err), LOAD_CANNOT_OPEN);
    EXPECT_NE(err.find("the temporary folder " + temp.string() + "/ is read-only"), std::string::npos) << err;
}

// An entry that fails its CRC is damage, not a missing file; a wrong password still falls back
// to the file itself (a zip is no archive: WRONG FORMAT).
TEST_F(CacheLoadTest, DamagedEntryIsFailedToLoadAndAWrongPasswordWrongFormat) {
    const std::string package = writePackage("house.pkg");
    std::string err;
    {
        ScopedVariable other(PACKAGE_PASSWORD_VARIABLE, "not the password");
        EXPECT_EQ(load(package, err), LOAD_WRONG_FORMAT);
    }
    // A byte of the stored data changed: the entry inflates to other bytes or not at all.
    archive_files::Bytes damaged = archive_files::readFile(package);
    damaged[damaged.size() / 2] ^= 0x40;
    archive_files::writeFile(package, damaged);
    EXPECT_EQ(load(package, err), LOAD_FAILED);
}

TEST_F(CacheLoadTest, AFifoIsCannotOpenFileAtOnce) {
    const fs::path fifo = root / "model.pkg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string err;
    EXPECT_EQ(load(fifo.string(), err), LOAD_CANNOT_OPEN);
    EXPECT_EQ(load(root.string(), err), LOAD_CANNOT_OPEN) << "a folder is no model either";
}

TEST_F(CacheLoadTest, BaseNamesTooLongForOneFileNameLoad) {
    for (size_t length : {237u, 238u, 245u, 250u}) {
        SCOPED_TRACE(length);
        const std::string package = writePackage(std::string(length, 'n') + ".pkg");
        std::string err;
        EXPECT_EQ(load(package, err), std::nullopt) << err;
        EXPECT_EQ(engine->store.units.count, 2u);
    }
}

}  // namespace
