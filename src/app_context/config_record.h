// The configuration record: the program's description of itself, built from
// the generated constants of config/ and read-only once built.
#pragma once
#include "platform/util/url.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // text after '-', empty when none
  std::string build;  // text after '+', empty when none
  auto operator<=>(const SemVer&) const = default;
  std::string to_string() const;
};

std::expected<SemVer, std::string> parse_semver(std::string_view text);
// Precedence order (build metadata ignored, a pre-release sorts first).
int compare_semver(const SemVer& a, const SemVer& b);

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  unsigned width = 0, height = 0;
  unsigned min_width = 0, min_height = 0;
  std::optional<unsigned> max_width, max_height;
  std::optional<int> x, y;
  bool center = false, visible = true, decorations = true, create = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, shadow = true, drag_drop_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false,
       always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false, incognito = false, zoom_hotkeys_enabled = false, javascript_disabled = false;
  std::optional<std::string> theme, background_color, user_agent, proxy_url, parent, data_directory;
  std::optional<bool> devtools;
};

struct SecurityConfig {
  std::string csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_shell_csp_additions = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_scope;
  std::string pattern = "plain";
};

struct UpdaterConfig {
  std::string pubkey;
  std::vector<std::string> endpoints;
  std::string windows_install_mode;
  bool dangerous_insecure_transport = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};

struct ConfigRecord {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  SecurityConfig security;
  bool macos_private_api = false;
  util::Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Texts that are parsed while the record is built; tests replace them.
struct ConfigInputs {
  std::string_view dev_url;
  std::string_view version;
};
ConfigInputs shipped_config_inputs();

std::expected<ConfigRecord, std::string> build_config_record(const ConfigInputs& in = shipped_config_inputs());
std::expected<PackageInfo, std::string> build_package_info(const ConfigInputs& in = shipped_config_inputs());

// The document as it is carried, byte for byte.
std::string_view config_document_text();

// The release-signing key, read from the document's text as the updater does.
std::expected<std::string, std::string> manifest_pubkey_b64();

// Registration check of the updater facility: every endpoint a URL, HTTPS
// unless the insecure-transport flag is set.
std::expected<void, std::string> validate_updater_config(const UpdaterConfig& cfg);

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::string app_data_dir(std::string_view identifier);

}  // namespace app_context
