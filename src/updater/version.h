// Release versions: strict semantic versions, compared by precedence and then
// by build metadata, so that a re-signed build of the same version can
// still be told apart from an older one.
#pragma once
#include <string>
#include <string_view>

namespace updater {

// Surrounding white space removed, then every leading "v".
std::string normalize_version(std::string_view text);

// True only when both parse and the candidate ranks strictly above.
bool version_is_newer(std::string_view candidate, std::string_view baseline);

bool is_valid_version(std::string_view text);  // after normalising

}  // namespace updater
