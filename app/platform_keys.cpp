// Shift+Tab on X. The X keyboard maps Shift+Tab to its own keysym, ISO_Left_Tab, and freeglut
// hands the keyboard callback only what XLookupString turns a key into; ISO_Left_Tab turns into
// no text, so the press is lost. Binding the keysym to the text "\t" on the window's own display
// makes XLookupString answer a tab, and glutGetModifiers still tells Shift apart.
#include "app/platform_keys.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

void bindShiftTab() {
    Display* display = glXGetCurrentDisplay();
    if (!display) return;
    static constexpr unsigned char TAB[] = "\t";
    // The binding without modifiers is the one that matches: the lookup takes away the Shift that
    // chose ISO_Left_Tab before it compares bindings. (Xlib's binding with a list of modifier
    // keysyms never returns here.)
    XRebindKeysym(display, XK_ISO_Left_Tab, nullptr, 0, TAB, 1);
}
