// Fetches the newest 500 messages of a local Dovecot INBOX holding a few
// thousand and prints messages per second: our bulk fetch (with and without
// turning answers into records), and beside it mbsync pulling the same 500
// from the same server, so the ratio can be read in one run.
//
//   bench_imap_fetch [messages-in-inbox=3000] [rounds=3]
#include "spine/log.h"
#include "imap/fetch.h"
#include "peers/dovecot_peer.h"

#include "../analysis/corpus.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFetched = 500;
const std::string kUser = "bench@mail.test";
const std::string kPassword = "bench-password";

double best_seconds(int rounds, const std::function<bool()>& run) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string line(const std::string& what, double seconds) {
  if (seconds < 0) return fmt::format("  {:<48} failed", what);
  return fmt::format("  {:<48} {:7.3f} s  {:7.0f} messages/s", what, seconds, kFetched / seconds);
}

// One mbsync pull of the newest 500 into a fresh local Maildir.
bool run_mbsync(const peers::DovecotPeer& peer, const std::string& work, bool fsync) {
  peers::remove_tree(work);
  std::string conf = work + "/mbsyncrc";
  peers::write_file(work + "/local/.keep", "");
  peers::write_file(conf, fmt::format(R"(FSync {}
IMAPAccount bench
Host localhost
Port {}
User {}
Pass {}
SSLType IMAPS
CertificateFile {}

IMAPStore remote
Account bench

MaildirStore local
Path {}/local/
Inbox {}/local/INBOX

Channel bench
Far :remote:INBOX
Near :local:INBOX
Sync Pull
Create Near
MaxMessages {}
ExpireUnread yes
SyncState {}/state/
)",
                                      fsync ? "yes" : "no", peer.port(), kUser, kPassword, peer.ca_file(), work, work,
                                      kFetched, work));
  peers::write_file(work + "/state/.keep", "");
  std::string cmd = "mbsync -q -c '" + conf + "' bench >'" + work + "/mbsync.log' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (total < kFetched || rounds < 1) {
    fmt::print(stderr, "usage: bench_imap_fetch [messages >= 500] [rounds >= 1]\n");
    return 2;
  }

  peers::DovecotOptions options;
  options.users = {{kUser, kPassword}};
  peers::DovecotPeer peer(options);
  ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  imap::set_imap_settings({"127.0.0.1", peer.port()});
  std::string data = peers::make_temp_dir("tandrel-bench-imap");
  spine::init_log_file(data);

  auto corpus = make_corpus(total, 42);
  std::size_t bytes = 0;
  std::time_t start_date = std::time(nullptr) - static_cast<std::time_t>(total) * 60;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    peer.add_message(kUser, corpus[i], start_date + static_cast<std::time_t>(i) * 60, i % 3 == 0);
    bytes += corpus[i].size();
  }

  auto conn = imap::connect_sync_inner(kUser, kPassword);
  if (!conn) {
    fmt::print(stderr, "connect: {}\n", conn.error());
    return 1;
  }
  auto mailbox = imap::select_inbox(conn->session);
  if (!mailbox) {
    fmt::print(stderr, "select: {}\n", mailbox.error());
    return 1;
  }
  std::vector<std::uint32_t> seqs;
  for (std::uint32_t s = mailbox->exists - kFetched + 1; s <= mailbox->exists; ++s) seqs.push_back(s);
  std::string set = imap::id_set(seqs);
  // The first pass lets the server build its caches; it is not counted.
  (void)imap::fetch_bulk_seqs(conn->session, set, imap::kFetchItems);

  double raw = best_seconds(rounds, [&] {
    auto f = imap::fetch_bulk_seqs(conn->session, set, imap::kFetchItems);
    return f && f->size() == kFetched;
  });
  double records = best_seconds(rounds, [&] {
    auto r = imap::fetch_messages_by_identifier_set(conn->session, "bench", seqs, imap::kFetchItems, nullptr,
                                                    imap::fetch_bulk_seqs, imap::fetch_bulk_seqs);
    return r && r->size() == kFetched;
  });
  double full = best_seconds(rounds, [&] {
    auto r = imap::fetch_inbox_messages_sync(kUser, kPassword, "bench", "icloud", 90, nullptr, 0, 1);
    return r.has_value() && r->size() == kFetched;
  });

  std::string work = data + "/mbsync";
  double mbsync_fsync = best_seconds(rounds, [&] { return run_mbsync(peer, work, true); });
  double mbsync_nofsync = best_seconds(rounds, [&] { return run_mbsync(peer, work, false); });

  fmt::print("imap_fetch: INBOX of {} messages ({:.1f} MB) on a local Dovecot over TLS; newest {} fetched; best of {}\n",
             total, bytes / 1e6, kFetched, rounds);
  fmt::print("{}\n", line("tandrel: one bulk FETCH (client only)", raw));
  fmt::print("{}\n", line("tandrel: bulk FETCH + records (analysis)", records));
  fmt::print("{}\n", line("tandrel: recent-inbox fetch (connect..records)", full));
  fmt::print("{}\n", line("mbsync: pull into a Maildir (FSync yes)", mbsync_fsync));
  fmt::print("{}\n", line("mbsync: pull into a Maildir (FSync no)", mbsync_nofsync));
  if (full > 0 && mbsync_fsync > 0 && mbsync_nofsync > 0)
    fmt::print("  ratio, recent-inbox fetch against mbsync: {:.2f}x (FSync yes), {:.2f}x (FSync no)\n",
               mbsync_fsync / full, mbsync_nofsync / full);
  peers::remove_tree(data);
  return 0;
}
