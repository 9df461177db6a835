// Time from a delivery to its "mail:new" for the Gmail and Outlook watchers
// at their release poll intervals (5 s) while the account has 20, 100 or 500
// given-up messages that still fail (500 is the failing-mail record's bound
// per account): mail delivered as the watcher starts, and mail delivered
// while a later pass of the given-up retries is under way (the retry
// interval shortened to 20 s so that a pass comes within the run). Also the
// requests each pass made for the given-up messages, and how long it took.
// usage: bench_given_up_latency [counts...]   (default 20 100 500)
#include "account_list/account_store.h"
#include "failing_mail/failing_mail.h"
#include "gmail/settings.h"
#include "gmail/watcher.h"
#include "outlook/graph.h"
#include "outlook/settings.h"
#include "outlook/watcher.h"
#include "peers/dovecot_peer.h"
#include "peers/standin_peer.h"
#include "platform/util/url.h"
#include "spine/app_state.h"
#include "spine/events.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// 24 * 3600 * 1000 ms. The given-up messages are dated three of these back, well before the
// one-hour catch-up mark set on the accounts.
constexpr std::uint64_t kDay = 86'400'000;

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The first three fields are the 1, 5 and 15 minute load averages. If the file can't be read the
// strings stay empty and the result is two spaces.
std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Keeps the time at which each subject was announced, so a case can ask for it later. The event
// callback writes `at` and after() reads it, both under `mutex`. Create it before the watcher
// starts, or an early event is missed.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Clock::time_point> at;
  int sink = 0;
  Arrivals() {
    // The callback holds `this`, so the object must stay where it is until the destructor has
    // removed the sink.
    sink = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      if (name != "mail:new") return;
      // Taken before the lock, so that waiting for the mutex does not count as latency.
      auto now = Clock::now();
      std::lock_guard lock(mutex);
      // emplace leaves an existing entry alone: a subject announced twice keeps its first time.
      at.emplace(payload.value("subject", std::string()), now);
      cv.notify_all();
    });
  }
  ~Arrivals() { spine::remove_event_sink(sink); }
  // Milliseconds from `from` to the subject's event; -1 when none came in 120 s.
  double after(const std::string& subject, Clock::time_point from) {
    std::unique_lock lock(mutex);
    // The predicate is tested before any waiting, so an event that came before this call returns
    // at once with its recorded time. The 120 s run from this call, not from `from`.
    if (!cv.wait_for(lock, 120s, [&] { return at.contains(subject); })) return -1;
    return std::chrono::duration<double, std::milli>(at[subject] - from).count();
  }
};

std::string raw(const std::string& subject) {
  // The subject is what Arrivals waits for, so each delivery whose time is taken needs its own.
  // The Message-ID is made from the subject's hash and differs along with it.
  return "From: Sender <sender@example.com>\r\nTo: bench@example.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject)) + "@example.com>\r\n\r\nBody.\r\n";
}

struct Figures {
  // in_poll: from the first poll request after the delivery to "mail:new",
  // the part of in_pass that is not the wait for the next 5 s poll.
  double at_start = 0, in_pass = 0, in_poll = 0, first_pass_ms = 0;
  // The second figure is a difference: requests for given-up messages up to the announcement, less
  // those already counted for the first pass.
  std::size_t first_pass_requests = 0, second_pass_requests_when_announced = 0;
};

// From the first request to `path` the stand-in took at or after the
// wall-clock `since_ms` to `until_ms`.
double from_first_request(peers::StandinPeer& peer, const std::string& path, std::uint64_t since_ms,
                          std::uint64_t until_ms) {
  // Returns at the first match, so it relies on requests() listing them in the order they were
  // taken.
  for (auto& r : peer.requests())
    if (r["path"] == path && r["at"].get<std::uint64_t>() >= since_ms)
      return static_cast<double>(until_ms) - static_cast<double>(r["at"].get<std::uint64_t>());
  return -1;
}

// Given-up requests so far: the paths asked for.
std::size_t asked(peers::StandinPeer& peer, const std::set<std::string>& paths) {
  std::size_t n = 0;
  for (auto& r : peer.requests()) n += paths.contains(r["path"].get<std::string>());
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  // One more look after the limit, for a condition that came true during the last 20 ms sleep.
  return done();
}

