/*
 * Answers statistics questions from the in-memory event index and turns the answers into JSON. A
 * query checks the zone table, picks a bucket width from the length of the range and lays out all
 * bucket starts. Only then does it walk the index, under the log's lock, adding each accepted
 * event to its bucket, its action, its account and the totals. Instants are computed in 128 bits,
 * so that adding offsets or widths near the 64-bit limits cannot overflow on the way.
 */
#include "action_log/action_log.h"

#include "action_log/event_index.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace analytics {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kWeek = 604'800'000;

struct Sums {
  std::uint64_t count = 0;
  std::uint64_t sec = 0;
  std::uint64_t emails = 0;
};

// Most time saved first, then the higher count; the name settles ties, so equal rows come out in a
// stable order from one query to the next.
template <class Row>
void sort_rows(std::vector<Row>& rows, auto name) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.total_sec != b.total_sec) return a.total_sec > b.total_sec;
    if (a.count != b.count) return a.count > b.count;
    return name(a) < name(b);
  });
}

}  // namespace

// An action missing from the table saves 0 seconds but is still counted as an event.
std::uint32_t coefficient_sec(std::string_view action) {
  static const std::unordered_map<std::string_view, std::uint32_t> table{
      {"moved", 12},   {"label", 6},    {"labeled", 6},      {"trashed", 10},
      {"blocked", 5},  {"archived", 8}, {"quarantined", 20}, {"unsubscribed", 90}};
  auto it = table.find(action);
  return it == table.end() ? 0 : it->second;
}

namespace {

// C++ division rounds toward zero, which would put times before 1970 in the wrong bucket. With b =
// 3'600'000, a = -1 gives quotient 0 and a remainder, so the result is lowered to -1.
std::int64_t floor_div(__int128 a, std::int64_t b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return static_cast<std::int64_t>(q);
}

// Minutes east of UTC in force at `t`.
std::int64_t offset_ms(const ZoneOffsets& zone, __int128 t) {
  if (zone.empty()) return 0;
  // Finds the first entry that begins after `t`; the one before it is in force. An entry therefore
  // applies from exactly its `from`.
  auto it = std::upper_bound(zone.begin(), zone.end(), t,
                             [](__int128 v, const UtcOffset& o) { return v < static_cast<__int128>(o.from); });
  const UtcOffset& in_force = it == zone.begin() ? zone.front() : *std::prev(it);
  return static_cast<std::int64_t>(in_force.minutes) * 60'000;
}

__int128 local_of(const ZoneOffsets& zone, __int128 t) { return t + offset_ms(zone, t); }

// The first instant whose local time is `local`, for the instant `t` at or
// after it: where the clocks skipped over `local`, the change itself.
__int128 instant_of_local(const ZoneOffsets& zone, __int128 local, __int128 t) {
  // The offset at `t` may differ from the one at the day's start, so there are two guesses, each
  // checked by converting back. Say the offset goes from +60 to +120 at 01:00 UTC and `t` is 10:00
  // UTC: for local midnight, `a` is 22:00 UTC the day before, which reads 23:00 local and fails;
  // the offset there is +60, so `b` is 23:00 UTC, which reads 00:00 and is taken.
  __int128 a = local - offset_ms(zone, t);
  __int128 b = local - offset_ms(zone, a);
  bool a_ok = local_of(zone, a) == local, b_ok = local_of(zone, b) == local;
  if (a_ok && b_ok) return std::min(a, b);
  if (a_ok) return a;
  if (b_ok) return b;
  // Skipped: the day (or week) begins when the offset in force at `t` did.
  auto it = std::upper_bound(zone.begin(), zone.end(), t,
                             [](__int128 v, const UtcOffset& o) { return v < static_cast<__int128>(o.from); });
  return it == zone.begin() ? a : static_cast<__int128>(std::prev(it)->from);
}

__int128 start_of(__int128 t, std::int64_t width, const ZoneOffsets& zone) {
  __int128 local = local_of(zone, t);
  // How far `t` lies into its local bucket, from 0 up to but not including `width`; the floor
  // keeps it non-negative before 1970 too.
  __int128 mod = local - static_cast<__int128>(floor_div(local, width)) * width;
  // Hours are cut at the local hour marks: a daylight-saving change of whole
  // hours moves no mark, so every hour bucket is one hour long.
  if (width == kHour) return t - mod;
  // Weeks are counted from 1970-01-01, a Thursday, so a week bucket begins on a Thursday.
  return instant_of_local(zone, local - mod, t);
}

}  // namespace

std::int64_t bucket_start(std::int64_t ts, std::int64_t width, const ZoneOffsets& zone) {
  return static_cast<std::int64_t>(start_of(ts, width, zone));
}

