// orvalis-pack info on the packages the model writer makes, in every version, and on the
// loader's errors.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "common/platform.h"
#include "fixtures/fixture_models.h"
#include "fixtures/model_files.h"
#include "scene/model_package.h"
#include "scene/support/crafted_images.h"

using namespace fixtures;

namespace {

struct ToolRun {
    std::string output;
    int status = -1;
};

// A run that does not end within two minutes counts as failed.
ToolRun packInfo(const std::string& path, const std::string& environment = "") {
    const std::string command =
        environment + " timeout 120 " + std::string(ORVALIS_BINARY_DIR) + "/orvalis-pack info '" + path + "' 2>&1";
    ToolRun r;
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// A package path whose cache file is removed again afterwards.
struct ScratchPackage : ScratchFile {
    ScratchPackage() : ScratchFile(".pkg") {}
    ~ScratchPackage() {
        if (auto cache = packageCachePath(path, tempDirectory())) std::remove(cache->full.c_str());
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
    };
    ScratchPackage noNavigation, damaged;
    ModelDescription m = emptyRoom();
    m.navigation.reset();
    ASSERT_TRUE(writeModelFile(noNavigation.path.c_str(), m));
    m = emptyRoom();
    m.units[0].record.geometry = 5;
    ASSERT_TRUE(writeModelFile(damaged.path.c_str(), m));
    const Case cases[] = {
        {"missing file", "/nonexistent/model.pkg", "CANNOT OPEN FILE"},
        {"no navigation", noNavigation.path, "WRONG FORMAT"},
        {"damaged units", damaged.path, "FAILED TO LOAD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = packInfo(c.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
}

TEST(PackInfo, FinishesOnDamagedAndOversizedWatermarkImages) {
    for (const crafted_images::CraftedImage& image : crafted_images::badImages()) {
        SCOPED_TRACE(image.name);
        ModelDescription m = watermarkedRoom();
        m.watermark = image.bytes;
        ScratchPackage file;
        ASSERT_TRUE(writeModelFile(file.path.c_str(), m));
        const ToolRun r = packInfo(file.path, "ORVALIS_DEBUG_TRACE=1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("\nunits: 1\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("Watermark image skipped: "), std::string::npos) << r.output;
    }
}

}  // namespace
