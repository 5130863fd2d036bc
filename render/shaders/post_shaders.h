// GLSL sources of the post-processing chain (fragment stages over the fixed-function vertex
// stage) and of the probe cube convolution. Plain text: only the scene shaders are stored
// scrambled.
#pragma once

extern const char* const POST_BRIGHT_PASS_FS;
extern const char* const POST_BLUR_H_FS;
extern const char* const POST_BLUR_V_FS;
extern const char* const POST_COMPOSITE_FS;
extern const char* const PROBE_CONVOLVE_VS;
extern const char* const PROBE_CONVOLVE_FS;
