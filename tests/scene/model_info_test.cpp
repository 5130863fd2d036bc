// orvalis-pack info on the packages the model writer makes, in every version, and on the
// loader's errors.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "common/platform.h"
#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "scene/cache_folder.h"
#include "scene/content_archive.h"
#include "scene/model_package.h"
#include "scene/support/crafted_images.h"

using namespace fixtures;

namespace {

// What one run of the tool printed, on both streams, and its exit code. status stays -1 if the
// tool could not be started or was ended by a signal, which no expected exit code equals.
struct ToolRun {
    std::string output;
    int status = -1;
};

// A run that does not end within two minutes counts as failed (a load that blocks, on a FIFO
// say, becomes a failure instead of a hung test).
ToolRun packInfo(const std::string& path, const std::string& environment = "") {
    // environment goes in front as a shell assignment such as NAME=1. The path is in single
    // quotes, so it must not contain one itself. When the time is up, timeout exits with 124,
    // which fails a test that expects 0 or 1.
    const std::string command =
        environment + " timeout 120 " + std::string(ORVALIS_BINARY_DIR) + "/orvalis-pack info '" + path + "' 2>&1";
    ToolRun r;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    // Called after the output was read to its end, so the tool cannot be stuck on a full pipe
    // while this waits for it.
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string fileBytes(const std::string& path) {
    std::string out;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
        // c is an int so that EOF stays distinct from a byte of 0xFF.
        for (int c; (c = std::fgetc(in)) != EOF;) out += char(c);
        std::fclose(in);
    }
    return out;
}

// A package path whose cache file is removed again afterwards.
struct ScratchPackage : ScratchFile {
    ScratchPackage() : ScratchFile(".pkg") {}
    // Runs before the base class destructor, while path is still there to derive the cache path
    // from.
    ~ScratchPackage() {
        if (auto cache = packageCachePath(path, cacheFolderPath())) std::remove(cache->full.c_str());
    }
};

TEST(PackInfo, ReportsWhatAPackageHoldsInEveryVersion) {
    for (int version : {10, 20, 21, 22}) {
        SCOPED_TRACE(version);
        ModelDescription m = threeScenes();
        m.version = version;
        ScratchPackage file;
        ASSERT_TRUE(writeModelFile(file.path.c_str(), m));
        const ToolRun r = packInfo(file.path);
        EXPECT_EQ(r.status, 0) << r.output;
        // The lines must follow one another exactly. The 3 materials are the file's own; the
        // loader's messages speak of 5 for this model because they include the two built-in ones.
        // The text ends at the bounds label, so the numbers behind it are left open.
        const std::string want = "version: " + std::to_string(version) +
                                 "\nlights: 3\nirradiance records: 3\nmaterials: 3\ngeometries: 2\ntriangles: 24\n"
                                 "units: 2\nscenes: 3\nscene 0: Entrance\nscene 1: Window\nscene 2: Corner\n"
                                 "reflectors: 0\nbounds: ";
        EXPECT_NE(r.output.find(want), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nnavigation record size: 3488\n"), std::string::npos) << r.output;
    }
}

TEST(PackInfo, PrintsTheLoadersErrors) {
    struct Case {
        const char* name;
        std::string path;
        const char* text;
        const char* reason;   // the line after the text
    };
    ScratchPackage noNavigation, damaged;
    // Opening a FIFO for reading blocks until a writer appears, and none does here, so the tool
    // has to find out what the path is before it opens it in that way.
    ScratchFile fifo(".pkg");
    ASSERT_EQ(mkfifo(fifo.path.c_str(), 0600), 0);
    ModelDescription m = emptyRoom();
    m.navigation.reset();
    ASSERT_TRUE(writeModelFile(noNavigation.path.c_str(), m));
    // Starts again from a sound model, so the second file has a navigation record and fails in the
    // units only.
    m = emptyRoom();
    m.units[0].record.geometry = 5;
    ASSERT_TRUE(writeModelFile(damaged.path.c_str(), m));
    const Case cases[] = {
        {"missing file", "/nonexistent/model.pkg", "CANNOT OPEN FILE", "No such file or directory"},
        {"fifo", fifo.path, "CANNOT OPEN FILE", "a FIFO, not a regular file"},
        {"no navigation", noNavigation.path, "WRONG FORMAT", "section \"navigation\": missing"},
        {"damaged units", damaged.path, "FAILED TO LOAD",
         "section \"units\", record 0: geometry 5 is not one of the 1 geometries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = packInfo(c.path);
        EXPECT_EQ(r.status, 1);
        const std::string prefix = "orvalis-pack: " + c.path + ": ";
        // Text and reason come on two lines directly after each other, each with the program name
        // and the path in front.
        EXPECT_NE(r.output.find(prefix + c.text + "\n" + prefix + c.reason + "\n"), std::string::npos) << r.output;
    }
}

// Looking at a plain archive opens it only for reading: it stays byte for byte as it was,
// whatever its open-section state said.
TEST(PackInfo, LeavesAPlainArchiveAsItWas) {
    ScratchFile file;
    ASSERT_TRUE(writeModelFile(file.path.c_str(), threeScenes(), ModelFileKind::Archive));
    // Update mode changes bytes in place; a plain write mode would empty the archive.
    std::FILE* f = std::fopen(file.path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const int32_t state[3] = {7, 99, 1};   // currentEntry, position, writing
    std::fseek(f, ARCHIVE_STATE_OFFSET, SEEK_SET);
    std::fwrite(state, sizeof state, 1, f);
    // Closing flushes the patch, so the time and the bytes taken next already include it.
    std::fclose(f);
    struct stat before {};
    ASSERT_EQ(stat(file.path.c_str(), &before), 0);
    const std::string bytes = fileBytes(file.path);
    const ToolRun r = packInfo(file.path);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(fileBytes(file.path), bytes);
    struct stat now {};
    ASSERT_EQ(stat(file.path.c_str(), &now), 0);
    // Writing the same bytes back would pass the comparison above but move the modification time,
    // so both parts of the time are checked.
    EXPECT_EQ(now.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST(PackInfo, FinishesOnDamagedAndOversizedWatermarkImages) {
    for (const crafted_images::CraftedImage& image : crafted_images::badImages()) {
        SCOPED_TRACE(image.name);
        ModelDescription m = watermarkedRoom();
        m.watermark = image.bytes;
        ScratchPackage file;
        ASSERT_TRUE(writeModelFile(file.path.c_str(), m));
        // The variable is set because the test looks for the skip message in the output, next to
        // the ordinary report.
        const ToolRun r = packInfo(file.path, "ORVALIS_DEBUG_TRACE=1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("\nunits: 1\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Watermark image skipped: "), std::string::npos) << r.output;
    }
}

}  // namespace
