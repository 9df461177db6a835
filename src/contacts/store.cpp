/*
 * Turns the text of the contact list into typed records and back, and merges each account's
 * address book into it. Reading runs from load_checked through parse_contact_records, which builds
 * the state field by field and passes the first error up as text. Writing runs through save_state,
 * which replaces the whole file. update_state joins both under one process-wide lock, and commands
 * that change existing content go through it, while contacts_clear only saves. Contacts are
 * matched by id, and an account's hold on a contact by the source key.
 */
#include "contacts/store.h"

#include "account_list/records.h"
#include "imap/analysis/text.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"
#include "spine/log.h"
#include "spine/stored_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <unordered_set>

namespace contacts {

namespace {

constexpr std::string_view kFileName = "contacts.json";

// Both tables serve both directions: writing looks up the text by value, reading the value by
// text. A new enumerator needs its row here, otherwise it is written with the fallback text and
// its own text is refused on reading.
constexpr std::pair<ContactState, std::string_view> kStates[] = {
    {ContactState::Rules, "rules"}, {ContactState::Allowed, "allowed"}, {ContactState::Blocked, "blocked"}};

constexpr std::pair<ContactSource::Kind, std::string_view> kKinds[] = {
    {ContactSource::Kind::Gmail, "gmail"}, {ContactSource::Kind::Outlook, "outlook"}, {ContactSource::Kind::Icloud, "icloud"}};

// A kind without a row in the table is written as "icloud", so it would also share its source key
// with a real iCloud account of the same address.
std::string_view kind_text(ContactSource::Kind kind) {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  return "icloud";
}

// The match is exact, so "Gmail" gives nothing. The callers differ on that: source_from_json
// refuses the source, source_for_provider falls back to iCloud.
std::optional<ContactSource::Kind> kind_from_text(std::string_view text) {
  for (const auto& [k, t] : kKinds)
    if (t == text) return k;
  return std::nullopt;
}

std::optional<ContactState> state_from_text(std::string_view text) {
  for (const auto& [s, t] : kStates)
    if (t == text) return s;
  return std::nullopt;
}

using Error = std::string;

// A present, non-null value, or nothing.
const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Null is not treated as absent here, unlike in present(): a null value fails with "is not a
// string".
std::expected<std::string, Error> required_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

// An absent key is an empty list, but a null one is an error. One item of the wrong type fails the
// whole list instead of being skipped.
std::expected<std::vector<std::string>, Error> text_list(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::vector<std::string>{};
  if (!it->is_array()) return std::unexpected(fmt::format("`{}` is not a list", key));
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return std::unexpected(fmt::format("`{}` holds a value that is not a string", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Two levels of result: the error means a value of the wrong type, the empty optional means the
// key is absent or null.
std::expected<std::optional<bool>, Error> optional_bool(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::optional<bool>{};
  if (!v->is_boolean()) return std::unexpected(fmt::format("`{}` is not a boolean", key));
  return std::optional<bool>(v->get<bool>());
}

std::expected<std::optional<ContactState>, Error> optional_state(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::optional<ContactState>{};
  auto s = contact_state_from_json(*v);
  if (!s) return std::unexpected(fmt::format("`{}`: {}", key, s.error()));
  return std::optional<ContactState>(*s);
}

std::expected<ContactSource, Error> source_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(Error("a source is not an object"));
  auto kind = required_text(j, "kind");
  if (!kind) return std::unexpected(kind.error());
  auto parsed = kind_from_text(*kind);
  if (!parsed) return std::unexpected(fmt::format("unknown source kind {}", Json(*kind).dump()));
  auto email = required_text(j, "account_email");
  if (!email) return std::unexpected(email.error());
  return ContactSource{*parsed, std::move(*email)};
}

// "defaultContactState" wins over "alwaysAllowContacts". With only the latter, true gives Allowed
// and false gives Rules, not Blocked. Both are type-checked first, so a malformed one fails the
// prefs even when the other would decide.
std::expected<ContactsPrefs, Error> prefs_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(Error("`prefs` is not an object"));
  auto state = optional_state(j, "defaultContactState");
  if (!state) return std::unexpected(state.error());
  auto always = optional_bool(j, "alwaysAllowContacts");
  if (!always) return std::unexpected(always.error());
  ContactsPrefs prefs;
  if (*state) prefs.default_contact_state = **state;
  else if (always->value_or(false)) prefs.default_contact_state = ContactState::Allowed;
  return prefs;
}

// The first bad field ends the reading, and contact_list_from_json then leaves out the whole
// contact. The id, the name and both times must be present; emails, photo, state and sources may
// be missing.
std::expected<Contact, Error> contact_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(Error("a contact is not an object"));
  Contact c;
  auto id = required_text(j, "id");
  if (!id) return std::unexpected(id.error());
  c.id = std::move(*id);
  auto name = required_text(j, "name");
  if (!name) return std::unexpected(name.error());
  c.name = std::move(*name);
  auto emails = text_list(j, "emails");
  if (!emails) return std::unexpected(emails.error());
  c.emails = std::move(*emails);
  if (const Json* photo = present(j, "photo")) {
    if (!photo->is_string()) return std::unexpected(Error("`photo` is not a string"));
    c.photo = photo->get<std::string>();
  }
  auto state = optional_state(j, "state");
  if (!state) return std::unexpected(state.error());
  auto allowed = optional_bool(j, "allowed");
  if (!allowed) return std::unexpected(allowed.error());
  // "state" wins over the boolean "allowed", where true gives Allowed and false gives Blocked,
  // unlike the boolean in the prefs. With neither, the contact stays at Rules.
  if (*state) c.state = **state;
  else if (*allowed) c.state = **allowed ? ContactState::Allowed : ContactState::Blocked;
  // A missing list is accepted and leaves the contact without a source; the next merge or source
  // removal then deletes it through drop_sourceless.
  if (auto it = j.find("sources"); it != j.end()) {
    if (!it->is_array()) return std::unexpected(Error("`sources` is not a list"));
    for (const auto& s : *it) {
      auto source = source_from_json(s);
      if (!source) return std::unexpected(source.error());
      c.sources.push_back(std::move(*source));
    }
  }
  // The times are only checked to be strings; their format is neither verified nor changed.
  auto first = required_text(j, "firstSeenAt");
  if (!first) return std::unexpected(first.error());
  c.first_seen_at = std::move(*first);
  auto last = required_text(j, "lastSyncedAt");
  if (!last) return std::unexpected(last.error());
  c.last_synced_at = std::move(*last);
  return c;
}

// A refused contact is left out and its reason added to `dropped`.
std::expected<std::vector<Contact>, Error> contact_list_from_json(const Json& j, std::vector<std::string>& dropped) {
  if (!j.is_array()) return std::unexpected(Error("`contacts` is not a list"));
  std::vector<Contact> out;
  out.reserve(j.size());
  // The index in the reason is the position in the file, counting refused entries too: "contact 2:
  // missing field `name`" is about the third entry.
  for (std::size_t i = 0; i < j.size(); ++i) {
    auto c = contact_from_json(j[i]);
    if (!c) {
      dropped.push_back(fmt::format("contact {}: {}", i, c.error()));
      continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

// Erases every source with the key, so a duplicate read from the file goes as well.
bool remove_source(Contact& c, const std::string& key) {
  return std::erase_if(c.sources, [&](const ContactSource& s) { return s.key() == key; }) > 0;
}

// A removed contact takes its Allowed or Blocked state with it, so a merge must put its sources
// back before this runs.
void drop_sourceless(std::vector<Contact>& contacts) {
  std::erase_if(contacts, [](const Contact& c) { return c.sources.empty(); });
}

std::vector<std::string> normalised_addresses(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& address : raw) {
    std::string norm = imap::text::unicode_lower(imap::text::trim(address));
    if (norm.empty() || std::find(out.begin(), out.end(), norm) != out.end()) continue;
    out.push_back(std::move(norm));
  }
  return out;
}

// Recursive because update_state holds it while load_checked and save_state lock it again on the
// same thread; a plain mutex would deadlock there.
std::recursive_mutex& store_mutex() {
  static std::recursive_mutex m;
  return m;
}

}  // namespace

std::string_view to_string(ContactState state) {
  for (const auto& [s, text] : kStates)
    if (s == state) return text;
  return "rules";
}

std::expected<ContactState, std::string> contact_state_from_json(const Json& j) {
  std::string text;
  // The size is checked before begin() is read, so an empty object falls through to the error.
  if (j.is_string()) {
    text = j.get<std::string>();
  } else if (j.is_object() && j.size() == 1 && j.begin().value().is_null()) {
    text = j.begin().key();
  } else {
    return std::unexpected(std::string("expected one of `rules`, `allowed`, `blocked`"));
  }
  if (auto s = state_from_text(text)) return *s;
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `rules`, `allowed`, `blocked`", text));
}

// The kind is part of the key, so one address under two providers makes two separate sources.
std::string ContactSource::key() const { return std::string(kind_text(kind)) + ":" + account_email; }

void to_json(Json& j, ContactState state) { j = std::string(to_string(state)); }

void to_json(Json& j, const ContactSource& source) {
  j = Json::object();
  j["kind"] = std::string(kind_text(source.kind));
  j["account_email"] = source.account_email;
}

// The JSON type keeps insertion order, so the order of these assignments is the order in the file.
// A missing photo is left out rather than written as null. The keys that contact_from_json
// requires are written unconditionally, as dropping one would make the contact unreadable.
void to_json(Json& j, const Contact& c) {
  j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["emails"] = c.emails;
  if (c.photo) j["photo"] = *c.photo;
  j["state"] = c.state;
  j["sources"] = c.sources;
  j["firstSeenAt"] = c.first_seen_at;
  j["lastSyncedAt"] = c.last_synced_at;
}

// Only the object form with "defaultContactState" is written, so the first save after reading a
// pair or the boolean fields converts the file.
void to_json(Json& j, const ContactsState& state) {
  j = Json::object();
  j["prefs"] = Json{{"defaultContactState", state.prefs.default_contact_state}};
  j["contacts"] = state.contacts;
}

// Takes two shapes: an object with "prefs" and "contacts", or the two-element array [prefs,
// contacts]. In the object either key may be missing and leaves its default, so "{}" reads as the
// empty store.
std::expected<ContactRecords, std::string> parse_contact_records(std::string_view text) {
  // The parser keeps one value of a repeated key; a repeated top-level key
  // makes the file ambiguous, so it is refused.
  std::set<std::string> root_keys;
  bool repeated = false;
  // Depth 1 covers just the keys of the root object; a repeated key deeper down does not set the
  // flag.
  auto watch = [&](int depth, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == nlohmann::ordered_json::parse_event_t::key && parsed.is_string())
      if (!root_keys.insert(parsed.get<std::string>()).second) repeated = true;
    // True keeps the parsed item; false would make the parser discard it.
    return true;
  };
  auto root = kv::parse_stored_json<Json>(text, watch);
  if (!root) return std::unexpected(root.error());
  ContactRecords out;
  if (root->is_object()) {
    if (repeated) return std::unexpected(std::string("a top-level key is given twice"));
    if (const Json* prefs = present(*root, "prefs")) {
      auto p = prefs_from_json(*prefs);
      if (!p) return std::unexpected(p.error());
      out.state.prefs = *p;
    }
    // Null contacts are passed on and refused as "not a list", whereas null prefs above count as
    // absent.
    if (auto it = root->find("contacts"); it != root->end()) {
      auto list = contact_list_from_json(*it, out.dropped);
      if (!list) return std::unexpected(list.error());
      out.state.contacts = std::move(*list);
    }
    return out;
  }
  // Both parts are required in this form, and null prefs are refused because they are not an
  // object.
  if (root->is_array() && root->size() == 2) {
    auto p = prefs_from_json((*root)[0]);
    if (!p) return std::unexpected(p.error());
    auto list = contact_list_from_json((*root)[1], out.dropped);
    if (!list) return std::unexpected(list.error());
    out.state = ContactsState{*p, std::move(*list)};
    return out;
  }
  return std::unexpected(std::string("the contact list is neither an object nor a pair"));
}

// The strict variant: a single unreadable contact fails the whole text, with the reason of the
// first one as the error.
std::expected<ContactsState, std::string> parse_contacts_state(std::string_view text) {
  auto records = parse_contact_records(text);
  if (!records) return std::unexpected(records.error());
  if (!records->dropped.empty()) return std::unexpected(records->dropped.front());
  return std::move(records->state);
}

std::string write_contacts_state(const ContactsState& state) { return accounts::write_pretty(Json(state)); }

std::string rfc3339_utc(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  std::int64_t days = unix_seconds / 86400, rest = unix_seconds % 86400;
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  std::int64_t z = days + 719468;
  // The count works in 400-year eras of 146097 days and in years starting on 1 March, which puts
  // the leap day last. Example: 1709210096 is day 19782, so z is 739250, era 5 and doe 8765.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing by 365. In the example yoe is 8759 / 365 = 23, doy
  // 8765 - 8400 = 365 and mp 1827 / 153 = 11, which gives day 29 and month 2.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they need one more: 23 + 2000 +
  // 1 = 2024. With the remaining 45296 seconds the example prints "2024-02-29T12:34:56Z".
  std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

// Ends the process when the data directory is unset, so loads and saves do not have to handle a
// missing path.
std::string contacts_path(const spine::AppHandle& h) {
  if (h.data_dir.empty()) {
    spine::write_stderr_line("no app data dir");
    std::abort();
  }
  return h.path(kFileName);
}

// The caller must keep the result in a named variable; a discarded one unlocks at once.
std::unique_lock<std::recursive_mutex> lock_store() { return std::unique_lock(store_mutex()); }

std::expected<ContactsState, std::string> load_checked(const spine::AppHandle& h) {
  static constexpr spine::StoredFileSpec spec{.tag = "contacts", .what = "The contact list", .mode = 0666};
  spine::StoredParser<ContactsState> parse =
      [](std::string_view text) -> std::expected<spine::ParsedFile<ContactsState>, std::string> {
    auto records = parse_contact_records(text);
    if (!records) return std::unexpected(records.error());
    spine::ParsedFile<ContactsState> out{std::move(records->state), std::move(records->dropped), {}};
    // Replacement text is given only when something was dropped, and it holds just the contacts
    // that could be read.
    if (!out.dropped.empty()) out.rewritten = write_contacts_state(out.value);
    return out;
  };
  const std::string path = contacts_path(h);
  // Taken before the read because reading can itself move or rewrite the file.
  auto lock = lock_store();
  auto read = spine::read_stored_file(path, spec, parse);
  if (!read) return std::unexpected(read.error());
  return std::move(read->value);
}

// Do not save what this returns: after a failure it is empty and would replace the real list.
// Changes belong in update_state, which stops on the error.
ContactsState load_state(const spine::AppHandle& h) {
  auto state = load_checked(h);
  return state ? std::move(*state) : ContactsState{};
}

// Takes the lock only for this write. A caller that loaded the state earlier must already hold it,
// or a change made in between is lost.
std::expected<void, std::string> save_state(const spine::AppHandle& h, const ContactsState& state) {
  const std::string path = contacts_path(h);
  auto lock = lock_store();
  auto written = kv::replace_file(path, write_contacts_state(state));
  if (!written) {
    spine::write_log_line("[tandrel:contacts] stage=save status=error err=" + spine::quote_for_log(written.error()));
    return std::unexpected("Could not save the contact list: " + written.error());
  }
  return {};
}

// Saves even if the change altered nothing. The change runs with the lock held; a nested
// update_state inside it would not deadlock, but its result would be overwritten by the outer
// save.
std::expected<ContactsState, std::string> update_state(const spine::AppHandle& h,
                                                       const std::function<void(ContactsState&)>& change) {
  auto lock = lock_store();
  auto state = load_checked(h);
  // Returning before the change and the save keeps an unreadable file from being replaced.
  if (!state) return state;
  change(*state);
  auto saved = save_state(h, *state);
  if (!saved) return std::unexpected(saved.error());
  return state;
}

ContactSource source_for_provider(std::string_view provider, const std::string& account_email) {
  return ContactSource{kind_from_text(provider).value_or(ContactSource::Kind::Icloud), account_email};
}

void merge_source_contacts(std::vector<Contact>& contacts, const ContactSource& source, std::vector<RawContact> fresh,
                           std::optional<std::int64_t> now_unix) {
  // The time is fixed once, so all contacts touched by one merge carry the same stamp.
  if (!now_unix)
    now_unix = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string now = rfc3339_utc(*now_unix);
  const std::string key = source.key();

  // Only the source is taken off for now. The contact itself stays, so a person still in the fresh
  // book keeps the state and first_seen_at.
  for (auto& c : contacts) remove_source(c, key);

  for (auto& raw : fresh) {
    std::vector<std::string> emails = normalised_addresses(raw.emails);
    // Without an address there is nothing to use as an id, so the entry is skipped.
    if (emails.empty()) continue;
    const std::string& id = emails.front();
    auto found = std::find_if(contacts.begin(), contacts.end(), [&](const Contact& c) { return c.id == id; });
    if (found == contacts.end()) {
      Contact c;
      c.id = id;
      c.name = std::move(raw.name);
      c.emails = std::move(emails);
      c.photo = std::move(raw.photo);
      c.sources.push_back(source);
      c.first_seen_at = now;
      c.last_synced_at = now;
      contacts.push_back(std::move(c));
      continue;
    }
    Contact& c = *found;
    // Addresses are only added; one that has left the book stays on the contact.
    for (auto& e : emails)
      if (std::find(c.emails.begin(), c.emails.end(), e) == c.emails.end()) c.emails.push_back(std::move(e));
    // The longer name in bytes wins: "Bob Smith" replaces "Bob", but not the other way round, and
    // equal lengths keep the old name.
    if (!raw.name.empty() && raw.name.size() > c.name.size()) c.name = std::move(raw.name);
    if (!c.photo) c.photo = std::move(raw.photo);
    // A person listed twice in the fresh book already got the source from the first entry, and it
    // must not be added again.
    bool listed = std::any_of(c.sources.begin(), c.sources.end(), [&](const ContactSource& s) { return s.key() == key; });
    if (!listed) c.sources.push_back(source);
    c.last_synced_at = now;
  }

  // Has to come last: before the loop it would also delete people whose source was about to be put
  // back.
  drop_sourceless(contacts);
}

// Builds the key through source_for_provider, as the sync's merge does, so accounts under the
// iCloud fallback are found too.
void drop_source_for_account(ContactsState& state, std::string_view provider, const std::string& account_email) {
  const std::string key = source_for_provider(provider, account_email).key();
  for (auto& c : state.contacts) remove_source(c, key);
  drop_sourceless(state.contacts);
}

std::expected<ContactsState, std::string> contacts_set_state(const spine::AppHandle& h,
                                                             const std::vector<std::string>& ids, ContactState state) {
  // Ids are compared exactly, and those without a contact are ignored. Ids made by the merge are
  // trimmed and in lower case.
  std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  return update_state(h, [&](ContactsState& s) {
    for (auto& c : s.contacts)
      if (wanted.count(c.id)) c.state = state;
  });
}

std::expected<ContactsState, std::string> contacts_set_default_state(const spine::AppHandle& h, ContactState state) {
  return update_state(h, [&](ContactsState& s) { s.prefs.default_contact_state = state; });
}

// Does not load the old store, so an unreadable file does not stop it. The default state goes back
// to Rules along with the contacts.
std::expected<ContactsState, std::string> contacts_clear(const spine::AppHandle& h) {
  auto lock = lock_store();
  ContactsState empty;
  auto saved = save_state(h, empty);
  if (!saved) return std::unexpected(saved.error());
  return empty;
}

void drop_source_and_save(const spine::AppHandle& h, const std::string& provider, const std::string& account_email) {
  auto r = update_state(h, [&](ContactsState& s) { drop_source_for_account(s, provider, account_email); });
  if (!r) spine::write_log_line("[tandrel:contacts] stage=drop_source status=error err=" + spine::quote_for_log(r.error()));
}

}  // namespace contacts
