// The one GL window the drawing benchmarks share: the window system is set up once per process.
#pragma once

inline constexpr int BENCH_WIDTH = 800;
inline constexpr int BENCH_HEIGHT = 600;

// Opens the 800 x 600 window with its GL context and entry points on first use; answers false
// without a display.
bool openBenchWindow();
