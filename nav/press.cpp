// A mouse press: pick the orbit centre under the pointer, or follow the watermark's link.
#include <cstring>
#include <string>

#include "common/platform.h"
#include "nav/nav_ops.h"

void press(NavContext& c, float x, float y, float aspect, uint32_t flags) {
    const Camera& camera = c.camera;
    const Watermark& watermark = c.watermark;
    flags = applyRestrictions(c, flags);
    if (flags & NAV_ORBIT) {
        pickOrbitCentre(c, x, y, aspect);
        // With Ctrl (the orbit that needs no Alt) a pick that finds nothing orbits about the
        // model's centre.
        if ((flags & NAV_OTHER) && camera.orbitDistance() == 0.0f && camera.fov() != 0.0f) orbitModelCentre(c);
        return;
    }
    // The watermark sits in the bottom-right corner; y grows downwards.
    const bool onWatermark = x > 1.0f - watermark.width && y > 1.0f - watermark.heightFactor * aspect;
    if (!onWatermark) return;
    // The link may fill its whole field without a terminating NUL.
    const std::string link(watermark.url, strnlen(watermark.url, sizeof watermark.url));
    // Only web addresses are handed to the desktop; anything else is ignored.
    if (!link.empty()) openWebAddress(link.c_str());
}

void pickOrbitCentre(NavContext& c, float x, float y, float aspect) {
    Camera& camera = c.camera;
    const Vec4 segment = screenRay(camera, c.nav, x, y, aspect);
    RayQuery query;
    const float t = castSegment(c, camera.eye, segment, query);
    const float length = length3(segment);
    const float distance = (t > 0.001f && t < 1.0f) ? t * length : 0.0f;
    // A miss puts the centre at the eye with distance 0, which turns orbiting off.
    camera.orbitCentre = camera.eye;
    if (distance > 0.0f) addScaled3(camera.orbitCentre, segment, distance / length);
    camera.orbitDistance() = distance;
}

void orbitModelCentre(NavContext& c) {
    Camera& camera = c.camera;
    const Box3& b = c.store.bounds;
    if (!(b.min.x <= b.max.x && b.min.y <= b.max.y && b.min.z <= b.max.z)) return;   // no units
    const Vec4 centre{(b.min.x + b.max.x) * 0.5f, (b.min.y + b.max.y) * 0.5f, (b.min.z + b.max.z) * 0.5f, 0.0f};
    camera.orbitCentre = centre;
    camera.orbitDistance() = length3(sub3(centre, camera.eye));
}
