/*
 * Defines the shell's global record and lends the control server addresses within it, not copies.
 */
#include "app/shell_state.h"

ShellState shell;

ControlTarget controlTargetOf(ShellState& s) {
    return ControlTarget{&s.viewer,          &s.clock.paused,        &s.clock.lastTickMs, s.modelPath,
                         sizeof s.modelPath, &s.window.windowWidth, &s.window.windowHeight};
}
