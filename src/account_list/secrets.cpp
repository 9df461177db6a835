#include "account_list/secrets.h"

#include <algorithm>

#include "spine/events.h"
#include "spine/log.h"
#include "platform/runtime/runtime.h"

#include <asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

namespace accounts {

const std::string_view kKeychainUnavailableMessage =
    "Tandrel couldn't access your desktop keyring, so your sign-ins can't be saved securely. New passwords and "
    "sign-ins are kept in memory only, so you will need to enter them again the next time Tandrel starts. Make "
    "sure your desktop keyring is running and unlocked, then restart Tandrel.";

namespace {

struct SecretState {
  // Serialises hydrations; held during store calls, so nothing the GUI thread
  // touches waits on it.
  std::mutex hydrate_mutex;
  // Held only for memory changes.
  std::mutex cache_mutex;
  std::optional<SecretMap> cache;
  // Changes handed to the keyring thread and not yet in the cache (a value
  // of nullopt is a deletion), so readers see them at once.
  std::map<std::string, std::optional<std::string>> pending;
  // What the shared entry is known to hold (read from it or written to it).
  std::optional<SecretMap> stored;
  // Held for each write of the shared entry, so writes reach it in order.
  std::mutex write_mutex;
  std::atomic<bool> unavailable{false};
  std::atomic<bool> notice_sent{false};
};

SecretState& state() {
  static SecretState s;
  return s;
}

void log_keychain(std::string_view stage, std::string_view status, std::string_view error) {
  std::string line = "[tandrel:keychain] stage=" + std::string(stage) + " status=" + std::string(status);
  if (!error.empty()) line += " err=" + std::string(error);
  spine::write_log_line(line);
}

std::optional<SecretMap> parse_secret_map(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  SecretMap out;
  for (auto& [id, secret] : doc.items()) {
    if (!secret.is_string()) return std::nullopt;
    out[id] = secret.get<std::string>();
  }
  return out;
}

void install_cache(SecretMap cache, std::optional<SecretMap> stored) {
  auto& s = state();
  std::lock_guard lock(s.cache_mutex);
  s.cache = std::move(cache);
  s.stored = std::move(stored);
}

bool cache_present() {
  auto& s = state();
  std::lock_guard lock(s.cache_mutex);
  return s.cache.has_value();
}

// The user names of the other entries can never be legacy account entries:
// migrating them would delete the shared entry or the model key.
bool reserved_user(const std::string& id) { return id == kAccountSecretsUser || id == kModelApiKeyUser; }

void migrate_legacy_entries(const std::vector<std::string>& ids) {
  SecretMap found;
  std::vector<std::string> migrated;
  for (const auto& id : ids) {
    if (reserved_user(id) || found.contains(id)) continue;
    auto legacy = secret_store::Entry::open(std::string(kSecretService), id);
    if (!legacy) continue;
    auto secret = legacy->get_password();
    if (secret) {
      if (secret->empty()) continue;
      found[id] = *secret;
      migrated.push_back(id);
    } else if (!secret.error().no_entry) {
      mark_keychain_unavailable("migrate-read", secret.error().message);
      install_cache(std::move(found), SecretMap{});
      return;
    }
  }
  std::optional<SecretMap> stored = SecretMap{};
  if (!found.empty()) {
    if (write_consolidated_blob(found)) {
      stored = found;
      for (const auto& id : migrated) {
        auto legacy = secret_store::Entry::open(std::string(kSecretService), id);
        if (!legacy) continue;
        auto deleted = legacy->delete_credential();
        if (!deleted && !deleted.error().no_entry) log_keychain("migrate-cleanup", "error", deleted.error().message);
      }
      spine::write_log_line("[tandrel:keychain] stage=migrate status=consolidated count=" +
                          std::to_string(migrated.size()));
    } else {
      stored.reset();
    }
  }
  install_cache(std::move(found), std::move(stored));
}

// Brings the shared entry up to the cache's latest content.
void flush_secret_cache() {
  auto& s = state();
  std::lock_guard write_lock(s.write_mutex);
  SecretMap snapshot;
  {
    std::lock_guard lock(s.cache_mutex);
    if (!s.cache) return;
    if (s.stored && *s.stored == *s.cache) return;
    snapshot = *s.cache;
  }
  if (!write_consolidated_blob(snapshot)) return;
  std::lock_guard lock(s.cache_mutex);
  s.stored = std::move(snapshot);
}

thread_local int deferral_depth = 0;
thread_local bool on_keyring_thread = false;

// One thread of its own: a call that waits for it can never take the thread
// it needs. Never joined, so a keyring that hangs cannot hold up the exit.
asio::thread_pool& keyring_thread() {
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

void post_to_keyring_thread(std::function<void()> job) {
  asio::post(keyring_thread(), [job = std::move(job)]() {
    on_keyring_thread = true;
    job();
  });
}

template <class F>
auto hop_to_keyring(F f) {
  return rt::detail::hop(std::move(f), [](rt::Job job) {
    auto shared = std::make_shared<rt::Job>(std::move(job));
    post_to_keyring_thread([shared] { (*shared)(); });
  });
}

// Runs job on the keyring thread after everything queued before it: queued
// where the caller must not wait on the keyring, waited for elsewhere.
void run_keyring_job(std::function<void()> job) {
  if (on_keyring_thread) return rt::guard("secret-store job", job);
  if (keyring_calls_deferred_here()) return post_secret_job(std::move(job));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_keyring_thread([job = std::move(job), done] {
    rt::guard("secret-store job", job);
    done->set_value();
  });
  finished.wait();
}

}  // namespace

KeyringCallsDeferred::KeyringCallsDeferred() { ++deferral_depth; }
KeyringCallsDeferred::~KeyringCallsDeferred() { --deferral_depth; }

bool keyring_calls_deferred_here() { return rt::on_gui_thread() || deferral_depth > 0; }

void post_secret_job(std::function<void()> job) {
  post_to_keyring_thread([job = std::move(job)]() { rt::guard("secret-store job", job); });
}

void wait_for_secret_jobs() {
  if (on_keyring_thread) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_keyring_thread([done]() { done->set_value(); });
  finished.wait();
}

void mark_keychain_unavailable(std::string_view stage, std::string_view error) {
  auto& s = state();
  s.unavailable = true;
  log_keychain(stage, "unavailable", error);
  if (s.notice_sent.exchange(true)) return;
  rt::guard("keychain:unavailable",
            [] { spine::emit("keychain:unavailable", nlohmann::json{{"message", std::string(kKeychainUnavailableMessage)}}); });
}

bool keychain_unavailable() { return state().unavailable.load(); }

std::optional<std::string> keychain_unavailable_message() {
  if (!keychain_unavailable()) return std::nullopt;
  return std::string(kKeychainUnavailableMessage);
}

std::optional<secret_store::Entry> consolidated_entry() {
  auto entry = secret_store::Entry::open(std::string(kSecretService), std::string(kAccountSecretsUser));
  if (!entry) {
    mark_keychain_unavailable("open", entry.error());
    return std::nullopt;
  }
  return std::move(*entry);
}

bool write_consolidated_blob(const SecretMap& secrets) {
  if (keychain_unavailable()) return false;
  auto entry = consolidated_entry();
  if (!entry) return false;
  if (secrets.empty()) {
    auto deleted = entry->delete_credential();
    if (!deleted && !deleted.error().no_entry) mark_keychain_unavailable("delete", deleted.error().message);
    return !keychain_unavailable();
  }
  std::string text;
  try {
    text = nlohmann::json(secrets).dump();
  } catch (const nlohmann::json::exception&) {
    // The exception text quotes bytes of the secret.
    log_keychain("serialize", "error", "a secret is not valid UTF-8");
    return false;
  }
  auto written = entry->set_password(text);
  if (!written) {
    mark_keychain_unavailable("write", written.error().message);
    return false;
  }
  return true;
}

namespace {

void hydrate_now(const std::vector<std::string>& ids) {
  auto& s = state();
  std::lock_guard hydrate_lock(s.hydrate_mutex);
  if (cache_present()) return;
  if (keychain_unavailable()) return install_cache({}, std::nullopt);
  auto entry = consolidated_entry();
  if (!entry) return install_cache({}, std::nullopt);
  auto text = entry->get_password();
  if (text) {
    auto parsed = parse_secret_map(*text);
    // Unparsable text is left in the entry untouched: the flag stops every write.
    if (!parsed) {
      mark_keychain_unavailable("parse", "the shared entry is not a JSON object of text values");
      return install_cache({}, std::nullopt);
    }
    return install_cache(*parsed, *parsed);
  }
  if (text.error().no_entry) return migrate_legacy_entries(ids);
  mark_keychain_unavailable("hydrate", text.error().message);
  install_cache({}, std::nullopt);
}

// Brings the cache and then the store to `value` for id; the pending change
// is dropped once the cache holds it, unless a newer one replaced it.
void persist_secret(const std::string& id, const std::optional<std::string>& value) {
  hydrate_now({});
  auto& s = state();
  bool changed = false;
  {
    std::lock_guard lock(s.cache_mutex);
    if (!s.cache) s.cache.emplace();
    if (value) {
      auto it = s.cache->find(id);
      changed = it == s.cache->end() || it->second != *value;
      (*s.cache)[id] = *value;
    } else {
      changed = s.cache->erase(id) > 0;
    }
    auto p = s.pending.find(id);
    if (p != s.pending.end() && p->second == value) s.pending.erase(p);
  }
  if (changed) flush_secret_cache();
}

// Records the change in memory, then hands it to the keyring thread.
void change_secret(const std::string& id, std::optional<std::string> value) {
  auto& s = state();
  {
    std::lock_guard lock(s.cache_mutex);
    auto p = s.pending.find(id);
    bool same = false;
    if (p != s.pending.end()) {
      same = p->second == value;
    } else if (s.cache) {
      auto it = s.cache->find(id);
      same = value ? (it != s.cache->end() && it->second == *value) : it == s.cache->end();
    }
    // On the keyring thread the change is made now, even when one is queued:
    // the job that queued it may be waiting behind this one.
    if (same && !on_keyring_thread) return;
    if (!same) s.pending[id] = value;
  }
  run_keyring_job([id, value] { persist_secret(id, value); });
}

}  // namespace

void hydrate_secret_cache(const std::vector<std::string>& ids) {
  if (cache_present()) return;
  run_keyring_job([ids] { hydrate_now(ids); });
}

void store_account_secret(const std::string& id, const std::string& secret) { change_secret(id, secret); }

void delete_account_secret(const std::string& id) { change_secret(id, std::nullopt); }

void delete_secrets_without_account(const std::vector<std::string>& ids) {
  run_keyring_job([ids] {
    hydrate_now(ids);
    std::vector<std::string> orphans;
    {
      auto& s = state();
      std::lock_guard lock(s.cache_mutex);
      if (!s.cache) return;
      for (const auto& [id, secret] : *s.cache)
        if (std::find(ids.begin(), ids.end(), id) == ids.end() && !s.pending.contains(id)) orphans.push_back(id);
    }
    for (const auto& id : orphans) {
      persist_secret(id, std::nullopt);
      spine::write_log_line("[tandrel:secrets] stage=orphan_removed account=" + spine::quote_for_log(id));
    }
  });
}

std::optional<std::string> cached_account_secret(const std::string& id) {
  auto& s = state();
  std::lock_guard lock(s.cache_mutex);
  if (auto p = s.pending.find(id); p != s.pending.end()) return p->second;
  if (!s.cache) return std::nullopt;
  auto it = s.cache->find(id);
  if (it == s.cache->end()) return std::nullopt;
  return it->second;
}

bool is_secret_stored(const std::string& id, const std::string& secret) {
  auto& s = state();
  std::lock_guard lock(s.cache_mutex);
  if (!s.stored) return false;
  auto it = s.stored->find(id);
  return it != s.stored->end() && it->second == secret;
}

std::expected<nlohmann::json, std::string> set_model_api_key_blocking(const std::string& api_key) {
  auto entry = secret_store::Entry::open(std::string(kSecretService), std::string(kModelApiKeyUser));
  if (!entry) return std::unexpected(entry.error());
  if (api_key.empty()) {
    auto deleted = entry->delete_credential();
    if (!deleted && !deleted.error().no_entry) return std::unexpected(deleted.error().message);
    return nullptr;
  }
  auto written = entry->set_password(api_key);
  if (!written) return std::unexpected(written.error().message);
  return nullptr;
}

std::expected<nlohmann::json, std::string> get_model_api_key_blocking() {
  auto entry = secret_store::Entry::open(std::string(kSecretService), std::string(kModelApiKeyUser));
  if (!entry) return std::unexpected(entry.error());
  auto key = entry->get_password();
  if (key) return nlohmann::json(*key);
  if (key.error().no_entry) return nullptr;
  return std::unexpected(key.error().message);
}

// A capturing lambda must be a named local here: GCC 12 destroys a temporary
// one inside a co_await expression twice.
asio::awaitable<std::expected<nlohmann::json, std::string>> set_model_api_key(spine::AppHandle, std::string api_key) {
  auto job = [api_key = std::move(api_key)] { return set_model_api_key_blocking(api_key); };
  co_return co_await hop_to_keyring(std::move(job));
}

asio::awaitable<std::expected<nlohmann::json, std::string>> get_model_api_key(spine::AppHandle) {
  co_return co_await hop_to_keyring([] { return get_model_api_key_blocking(); });
}

void reset_secret_state_for_tests() {
  auto& s = state();
  std::scoped_lock lock(s.hydrate_mutex, s.write_mutex, s.cache_mutex);
  s.cache.reset();
  s.stored.reset();
  s.pending.clear();
  s.unavailable = false;
  s.notice_sent = false;
}

}  // namespace accounts
