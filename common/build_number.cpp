/*
 * Extracts 4929 from "$Rev: 4929 $", atoi skipping the blank; without a colon the result is 0.
 */
#include "common/build_number.h"

#include <cstdlib>
#include <cstring>

int buildNumber() {
    const char* colon = std::strchr(REVISION_KEYWORD, ':');
    return colon ? std::atoi(colon + 1) : 0;
}
