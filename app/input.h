// Keyboard, mouse and spaceball callbacks: shell input state, switches and scene selection.
#pragma once

void onKeyDown(unsigned char key, int x, int y);
void onKeyUp(unsigned char key, int x, int y);
void onSpecialDown(int key, int x, int y);
void onSpecialUp(int key, int x, int y);
void onMouseButton(int button, int state, int x, int y);
void onMouseDrag(int x, int y);
void onSpaceballMotion(int x, int y, int z);
void onSpaceballRotate(int x, int y, int z);
