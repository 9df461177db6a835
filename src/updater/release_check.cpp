/*
 * Runs the periodic update check and holds the helpers it is built from. A check fetches the
 * manifest and its detached signature, verifies the raw bytes, and only then parses them, so the
 * version comes from signed text. The version is held against the stored floor and the running
 * version, the signing time against the stored time and the build time. A pass records the new
 * floor on disk before the offer in the shared application state changes. A refusal logs its stage
 * and ends that check, leaving floor and offer alone; the loop tries again after the next period.
 */
#include "updater/release_check.h"

#include "updater/minisign.h"
#include "updater/settings.h"
#include "updater/version.h"
#include "platform/http/http.h"
#include "platform/kv_store/file_io.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/events.h"
#include "spine/log.h"
#include "spine/top_hooks.h"

#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace updater {

namespace {

void log_stage(std::string_view stage, std::string_view err) {
  spine::write_log_line(fmt::format("[tandrel:update] stage={} status=error err={}", stage, err));
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Turns the parser's exception into a returned error, so a malformed manifest ends a check with a
// log line instead of throwing out of the coroutine.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The test subtracts from the maximum instead of adding, because a + b could already have wrapped.
// With a at the maximum minus 10 and b = 300, the answer is the maximum, not 289.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The size is checked twice: on_head refuses a declared length early, and on_body counts what
// really arrives, since the header may be missing or wrong.
asio::awaitable<std::expected<std::string, std::string>> fetch_capped(std::string url, std::size_t cap) {
  auto s = updater_settings();
  struct Capture {
    std::string body;
    std::string error;
  };
  // Shared by both callbacks and this coroutine, so the buffer lives as long as the last of them.
  auto cap_state = std::make_shared<Capture>();
  http::Request req;
  req.url = std::move(url);
  // Connecting may not take longer than the whole fetch is allowed: with 10 s to connect and 5 s
  // overall, both become 5 s.
  req.connect_timeout = std::min(s.connect_timeout, s.fetch_timeout);
  req.timeout = s.fetch_timeout;
  // The client's own limit is lifted so that on_body applies the cap and words the error.
  req.max_body_bytes = std::numeric_limits<std::size_t>::max();
  req.on_head = [cap_state, cap](const http::Response& head) {
    if (head.status >= 300) return true;  // the status decides below
    if (auto len = head.header("content-length")) {
      std::uint64_t declared = 0;
      auto text = trim(*len);
      // A length that is not plain digits leaves declared at 0 and passes here; on_body still
      // enforces the cap. The sign is tested separately because parse_unix_seconds accepts a
      // leading plus.
      if (auto n = parse_unix_seconds(text); n && text.find('+') == std::string::npos) declared = *n;
      if (declared > cap) {
        cap_state->error = fmt::format("content-length {} exceeds cap of {} bytes", declared, cap);
        return false;
      }
    }
    return true;
  };
  req.on_body = [cap_state, cap](std::string_view chunk) {
    // The cap itself is allowed: with a cap of 8192 and 8190 bytes held, a chunk of 2 is kept and
    // a chunk of 3 is refused before it is appended.
    if (cap_state->body.size() + chunk.size() > cap) {
      cap_state->error = fmt::format("body of {} bytes exceeds cap of {} bytes", cap_state->body.size() + chunk.size(), cap);
      return false;
    }
    cap_state->body.append(chunk);
    return true;
  };
  auto r = co_await http::send(std::move(req));
  // Looked at before the transfer's result, so a refusal by one of the callbacks is reported in
  // its own words.
  if (!cap_state->error.empty()) co_return std::unexpected(cap_state->error);
  if (!r) co_return std::unexpected(r.error().message);
  // Redirects are not followed: a 3xx body is the store's page, not the file.
  if (r->status >= 300 && r->status < 400)
    co_return std::unexpected(fmt::format("the release store redirected (HTTP status {})", http::status_text(r->status)));
  if (r->status >= 400) co_return std::unexpected(fmt::format("HTTP status {}", http::status_text(r->status)));
  co_return std::move(cap_state->body);
}

// Answers why a version is refused, or nothing when it may pass. Equal versions pass, so the same
// manifest can be checked again each period. With floor 1.4.0 and 1.3.0 running, 1.3.5 is refused
// by the floor although it is newer than the running build. Validity is tested first, so that only
// valid advertised versions are compared.
std::optional<std::string> manifest_rollback_reason(std::string_view advertised, const std::optional<std::string>& floor,
                                                    std::string_view current) {
  if (!is_valid_version(advertised))
    return fmt::format("manifest rollback rejected: advertised {} is not valid semver", advertised);
  if (floor && version_is_newer(*floor, advertised))
    return fmt::format("manifest rollback rejected: advertised {}, floor {}", advertised, *floor);
  // Covers a missing floor, or one older than the running build; the message then names the
  // running version as the floor.
  if (version_is_newer(current, advertised))
    return fmt::format("manifest rollback rejected: advertised {}, floor {}", advertised, current);
  return std::nullopt;
}

// Both bounds are inclusive and an absent one is not tested. With a floor of 1000, a manifest
// signed at 1000 passes and one signed at 999 is refused.
std::optional<std::string> manifest_freshness_reason(std::uint64_t signed_at, std::optional<std::uint64_t> floor,
                                                     std::optional<std::uint64_t> build) {
  if (floor && signed_at < *floor) return fmt::format("manifest freshness rejected: signed {}, floor {}", signed_at, *floor);
  if (build && signed_at < *build) return fmt::format("manifest freshness rejected: signed {}, build {}", signed_at, *build);
  return std::nullopt;
}

// A bound far in the future, left by a wrong clock, would refuse good manifests until that time
// came, so it is dropped. With now = 1000 and a slack of 300, 1300 is kept and 1301 is ignored.
std::optional<std::uint64_t> clamp_future_timestamp(std::string_view label, std::optional<std::uint64_t> at,
                                                    std::uint64_t now) {
  if (at && *at > saturating_add(now, kFutureSlack)) {
    spine::write_log_line(
        fmt::format("[tandrel:update] stage=freshness status=warn err={} timestamp in the future, ignored", label));
    return std::nullopt;
  }
  return at;
}

std::optional<std::uint64_t> parse_unix_seconds(std::string_view text) {
  std::string_view v = text;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying. 18446744073709551615 is the largest value accepted;
    // if its last digit were 6, the limit would fall to 1844674407370955160, one below n, and the
    // text would be refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> build_unix_time() {
  // Trimmed first, since parse_unix_seconds refuses surrounding white space such as a trailing
  // newline.
  auto parsed = parse_unix_seconds(trim(updater_settings().build_unix_time));
  if (!parsed) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      spine::write_log_line(
          "[tandrel:update] stage=freshness status=warn err=no build-time floor (TANDREL_BUILD_UNIX_TIME missing or invalid)");
    });
  }
  return parsed;
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time; it
  // counts as 0 instead.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

