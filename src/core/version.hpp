#pragma once
// What this binary is: the project's version and the commit it was built from ("unknown" when
// it was not built from a git checkout). Both are fixed when the build is configured.
#include <string_view>

namespace aster {

std::string_view buildVersion();
std::string_view buildCommit();

}  // namespace aster
