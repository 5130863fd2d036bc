/*
 * Holds the shell's global record and reads the build number: "$Rev: 4929 $" gives 4929.
 */
#include "app/shell_state.h"

#include <cstdlib>
#include <cstring>

ShellState shell;

int buildNumber() {
    const char* colon = std::strchr(REVISION_KEYWORD, ':');
    return colon ? std::atoi(colon + 1) : 0;
}
