/*
 * Enforces the automatic-reply limits, a daily cap per account and one reply per sender, over a
 * JSON state file. Reserving loads the state, checks it, counts the reply and saves, all before
 * the caller sends; giving back loads the state again and undoes that count. The coroutines hold
 * auto_reply_lock from load to save, because another load and save in between would lose one of
 * the two changes. The functions that take an AutoReplyState work on it in memory and leave
 * loading and saving to the coroutines.
 */
#include "send/auto_reply_limits.h"

#include "spine/log.h"
#include "spine/stored_file.h"
#include "platform/kv_store/file_io.h"
#include "platform/kv_store/stored_json.h"
#include "platform/util/unicode.h"

#include <fcntl.h>
#include <stdio.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

namespace auto_reply {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kLogPrefix = "[tandrel:auto_reply] stage=";

using util::decode_utf8_at;
using util::is_white_space;
using util::trim_white_space;

// Covers the C0 controls, DEL and the C1 range up to U+009F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_utf8_at(s, i);
    if (cp == '"' || cp == '\\') out += '\\', out += static_cast<char>(cp);
    else if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (is_control(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    else out.append(s.substr(i, len));
    i += len;
  }
  return out + "\"";
}

void log_stage(std::string_view stage, std::string_view detail) {
  spine::write_log_line(fmt::format("{}{} {}", kLogPrefix, stage, detail));
}


std::expected<std::uint64_t, std::string> read_unsigned(const Json& j, std::string_view key, std::uint64_t max) {
  if (!j.is_number_unsigned() || j.get<std::uint64_t>() > max)
    return std::unexpected(fmt::format("`{}` is not an unsigned number in range", key));
  return j.get<std::uint64_t>();
}

// A missing key leaves the field at its default, while a key of the wrong type fails the whole
// entry.
std::expected<AccountAutoReplyState, std::string> parse_account(const Json& j) {
  if (!j.is_object()) return std::unexpected(std::string("an account entry is not an object"));
  AccountAutoReplyState a;
  if (auto it = j.find("daily_date"); it != j.end()) {
    if (!it->is_string()) return std::unexpected(std::string("`daily_date` is not a string"));
    a.daily_date = it->get<std::string>();
  }
  if (auto it = j.find("daily_count"); it != j.end()) {
    auto n = read_unsigned(*it, "daily_count", std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::unexpected(n.error());
    a.daily_count = static_cast<std::uint32_t>(*n);
  }
  if (auto it = j.find("replied_senders"); it != j.end()) {
    if (!it->is_object()) return std::unexpected(std::string("`replied_senders` is not an object"));
    for (const auto& [sender, when] : it->items()) {
      // The error names the key and not the sender, so no address gets into the text that is
      // logged.
      auto t = read_unsigned(when, "replied_senders", std::numeric_limits<std::uint64_t>::max());
      if (!t) return std::unexpected(t.error());
      a.replied_senders[sender] = *t;
    }
  }
  return a;
}

// A wrong type in one account's entry drops that entry (into `dropped`); one
// anywhere else makes the whole file unreadable. Unknown keys are skipped.
std::expected<AutoReplyState, std::string> parse_state(std::string_view text, std::vector<std::string>& dropped) {
  auto parsed = kv::parse_stored_json<Json>(text);
  if (!parsed) return std::unexpected("load_parse_failed error=" + parsed.error());
  Json j = std::move(*parsed);
  if (!j.is_object()) return std::unexpected(std::string("load_parse_failed error=the file is not a JSON object"));
  AutoReplyState state;
  // Set to 0 so that a file without a version is compared as version 0, not as whatever a fresh
  // AutoReplyState carries.
  state.version = 0;
  if (auto it = j.find("version"); it != j.end()) {
    auto v = read_unsigned(*it, "version", std::numeric_limits<std::uint32_t>::max());
    if (!v) return std::unexpected("load_parse_failed error=" + v.error());
    state.version = static_cast<std::uint32_t>(*v);
  }
  if (auto it = j.find("accounts"); it != j.end()) {
    if (!it->is_object()) return std::unexpected(std::string("load_parse_failed error=`accounts` is not an object"));
    for (const auto& [id, value] : it->items()) {
      auto account = parse_account(value);
      if (!account) {
        // Only this account loses its counters; the loop goes on and keeps the others.
        dropped.push_back(fmt::format("load_parse_failed account={} error={}", spine::quote_for_log(id), account.error()));
        continue;
      }
      state.accounts[id] = std::move(*account);
    }
  }
  // Tested last, so a wrong type found above is reported in place of the version mismatch.
  if (state.version != kAutoReplyStateVersion)
    return std::unexpected(
        fmt::format("load_version_mismatch found={} expected={}", state.version, kAutoReplyStateVersion));
  return state;
}

// Writes the same keys that parse_state and parse_account read, so a field added here needs its
// reader there. The ordered JSON type keeps the keys in the order given.
Json to_json(const AutoReplyState& state) {
  Json accounts = Json::object();
  for (const auto& [id, a] : state.accounts) {
    Json senders = Json::object();
    for (const auto& [sender, when] : a.replied_senders) senders[sender] = when;
    // The library turns a list of pairs that each start with a string into an object, not an
    // array.
    accounts[id] = Json{{"daily_date", a.daily_date}, {"daily_count", a.daily_count}, {"replied_senders", senders}};
  }
  return Json{{"version", state.version}, {"accounts", std::move(accounts)}};
}

}  // namespace

std::expected<ReplyRecipient, std::string> validate_reply_recipient(std::string_view recipient) {
  std::string_view trimmed = trim_white_space(recipient);
  if (trimmed.empty()) return std::unexpected(std::string("Recipient address is empty"));
  // Walks code points, not bytes: the second byte of "Å" in UTF-8 is 0x85, which a byte-wise test
  // would take for a control character.
  for (std::size_t i = 0; i < trimmed.size();) {
    auto [cp, len] = decode_utf8_at(trimmed, i);
    if (cp == ',' || cp == ';' || cp == '<' || cp == '>' || is_white_space(cp) || is_control(cp))
      return std::unexpected("Recipient address is not a single plain address: " + debug_quoted(trimmed));
    i += len;
  }
  if (std::count(trimmed.begin(), trimmed.end(), '@') != 1)
    return std::unexpected("Recipient address must contain exactly one '@': " + debug_quoted(trimmed));
  std::string normalised(trimmed);
  for (char& c : normalised)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ReplyRecipient(std::move(normalised));
}

std::uint64_t now_epoch_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string utc_day(std::uint64_t secs) {
  // Whole division gives the days since 1970: 86399 is still day 0 and 86400 is day 1. The day
  // therefore turns at midnight UTC, whatever the local time zone.
  std::chrono::sys_days day{std::chrono::days{static_cast<std::int64_t>(secs / 86'400)}};
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Without a data directory there is no path. reserve_reply refuses in that case, while the
// coroutines that undo or drop counts report success, as nothing can have been stored.
std::optional<std::string> auto_reply_state_path(const spine::AppHandle& app) {
  if (app.data_dir.empty()) return std::nullopt;
  return app.path("auto_reply_state.json");
}

std::expected<AutoReplyState, std::string> load_auto_reply_state_from(const std::string& path) {
  static constexpr spine::StoredFileSpec spec{.tag = "auto_reply", .what = "Auto-reply state"};
  spine::StoredParser<AutoReplyState> parse =
      [](std::string_view text) -> std::expected<spine::ParsedFile<AutoReplyState>, std::string> {
    spine::ParsedFile<AutoReplyState> out;
    auto state = parse_state(text, out.dropped);
    if (!state) return std::unexpected(state.error());
    out.value = std::move(*state);
    // Filled only when entries were dropped, with the state that remains. The replace handler
    // swaps invalid UTF-8 for a substitute character where the default handler would throw.
    if (!out.dropped.empty()) out.rewritten = to_json(out.value).dump(2, ' ', false, Json::error_handler_t::replace);
    return out;
  };
  auto read = spine::read_stored_file(path, spec, parse);
  if (!read) return std::unexpected(read.error());
  // Counters lost to damage would let replies past the limits: the send that
  // found it is refused, later ones count from what was kept.
  if (read->set_aside_to)
    return std::unexpected(fmt::format("Auto-reply state could not be read ({}); it was moved aside to {}",
                                       read->problem, *read->set_aside_to));
  return std::move(read->value);
}

std::expected<void, std::string> save_auto_reply_state_to(const std::string& path, const AutoReplyState& state) {
  std::string bytes;
  try {
    // This dump uses the strict default handler, which throws on a string that is not valid UTF-8;
    // the catch turns that into an error value.
    bytes = to_json(state).dump(2);
  } catch (const std::exception& e) {
    log_stage("save_serialize_failed", std::string("error=") + e.what());
    return std::unexpected(std::string("Auto-reply state could not be saved: ") + e.what());
  }
  // Mode 0600 limits the file, which lists the addresses replied to, to its owner.
  if (auto written = kv::replace_file(path, bytes, 0600); !written) {
    log_stage("save_write_failed", "error=" + written.error());
    return std::unexpected("Auto-reply state could not be saved: " + written.error());
  }
  spine::harden_file_permissions(path);
  return {};
}

// Answers the refusal text, or nothing when the reply may go. The sender rule is tested first and
// does not depend on the day.
std::optional<std::string> check_auto_reply_limits(const AutoReplyState& state, const std::string& account_id,
                                                   const ReplyRecipient& recipient, std::uint64_t now_secs) {
  auto it = state.accounts.find(account_id);
  if (it == state.accounts.end()) return std::nullopt;
  const auto& a = it->second;
  if (a.replied_senders.contains(recipient.address()))
    return "auto_reply_dedupe: Auto-reply already sent to this sender; refusing to send a duplicate.";
  // A count stored under another day is ignored, so the cap lifts at midnight UTC without anything
  // being written.
  if (a.daily_date == utc_day(now_secs) && a.daily_count >= kAutoReplyDailyCap)
    return fmt::format("auto_reply_cap: Auto-reply daily cap ({}) reached for this account; try again tomorrow.",
                       kAutoReplyDailyCap);
  return std::nullopt;
}

// Counts without checking the limits, so check_auto_reply_limits has to come first, as in
// reserve_in.
void apply_auto_reply_sent(AutoReplyState& state, const std::string& account_id, const ReplyRecipient& recipient,
                           std::uint64_t now_secs) {
  auto& a = state.accounts[account_id];
  auto today = utc_day(now_secs);
  // The first reply of a day restarts the count at 1; a later one adds to it and stops at the
  // largest 32-bit value instead of wrapping to 0.
  if (a.daily_date != today) {
    a.daily_date = std::move(today);
    a.daily_count = 1;
  } else if (a.daily_count < std::numeric_limits<std::uint32_t>::max()) {
    ++a.daily_count;
  }
  a.replied_senders[recipient.address()] = now_secs;
  prune_replied_senders(a);
}

// Bounds the list of senders. A sender dropped here is forgotten, so the duplicate rule no longer
// stops another reply to that address.
void prune_replied_senders(AccountAutoReplyState& account) {
  if (account.replied_senders.size() <= kMaxRepliedSenders) return;
  std::vector<std::pair<std::string, std::uint64_t>> senders(account.replied_senders.begin(),
                                                             account.replied_senders.end());
  // Newest first, so the resize cuts off the oldest: with room for two, times 100, 300 and 200
  // sort to 300, 200, 100, and 100 goes.
  std::stable_sort(senders.begin(), senders.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  senders.resize(kMaxRepliedSenders);
  account.replied_senders = {senders.begin(), senders.end()};
}

// Works without a Reservation, so it can only take one off the count; give_back can also restore
// the earlier day and count.
void rollback_auto_reply_reservation(AutoReplyState& state, const std::string& account_id,
                                     const ReplyRecipient& recipient) {
  auto it = state.accounts.find(account_id);
  if (it == state.accounts.end()) return;
  it->second.replied_senders.erase(recipient.address());
  if (it->second.daily_count > 0) --it->second.daily_count;
}

std::expected<Reservation, std::string> reserve_in(AutoReplyState& state, const std::string& account_id,
                                                   const ReplyRecipient& recipient, std::uint64_t now_secs) {
  if (auto refused = check_auto_reply_limits(state, account_id, recipient, now_secs))
    return std::unexpected(std::move(*refused));
  // The old day and count have to be noted before apply_auto_reply_sent overwrites them, since
  // give_back restores them from here.
  Reservation r;
  r.day = utc_day(now_secs);
  if (auto it = state.accounts.find(account_id); it != state.accounts.end()) {
    r.had_entry = true;
    r.previous_date = it->second.daily_date;
    r.previous_count = it->second.daily_count;
  }
  apply_auto_reply_sent(state, account_id, recipient, now_secs);
  return r;
}

// Undoes one reservation on a state that may have changed since, so it first works out whether
// other replies were counted in the meantime.
void give_back(AutoReplyState& state, const std::string& account_id, const ReplyRecipient& recipient,
               const Reservation& r) {
  auto it = state.accounts.find(account_id);
  if (it == state.accounts.end()) return;
  auto& a = it->second;
  a.replied_senders.erase(recipient.address());
  // A later reply has already started a new day and its count does not include this reservation,
  // so there is nothing to subtract.
  if (a.daily_date != r.day) return;
  // True when this reservation set the count to 1 instead of adding to an existing count of the
  // same day.
  const bool started_the_day = !r.had_entry || r.previous_date != r.day;
  // A count of at most 1 means no other reply of that day remains. If the entry held yesterday
  // with 7, reserving made it today with 1, and this puts yesterday and 7 back. Had another reply
  // raised it to 2, the last line would only lower it to 1.
  if (started_the_day && a.daily_count <= 1) {
    // The entry exists only because of this reservation, so it is removed whole.
    if (!r.had_entry && a.replied_senders.empty()) {
      state.accounts.erase(it);
      return;
    }
    a.daily_date = r.previous_date;
    a.daily_count = r.previous_count;
    return;
  }
  if (a.daily_count > 0) --a.daily_count;
}

// One permit makes this a mutex that coroutines can await. It is not re-entrant: a coroutine that
// holds the permit and awaits another one that acquires it would wait forever.
rt::AsyncSemaphore& auto_reply_lock() {
  static rt::AsyncSemaphore lock(1);
  return lock;
}

asio::awaitable<std::expected<void, std::string>> reserve_auto_reply_slot(spine::AppHandle app, std::string account_id,
                                                                          ReplyRecipient recipient) {
  // reserve_reply takes the lock itself, so it must not be held here. The Reservation is
  // discarded, which leaves rollback_auto_reply_slot as the matching undo.
  auto reserve = reserve_reply(std::move(app), std::move(account_id), std::move(recipient));
  auto reserved = co_await std::move(reserve);
  if (!reserved) co_return std::unexpected(reserved.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> rollback_auto_reply_slot(spine::AppHandle app, std::string account_id,
                                                                           ReplyRecipient recipient) {
  auto path = auto_reply_state_path(app);
  if (!path) co_return std::expected<void, std::string>{};
  // The permit is a local, so it is held until the coroutine ends and covers the save in the
  // return statement.
  auto permit = co_await auto_reply_lock().acquire();
  auto state = load_auto_reply_state_from(*path);
  if (!state) co_return std::unexpected(state.error());
  rollback_auto_reply_reservation(*state, account_id, recipient);
  co_return save_auto_reply_state_to(*path, *state);
}

asio::awaitable<std::expected<void, std::string>> drop_auto_reply_state_for_account(spine::AppHandle app,
                                                                                    std::string account_id) {
  auto path = auto_reply_state_path(app);
  if (!path) co_return std::expected<void, std::string>{};
  auto permit = co_await auto_reply_lock().acquire();
  auto state = load_auto_reply_state_from(*path);
  if (!state) co_return std::unexpected(state.error());
  // An account without an entry needs no write, so the file is left as it is.
  if (state->accounts.erase(account_id) == 0) co_return std::expected<void, std::string>{};
  co_return save_auto_reply_state_to(*path, *state);
}

asio::awaitable<std::expected<Reservation, std::string>> reserve_reply(spine::AppHandle app, std::string account_id,
                                                                       ReplyRecipient recipient) {
  auto path = auto_reply_state_path(app);
  // Without a place for the counters the limits cannot hold: refuse.
  if (!path) co_return std::unexpected(std::string("Auto-reply limits unavailable: no application-data directory"));
  // Taken before the load, so the limits are checked against counts that no other reservation is
  // about to change.
  auto permit = co_await auto_reply_lock().acquire();
  auto state = load_auto_reply_state_from(*path);
  if (!state) co_return std::unexpected(state.error());
  // The clock is read after the wait for the lock, so the reply counts for the day on which it is
  // really reserved.
  auto reserved = reserve_in(*state, account_id, recipient, now_epoch_secs());
  if (!reserved) co_return std::unexpected(reserved.error());
  // A failed save refuses the reply. The changed state is a local that is then discarded, so no
  // reply goes out on a count that was not stored.
  if (auto saved = save_auto_reply_state_to(*path, *state); !saved) co_return std::unexpected(saved.error());
  co_return std::move(*reserved);
}

asio::awaitable<std::expected<void, std::string>> give_back_reply(spine::AppHandle app, std::string account_id,
                                                                  ReplyRecipient recipient, Reservation reservation) {
  auto path = auto_reply_state_path(app);
  if (!path) co_return std::expected<void, std::string>{};
  auto permit = co_await auto_reply_lock().acquire();
  // Loaded afresh because the send ran without the lock, and other replies may have been counted
  // meanwhile.
  auto state = load_auto_reply_state_from(*path);
  if (!state) co_return std::unexpected(state.error());
  give_back(*state, account_id, recipient, reservation);
  co_return save_auto_reply_state_to(*path, *state);
}

}  // namespace auto_reply
