// Time from a delivery to the "mail:new" event in the core, one delivery at
// a time: into a local Dovecot INBOX (a Maildir rename, as a delivery agent
// does it) for an idling iCloud watcher, median and worst of 100; into the
// Graph stand-in's inbox for a polling Outlook watcher at its real 5 s
// interval, median and worst of 20; and a new message in the Google
// stand-in's history feed for the Gmail watcher (which polls every 5 s),
// median and worst of 20.
// Each iCloud delivery waits until the watcher is back in IDLE, so that the
// figure is an idle watcher's notification and not the restart of its IDLE.
// Then bursts into the same INBOX: a large message, and while the watcher
// fetches it, small ones 5 ms apart (the server tells of those in the
// answers to that fetch, not in the IDLE that follows); the worst of them
// is the last line (goal: within 5 s of delivery).
// usage: bench_new_mail_latency [icloud rounds] [outlook rounds] [gmail rounds] [bursts]
#include "account_list/account_store.h"
#include "gmail/settings.h"
#include "gmail/watcher.h"
#include "peers/standin_peer.h"
#include "spine/app_handle.h"
#include "spine/events.h"
#include "spine/log.h"
#include "imap/session.h"
#include "imap/watcher.h"
#include "peers/dovecot_peer.h"
#include "peers/keyring_peer.h"
#include "peers/standin_peer.h"
#include "outlook/settings.h"
#include "outlook/watcher.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct Stats {
  double median = 0, worst = 0, best = 0;
};

Stats stats(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  return {median, ms.back(), ms.front()};
}

// The Gmail watcher against the Google stand-in, which encodes each
// message's raw text itself.
int gmail_rounds(int rounds, const std::string& data_dir) {
  peers::StandinPeer google("google", true);
  ::setenv("SSL_CERT_FILE", google.ca_file().c_str(), 1);
  const std::string token = "ya29.bench-token";
  google.set_state({{"accessTokens", nlohmann::json::array({token})},
                    {"refreshTokens", nlohmann::json::array({"1//rt-bench"})},
                    {"historyId", "1000"}});
  gmail::GmailSettings s;
  s.token_endpoint = google.origin() + "/token";
  s.api_base = google.origin() + "/gmail/v1/users/me";
  gmail::set_gmail_settings(s);

  spine::AppState state;
  spine::AppHandle handle{&state, nullptr, data_dir};
  accounts::Account account;
  account.id = "bench-gmail";
  account.provider = "gmail";
  account.email = "bench@gmail.test";
  account.status = "connected";
  account.password = "1//rt-bench";
  if (auto saved = accounts::save_accounts(handle, {account}); !saved) {
    std::fprintf(stderr, "save_accounts: %s\n", saved.error().c_str());
    return 1;
  }
  state.gmail_tokens.with([&](auto& m) { m[account.id] = {token, std::numeric_limits<std::int64_t>::max()}; });

  std::mutex mutex;
  std::condition_variable cv;
  bool caught_up = false;
  std::map<std::string, Clock::time_point> arrived;
  int sink = spine::add_event_sink([&](const std::string& name, const nlohmann::ordered_json& payload) {
    auto at = Clock::now();
    std::lock_guard lock(mutex);
    if (name == "mail:catchup") caught_up = true;
    if (name == "mail:new") arrived.emplace(payload.value("subject", std::string()), at);
    cv.notify_all();
  });
  auto stop = gmail::watch_gmail_account(handle, account);
  {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 30s, [&] { return caught_up; })) {
      std::fprintf(stderr, "the Gmail watcher did not catch up\n");
      return 1;
    }
  }
  std::vector<double> ms;
  nlohmann::json messages = nlohmann::json::object(), history = nlohmann::json::array();
  for (int i = 0; i < rounds; ++i) {
    std::string subject = "Gmail latency " + std::to_string(i);
    std::string id = "18cb" + std::to_string(100000000000 + i);
    messages[id] = {{"threadId", id},
                    {"labelIds", nlohmann::json::array({"INBOX", "UNREAD"})},
                    {"raw", "From: Sender <sender@example.com>\r\nTo: bench@gmail.test\r\nSubject: " + subject +
                                "\r\n\r\nBody.\r\n"}};
    const std::string record = std::to_string(1001 + i);
    history.push_back({{"id", record},
                       {"messagesAdded", nlohmann::json::array({nlohmann::json{
                                             {"message", {{"id", id}, {"labelIds", nlohmann::json::array({"INBOX"})}}}}})}});
    auto start = Clock::now();
    google.set_state({{"messages", messages}, {"history", history}, {"historyId", record}});
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 60s, [&] { return arrived.contains(subject); })) {
      std::fprintf(stderr, "no mail:new for %s\n", subject.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(arrived[subject] - start).count());
  }
  stop();
  spine::remove_event_sink(sink);
  auto st = stats(ms);
  std::printf("gmail new mail latency over %zu history changes: median %.1f ms, worst %.1f ms, best %.1f ms\n",
              ms.size(), st.median, st.worst, st.best);
  std::this_thread::sleep_for(1s);  // lets the stopped watcher finish its last request
  return 0;
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("%s new mail latency over %zu deliveries: median %.1f ms, worst %.1f ms, best %.1f ms\n", what, ms.size(),
              median, ms.back(), ms.front());
}

