// A press: the orbit-centre pick and the watermark link, handed to a stand-in for the
// desktop's opener that records what it was given.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "nav/support/nav_world.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t ORBIT = 0x20;

TEST(Pick, AWallAHundredUnitsAheadBecomesTheOrbitCentre) {
    NavWorld w;
    w.addUnit({wallAtX(100.0f)});
    w.e().press(0, 0, 4.0f / 3.0f, ORBIT);
    const Camera& cam = w.camera();
    EXPECT_NEAR(cam.orbitDistance(), 100.0f, 1e-2f);
    EXPECT_NEAR(cam.orbitCentre.x, 100.0f, 1e-2f);
    EXPECT_NEAR(cam.orbitCentre.y, 0.0f, 1e-3f);
    EXPECT_NEAR(cam.orbitCentre.z, 100.0f, 1e-3f);
}

TEST(Pick, OffCentreFollowsTheRayThroughThePointer) {
    NavWorld w;
    w.addUnit({wallAtX(100.0f)});
    w.e().press(0.5f, 0.5f, 2.0f, ORBIT);   // right of and below the centre
    const Camera& cam = w.camera();
    const float h = std::tan(30.0f * 3.14159265f / 180.0f);
    EXPECT_NEAR(cam.orbitCentre.x, 100.0f, 1e-2f);
    EXPECT_NEAR(cam.orbitCentre.y, -100.0f * h * 2.0f * 0.5f, 1e-2f);
    EXPECT_NEAR(cam.orbitCentre.z, 100.0f - 100.0f * h * 0.5f, 1e-2f);
    EXPECT_NEAR(cam.orbitDistance(), length3(sub3(cam.orbitCentre, cam.eye)), 1e-2f);
}

TEST(Pick, AMissOrAHitAtTheEyeTurnsOrbitingOff) {
    struct Case {
        const char* name;
        float wallX;   // 0: no wall
    };
    for (const Case c : {Case{"sky", 0.0f}, Case{"beyond_view_distance", 20000.0f}, Case{"within_0.001", 5.0f}}) {
        NavWorld w;
        if (c.wallX != 0.0f) w.addUnit({wallAtX(c.wallX)});
        w.camera().orbitCentre = {1, 2, 3, 50};
        w.e().press(0, 0, 1, ORBIT);
        const Camera& cam = w.camera();
        EXPECT_EQ(cam.orbitDistance(), 0.0f) << c.name;
        EXPECT_EQ(cam.orbitCentre.x, cam.eye.x) << c.name;
        EXPECT_EQ(cam.orbitCentre.z, cam.eye.z) << c.name;
        // Alt-drag then only turns the view.
        const Vec4 eye = cam.eye;
        w.drag(10, 0, ORBIT);
        EXPECT_EQ(cam.eye.x, eye.x) << c.name;
    }
}

TEST(Pick, CtrlOrbitsAboutThePickOrWithNothingUnderThePointerAboutTheModelCentre) {
    constexpr uint32_t CTRL = 0x40;
    NavWorld w;
    // A box (x 200..400, y -100..100, z 0..200): its centre is (300, 0, 100).
    w.addBoxes({Box3{Vec4{200, -100, 0, 0}, Vec4{400, 100, 200, 0}}});
    w.e().press(0, 0, 1, ORBIT | CTRL);
    EXPECT_NEAR(w.camera().orbitCentre.x, 200.0f, 1e-2f);   // the picked face
    EXPECT_NEAR(w.camera().orbitDistance(), 200.0f, 1e-2f);
    // Looking away: the sky is under the pointer. Alt alone turns orbiting off; Ctrl orbits
    // about the centre.
    w.place(Vec4{0, 0, 100, 0}, Vec4{-1, 0, 0, 0});
    w.e().press(0, 0, 1, ORBIT);
    EXPECT_EQ(w.camera().orbitDistance(), 0.0f);
    w.e().press(0, 0, 1, ORBIT | CTRL);
    EXPECT_NEAR(w.camera().orbitCentre.x, 300.0f, 1e-2f);
    EXPECT_NEAR(w.camera().orbitCentre.z, 100.0f, 1e-2f);
    EXPECT_NEAR(w.camera().orbitDistance(), 300.0f, 1e-2f);
    w.drag(100, 0, ORBIT | CTRL);   // a drag circles the centre at that distance
    EXPECT_NEAR(length3(sub3(w.camera().orbitCentre, w.camera().eye)), 300.0f, 1e-2f);
    EXPECT_GT(std::fabs(w.camera().eye.y), 50.0f);
}

TEST(Pick, BeforeAnyModelFindsNothing) {
    Engine e;   // empty: no units, no view distance, fov 0
    e.press(0.2f, 0.1f, 1.0f, ORBIT);
    EXPECT_EQ(e.camera.orbitDistance(), 0.0f);
    EXPECT_TRUE(std::isfinite(e.camera.orbitCentre.x));
}

