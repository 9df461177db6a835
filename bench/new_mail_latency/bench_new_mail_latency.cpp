// Time from a delivery into a local Dovecot INBOX (a Maildir rename, as a
// delivery agent does it) to the "mail:new" event in the core, for an
// idling watcher: median and worst of 100 deliveries, one at a time. Each
// delivery waits until the watcher is back in IDLE, so that the figure is an
// idle watcher's notification and not the restart of its IDLE.
#include "accounts/account_store.h"
#include "spine/app_handle.h"
#include "spine/events.h"
#include "spine/log.h"
#include "imap/session.h"
#include "imap/watcher.h"
#include "peers/dovecot_peer.h"
#include "peers/keyring_peer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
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
  watcher->request_stop();
  spine::remove_event_sink(sink);

  std::sort(ms.begin(), ms.end());
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("new mail latency over %zu deliveries: median %.1f ms, worst %.1f ms, best %.1f ms\n", ms.size(), median,
              ms.back(), ms.front());
  peers::remove_tree(data_dir);
  return 0;
}
