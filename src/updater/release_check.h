// The release check: downloads the signed release manifest, verifies it with
// the release-signing key, refuses rollbacks (below the floor or the running
// version) and stale manifests (signed before the floor time or the build),
// advances the floor file and keeps the offer in AppState. Every outcome
// goes to the diagnostic log under "[tandrel:update]"; nothing is shown.
#pragma once
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::size_t kManifestCap = 262'144;
inline constexpr std::size_t kSignatureCap = 8'192;
inline constexpr std::uint64_t kFutureSlack = 300;

// GET with one overall time-out; refuses a declared or received body above
// the cap, and answers the bytes or an error text.
asio::awaitable<std::expected<std::string, std::string>> fetch_capped(std::string url, std::size_t cap);

std::optional<std::string> manifest_rollback_reason(std::string_view advertised, const std::optional<std::string>& floor,
                                                    std::string_view current);
std::optional<std::string> manifest_freshness_reason(std::uint64_t signed_at, std::optional<std::uint64_t> floor,
                                                     std::optional<std::uint64_t> build);
// A time more than the slack ahead of now is logged and dropped.
std::optional<std::uint64_t> clamp_future_timestamp(std::string_view label, std::optional<std::uint64_t> at,
                                                    std::uint64_t now);

// The build's time stamp; none (and one warning per process) when missing
// or not a number.
std::optional<std::uint64_t> build_unix_time();
std::optional<std::uint64_t> parse_unix_seconds(std::string_view text);
std::uint64_t unix_now();
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// The JSON reader's error text on failure.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// True when this process runs from an AppImage (APPIMAGE is set).
bool in_app_install_supported();

struct UpdateFloor {
  std::optional<std::string> verified_version;
  std::optional<std::uint64_t> verified_timestamp;
  bool operator==(const UpdateFloor&) const = default;
};
std::optional<std::string> update_floor_path(const spine::AppHandle& app);
UpdateFloor load_update_floor(const spine::AppHandle& app);
void save_update_floor(const spine::AppHandle& app, const UpdateFloor& floor);

// The AvailableUpdate record as the interface sees it, or null.
nlohmann::ordered_json available_update_json(const spine::AppHandle& app);

// One complete check; never throws, answers nothing.
asio::awaitable<void> check_for_update(spine::AppHandle app);
// The periodic task: a first check after the delay, then one each period
// after the previous one ends.
void spawn_update_checker(const spine::AppHandle& app);

}  // namespace updater
