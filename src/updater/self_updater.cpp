/*
 * Chooses a release from an update feed and installs it over the running image. find_update
 * answers an error, nothing, or the entry for this machine, which download_and_install then takes
 * with the target. Key and signature are decoded before any disk or network work; the transfer
 * callbacks then write and hash each chunk through one shared record. The staged file is committed
 * only once the digest matches the signature, and a failure after the transfer discards it.
 */
#include "updater/self_updater.h"

#include "updater/minisign.h"
#include "updater/version.h"
#include "platform/http/http.h"
#include "platform/kv_store/file_io.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <limits>
#include <memory>

namespace updater {

namespace {

// A release larger than this is refused: it would only fill the disk.
constexpr std::size_t kReleaseCap = std::size_t{2} << 30;

// Shared by the transfer's callbacks, on the blocking pool.
struct Download {
  explicit Download(kv::StagedFile f) : file(std::move(f)) {}
  kv::StagedFile file;
  Blake2b512 hash;
  // Set by on_head, and still 0 if no response head arrived.
  long status = 0;
  std::optional<std::uint64_t> total;
  // Filled by the callbacks when they stop the transfer themselves; empty otherwise.
  std::string error;
};

}  // namespace

// Falls back to x86_64 if uname fails. On a machine reporting aarch64 the keys are
// linux-aarch64-appimage, then linux-aarch64.
std::vector<std::string> platform_keys() {
  std::string arch = "x86_64";
  if (utsname u{}; ::uname(&u) == 0) arch = u.machine;
  return {"linux-" + arch + "-appimage", "linux-" + arch};
}

std::expected<std::optional<FoundUpdate>, std::string> find_update(const nlohmann::json& feed, std::string_view current) {
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return std::unexpected(std::string("the update feed has no version"));
  std::string version = normalize_version(feed["version"].get<std::string>());
  if (!is_valid_version(version)) return std::unexpected(fmt::format("the update feed's version {} is not valid semver", version));
  // Returned before the platforms are looked at, so a feed that offers nothing newer needs no
  // entry for this machine.
  if (!version_is_newer(version, current)) return std::nullopt;
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) return std::unexpected(std::string("the update feed has no platforms"));
  // The first key present decides: a malformed entry is an error, with no fall back to the more
  // general key.
  for (const auto& key : platform_keys()) {
    auto entry = platforms->find(key);
    if (entry == platforms->end()) continue;
    if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string())
      return std::unexpected(fmt::format("the update feed's entry {} has no url", key));
    if (!entry->contains("signature") || !(*entry)["signature"].is_string())
      return std::unexpected(fmt::format("the update feed's entry {} has no signature", key));
    return FoundUpdate{version, (*entry)["url"].get<std::string>(), (*entry)["signature"].get<std::string>()};
  }
  return std::unexpected(fmt::format("the update feed has no entry for {}", platform_keys().back()));
}

asio::awaitable<std::expected<void, std::string>> download_and_install(FoundUpdate update, InstallTarget target,
                                                                       ChunkFn on_chunk) {
  auto key_text = decode_minisign_file(target.pubkey_b64, "pubkey");
  if (!key_text) co_return std::unexpected(key_text.error());
  auto key = parse_minisign_key(*key_text);
  if (!key) co_return std::unexpected("pubkey decode failed: " + key.error());
  auto sig_text = decode_minisign_file(update.signature_b64, "signature");
  if (!sig_text) co_return std::unexpected(sig_text.error());
  auto sig = parse_minisign_signature(*sig_text);
  if (!sig) co_return std::unexpected("signature decode failed: " + sig.error());

  // What an earlier install left when it was killed.
  kv::remove_stale_temp_files_of(target.image_path);
  mode_t mode = 0755;
  // Keeps the old image's permission bits and adds read and execute for the owner, so that the new
  // image can be started: 0644 becomes 0744. If stat fails, 0755 stands.
  if (struct stat st{}; ::stat(target.image_path.c_str(), &st) == 0) mode = (st.st_mode & 07777) | 0500;
  auto staged = kv::StagedFile::create(target.image_path, mode);
  if (!staged) co_return std::unexpected(staged.error());

  // Held jointly by the callbacks and this coroutine, because a callback may still exist after the
  // await returns.
  auto d = std::make_shared<Download>(std::move(*staged));
  http::Request req;
  req.url = update.url;
  req.connect_timeout = target.connect_timeout;
  req.timeout = target.timeout;
  req.follow_redirects = true;
  req.max_body_bytes = kReleaseCap;
  req.on_head = [d](const http::Response& head) {
    d->status = head.status;
    // Stops before the body, so an error page is not written to the staged file.
    if (head.status >= 400) return false;
    if (auto len = head.header("content-length")) {
      try {
        // Text that is not a number throws and leaves the total empty; the download goes on
        // without a known size.
        d->total = std::stoull(*len);
      } catch (...) {
      }
    }
    // Refused at once: a store that declares more than the cap and then
    // stalls would otherwise hold the install for its whole time limit.
    if (d->total && *d->total > kReleaseCap) {
      d->error = fmt::format("download refused: content-length {} exceeds cap of {} bytes", *d->total, kReleaseCap);
      return false;
    }
    return true;
  };
  req.on_body = [d, on_chunk](std::string_view chunk) {
    // Written first, then hashed, so the digest covers the chunks in the order they went into the
    // file.
    if (auto ok = d->file.write(chunk); !ok) {
      d->error = ok.error();
      return false;
    }
    d->hash.update(chunk);
    if (on_chunk) on_chunk(chunk.size(), d->total);
    return true;
  };
  auto r = co_await http::send(std::move(req));
  // The transfer has ended; its callbacks may outlive it a moment, the
  // partial file must not.
  auto failed = [&](std::string why) -> std::expected<void, std::string> {
    d->file.discard();
    return std::unexpected(std::move(why));
  };
  // The recorded refusal and status come before the transfer's own result, so that stopping it
  // from a callback is reported by its cause.
  if (!d->error.empty()) co_return failed(d->error);
  if (d->status >= 400) co_return failed(fmt::format("download failed: HTTP status {}", http::status_text(d->status)));
  if (!r) co_return failed("download failed: " + r.error().message);
  if (r->status >= 400) co_return failed(fmt::format("download failed: HTTP status {}", http::status_text(r->status)));
  // The digest is finished only here, after the last chunk; it must match before commit may
  // replace the image.
  if (auto ok = verify_prehashed(*key, *sig, d->hash.finish()); !ok)
    co_return failed("release signature verification failed: " + ok.error());
  if (auto ok = d->file.commit(); !ok) co_return failed("install failed: " + ok.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace updater
