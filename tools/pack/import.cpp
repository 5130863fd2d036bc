// orvalis-pack import SCENE PACKAGE [options]: a glTF or OBJ model into a baked package.
#include <string>
#include <vector>

#include "tools/importer/commands.h"
#include "tools/pack/commands.h"

int importCommand(int argc, char** argv) { return runImport(std::vector<std::string>(argv, argv + argc)); }
