// Process start-up, the capability check and the main loop.
#pragma once

int runPlayer(int argc, char** argv);
