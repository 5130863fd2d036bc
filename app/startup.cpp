#include "app/startup.h"

int runPlayer(int, char**) { return 0; }