// The offset lookups use binary search and need `from` strictly ascending, so two entries with the
// same `from` are refused as well.
std::optional<std::string> zone_offsets_problem(const ZoneOffsets& zone) {
  if (zone.size() > kMaxZoneOffsets) return fmt::format("more than {} entries", kMaxZoneOffsets);
  for (std::size_t i = 0; i < zone.size(); ++i) {
    if (zone[i].minutes < -kMaxOffsetMinutes || zone[i].minutes > kMaxOffsetMinutes)
      return fmt::format("offset {} is beyond {} minutes", zone[i].minutes, kMaxOffsetMinutes);
    if (i > 0 && zone[i].from <= zone[i - 1].from) return std::string("entries are not in ascending order of `from`");
  }
  return std::nullopt;
}

std::expected<QueryResult, std::string> query_analytics(const spine::AppHandle& app, std::int64_t start,
                                                        std::int64_t end,
                                                        const std::optional<std::vector<std::string>>& account_ids,
                                                        const std::optional<std::vector<std::string>>& actions,
                                                        const ZoneOffsets& zone) {
  if (auto problem = zone_offsets_problem(zone)) return std::unexpected("zone offsets: " + *problem);
  QueryResult r;
  __int128 span = static_cast<__int128>(end) - start;
  // Both limits are inclusive: exactly 2 days still gives hours and exactly 90 days still gives
  // days. A range whose end precedes its start has a negative span and falls under hours; no event
  // can match it.
  std::int64_t width = span <= 2 * kDay ? kHour : span <= 90 * kDay ? kDay : kWeek;
  r.bucket = width == kHour ? "hour" : width == kDay ? "day" : "week";

  // Counted like equal buckets from one bucket before the start's own, so
  // the refusal never depends on the zone beyond a bucket.
  __int128 first_estimate = static_cast<__int128>(floor_div(start, width)) * width - width;
  // Checked before the series is built, so a huge range costs no memory. Only weeks can reach the
  // limit, since hours stop at 2 days and days at 90; 200'000 weeks are roughly 3'800 years.
  if (end >= first_estimate && (static_cast<__int128>(end) - first_estimate) / width > static_cast<__int128>(kMaxSeriesBuckets))
    return std::unexpected(fmt::format("range too long: more than {} {} buckets", kMaxSeriesBuckets, r.bucket));

  // A day lasts 23 to 25 hours: three hours past a start always lie in the next one.
  std::int64_t step = width == kHour ? width : width + 3 * kHour;
  std::vector<std::int64_t> starts;
  // For days, start plus 27 hours falls 2 to 4 hours into the next day, and start_of brings it
  // back to that day's beginning. Should a zone table yield a start that does not advance, `b +
  // width` moves on regardless, so the loop ends.
  for (__int128 b = start_of(start, width, zone); b <= end;) {
    starts.push_back(static_cast<std::int64_t>(b));
    __int128 next = start_of(b + step, width, zone);
    b = next > b ? next : b + width;
  }

  // No list means no filter, while an empty list matches nothing. The sets hold views into the
  // caller's strings, which outlive this call.
  std::optional<std::unordered_set<std::string_view>> account_set, action_set;
  if (account_ids) account_set.emplace(account_ids->begin(), account_ids->end());
  if (actions) action_set.emplace(actions->begin(), actions->end());

  r.series.resize(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) r.series[i].ts = starts[i];
  detail::with_event_index(app, [&](const detail::EventIndexView& index) {
    r.earliest_ts = index.earliest_ts;
    // Names are compared once per distinct account or action here; the event loop then needs only
    // array lookups by the index's ids.
    std::vector<char> account_ok(index.accounts.size(), 1), action_ok(index.actions.size(), 1);
    std::vector<std::uint32_t> secs(index.actions.size());
    for (std::size_t i = 0; i < index.actions.size(); ++i) {
      secs[i] = coefficient_sec(index.actions[i]);
      if (action_set) action_ok[i] = action_set->contains(index.actions[i]);
    }
    if (account_set)
      for (std::size_t i = 0; i < index.accounts.size(); ++i) account_ok[i] = account_set->contains(index.accounts[i]);
    std::vector<Sums> per_action(index.actions.size()), per_account(index.accounts.size());
    std::vector<std::map<std::uint32_t, std::uint64_t>> bucket_counts(starts.size());

    auto from = index.events.begin(), to = index.events.end();
    // The binary search relies on ascending times. For an unsorted log the whole index is walked,
    // and the range check inside the loop does the selecting.
    if (index.sorted) {
      from = std::lower_bound(from, to, start, [](const detail::IndexedEvent& e, std::int64_t v) { return e.ts < v; });
      to = std::upper_bound(from, to, end, [](std::int64_t v, const detail::IndexedEvent& e) { return v < e.ts; });
    }
    for (auto it = from; it != to; ++it) {
      const auto& e = *it;
      if (e.previewed || e.superseded || e.ts < start || e.ts > end) continue;
      if (!account_ok[e.account] || !action_ok[e.action]) continue;
      std::uint64_t sec = secs[e.action];
      // A subscription's record adds its action and seconds but no email. One "unsubscribed"
      // record with three "archived" messages gives a total of 3 emails and 90 + 3 * 8 = 114
      // seconds.
      const std::uint64_t email = e.record ? 0 : 1;
      per_action[e.action].count += 1;
      per_action[e.action].sec += sec;
      per_action[e.action].emails += email;
      // An account's count is of emails, whereas an action's count is of events, records included.
      per_account[e.account].count += email;
      per_account[e.account].sec += sec;
      // Picks the last start at or before the event. The subtraction needs the first start to be
      // no later than `start`, which the layout above provides. With starts 0 and 3'600'000, an
      // event at 3'600'000 gets 2 - 1 = 1, the second bucket.
      auto at = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), e.ts) - starts.begin()) - 1;
      bucket_counts[at][e.action] += 1;
      r.series[at].time_saved_sec += sec;
      r.total_count += email;
      r.total_sec += sec;
    }
    // Ids are turned back into names while the lock is held, because the index's strings are only
    // references. Buckets without events keep empty counts, so the series has no gaps.
    for (std::size_t i = 0; i < starts.size(); ++i)
      for (const auto& [action, n] : bucket_counts[i]) r.series[i].counts[index.actions[action]] = n;
    for (std::size_t i = 0; i < per_action.size(); ++i)
      if (per_action[i].count)
        r.per_action.push_back({index.actions[i], per_action[i].count, per_action[i].sec, per_action[i].emails});
    // An account with nothing but subscription records has count 0 yet saved time, so either value
    // earns it a row.
    for (std::size_t i = 0; i < per_account.size(); ++i)
      if (per_account[i].count || per_account[i].sec)
        r.per_account.push_back({index.accounts[i], per_account[i].count, per_account[i].sec});
  });
  sort_rows(r.per_action, [](const PerActionRow& row) -> const std::string& { return row.action; });
  sort_rows(r.per_account, [](const PerAccountRow& row) -> const std::string& { return row.account_id; });
  return r;
}

