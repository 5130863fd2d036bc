/*
 * Creates a GL window and its context on the first call, then loads the entry points and sets
 * advancedGl from the version; once that has succeeded, later calls return at once.
 */
#include "bench/bench_window.h"

#include <GL/freeglut.h>

#include <cstdio>
#include <cstdlib>

#include "app/capabilities.h"
#include "render/gl_api.h"
#include "render/gl_resources.h"

bool openBenchWindow() {
    static int window = 0;
    if (window != 0) return true;
    // glutInit ends the process when it cannot open a display, so this test has to come first.
    if (!std::getenv("DISPLAY")) return false;
    int argc = 1;
    char name[] = "orvalis-bench";
    char* argv[] = {name, nullptr};
    glutInit(&argc, argv);
    glutInitWindowPosition(0, 0);
    glutInitWindowSize(BENCH_WIDTH, BENCH_HEIGHT);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGBA | GLUT_ALPHA | GLUT_DEPTH);
    window = glutCreateWindow("orvalis bench");
    glutDisplayFunc([] {});
    glutMainLoopEvent();
    loadGlEntryPoints(glutGetProcAddress, stderr);
    advancedGl = parseGlVersion(reinterpret_cast<const char*>(glGetString(GL_VERSION))) < 1.4f ? 0 : 1;
    glViewport(0, 0, BENCH_WIDTH, BENCH_HEIGHT);
    return true;
}
