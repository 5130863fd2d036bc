// The importer's two commands of orvalis-pack, as functions over their arguments (without the
// command word): each prints one clear line on standard error when it fails and answers the
// process exit status.
#pragma once

#include <string>
#include <vector>

int runImport(const std::vector<std::string>& args);
int runSample(const std::vector<std::string>& args);

extern const char* const IMPORT_USAGE;
extern const char* const SAMPLE_USAGE;
