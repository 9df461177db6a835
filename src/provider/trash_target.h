// The address whose inbox mail a sender clean-up may trash: shared by the
// providers that search for it and the flows that offer the clean-up.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace provider {

// The bare, lower-cased address whose inbox mail may be trashed, or nothing.
std::optional<std::string> trash_target_for(std::string_view sender);

}  // namespace provider