bool in_app_install_supported() { return std::getenv("APPIMAGE") != nullptr; }

// Without a data directory there is no floor: loading answers an empty one and saving does
// nothing, while a check still compares against the running version and the build time.
std::optional<std::string> update_floor_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) {
    log_stage("rollback", "no app data dir: the application-data directory is not known");
    return std::nullopt;
  }
  return app.path("update_floor.json");
}

UpdateFloor load_update_floor(const spine::AppHandle& app) {
  auto path = update_floor_path(app);
  if (!path) return {};
  auto text = kv::read_whole_file(*path, 1 << 20);
  if (!text) return {};
  // Parsing without exceptions: bad text gives a discarded value, handled below together with JSON
  // that is not an object.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  UpdateFloor floor;
  if (doc.is_discarded() || !doc.is_object()) {
    // A damaged floor counts as none; it is kept aside, not overwritten.
    if (!trim(*text).empty()) {
      auto moved = kv::set_aside(*path);
      spine::write_log_line(fmt::format("[tandrel:update] stage=rollback status=warn err=update_floor.json is damaged, {}",
                                        moved ? "moved to " + *moved : "could not be moved aside: " + moved.error()));
    }
    return floor;
  }
  // The fields are read independently, so a null or wrongly typed one counts as absent without
  // losing the other. A negative timestamp is not unsigned and is ignored too.
  if (auto v = doc.find("verified_version"); v != doc.end() && v->is_string()) floor.verified_version = v->get<std::string>();
  if (auto t = doc.find("verified_timestamp"); t != doc.end() && t->is_number_unsigned())
    floor.verified_timestamp = t->get<std::uint64_t>();
  return floor;
}

void save_update_floor(const spine::AppHandle& app, const UpdateFloor& floor) {
  auto path = update_floor_path(app);
  if (!path) return;
  nlohmann::ordered_json doc;
  // An absent value is written as null, which load_update_floor reads back as absent.
  doc["verified_version"] = floor.verified_version ? nlohmann::ordered_json(*floor.verified_version) : nlohmann::ordered_json(nullptr);
  doc["verified_timestamp"] =
      floor.verified_timestamp ? nlohmann::ordered_json(*floor.verified_timestamp) : nlohmann::ordered_json(nullptr);
  // Through a temporary file: a floor cut short by a crash would read as no floor.
  if (auto ok = kv::replace_file(*path, doc.dump(2)); !ok)
    spine::write_log_line("[tandrel:update] stage=rollback status=warn err=update_floor.json not written: " + ok.error());
}

