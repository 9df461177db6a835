/*
 * Replaces the running AppImage with the offered update, or opens the download page.
 * install_update lets one install run at a time and hands over to run_install, which takes the
 * offered version and manifest time from the shared app state, fetches the feed and its signature,
 * and verifies them before it parses the feed. Version, URLs and signing time are then
 * cross-checked before download_and_install is called. The URL helpers serve that cross-check:
 * normalized_url brings both sides to one form, so that a plain prefix comparison means the same
 * folder.
 */
#include "updater/install.h"

#include "updater/minisign.h"
#include "updater/release_check.h"
#include "updater/self_updater.h"
#include "updater/settings.h"
#include "updater/version.h"
#include "platform/util/url.h"
#include "spine/events.h"
#include "spine/log.h"
#include "spine/top_hooks.h"

#include <fmt/format.h>

#include <cstdlib>

namespace updater {

namespace {

void log_stage(std::string_view stage, std::string_view err) {
  spine::write_log_line(fmt::format("[tandrel:update] stage={} status=error err={}", stage, err));
}

bool is_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

// The shortest spelling is ".." and the longest "%2e%2e", so other lengths are turned away before
// the copy. Lower-casing covers mixed forms such as "%2E%2e".
bool is_dot_dot(std::string_view seg) {
  if (seg.size() < 2 || seg.size() > 6) return false;
  std::string lower(seg);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// RFC 3986 5.2.4 over whole segments, with the percent-encoded dots that
// browsers and servers treat as dots.
std::string remove_dot_segments(std::string_view path) {
  // Works as a stack: a plain segment is pushed, a double dot pops. "/a/b/../c/." pushes a and b,
  // pops b, pushes c, and ends on a dot, which gives "/a/c/". The entries are views into path.
  std::vector<std::string_view> out;
  bool trailing_slash = false;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  // Equality is allowed so that "/a/" yields a last, empty segment, which keeps its closing slash
  // in the result.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (is_dot(seg)) {
      trailing_slash = last;
    } else if (is_dot_dot(seg)) {
      // A double dot at the root has nothing to pop and is dropped: "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      trailing_slash = last;
    } else {
      out.push_back(seg);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (auto seg : out) result += "/" + std::string(seg);
  if (trailing_slash || result.empty()) result += "/";
  return result;
}

}  // namespace

std::optional<std::string> updater_endpoint() {
  auto url = updater_settings().release_manifest_url;
  if (url.empty()) return std::nullopt;
  const std::string from = "manifest.json", to = "updater.json";
  // The search resumes after the inserted text, so a replacement is not scanned again.
  for (auto at = url.find(from); at != std::string::npos; at = url.find(from, at + to.size())) url.replace(at, from.size(), to);
  return url;
}

// Keeps everything up to and including the first "/releases/". The closing slash is needed because
// run_install appends the version folder directly.
std::optional<std::string> pinned_release_url_prefix() {
  auto url = updater_settings().release_manifest_url;
  auto at = url.find("/releases/");
  if (at == std::string::npos) return std::nullopt;
  return url.substr(0, at + std::string_view("/releases/").size());
}

std::expected<std::string, std::string> normalized_url(std::string_view text) {
  auto url = util::parse_url(text);
  if (!url) return std::unexpected(url.error());
  if (url->has_authority) {
    // Browsers read a backslash in an http(s) path as a slash. The change must come before the dot
    // segments are resolved: "/a\..\b" becomes "/a/../b" and then "/b".
    if (url->scheme == "http" || url->scheme == "https")
      for (auto& c : url->path)
        if (c == '\\') c = '/';
    url->path = remove_dot_segments(url->path);
    if ((url->scheme == "https" && url->port == 443) || (url->scheme == "http" && url->port == 80)) url->port.reset();
  }
  return url->to_string();
}

// Answers nothing when all agrees, otherwise the reason for refusal. One URL that fails to parse
// or lies elsewhere is enough to refuse.
std::optional<std::string> updater_cross_check(std::string_view feed_version, std::string_view manifest_version,
                                               const std::vector<std::string>& urls, std::string_view pinned_prefix) {
  auto fv = normalize_version(feed_version), mv = normalize_version(manifest_version);
  if (fv != mv) return fmt::format("updater.json tampering: version {} does not match signed manifest version {}", fv, mv);
  auto prefix = normalized_url(pinned_prefix);
  if (!prefix) return fmt::format("updater.json tampering: pinned prefix {} failed to parse: {}", pinned_prefix, prefix.error());
  for (const auto& u : urls) {
    auto n = normalized_url(u);
    if (!n) return fmt::format("updater.json tampering: url {} failed to parse: {}", u, n.error());
    // The pinned prefix must end in a slash, or ".../v1.2" would also admit ".../v1.20/". As dot
    // segments are already resolved, ".../v1.2.0/../v9/a" is compared as ".../v9/a" and refused.
    if (!n->starts_with(*prefix)) return fmt::format("updater.json tampering: url {} is not under the pinned prefix {}", u, pinned_prefix);
  }
  return std::nullopt;
}

namespace {

asio::awaitable<std::expected<void, std::string>> run_install(spine::AppHandle app) {
  using Fail = std::unexpected<std::string>;
  if (!in_app_install_supported()) co_return Fail("in_app_install_unsupported");
  auto endpoint = updater_endpoint();
  if (!endpoint) co_return Fail("updates_not_configured");
  // Both values are copied out before the first await, so the whole install is held to one offer
  // even if the state changes meanwhile.
  std::optional<std::string> offered;
  std::optional<std::uint64_t> manifest_time;
  if (app.state) {
    offered = app.state->available_update.with([](const auto& u) { return u ? std::optional(u->version) : std::nullopt; });
    manifest_time = app.state->latest_manifest_signed_at.with([](const auto& t) { return t; });
  }
  if (!offered) co_return Fail("no_update_available");
  // Logs the stage as well as failing. The log line comes first because err is moved into the
  // result.
  auto fail_as = [](std::string_view stage, std::string err) {
    log_stage(stage, err);
    return Fail(std::move(err));
  };
  auto release_prefix = pinned_release_url_prefix();
  if (!release_prefix) co_return fail_as("install_feed_verify", "no pinned release prefix available");
  std::string pinned = fmt::format("{}v{}/", *release_prefix, *offered);
  auto s = updater_settings();

  auto feed_bytes = co_await fetch_capped(*endpoint, kManifestCap);
  if (!feed_bytes) co_return fail_as("install_feed_fetch", feed_bytes.error());
  auto sig = co_await fetch_capped(*endpoint + ".sig", kSignatureCap);
  if (!sig) co_return fail_as("install_feed_verify", sig.error());
  if (util::to_valid_utf8(*sig) != *sig) co_return fail_as("install_feed_verify", "updater.json.sig is not valid utf8: invalid utf-8 sequence");
  // Runs over the bytes as fetched and yields the signing time. The feed's contents may be used
  // only after this.
  auto feed_time = verify_manifest_signature(*feed_bytes, *sig, s.pubkey_b64);
  if (!feed_time) co_return fail_as("install_feed_verify", feed_time.error());
  auto feed = parse_json(*feed_bytes);
  std::vector<std::string> urls;
  std::string feed_version;
  // A missing or mistyped field turns feed itself into an error, so that parse and shape failures
  // leave through the one exit below.
  if (feed) {
    if (!feed->is_object() || !feed->contains("version") || !(*feed)["version"].is_string())
      feed = std::unexpected(std::string("missing string field `version`"));
    else if (!feed->contains("platforms") || !(*feed)["platforms"].is_object())
      feed = std::unexpected(std::string("missing object field `platforms`"));
  }
  if (feed) {
    feed_version = (*feed)["version"].get<std::string>();
    // The URLs of every platform are gathered, not just this one's, so a single foreign URL
    // rejects the feed.
    for (const auto& [key, entry] : (*feed)["platforms"].items()) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) {
        feed = std::unexpected(fmt::format("platform {} has no string field `url`", key));
        // The assignment above destroyed the object being iterated, so the loop must end at once.
        break;
      }
      urls.push_back(entry["url"].get<std::string>());
    }
  }
  if (!feed) co_return fail_as("install_feed_verify", "updater.json parse failed: " + feed.error());
  if (auto why = updater_cross_check(feed_version, *offered, urls, pinned)) co_return fail_as("install_feed_verify", *why);
  // With a manifest signed at 1000, a feed signed at 700 passes and one at 699 is refused; a later
  // feed passes too. The saturating sum keeps a huge time from wrapping round to a small one.
  // Without a manifest time the test is skipped.
  if (manifest_time && saturating_add(*feed_time, kFeedStaleSlack) < *manifest_time)
    co_return fail_as("install_feed_verify", fmt::format("updater.json stale: signed {}, manifest {} (beyond {}s slack)",
                                                         *feed_time, *manifest_time, kFeedStaleSlack));
  if (auto u = util::parse_url(*endpoint); !u) co_return Fail("bad updater endpoint: " + u.error());

