// Our own in-place updater for an AppImage: picks this platform's entry of an
// already verified update feed, downloads the release file beside the
// running image while hashing it, checks the entry's minisign signature with
// the release-signing key, and only then renames the file over the image. A
// failed, refused or interrupted install leaves the old image as it was.
#pragma once
#include <nlohmann/json.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct FoundUpdate {
  std::string version;
  std::string url;
  std::string signature_b64;  // the entry's own field, as signed in the feed
};

// The feed keys this build reads, most specific first ("linux-x86_64-appimage").
std::vector<std::string> platform_keys();

// Nothing when the feed's version is not newer than `current`.
std::expected<std::optional<FoundUpdate>, std::string> find_update(const nlohmann::json& feed, std::string_view current);

// Called once per received chunk with its length and the declared total.
using ChunkFn = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

struct InstallTarget {
  std::string image_path;  // the running AppImage
  std::string pubkey_b64;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{1'800'000};
};

asio::awaitable<std::expected<void, std::string>> download_and_install(FoundUpdate update, InstallTarget target,
                                                                       ChunkFn on_chunk);

}  // namespace updater