nlohmann::ordered_json available_update_json(const spine::AppHandle& app) {
  if (!app.state) return nullptr;
  auto offer = app.state->available_update.with([](const auto& u) { return u; });
  if (!offer) return nullptr;
  return nlohmann::ordered_json{{"version", offer->version}, {"can_install", offer->can_install}};
}

asio::awaitable<void> check_for_update(spine::AppHandle app) {
  // One copy of the settings serves the whole check, so the manifest and signature addresses and
  // the key belong together across the awaits.
  auto s = updater_settings();
  const std::string current = s.current_version;
  if (s.release_manifest_url.empty()) {
    log_stage("fetch", "updates_not_configured");
    co_return;
  }
  auto manifest = co_await fetch_capped(s.release_manifest_url, kManifestCap);
  if (!manifest) {
    log_stage("fetch", manifest.error());
    co_return;
  }
  auto sig = co_await fetch_capped(s.release_manifest_url + ".sig", kSignatureCap);
  if (!sig) {
    log_stage("verify", sig.error());
    co_return;
  }
  // The conversion changes the text only where it is not valid UTF-8, so any difference means a
  // malformed signature file.
  if (util::to_valid_utf8(*sig) != *sig) {
    log_stage("verify", "invalid utf-8 sequence");
    co_return;
  }
  // Verified over the bytes exactly as received; parsing and writing them out again could change
  // them and break the signature.
  auto signed_at = verify_manifest_signature(*manifest, *sig, s.pubkey_b64);
  if (!signed_at) {
    log_stage("verify", signed_at.error());
    co_return;
  }
  auto doc = parse_json(*manifest);
  if (!doc) {
    log_stage("parse", doc.error());
    co_return;
  }
  auto field = doc->is_object() ? doc->find("version") : doc->end();
  if (!doc->is_object() || field == doc->end() || !field->is_string()) {
    log_stage("parse", "missing string field `version`");
    co_return;
  }
  // The normalized form is used from here on: for the comparisons, the floor file and the offer.
  std::string version = normalize_version(field->get<std::string>());

  UpdateFloor stored = load_update_floor(app);
  if (auto why = manifest_rollback_reason(version, stored.verified_version, current)) {
    log_stage("rollback", *why);
    co_return;
  }
  std::uint64_t now = unix_now();
  auto floor_time = clamp_future_timestamp("floor", stored.verified_timestamp, now);
  auto build_time = clamp_future_timestamp("build", build_unix_time(), now);
  if (auto why = manifest_freshness_reason(*signed_at, floor_time, build_time)) {
    log_stage("freshness", *why);
    co_return;
  }
  // The stored time is capped at now plus the slack, or the next load could drop it as a future
  // time and lose the bound. With now = 1000 and a signing time of 5000, 1300 is stored.
  UpdateFloor next{version, std::min(*signed_at, saturating_add(now, kFutureSlack))};
  if (!(stored == next)) save_update_floor(app, next);
  // Keeps the signing time as signed, without the cap applied to the floor.
  if (app.state) app.state->latest_manifest_signed_at.with([&](auto& t) { t = *signed_at; });
  if (auto& accepted = spine::top_hooks().update_check_accepted) accepted();

  if (!app.state) co_return;
  auto& refresh = spine::top_hooks().refresh_tray;
  if (version_is_newer(version, current)) {
    bool can_install = in_app_install_supported();
    // The offer is replaced on each pass, but only a changed version counts as fresh, so a release
    // found again next period is not announced twice.
    bool fresh = app.state->available_update.with([&](auto& offer) {
      bool same = offer && offer->version == version;
      spine::AvailableUpdate next_offer;
      next_offer.version = version;
      next_offer.can_install = can_install;
      offer = next_offer;
      return !same;
    });
    if (fresh) {
      spine::write_log_line(fmt::format("[tandrel:update] stage=available current={} latest={} can_install={}", current,
                                        version, can_install));
      spine::emit("update:available", available_update_json(app));
      if (refresh) refresh(app);
    }
  } else {
    // Nothing newer is advertised, so an earlier offer is withdrawn; the tray is refreshed only if
    // there was one.
    bool had = app.state->available_update.with([](auto& offer) { return std::exchange(offer, std::nullopt).has_value(); });
    if (had && refresh) refresh(app);
  }
}

void spawn_update_checker(const spine::AppHandle& app) {
  // The handle is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while captures would die with this lambda when the function returns.
  auto task = [](spine::AppHandle h) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_after(updater_settings().first_check_delay);
    co_await timer.async_wait(asio::use_awaitable);
    for (;;) {
      co_await check_for_update(h);
      // Set only after the check has ended, so checks never overlap in this loop; the settings are
      // read anew each round.
      timer.expires_after(updater_settings().check_period);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  rt::spawn(task(app), "update-checker");
}

}  // namespace updater
