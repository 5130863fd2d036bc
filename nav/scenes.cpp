// Saved scenes: selection, the Hermite flight to a scene, the hold there and the advance to
// the next scene of the animation.
#include <algorithm>
#include <cmath>

#include "nav/nav_ops.h"

namespace {

// One step of the animation clock: the tick runs about 30 steps a second.
constexpr float STEP_SECONDS = 0.033333335f;

// The scenes the record can hold, however many the model claims.
int usableSceneCount(const NavigationRecord& nav) { return std::min(nav.sceneCount, MAX_SCENES); }

// SAVED_SCENE_PASSED_OVER in the flags value, converted to an integer, marks a scene the
// animation passes over.
// A value outside the integer range (damaged data) converts to no flags.
bool passedOver(const Scene& scene) {
    const float flags = scene.dir.w;
    if (!(flags > -2147483648.0f && flags < 2147483648.0f)) return false;
    return (static_cast<int32_t>(flags) & SAVED_SCENE_PASSED_OVER) != 0;
}

// Unit length in x, y and z; the fourth value holds the scene flags and is kept. A stored
// direction of zero length has nothing to normalise and stays as it is.
void normaliseSceneDirection(Vec4& dir) {
    const float len = length3(dir);
    if (len == 0.0f) return;
    dir.x /= len;
    dir.y /= len;
    dir.z /= len;
}

// The per-scene time, or the default when the scene has none (a negative value). A negative
// default flies nowhere rather than backwards.
float sceneTime(float perScene, float fallback) { return perScene >= 0.0f ? perScene : fallback; }

}  // namespace

void selectScene(NavContext& c, int index) {
    Camera& camera = c.camera;
    NavigationRecord& nav = c.nav;
    const SceneTiming& timing = c.timing;
    SceneTransition& tr = c.transition;
    tr.clock = -1.0f;
    tr.holdDuration = -1.0f;

    if (index < 0) {
        camera.eye = nav.homeView.eye;
        camera.dir = nav.homeView.dir;
        camera.updateRight();
    } else if (index < usableSceneCount(nav)) {
        Scene& scene = nav.scenes[index];
        tr.startEye = camera.eye;
        scaleToLength(camera.dir, 1.0f);
        tr.startDir = camera.dir;
        tr.endEye = scene.eye;
        normaliseSceneDirection(scene.dir);
        tr.endDir = scene.dir;
        tr.clock = 0.0f;
        tr.currentScene = index;
        tr.moveDuration = std::max(sceneTime(timing.moveTime[index], timing.defaultMoveTime), 0.0f);
        if ((timing.playFlags & PLAY_ANIMATE) == 0) {
            // No flight: jump there; the hold starts at once.
            camera.eye = tr.endEye;
            camera.dir = tr.endDir;
            camera.updateRight();
            tr.clock = tr.moveDuration;
        }
        tr.holdDuration = sceneTime(timing.holdTime[index], timing.defaultHoldTime);
    }
    camera.velocity = Vec4{};
}

std::optional<int> animateScenes(NavContext& c) {
    Camera& camera = c.camera;
    const NavigationRecord& nav = c.nav;
    const SceneTiming& timing = c.timing;
    SceneTransition& tr = c.transition;
    const int count = usableSceneCount(nav);
    if (count <= 0 || tr.clock < 0.0f) return std::nullopt;

    tr.clock += STEP_SECONDS;
    const float s = tr.clock / tr.moveDuration;
    if (s < 1.0f) {
        // Cubic Hermite curve whose tangents are the two unit view directions.
        const float s2 = s * s;
        const float s3 = s2 * s;
        const float h00 = 2.0f * s3 - 3.0f * s2 + 1.0f;
        const float h01 = -2.0f * s3 + 3.0f * s2;
        const float h10 = s3 - 2.0f * s2 + s;
        const float h11 = s3 - s2;
        for (int i = 0; i < 3; ++i) {
            camera.eye[i] = h00 * tr.startEye[i] + h01 * tr.endEye[i] + h10 * tr.startDir[i] + h11 * tr.endDir[i];
            camera.dir[i] = h00 * tr.startDir[i] + h01 * tr.endDir[i];
        }
        camera.eye.w = h00 * tr.startEye.w + h01 * tr.endEye.w;
        camera.dir.w = 0.0f;
        camera.updateRight();
        return 1;
    }

    // The flight is over; the camera keeps its last interpolated pose.
    if (tr.holdDuration < 0.0f) {
        tr.clock = -1.0f;
        return std::nullopt;
    }
    if (tr.clock - tr.moveDuration < tr.holdDuration) return 0;

    tr.clock = -1.0f;
    const int current = std::clamp(tr.currentScene, 0, count - 1);
    int next = current;
    do {
        next = (next + 1) % count;
    } while (passedOver(nav.scenes[next]) && next != current);
    if (next == 0 && (timing.playFlags & PLAY_LOOP) == 0) return 0;   // stopped after the last
    if (next != current) {
        selectScene(c, next);
        return 1;
    }
    return std::nullopt;   // nothing else to play
}
