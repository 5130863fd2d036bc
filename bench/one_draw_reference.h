// The one-draw reference frame of the drawing benchmarks: every triangle of a loaded model in
// world space, in one vertex buffer, drawn with one call through one trivial program sampling
// one texture. It is the floor of what drawing those triangles at a view can cost.
#pragma once

#include <GL/gl.h>

struct Engine;

struct OneDrawReference {
    GLuint program = 0, buffer = 0, texture = 0;
    GLsizei vertices = 0;   // three per triangle, unit by unit, each unit's triangles in order
};

// Builds the reference of the model the engine holds (its renderer set up).
OneDrawReference makeOneDrawReference(const Engine& engine);
// Loads the engine camera's projection and view, with the depth test and back-face culling on.
void setReferenceCamera(const Engine& engine, int width, int height);
// Draws the whole buffer with the reference's program and texture (the target bound and
// cleared by the caller).
void drawOneDraw(const OneDrawReference& reference);
