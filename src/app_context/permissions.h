// The window grants and the check every page call passes before it runs.
// Pure data and logic: the shell asks, this answers; nothing here touches a
// window or runs an operation.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// "*" matches any run of characters ("/" included); every other character
// only itself; case-sensitive; whole text.
bool wildcard_match(std::string_view pattern, std::string_view text);

struct Pattern {
  std::string text;
  bool matches(std::string_view s) const { return wildcard_match(text, s); }
};

struct PermissionDef {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow, scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  PermissionSet default_set;
  std::map<std::string, PermissionDef> permissions;
};

struct GrantEntry {
  bool local = true;
  std::optional<Pattern> remote_url;  // for remote entries
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CallOrigin {
  bool local = false;
  std::string url;  // the calling page's address
};

// The shell's own message-channel fetch; never refused.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__tandrel_channel|fetch";

struct CallDecision {
  enum class Kind { Platform, Command, Exempt } kind = Kind::Command;
  bool allowed = false;
  std::vector<const GrantEntry*> entries;  // the grants that let it through
  std::string facility, operation;          // for platform operations
  std::string refusal;                      // set when not allowed
};

class PermissionAuthority {
 public:
  std::map<std::string, Manifest> catalogue;
  std::map<std::string, std::vector<GrantEntry>> grants;
  std::map<std::string, std::vector<GrantEntry>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool own_commands_checked = false;

  std::optional<std::vector<const GrantEntry*>> resolve_access(std::string_view name, std::string_view window,
                                                               std::string_view webview,
                                                               const CallOrigin& origin) const;
  CallDecision check_call(std::string_view name, std::string_view window, std::string_view webview,
                          const CallOrigin& origin) const;
  const Scope* command_scope(std::uint64_t id) const;
  const Scope* global_scope(std::string_view facility) const;

  // The URL opener's check of an address against the scopes of the grants
  // that let the call through and its own global scope.
  std::expected<void, std::string> check_open_url(std::string_view url, const std::optional<std::string>& with,
                                                  const std::vector<const GrantEntry*>& entries) const;
};

std::string refusal_text(std::string_view name);

// The packaged-page origin; only pages served from it count as local.
inline constexpr std::string_view kPackagedScheme = "app";
inline constexpr std::string_view kPackagedHost = "localhost";
inline constexpr std::string_view kPackagedOrigin = "app://localhost";
// Exact comparison of scheme, host and port of the parsed address.
bool is_packaged_origin(std::string_view page_url);

std::expected<PermissionAuthority, std::string> build_permission_authority();

}  // namespace app_context
