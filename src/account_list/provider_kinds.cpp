/*
 * Answers questions about a mail provider kind by exact, case-sensitive comparison. The display
 * name and the known-kind test scan one constant table, so a kind added there changes both; the
 * trash folder is chosen apart from it, with "Trash" as the fallback.
 */
#include "account_list/provider_kinds.h"

#include <array>
#include <utility>

namespace accounts {

namespace {
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kDisplayNames{{
    {"gmail", "Gmail"},
    {"outlook", "Outlook"},
    {"icloud", "iCloud"},
}};
}  // namespace

std::string provider_display_name(std::string_view kind) {
  for (const auto& [k, name] : kDisplayNames)
    if (k == kind) return std::string(name);
  return std::string(kind);
}

bool is_known_provider_kind(std::string_view kind) {
  for (const auto& [k, name] : kDisplayNames)
    if (k == kind) return true;
  return false;
}

std::string provider_trash_folder_name(std::string_view kind) { return kind == "icloud" ? "Deleted Messages" : "Trash"; }

}  // namespace accounts