// Puts a stand-in "xdg-open" first on PATH for the test; it appends its arguments to a log.
class WatermarkLink : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvalis-nav-" + std::to_string(getpid()));
        fs::create_directories(dir);
        log = dir / "opened.log";
        const fs::path opener = dir / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%d\\n' \"$1\" \"$#\" >> '" << log.string() << "'\n";
        fs::permissions(opener, fs::perms::owner_all);
        const char* old = std::getenv("PATH");
        savedPath = old ? old : "";
        setenv("PATH", (dir.string() + ":" + savedPath).c_str(), 1);

        world.e().watermark.width = 0.3f;
        world.e().watermark.heightFactor = 0.25f;   // 0.5 high at aspect 2
        setLink("http://example.com/model");
    }
    void TearDown() override {
        setenv("PATH", savedPath.c_str(), 1);
        fs::remove_all(dir);
    }

    void setLink(const std::string& link) {
        std::memset(world.e().watermark.url, 0, sizeof world.e().watermark.url);
        std::memcpy(world.e().watermark.url, link.data(), std::min(link.size(), sizeof world.e().watermark.url));
    }

    std::string readLog() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until the log holds a line for the given link, then answers the whole log.
    std::string waitFor(const std::string& link) const {
        for (int i = 0; i < 500; ++i) {
            const std::string text = readLog();
            if (text.find(link + "|1\n") != std::string::npos) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return readLog();
    }

    // After presses that must open nothing: a sentinel click proves that the opener runs and
    // that it is the only thing it was given.
    void expectOnlyTheSentinel() {
        world.e().nav.navFlags = 0;
        setLink("http://sentinel.example/");
        world.e().press(0.9f, 0.9f, 2.0f, 0);
        EXPECT_EQ(waitFor("http://sentinel.example/"), "http://sentinel.example/|1\n");
    }

    NavWorld world;
    fs::path dir, log;
    std::string savedPath;
};

TEST_F(WatermarkLink, AClickOnTheWatermarkOpensItsLink) {
    world.e().press(0.9f, 0.9f, 2.0f, 0);
    EXPECT_EQ(waitFor("http://example.com/model"), "http://example.com/model|1\n");
}

TEST_F(WatermarkLink, TheOpenerIsNeverLeftBehindAsAChildOfThePlayer) {
    world.e().press(0.9f, 0.9f, 2.0f, 0);
    waitFor("http://example.com/model");
    // Nothing of the player's own is left to wait for: no zombie until the next click.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(WatermarkLink, TheLinkIsOneArgumentAndNeverReachesAShell) {
    const std::string link = "https://example.com/a b;touch x$(id)`id`";
    setLink(link);
    world.e().press(0.9f, 0.9f, 2.0f, 0);
    EXPECT_EQ(waitFor(link), link + "|1\n");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(WatermarkLink, ALinkFillingTheWholeFieldIsReadWithoutRunningPastIt) {
    const std::string link = "http://example.com/" + std::string(1024 - 19, 'a');
    ASSERT_EQ(link.size(), 1024u);
    setLink(link);
    world.e().press(0.9f, 0.9f, 2.0f, 0);
    EXPECT_EQ(waitFor(link), link + "|1\n");
}

TEST_F(WatermarkLink, EdgesAndOtherPlacesOpenNothing) {
    // The left edge at x = 1 - width and the top edge at y = 1 - heightFactor * aspect lie outside.
    world.e().press(1.0f - 0.3f, 0.9f, 2.0f, 0);
    world.e().press(0.9f, 1.0f - 0.25f * 2.0f, 2.0f, 0);
    world.e().press(0.0f, 0.0f, 2.0f, 0);
    world.e().press(0.9f, 0.8f, 0.5f, 0);   // inside at aspect 2, above the watermark at aspect 0.5
    expectOnlyTheSentinel();
}

TEST_F(WatermarkLink, AltClickOnTheWatermarkPicksInstead) {
    world.addUnit({wallAtX(100.0f)});
    world.e().press(0.9f, 0.9f, 2.0f, ORBIT);
    EXPECT_GT(world.camera().orbitDistance(), 100.0f);
    expectOnlyTheSentinel();
}

TEST_F(WatermarkLink, OnlyWebAddressesAreHandedOver) {
    for (const char* link : {"", "/usr/bin/xterm", "file:///etc/passwd", "xterm -e sh", "httpx://example.com",
                             "http://", "http://example.com/\nsecond line"}) {
        setLink(link);
        world.e().press(0.9f, 0.9f, 2.0f, 0);
    }
    expectOnlyTheSentinel();
}

TEST_F(WatermarkLink, RestrictedModelStillOpensTheLinkButDoesNotPick) {
    world.addUnit({wallAtX(100.0f)});
    world.e().nav.navFlags = NAV_RESTRICTED;
    world.e().press(0.0f, 0.0f, 2.0f, ORBIT);
    EXPECT_EQ(world.camera().orbitDistance(), 0.0f);
    world.e().press(0.9f, 0.9f, 2.0f, ORBIT);   // the orbit bit is dropped: the watermark test runs
    EXPECT_EQ(waitFor("http://example.com/model"), "http://example.com/model|1\n");
}

TEST(WatermarkLinkEmptyEngine, APlainClickBeforeAnyModelOpensNothing) {
    Engine e;   // the watermark has no size and no link yet
    e.press(0.99f, 0.99f, 1.0f, 0);
    EXPECT_EQ(e.watermark.url[0], '\0');
}

}  // namespace
