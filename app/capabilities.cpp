/*
 * Decides whether the GL driver can run the player. The version text becomes a number, that number
 * and an extension query fill a copy of the required table, and printing the table yields the
 * verdict.
 */
#include "app/capabilities.h"

#include <cstdlib>

float parseGlVersion(const char* versionText) {
    if (!versionText) return 0.0f;
    return std::strtof(versionText, nullptr);
}

CapabilityTable evaluateCapabilities(float glVersion, bool (*extensionSupported)(const char* name)) {
    CapabilityTable table = REQUIRED_CAPABILITIES;
    for (auto& row : table) {
        // A coreVersion of 0 needs its own test: 0 <= glVersion would otherwise count the feature
        // as core and skip the extension query.
        const bool core = row.coreVersion != 0.0f && row.coreVersion <= glVersion;
        row.available = (core || extensionSupported(row.extension)) ? 1 : 0;
    }
    return table;
}

bool printCapabilityReport(std::FILE* out, const char* renderer, const char* version, const CapabilityTable& table) {
    static const char dashes[] = "----------------------------------\n";
    std::fprintf(out, "%s %s\n", renderer ? renderer : "", version ? version : "");
    std::fputs(dashes, out);
    bool all = true;
    for (const auto& row : table) {
        std::fprintf(out, "%-32s %d\n", row.extension, row.available);
        all = all && row.available;
    }
    std::fputs(dashes, out);
    return all;
}
