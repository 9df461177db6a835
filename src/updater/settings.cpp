/*
 * Holds the updater's one settings object for the process: it is built on first use from build
 * constants and the shipped configuration, then handed out by copy and replaced whole, both under
 * one mutex.
 */
#include "updater/settings.h"

#include "app_context/config_record.h"

#include <mutex>

namespace updater {

namespace {

std::mutex settings_mutex;

UpdaterSettings& current() {
  static UpdaterSettings s = [] {
    UpdaterSettings built;
    std::string store = TANDREL_RELEASE_STORE_URL;
    while (!store.empty() && store.back() == '/') store.pop_back();
    // A store made only of slashes is empty by now too, so the manifest URL stays empty.
    if (!store.empty()) built.release_manifest_url = store + "/releases/latest/manifest.json";
    built.download_page_url = TANDREL_DOWNLOAD_PAGE_URL;
    // Without a key every signature check fails.
    built.pubkey_b64 = app_context::manifest_pubkey_b64().value_or("");
    built.current_version = std::string(app_context::shipped_config_inputs().version);
    built.build_unix_time = TANDREL_BUILD_UNIX_TIME;
    return built;
  }();
  return s;
}

}  // namespace

UpdaterSettings updater_settings() {
  std::lock_guard lock(settings_mutex);
  return current();
}

void set_updater_settings(UpdaterSettings settings) {
  std::lock_guard lock(settings_mutex);
  current() = std::move(settings);
}

}  // namespace updater
