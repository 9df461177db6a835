#include "action_log/action_log.h"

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
};

template <class Row>
void sort_rows(std::vector<Row>& rows, auto name) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.total_sec != b.total_sec) return a.total_sec > b.total_sec;
    if (a.count != b.count) return a.count > b.count;
    return name(a) < name(b);
  });
}

}  // namespace

std::uint32_t coefficient_sec(std::string_view action) {
  static const std::unordered_map<std::string_view, std::uint32_t> table{
      {"moved", 12},   {"label", 6},    {"labeled", 6},      {"trashed", 10},
      {"blocked", 5},  {"archived", 8}, {"quarantined", 20}, {"unsubscribed", 90}};
  auto it = table.find(action);
  return it == table.end() ? 0 : it->second;
}

std::expected<QueryResult, std::string> query_analytics(const spine::AppHandle& app, std::int64_t start,
                                                        std::int64_t end,
                                                        const std::optional<std::vector<std::string>>& account_ids,
                                                        const std::optional<std::vector<std::string>>& actions) {
  QueryResult r;
  __int128 span = static_cast<__int128>(end) - start;
  std::int64_t width = span <= 2 * kDay ? kHour : span <= 90 * kDay ? kDay : kWeek;
  r.bucket = width == kHour ? "hour" : width == kDay ? "day" : "week";

  std::int64_t first = start - start % width;
  if (end >= first) {
    __int128 buckets = (static_cast<__int128>(end) - first) / width + 1;
    if (buckets > static_cast<__int128>(kMaxSeriesBuckets))
      return std::unexpected(fmt::format("range too long: more than {} {} buckets", kMaxSeriesBuckets, r.bucket));
  }

  std::optional<std::unordered_set<std::string_view>> account_set, action_set;
  if (account_ids) account_set.emplace(account_ids->begin(), account_ids->end());
  if (actions) action_set.emplace(actions->begin(), actions->end());

  std::unordered_map<std::int64_t, BucketEntry> buckets;
  std::map<std::string, Sums, std::less<>> per_action, per_account;
  auto sums = [](std::map<std::string, Sums, std::less<>>& m, const std::string& key) -> Sums& {
    auto it = m.find(key);
    return it != m.end() ? it->second : m.emplace(key, Sums{}).first->second;
  };
  for_each_event(app, [&](const AnalyticsEvent& e) {
    if (!r.earliest_ts || e.ts < *r.earliest_ts) r.earliest_ts = e.ts;
    if (e.previewed || e.ts < start || e.ts > end) return;
    if (account_set && !account_set->contains(e.account_id)) return;
    if (action_set && !action_set->contains(e.action)) return;
    std::uint64_t s = coefficient_sec(e.action);
    auto& a = sums(per_action, e.action);
    a.count += 1;
    a.sec += s;
    auto& c = sums(per_account, e.account_id);
    c.count += 1;
    c.sec += s;
    std::int64_t key = e.ts - e.ts % width;
    auto& b = buckets[key];
    b.ts = key;
    b.counts[e.action] += 1;
    b.time_saved_sec += s;
    r.total_count += 1;
    r.total_sec += s;
  });
  if (end >= first) {
    for (__int128 key = first; key <= end; key += width)
      buckets.try_emplace(static_cast<std::int64_t>(key)).first->second.ts = static_cast<std::int64_t>(key);
  }

  r.series.reserve(buckets.size());
  for (auto& [key, b] : buckets) r.series.push_back(std::move(b));
  std::sort(r.series.begin(), r.series.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
  for (const auto& [action, s] : per_action) r.per_action.push_back({action, s.count, s.sec});
  for (const auto& [account, s] : per_account) r.per_account.push_back({account, s.count, s.sec});
  sort_rows(r.per_action, [](const PerActionRow& row) -> const std::string& { return row.action; });
  sort_rows(r.per_account, [](const PerAccountRow& row) -> const std::string& { return row.account_id; });
  return r;
}

LifetimeSummary lifetime_analytics_summary(const spine::AppHandle& app) {
  LifetimeSummary s;
  for_each_event(app, [&](const AnalyticsEvent& e) {
    if (!s.member_since_ms || e.ts < *s.member_since_ms) s.member_since_ms = e.ts;
    if (e.previewed) return;
    s.total_count += 1;
    s.total_sec += coefficient_sec(e.action);
  });
  return s;
}

nlohmann::ordered_json to_json(const QueryResult& r) {
  OrderedJson o;
  o["totalCount"] = r.total_count;
  o["totalSec"] = r.total_sec;
  o["bucket"] = r.bucket;
  OrderedJson series = OrderedJson::array();
  for (const auto& b : r.series) {
    OrderedJson counts = OrderedJson::object();
    for (const auto& [action, n] : b.counts) counts[action] = n;
    series.push_back(OrderedJson{{"ts", b.ts}, {"counts", std::move(counts)}, {"timeSavedSec", b.time_saved_sec}});
  }
  o["series"] = std::move(series);
  OrderedJson per_action = OrderedJson::array();
  for (const auto& row : r.per_action)
    per_action.push_back(OrderedJson{{"action", row.action}, {"count", row.count}, {"totalSec", row.total_sec}});
  o["perAction"] = std::move(per_action);
  OrderedJson per_account = OrderedJson::array();
  for (const auto& row : r.per_account)
    per_account.push_back(
        OrderedJson{{"accountId", row.account_id}, {"count", row.count}, {"totalSec", row.total_sec}});
  o["perAccount"] = std::move(per_account);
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