std::optional<Figures> gmail_case(int given_up) {
  peers::StandinPeer google("google", true);
  ::setenv("SSL_CERT_FILE", google.ca_file().c_str(), 1);
  const std::string api = "/gmail/v1/users/me";
  gmail::GmailSettings s;
  s.token_endpoint = google.origin() + "/token";
  s.api_base = google.origin() + api;
  gmail::set_gmail_settings(s);
  gmail::GmailWatchTimings t;
  t.given_up_retry = 20s;
  gmail::set_gmail_watch_timings(t);
  const std::string data_dir = peers::make_temp_dir("tandrel-bench-given-up");
  auto* state = new spine::AppState;  // outlives the watcher's last request
  spine::AppHandle h{state, nullptr, data_dir};
  accounts::Account account;
  account.id = "bench-gmail";
  account.provider = "gmail";
  account.email = "bench@gmail.test";
  account.password = "1//rt-bench";
  const std::uint64_t now = now_ms();
  // One hour back: the fresh message, dated now, falls inside this window, and the given-up ones
  // lie before it.
  account.catchup_since_ms = now - 3'600'000;
  (void)accounts::save_accounts(h, {account});
  state->gmail_tokens.with([&](auto& m) { m[account.id] = {"ya29.bench", std::numeric_limits<std::int64_t>::max()}; });
  json messages = json::object(), faults = json::array();
  std::set<std::string> paths;
  auto record = failing_mail::store_of(h);
  for (int i = 0; i < given_up; ++i) {
    // Sixteen hex digits, for instance 18cc0000000000ff for i = 255. The fresh messages begin with
    // 18cd, so they can't collide with these.
    const std::string id = fmt::format("18cc{:012x}", i);
    messages[id] = {{"threadId", id}, {"labelIds", json::array({"INBOX"})}, {"raw", raw("old " + std::to_string(i))},
                    {"internalDate", std::to_string(now - 3 * kDay)}};
    (void)record->note_failure(account.id, id, now - 3 * kDay, now - 3 * kDay - 3'600'000);
    // Together with the failure noted above, this has the message given up before the watcher
    // starts, so the run need not wait for it to get there.
    record->set_reported(account.id, id);
    paths.insert(api + "/messages/" + id);
    // The repeat count is far above what a run asks for, so the message goes on failing in later
    // passes too.
    faults.push_back({{"path", api + "/messages/" + id}, {"times", 1000000}, {"status", 500}, {"body", "backend"}});
  }
  const std::string fresh = "18cd000000000001", later = "18cd000000000002";
  messages[fresh] = {{"threadId", fresh}, {"labelIds", json::array({"INBOX"})}, {"raw", raw("gmail fresh at start")},
                     {"internalDate", std::to_string(now)}};
  google.set_state({{"accessTokens", json::array({"ya29.bench"})}, {"refreshTokens", json::array({"1//rt-bench"})},
                    {"historyId", "1000"}, {"messages", messages}});
  google.fault(faults);
  Arrivals arrivals;
  Figures f;
  // Taken before the watcher is made, so its start-up is part of at_start and of the first pass's
  // time.
  const auto started = Clock::now();
  auto stop = gmail::watch_gmail_account(h, account);
  f.at_start = arrivals.after("gmail fresh at start", started);
  const auto pass_began = started;
  // The first pass is taken as done at `given_up` requests. The count is looked at every 20 ms,
  // which limits how fine first_pass_ms can be.
  wait_until([&] { return asked(google, paths) >= static_cast<std::size_t>(given_up); }, 300s);
  f.first_pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - pass_began).count();
  f.first_pass_requests = asked(google, paths);
  // The next pass: deliver into the feed as soon as it has begun.
  wait_until([&] { return asked(google, paths) > static_cast<std::size_t>(given_up); }, 60s);
  messages[later] = {{"threadId", later}, {"labelIds", json::array({"INBOX"})}, {"raw", raw("gmail fresh in a pass")},
                     {"internalDate", std::to_string(now_ms())}};
  // The history starts at 1000, so this entry is 1001, and historyId moves to 1001 in the same
  // set_state call that adds the message.
  json history = json::array({{{"id", "1001"},
                               {"messagesAdded", json::array({json{{"message", {{"id", later}, {"labelIds", json::array({"INBOX"})}}}}})}}});
  // Two clocks for one moment: the steady one for in_pass, the wall clock to match request stamps.
  // Both are read before the state is sent, so the delivery call itself is counted.
  const auto delivered = Clock::now();
  const std::uint64_t delivered_ms = now_ms();
  google.set_state({{"messages", messages}, {"history", history}, {"historyId", "1001"}});
  f.in_pass = arrivals.after("gmail fresh in a pass", delivered);
  // Delivery plus in_pass gives the announcement in wall-clock time. Delivered at 10,000 with
  // in_pass 3,200 and a first history request at 12,900, in_poll is 13,200 - 12,900 = 300 ms. The
  // max keeps a -1 from being cast to an unsigned number.
  f.in_poll = from_first_request(google, api + "/history", delivered_ms,
                                 delivered_ms + static_cast<std::uint64_t>(std::max(f.in_pass, 0.0)));
  f.second_pass_requests_when_announced = asked(google, paths) - f.first_pass_requests;
  stop();
  std::this_thread::sleep_for(1s);
  peers::remove_tree(data_dir);
  if (f.at_start < 0 || f.in_pass < 0) return std::nullopt;
  return f;
}

