// Names shown to the user or given to a server for each provider kind
// ("gmail", "outlook", "icloud"): the only place besides the provider
// look-up that tells the kinds apart.
#pragma once
#include <string>
#include <string_view>

namespace accounts {

// "Gmail", "Outlook", "iCloud"; an unknown kind as it is.
std::string provider_display_name(std::string_view kind);

// Whether kind is one of the three provider kinds.
bool is_known_provider_kind(std::string_view kind);

// The folder a trashed message moves to on an IMAP server of that kind.
std::string provider_trash_folder_name(std::string_view kind);

}  // namespace accounts
