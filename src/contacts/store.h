// The contact store, contacts.json in the application-data directory: the
// merged address books of every account with the user's state of each
// person. Every change runs as one load-change-save under the store's lock,
// the file is replaced atomically, and a file that cannot be read is set
// aside, never overwritten: the user's Block and Allow choices live only here.
#pragma once
#include "provider/provider.h"
#include "spine/app_handle.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace contacts {

using Json = nlohmann::ordered_json;
using provider::RawContact;

enum class ContactState { Rules, Allowed, Blocked };

std::string_view to_string(ContactState state);  // "rules", "allowed", "blocked"
// A text of the three, or an object whose single key is one of them with a
// null value.
std::expected<ContactState, std::string> contact_state_from_json(const Json& j);

struct ContactSource {
  enum class Kind { Gmail, Outlook, Icloud };
  Kind kind = Kind::Icloud;
  std::string account_email;

  // "gmail:alice@example.com"; compared byte for byte.
  std::string key() const;
  bool operator==(const ContactSource&) const = default;
};

struct Contact {
  std::string id;
  std::string name;
  std::vector<std::string> emails;
  std::optional<std::string> photo;
  ContactState state = ContactState::Rules;
  std::vector<ContactSource> sources;
  std::string first_seen_at;  // RFC 3339 UTC, whole seconds
  std::string last_synced_at;

  bool operator==(const Contact&) const = default;
};

struct ContactsPrefs {
  ContactState default_contact_state = ContactState::Rules;
  bool operator==(const ContactsPrefs&) const = default;
};

struct ContactsState {
  ContactsPrefs prefs;
  std::vector<Contact> contacts;
  bool operator==(const ContactsState&) const = default;
};

void to_json(Json& j, ContactState state);
void to_json(Json& j, const ContactSource& source);
void to_json(Json& j, const Contact& contact);
void to_json(Json& j, const ContactsState& state);

// The text of contacts.json, tolerant of the forms earlier versions wrote.
std::expected<ContactsState, std::string> parse_contacts_state(std::string_view text);
// The same, but a contact that cannot be read is left out with its reason;
// only damage to the file's frame or its prefs fails.
struct ContactRecords {
  ContactsState state;
  std::vector<std::string> dropped;
};
std::expected<ContactRecords, std::string> parse_contact_records(std::string_view text);
// Two-space pretty print, no newline at the end.
std::string write_contacts_state(const ContactsState& state);

// "2026-01-01T00:00:00Z"; a time before 1970 counts as 1970.
std::string rfc3339_utc(std::int64_t unix_seconds);

std::string contacts_path(const spine::AppHandle& h);

// Holds the store for a whole load-change-save cycle. Reentrant.
std::unique_lock<std::recursive_mutex> lock_store();

// The stored store; a missing file is the empty store. A file that cannot
// be parsed is moved aside, logged, and reads as empty; a contact that cannot
// is dropped, the original kept aside. The error is for a failed read (the
// file left as it is) or damage that could not be moved aside: a save would
// destroy it.
std::expected<ContactsState, std::string> load_checked(const spine::AppHandle& h);
// load_checked with every failure read as the empty store (for reports).
ContactsState load_state(const spine::AppHandle& h);
// "Could not save the contact list: <reason>" on failure.
std::expected<void, std::string> save_state(const spine::AppHandle& h, const ContactsState& state);

// One cycle under the lock: load, change, save; answers the saved store.
std::expected<ContactsState, std::string> update_state(const spine::AppHandle& h,
                                                       const std::function<void(ContactsState&)>& change);

// The source an account of that provider is listed under; the address is
// kept as it stands.
ContactSource source_for_provider(std::string_view provider, const std::string& account_email);

// Merges one account's fresh address book into the list: the account's
// source is taken off every contact and put back where the book still has
// the person; contacts left without any source are removed. now_unix is
// the merge's time, injectable for tests.
void merge_source_contacts(std::vector<Contact>& contacts, const ContactSource& source, std::vector<RawContact> fresh,
                           std::optional<std::int64_t> now_unix = std::nullopt);
// Takes the account's source off every contact; removes the contacts left
// without sources. The caller saves.
void drop_source_for_account(ContactsState& state, std::string_view provider, const std::string& account_email);

// The store commands; each answers the store as saved.
std::expected<ContactsState, std::string> contacts_set_state(const spine::AppHandle& h,
                                                             const std::vector<std::string>& ids, ContactState state);
std::expected<ContactsState, std::string> contacts_set_default_state(const spine::AppHandle& h, ContactState state);
std::expected<ContactsState, std::string> contacts_clear(const spine::AppHandle& h);

// Account removal's clean-up: drops the account's source and saves; a
// failure is logged.
void drop_source_and_save(const spine::AppHandle& h, const std::string& provider, const std::string& account_email);

}  // namespace contacts
