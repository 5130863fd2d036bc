// Small helpers shared by the navigation files: the flag bits of a step or press and the one
// way navigation casts a ray (the vector arithmetic is in common/vec.h).
#pragma once

#include <cstdint>

#include "common/vec.h"
#include "nav/nav_context.h"
#include "raycast/ray_query.h"

// Navigation flag bits as the shell passes them (movement keys, then the modifiers).
inline constexpr uint32_t NAV_FORWARD = 0x01;
inline constexpr uint32_t NAV_BACK = 0x02;
inline constexpr uint32_t NAV_LEFT = 0x04;
inline constexpr uint32_t NAV_RIGHT = 0x08;
inline constexpr uint32_t NAV_PAN = 0x10;
inline constexpr uint32_t NAV_ORBIT = 0x20;
inline constexpr uint32_t NAV_OTHER = 0x40;   // no effect of its own
inline constexpr uint32_t NAV_UP = 0x80;     // straight up (Page Up)
inline constexpr uint32_t NAV_DOWN = 0x100;  // straight down (Page Down)
inline constexpr uint32_t NAV_MOVE_ANY = NAV_FORWARD | NAV_BACK | NAV_LEFT | NAV_RIGHT | NAV_UP | NAV_DOWN;

// Casts the segment from origin (both taken without their fourth value) into query and
// returns t, NO_HIT when nothing is hit.
float castSegment(const NavContext& c, const Vec4& origin, const Vec4& segment, RayQuery& query);

// The rule of restricted models, applied at every step and press: no panning, no orbiting,
// normal lighting and the model's own collision setting. Returns flags without the two bits.
uint32_t applyRestrictions(NavContext& c, uint32_t flags);
