// The camera's vector operations, the ray through a screen point, the view depth and the
// spaceball's direct moves.
#include <cmath>

#include "nav/nav_ops.h"

namespace {

// Turns convert degrees to radians as the stored views were made: by a pi one float step
// below PI, then by 1/180 rounded to float.
constexpr float STORED_VIEW_PI = 3.1415925f;
constexpr float ONE_180TH = 0.0055555557f;

}  // namespace

void scaleToLength(Vec4& v, float length) {
    const float len = length3(v);
    if (len == 0.0f) return;
    const float f = length / len;
    v = scale4(v, f);
}

// Applies the axis-angle rotation matrix row by row. The old x, y and z are copied first, because
// each row needs all three after v.x has been overwritten.
void rotateAboutAxis(Vec4& v, float angleDegrees, const Vec4& axis) {
    const float a = angleDegrees * STORED_VIEW_PI * ONE_180TH;
    const float cs = std::cos(a);
    const float sn = std::sin(a);
    const float k = 1.0f - cs;
    const float X = axis.x, Y = axis.y, Z = axis.z;
    const float x = v.x, y = v.y, z = v.z;
    v.x = (cs + k * X * X) * x + (k * X * Y - sn * Z) * y + (k * X * Z + sn * Y) * z;
    v.y = (k * X * Y + sn * Z) * x + (cs + k * Y * Y) * y + (k * Y * Z - sn * X) * z;
    v.z = (k * X * Z - sn * Y) * x + (k * Y * Z + sn * X) * y + (cs + k * Z * Z) * z;
    scaleToLength(v, 1.0f);
}

Vec4 rightOf(const Vec4& dir, const Vec4& fallback) {
    const float len = std::sqrt(dir.x * dir.x + dir.y * dir.y);
    // Straight up or down (or a direction already broken): no horizontal part to divide by.
    if (!(len > 0.0f) || !std::isfinite(len)) return fallback;
    // Looking along +y, (0, 1, 0), gives +x, (1, 0, 0).
    return {dir.y / len, -dir.x / len, 0.0f, 0.0f};
}

Vec4 upOf(const Vec4& dir, const Vec4& right) {
    Vec4 up = cross3(right, dir);
    scaleToLength(up, 1.0f);
    up.w = 0.0f;
    return up;
}

// The offsets are added to the view direction without normalising, so viewDistance is measured
// along the view and rays towards the edges are longer. With a 90 degree field of view h is 1, so
// sy = 1 points 45 degrees below the view direction; positive sy is down.
Vec4 screenRay(const Camera& camera, const NavigationRecord& nav, float sx, float sy, float aspect) {
    const double halfAngle = double(camera.fov()) / 2.0 * PI_D * (1.0 / 180.0);
    const float h = static_cast<float>(std::tan(halfAngle));
    const Vec4 right = camera.right();
    const Vec4 up = upOf(camera.dir, right);
    Vec4 ray{camera.dir.x, camera.dir.y, camera.dir.z, 0.0f};
    addScaled3(ray, right, h * aspect * sx);
    addScaled3(ray, up, -(h * sy));
    return scale3(ray, nav.viewDistance);
}

// The box is a copy widened to hold the point. A diagonal of 5 gives a depth of 7.5; an empty box
// shrinks to the point and gives 0.
float viewDepth(const Box3& modelBounds, const Vec4& point) {
    Box3 box = modelBounds;
    growBox(box, point);
    return 1.5f * length3(sub3(box.max, box.min));
}

int spaceballMove(Camera& camera, float x, float y, float z) {
    const Vec4 right = camera.updateRight();
    const Vec4 up = upOf(camera.dir, right);
    // An x of 200 moves the eye one unit to the right; positive y moves it down.
    addScaled3(camera.eye, right, x * 0.005f);
    addScaled3(camera.eye, up, -(y * 0.005f));
    addScaled3(camera.eye, camera.dir, z * 0.005f);
    return 1;
}

int spaceballTurn(Camera& camera, float x, float y, float) {
    const Vec4 right = camera.updateRight();
    rotateAboutAxis(camera.dir, x * 0.001f, right);
    // Turning about the world's z axis rather than the view's up vector keeps the horizon level.
    rotateAboutAxis(camera.dir, -y * 0.001f, Vec4{0.0f, 0.0f, 1.0f, 0.0f});
    scaleToLength(camera.dir, 1.0f);
    // Remembers the right vector of the new direction, for a later view that is vertical.
    camera.updateRight();
    return 1;
}

float castSegment(const NavContext& c, const Vec4& origin, const Vec4& segment, RayQuery& query) {
    // The w words are cleared because a caller may pass the eye, whose w is the field of view.
    query.origin = {origin.x, origin.y, origin.z, 0.0f};
    query.segment = {segment.x, segment.y, segment.z, 0.0f};
    // Cleared so that a reused query carries no earlier hit; hitNormal takes a null triangle as no
    // surface.
    query.hitTriangle = nullptr;
    query.hitBackFace = 0;
    query.hitUnit = 0;
    return castRay(c.store, query, c.scratch);
}
