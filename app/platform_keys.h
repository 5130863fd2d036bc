// Window-system keyboard set-up that the toolkit leaves out.
#pragma once

// Makes Shift+Tab reach the keyboard callback as '\t' with Shift held. Call once, after the
// window (and so its GL context) exists; without an X display it does nothing.
void bindShiftTab();