// The Outlook watcher with its release timings against the Graph stand-in;
// the deliveries come at random moments of the poll interval.
bool outlook_latency(const spine::AppHandle& handle, int rounds, std::mutex& mutex, std::condition_variable& cv,
                     std::map<std::string, Clock::time_point>& arrived) {
  peers::StandinPeer graph("microsoft", true);
  ::setenv("SSL_CERT_FILE", graph.ca_file().c_str(), 1);
  outlook::OutlookSettings s;
  s.authority = graph.origin() + "/consumers";
  s.graph_base = graph.origin();
  outlook::set_outlook_settings(s);
  graph.set_state({{"refreshTokens", nlohmann::json::array({"M.R3-bench"})}});
  accounts::Account account;
  account.id = "bench-outlook";
  account.provider = "outlook";
  account.email = "bench@outlook.test";
  account.status = "connected";
  account.password = "M.R3-bench";
  if (auto saved = accounts::save_accounts(handle, {account}); !saved) {
    std::fprintf(stderr, "save_accounts: %s\n", saved.error().c_str());
    return false;
  }
  auto watcher = outlook::watch_outlook_account(handle, account);
  bool caught_up = false;
  for (int i = 0; i < 300 && !caught_up; ++i) {
    std::this_thread::sleep_for(100ms);
    for (auto& r : graph.requests()) caught_up = caught_up || r["path"] == "/v1.0/me/mailFolders/Inbox/messages";
  }
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 5000));
    std::string subject = "Outlook latency " + std::to_string(i);
    std::string raw = "From: Sender <sender@example.com>\r\nTo: bench@outlook.test\r\nSubject: " + subject +
                      "\r\n\r\nBody.\r\n";
    auto start = Clock::now();
    graph.post("/test/deliver", {{"raw", raw}});
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 60s, [&] { return arrived.contains(subject); })) {
      std::fprintf(stderr, "no mail:new for %s\n", subject.c_str());
      return false;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(arrived[subject] - start).count());
  }
  watcher->request_stop();
  report("Outlook (5 s polls)", ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  int outlook_rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  int gmail = argc > 3 ? std::atoi(argv[3]) : 20;
  int bursts = argc > 4 ? std::atoi(argv[4]) : 5;
  const std::string user = "bench@mail.test";
  const std::string password = "abcd-efgh-ijkl-mnop";
  peers::KeyringPeer keyring;
  peers::DovecotOptions options;
  options.users = {{user, password}};
  peers::DovecotPeer dovecot(options);
  ::setenv("SSL_CERT_FILE", dovecot.ca_file().c_str(), 1);
  imap::set_imap_settings({"127.0.0.1", dovecot.port()});

  std::string data_dir = peers::make_temp_dir("tandrel-bench-latency");
  spine::init_log_file(data_dir);
  // The watcher logs this just before it sends IDLE.
  auto idle_waits = [] {
    std::ifstream log(spine::log_file_path().value_or(""));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("stage=watch.idle.wait") != std::string::npos;
    return n;
  };
  auto until_idling = [&](std::size_t count) {
    auto give_up = Clock::now() + 30s;
    while (idle_waits() < count)
      if (Clock::now() > give_up) return false;
      else std::this_thread::sleep_for(2ms);
    // The IDLE command's own round trip on loopback takes well under this.
    std::this_thread::sleep_for(50ms);
    return true;
  };
  spine::AppState state;
  spine::AppHandle handle{&state, nullptr, data_dir};
  accounts::Account account;
  account.id = "bench";
  account.provider = "icloud";
  account.email = user;
  account.status = "connected";
  account.password = password;
  if (auto saved = accounts::save_accounts(handle, {account}); !saved) {
    std::fprintf(stderr, "save_accounts: %s\n", saved.error().c_str());
    return 1;
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;
  std::map<std::string, Clock::time_point> arrived;
  int sink = spine::add_event_sink([&](const std::string& name, const nlohmann::ordered_json& payload) {
    auto at = Clock::now();
    std::lock_guard lock(mutex);
    if (name == "account:status" && payload.value("status", std::string()) == "connected") connected = true;
    if (name == "mail:new") arrived.emplace(payload.value("subject", std::string()), at);
    cv.notify_all();
  });

  auto watcher = imap::watch_account(handle, account, password);
  {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 30s, [&] { return connected; })) {
      std::fprintf(stderr, "the watcher did not connect\n");
      return 1;
    }
  }

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    if (!until_idling(static_cast<std::size_t>(i) + 1)) {
      std::fprintf(stderr, "the watcher did not go back to IDLE\n");
      return 1;
    }
    std::string subject = "Latency " + std::to_string(i);
    std::string raw = "From: Sender <sender@example.com>\r\nTo: " + user + "\r\nSubject: " + subject +
                      "\r\nMessage-ID: <latency-" + std::to_string(i) + "@example.com>\r\n\r\nBody " +
                      std::to_string(i) + ".\r\n";
    auto start = Clock::now();
    dovecot.deliver(user, raw);
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 120s, [&] { return arrived.contains(subject); })) {
      std::fprintf(stderr, "no mail:new for %s\n", subject.c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(arrived[subject] - start).count());
  }
  // A large message wakes the watcher; while it fetches that one, a burst
  // of small ones arrives, which the server tells of in the answers to
  // that fetch and not again in the IDLE after it.
  auto wakeups = [] {
    std::ifstream log(spine::log_file_path().value_or(""));
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) n += line.find("stage=watch.idle.wakeup") != std::string::npos;
    return n;
  };
  std::string large_body;
  while (large_body.size() < (16u << 20)) large_body += "A line of a large message that takes a while to fetch.\r\n";
  std::vector<double> burst_ms;
  constexpr int kBurst = 6;
  for (int b = 0; b < bursts; ++b) {
    // Back in IDLE after the last pass.
    std::this_thread::sleep_for(500ms);
    if (!until_idling(idle_waits())) {
      std::fprintf(stderr, "the watcher did not go back to IDLE\n");
      return 1;
    }
    auto mail = [&](const std::string& subject, const std::string& body) {
      return "From: Sender <sender@example.com>\r\nTo: " + user + "\r\nSubject: " + subject + "\r\nMessage-ID: <" +
             std::to_string(std::hash<std::string>{}(subject)) + "@example.com>\r\n\r\n" + body;
    };
    std::vector<std::pair<std::string, Clock::time_point>> sent;
    const std::size_t woken = wakeups();
    const std::string large = "Burst " + std::to_string(b) + " large";
    sent.emplace_back(large, Clock::now());
    dovecot.deliver(user, mail(large, large_body));
    for (auto give_up = Clock::now() + 60s; wakeups() == woken;) {
      if (Clock::now() > give_up) {
        std::fprintf(stderr, "the watcher did not wake up for %s\n", large.c_str());
        return 1;
      }
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < kBurst; ++i) {
      std::string subject = "Burst " + std::to_string(b) + "." + std::to_string(i);
      sent.emplace_back(subject, Clock::now());
      dovecot.deliver(user, mail(subject, "Body.\r\n"));
      std::this_thread::sleep_for(5ms);
    }
    std::unique_lock lock(mutex);
    for (const auto& [subject, at] : sent) {
      // Far past the goal: the figure then shows how late it came.
      if (!cv.wait_for(lock, 120s, [&, &subject = subject] { return arrived.contains(subject); })) {
        std::fprintf(stderr, "no mail:new for %s\n", subject.c_str());
        return 1;
      }
      burst_ms.push_back(std::chrono::duration<double, std::milli>(arrived[subject] - at).count());
    }
  }
  watcher->request_stop();

  report("iCloud (IDLE)", ms);

  if (outlook_rounds > 0 && !outlook_latency(handle, outlook_rounds, mutex, cv, arrived)) return 1;
  spine::remove_event_sink(sink);
  int rc = gmail > 0 ? gmail_rounds(gmail, data_dir) : 0;
  peers::remove_tree(data_dir);
  if (!burst_ms.empty()) {
    auto st = stats(burst_ms);
    std::printf("iCloud (IDLE) bursts of %d deliveries 5 ms apart while the watcher fetches a 16 MiB message, over %zu "
                "deliveries: median %.1f ms, worst %.1f ms (goal: worst within 5000 ms)\n",
                kBurst, burst_ms.size(), st.median, st.worst);
  }
  return rc;
}