std::optional<Figures> outlook_case(int given_up) {
  peers::StandinPeer graph("microsoft", true);
  ::setenv("SSL_CERT_FILE", graph.ca_file().c_str(), 1);
  outlook::OutlookSettings s;
  s.authority = graph.origin() + "/consumers";
  s.graph_base = graph.origin();
  outlook::set_outlook_settings(s);
  outlook::WatchTimings t;
  t.given_up_retry = 20s;
  outlook::set_watch_timings(t);
  graph.set_state({{"refreshTokens", json::array({"M.R3-bench"})}});
  const std::string data_dir = peers::make_temp_dir("tandrel-bench-given-up");
  // Not deleted, for the same reason as in gmail_case.
  auto* state = new spine::AppState;
  spine::AppHandle h{state, nullptr, data_dir};
  accounts::Account account;
  account.id = "bench-outlook";
  account.provider = "outlook";
  account.email = "bench@outlook.test";
  account.password = "M.R3-bench";
  const std::uint64_t now = now_ms();
  account.catchup_since_ms = now - 3'600'000;
  (void)accounts::save_accounts(h, {account});
  auto record = failing_mail::store_of(h);
  json faults = json::array();
  std::set<std::string> paths;
  for (int i = 0; i < given_up; ++i) {
    const std::string id =
        graph.post("/test/deliver", {{"raw", raw("old " + std::to_string(i))},
                                     {"receivedDateTime", outlook::ms_to_odata_datetime(now - 3 * kDay)}})["id"];
    (void)record->note_failure(account.id, id, now - 3 * kDay, now - 3 * kDay - 3'600'000);
    record->set_reported(account.id, id);
    const std::string path = "/v1.0/me/messages/" + util::percent_encode(id);
    paths.insert(path);
    faults.push_back({{"path", path}, {"times", 1000000}, {"status", 500}, {"body", "backend"}});
  }
  graph.fault(faults);
  Arrivals arrivals;
  Figures f;
  const auto started = Clock::now();
  auto watcher = outlook::watch_outlook_account(h, account);
  // Posted once the watcher exists, where the Gmail message is in place beforehand; `started`
  // comes before both steps, so the post's own time is included.
  graph.post("/test/deliver", {{"raw", raw("outlook fresh at start")}});
  f.at_start = arrivals.after("outlook fresh at start", started);
  wait_until([&] { return asked(graph, paths) >= static_cast<std::size_t>(given_up); }, 300s);
  f.first_pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  f.first_pass_requests = asked(graph, paths);
  // With 20 given up, the 21st request marks the next pass as begun. The 60 s limit leaves room
  // for the 20 s retry interval.
  wait_until([&] { return asked(graph, paths) > static_cast<std::size_t>(given_up); }, 60s);
  const auto delivered = Clock::now();
  const std::uint64_t delivered_ms = now_ms();
  graph.post("/test/deliver", {{"raw", raw("outlook fresh in a pass")}});
  f.in_pass = arrivals.after("outlook fresh in a pass", delivered);
  // Each poll lists the Inbox folder, so the first such request after the delivery stands for the
  // poll that could find it.
  f.in_poll = from_first_request(graph, "/v1.0/me/mailFolders/Inbox/messages", delivered_ms,
                                 delivered_ms + static_cast<std::uint64_t>(std::max(f.in_pass, 0.0)));
  f.second_pass_requests_when_announced = asked(graph, paths) - f.first_pass_requests;
  watcher->request_stop();
  std::this_thread::sleep_for(1s);
  peers::remove_tree(data_dir);
  if (f.at_start < 0 || f.in_pass < 0) return std::nullopt;
  return f;
}

}  // namespace

// Runs both providers for each count, one case after another. A case without figures gets a line
// of its own and makes the exit code 1, but the remaining cases still run. The lines are printed
// together at the end.
int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {20, 100, 500};
  int rc = 0;
  std::vector<std::string> lines;
  for (int n : counts) {
    for (const char* provider : {"Gmail", "Outlook"}) {
      auto f = std::string(provider) == "Gmail" ? gmail_case(n) : outlook_case(n);
      if (!f) {
        lines.push_back(fmt::format("{} with {} given up: fresh mail not announced within 120 s", provider, n));
        rc = 1;
        continue;
      }
      lines.push_back(fmt::format(
          "{} with {} given up: start to fresh mail {:.0f} ms; delivery during a retry pass to mail:new {:.0f} ms, "
          "{:.0f} ms of it from the next poll's request ({} given-up requests of that pass made by then); first pass "
          "{} requests in {:.0f} ms from the start (load {}; goal: fresh mail within 5000 ms)",
          provider, n, f->at_start, f->in_pass, f->in_poll, f->second_pass_requests_when_announced,
          f->first_pass_requests, f->first_pass_ms, load()));
    }
  }
  for (const auto& l : lines) std::printf("%s\n", l.c_str());
  return rc;
}
