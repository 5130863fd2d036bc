// Scene and playback commands reach the real scene operations of the Viewer.
#include <gtest/gtest.h>

#include "remote/support/endpoint_fixture.h"
#include "remote/support/http_client.h"

namespace {

TEST_F(ControlEndpoints, SceneSelectionFliesThereAndStays) {
    EXPECT_EQ(roundTrip(port, get("/scenes?set=1")), answer(200, "text/plain", "Garden & Pool"));
    EXPECT_EQ(*viewer->currentScene, 1);
    EXPECT_EQ(engine().transition.holdDuration, -1.0f);
    EXPECT_EQ(engine().transition.clock, 0.0f);

    // Another selection replaces the flight; a number past the last scene answers unknown
    // and only stops the running flight.
    EXPECT_EQ(roundTrip(port, get("/scenes?set=2")), answer(200, "text/plain", "Roof <top>"));
    EXPECT_EQ(*viewer->currentScene, 2);
    EXPECT_EQ(roundTrip(port, get("/scenes?set=7")), answer(200, "text/plain", "[unknown]"));
    EXPECT_EQ(engine().transition.clock, -1.0f);   // the running flight is stopped
    EXPECT_EQ(*viewer->currentScene, 2);
}

TEST_F(ControlEndpoints, PlaybackControl) {
    EXPECT_EQ(roundTrip(port, get("/control?pos=9,9,9")), STATUS_ONLY_204);
    EXPECT_EQ(engine().camera.eye.x, 1.0f);
    EXPECT_EQ(engine().camera.eye.y, 2.0f);
    EXPECT_EQ(engine().camera.eye.z, 3.0f);

    EXPECT_EQ(roundTrip(port, get("/control?reset")), STATUS_ONLY_204);
    EXPECT_EQ(engine().camera.eye.x, 5.0f);   // the home view at once
    EXPECT_EQ(engine().camera.dir.y, 1.0f);

    *viewer->currentScene = 2;
    EXPECT_EQ(roundTrip(port, get("/control?play")), STATUS_ONLY_204);
    EXPECT_EQ(engine().transition.clock, 0.0f);   // flying back to the current scene
    EXPECT_EQ(*viewer->currentScene, 2);
    EXPECT_GE(engine().transition.holdDuration, 0.0f);   // and going on after the hold
}

}  // namespace
