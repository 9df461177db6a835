// Where the self-updater looks and what it trusts: the release store and the
// download page (settings of the build), the release-signing key (from the
// configuration document) and the running version. Tests replace them.
#pragma once
#include <chrono>
#include <string>

namespace updater {

struct UpdaterSettings {
  // "<store>/releases/latest/manifest.json"; empty: no release store.
  std::string release_manifest_url;
  std::string download_page_url;
  std::string pubkey_b64;
  std::string current_version;
  std::string build_unix_time;  // TANDREL_BUILD_UNIX_TIME as stamped
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds fetch_timeout{20'000};
  std::chrono::milliseconds release_timeout{1'800'000};  // the release file itself
  std::chrono::seconds first_check_delay{15};
  std::chrono::seconds check_period{21'600};
};

UpdaterSettings updater_settings();
void set_updater_settings(UpdaterSettings settings);

}  // namespace updater
