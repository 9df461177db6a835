// Installing a verified offer in place of the running AppImage, and the
// download page for everyone else. The install trusts only the signed update
// feed, cross-checked against the signed manifest that produced the offer:
// the same version, every download under that release's own folder, signed
// no more than the slack before the manifest.
#pragma once
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

inline constexpr std::uint64_t kFeedStaleSlack = 300;

std::optional<std::string> updater_endpoint();
std::optional<std::string> pinned_release_url_prefix();

// The URL as the cross-check compares it: scheme and host lower-cased, the
// default port dropped, dot segments (also percent-encoded ones) resolved.
std::expected<std::string, std::string> normalized_url(std::string_view url);

std::optional<std::string> updater_cross_check(std::string_view feed_version, std::string_view manifest_version,
                                               const std::vector<std::string>& urls, std::string_view pinned_prefix);

// Fails with a text, or restarts the program on success (then answers
// nothing more). A second install while one runs: "install_in_progress".
asio::awaitable<std::expected<void, std::string>> install_update(spine::AppHandle app);

// The download page's URL, or why there is none.
std::expected<std::string, std::string> download_page_url();
// Opens it in the default browser; answers the opener's error text.
asio::awaitable<std::expected<void, std::string>> open_update_download_page();

}  // namespace updater
