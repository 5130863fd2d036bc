// orvalis-pack sample PACKAGE: the built-in sample house, baked and packed.
#include <string>
#include <vector>

#include "tools/importer/commands.h"
#include "tools/pack/commands.h"

int sampleCommand(int argc, char** argv) { return runSample(std::vector<std::string>(argv, argv + argc)); }
