// Account secrets and the language-model key in the desktop's Secret Service.
// All account secrets share one entry (a JSON object from account id to
// secret) mirrored by a process-wide cache. The store is never touched on the
// GUI thread: calls made there are queued to run on the blocking pool, and a
// store that fails once is left alone for the rest of the process.
#pragma once
#include "spine/app_handle.h"
#include "platform/secret_store/secret_store.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace accounts {

inline constexpr std::string_view kSecretService = "com.hollisbrae.tandrel";
inline constexpr std::string_view kAccountSecretsUser = "account-secrets";
inline constexpr std::string_view kModelApiKeyUser = "model-api-key";
extern const std::string_view kKeychainUnavailableMessage;

using SecretMap = std::map<std::string, std::string>;

// Loads the cache once per process; ids name legacy one-account entries to
// fold into the shared one.
void hydrate_secret_cache(const std::vector<std::string>& ids);
// Both change the in-memory view at once and then bring the cache and the
// shared entry up to date; writes reach the store in the order of the changes.
void store_account_secret(const std::string& id, const std::string& secret);
void delete_account_secret(const std::string& id);
// Removes every stored account secret whose id is not in `ids` (the ids of a
// list that was read successfully), so a removal cut short between saving
// the list and deleting the secret leaves nothing behind after a restart.
void delete_secrets_without_account(const std::vector<std::string>& ids);

// Logs an open failure and marks the store unavailable.
std::optional<secret_store::Entry> consolidated_entry();
bool write_consolidated_blob(const SecretMap& secrets);
void mark_keychain_unavailable(std::string_view stage, std::string_view error);

// From memory only (changes not yet stored included); never touches the store.
std::optional<std::string> cached_account_secret(const std::string& id);
// True once the store has confirmed that it holds exactly this secret.
bool is_secret_stored(const std::string& id, const std::string& secret);
bool keychain_unavailable();
// The notice text once the store has failed, for an interface that started
// listening after "keychain:unavailable" went out.
std::optional<std::string> keychain_unavailable_message();

// Marks the calling thread, for its lifetime, as one that must not wait on
// the keyring.
class KeyringCallsDeferred {
 public:
  KeyringCallsDeferred();
  ~KeyringCallsDeferred();
  KeyringCallsDeferred(const KeyringCallsDeferred&) = delete;
  KeyringCallsDeferred& operator=(const KeyringCallsDeferred&) = delete;
};
// On the GUI thread or inside a KeyringCallsDeferred.
bool keyring_calls_deferred_here();

// Runs job on the keyring thread after every job queued before it.
void post_secret_job(std::function<void()> job);
// Blocks until every job queued so far has run.
void wait_for_secret_jobs();

// The commands. An empty key deletes the entry; the key is never logged.
std::expected<nlohmann::json, std::string> set_model_api_key_blocking(const std::string& api_key);
std::expected<nlohmann::json, std::string> get_model_api_key_blocking();
asio::awaitable<std::expected<nlohmann::json, std::string>> set_model_api_key(spine::AppHandle handle,
                                                                             std::string api_key);
asio::awaitable<std::expected<nlohmann::json, std::string>> get_model_api_key(spine::AppHandle handle);

// Back to the state of a fresh process (tests).
void reset_secret_state_for_tests();

}  // namespace accounts