// Takes the sums the index already keeps, so no event is walked. The earliest time includes
// previews and can be set while both sums are 0.
LifetimeSummary lifetime_analytics_summary(const spine::AppHandle& app) {
  LifetimeSummary s;
  detail::with_event_index(app, [&](const detail::EventIndexView& index) {
    s.total_count = index.done_count;
    s.total_sec = index.done_sec;
    s.member_since_ms = index.earliest_ts;
  });
  return s;
}

nlohmann::ordered_json to_json(const QueryResult& r) {
  OrderedJson o;
  o["totalCount"] = r.total_count;
  o["totalSec"] = r.total_sec;
  o["bucket"] = r.bucket;
  // Created as an array explicitly, so an empty series is written as [] and not null; the same
  // holds for the lists and the counts object below.
  OrderedJson series = OrderedJson::array();
  for (const auto& b : r.series) {
    OrderedJson counts = OrderedJson::object();
    for (const auto& [action, n] : b.counts) counts[action] = n;
    series.push_back(OrderedJson{{"ts", b.ts}, {"counts", std::move(counts)}, {"timeSavedSec", b.time_saved_sec}});
  }
  o["series"] = std::move(series);
  OrderedJson per_action = OrderedJson::array();
  for (const auto& row : r.per_action)
    per_action.push_back(
        OrderedJson{{"action", row.action}, {"count", row.count}, {"totalSec", row.total_sec}, {"emails", row.emails}});
  o["perAction"] = std::move(per_action);
  OrderedJson per_account = OrderedJson::array();
  for (const auto& row : r.per_account)
    per_account.push_back(
        OrderedJson{{"accountId", row.account_id}, {"count", row.count}, {"totalSec", row.total_sec}});
  o["perAccount"] = std::move(per_account);
  // With no events the key is left out altogether, so a reader must expect it to be absent.
  if (r.earliest_ts) o["earliestTs"] = *r.earliest_ts;
  return o;
}

nlohmann::ordered_json to_json(const LifetimeSummary& s) {
  OrderedJson o;
  o["totalCount"] = s.total_count;
  o["totalSec"] = s.total_sec;
  if (s.member_since_ms) o["memberSinceMs"] = *s.member_since_ms;
  return o;
}

}  // namespace analytics
