// The commands of orvalis-pack. Each gets the arguments after its name and answers the exit
// status. Adding a command: one file defining its function here, one row in main.cpp's table.
#pragma once

int packCommand(int argc, char** argv);
int unpackCommand(int argc, char** argv);
int sectionsCommand(int argc, char** argv);
int importCommand(int argc, char** argv);
int sampleCommand(int argc, char** argv);
int convertCommand(int argc, char** argv);
int infoCommand(int argc, char** argv);
int cacheCommand(int argc, char** argv);

inline constexpr int EXIT_USAGE = 2;

// Prints "orvalis-pack: " and the message as one line on standard error; answers EXIT_FAILURE.
[[gnu::format(printf, 1, 2)]] int reportError(const char* format, ...);
// Prints the usage line of the named command on standard error; answers EXIT_USAGE.
int reportUsage(const char* command);
// Reports why path cannot be opened for reading, when it cannot; answers whether it can.
bool checkReadable(const char* path);
