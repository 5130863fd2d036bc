// The build number of the program, from the revision keyword.
#pragma once

// Revision keyword text; the build number is the integer after the colon.
inline constexpr const char REVISION_KEYWORD[] = "$Rev: 4929 $";
int buildNumber();