  // The updater reads the feed that was just verified, never a second copy.
  auto found = find_update(*feed, s.current_version);
  if (!found) co_return fail_as("install_check", found.error());
  // The outer result carries an error, the inner one says whether there is an update at all.
  if (!*found) co_return Fail("no_update_available");
  const FoundUpdate& update = **found;
  // Repeats the cross-check on the entry find_update picked, as that is what gets downloaded.
  if (auto why = updater_cross_check(update.version, *offered, {update.url}, pinned)) co_return fail_as("install_verify", *why);
  spine::write_log_line(fmt::format("[tandrel:update] stage=install begin version={}", update.version));

  std::uint64_t downloaded = 0;
  // Keeps a running total: chunks of 1000 and 500 report 1000, then 1500. The total size is sent
  // as null when unknown.
  auto on_chunk = [&downloaded](std::size_t chunk, std::optional<std::uint64_t> total) {
    downloaded += chunk;
    nlohmann::ordered_json payload{{"downloaded", downloaded},
                                   {"total", total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr)}};
    // A failure to report progress must not abort the download.
    try {
      spine::emit("update:progress", payload);
    } catch (...) {
    }
  };
  InstallTarget target;
  // The AppImage runtime sets APPIMAGE to the path of the image file, which is the file to
  // replace.
  target.image_path = std::getenv("APPIMAGE") ? std::getenv("APPIMAGE") : "";
  target.pubkey_b64 = s.pubkey_b64;
  target.connect_timeout = s.connect_timeout;
  target.timeout = s.release_timeout;
  if (target.image_path.empty()) co_return fail_as("install", "APPIMAGE names no file");
  auto installed = co_await download_and_install(update, target, on_chunk);
  if (!installed) co_return fail_as("install", installed.error());
  spine::write_log_line("[tandrel:update] stage=install status=complete relaunching");
  // The return below is reached only if no hook is set or the hook returns.
  if (auto& restart = spine::top_hooks().restart) restart();
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> install_update(spine::AppHandle app) {
  if (!app.state) co_return std::unexpected(std::string("no_update_available"));
  std::atomic<bool>& running = app.state->update_install_running;
  // exchange sets the flag and reads its old value in one step, so of two simultaneous calls only
  // one goes on. The loser returns before Release exists and so leaves the winner's flag alone.
  if (running.exchange(true)) co_return std::unexpected(std::string("install_in_progress"));
  // Clears the flag however the coroutine ends, by result or by exception; otherwise one failed
  // install would block later ones.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{running};
  // Awaited here, inside the life of release, so the flag stays set until the install has ended.
  auto r = co_await run_install(app);
  co_return r;
}

std::expected<std::string, std::string> download_page_url() {
  auto url = updater_settings().download_page_url;
  if (url.empty()) return std::unexpected(std::string("no download page configured"));
  return url;
}

asio::awaitable<std::expected<void, std::string>> open_update_download_page() {
  auto url = download_page_url();
  if (!url) co_return std::unexpected(url.error());
  auto& open = spine::top_hooks().open_in_default_browser;
  if (!open) co_return std::unexpected(std::string("no browser can be opened"));
  auto r = co_await open(*url);
  co_return r;
}

}  // namespace updater
