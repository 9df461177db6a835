// Fetches the newest 500 messages of a local Dovecot INBOX of 3,000 and of
// 30,000 messages and prints messages per second: our bulk fetch (with and
// without turning answers into records) and the recent-inbox fetch, beside a
// bare client (connect, LOGIN, SELECT, one UID FETCH, bytes counted, nothing
// parsed) and mbsync pulling the same 500, with the ratios. The clients take
// turns round by round (the order rotating), and each figure is the median of
// its rounds. First the peak resident memory of fetches of 100 messages of
// 5 MB and 500 of 1 MB, each in a child process of its own; then a
// catch-up's window, texts of all found against the window's. The last line:
// the recent-inbox fetch against the bare client per inbox size (the bare
// client's time / ours).
//
//   bench_imap_fetch [rounds=5] [inbox sizes... = 3000 30000]
#include "spine/log.h"
#include "imap/fetch.h"
#include "peers/dovecot_peer.h"

#include "../analysis/corpus.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kFetched = 500;
const std::string kUser = "bench@mail.test";
const std::string kPassword = "bench-password";

struct Contender {
  std::function<bool()> run;
  std::vector<double> seconds;
  bool failed = false;
};

// Every contender once per round, the first one moving along each round, so
// that a machine getting busier or caches warming favour nobody. Medians;
// -1 for a contender that failed.
std::vector<double> interleaved_medians(int rounds, std::vector<Contender>& contenders) {
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < contenders.size(); ++k) {
      Contender& c = contenders[(k + static_cast<std::size_t>(r)) % contenders.size()];
      if (c.failed) continue;
      auto start = Clock::now();
      if (!c.run()) c.failed = true;
      c.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  std::vector<double> out;
  for (Contender& c : contenders) {
    if (c.failed || c.seconds.empty()) {
      out.push_back(-1);
      continue;
    }
    auto& v = c.seconds;
    std::sort(v.begin(), v.end());
    out.push_back(v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
  }
  return out;
}

std::string line(const std::string& what, double seconds) {
  if (seconds < 0) return fmt::format("  {:<48} failed", what);
  return fmt::format("  {:<48} {:7.3f} s  {:7.0f} messages/s", what, seconds, kFetched / seconds);
}

// The bare client: TLS, LOGIN, SELECT, one UID FETCH of the newest 500,
// reading until the tagged answer, counting bytes and nothing more.
bool run_bare(const peers::DovecotPeer& peer, const std::string& user) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, peer.ca_file().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  BIO* bio = BIO_new_ssl_connect(ctx);
  BIO_set_conn_hostname(bio, fmt::format("127.0.0.1:{}", peer.port()).c_str());
  bool ok = BIO_do_connect(bio) == 1 && BIO_do_handshake(bio) == 1;
  std::string pending;
  auto until = [&](const std::string& tag) {
    char buf[65536];
    for (;;) {
      auto at = pending.find("\r\n" + tag + " ");
      if (pending.starts_with(tag + " ") || at != std::string::npos) {
        bool good = pending.find(tag + " OK", at == std::string::npos ? 0 : at) != std::string::npos;
        pending.clear();
        return good;
      }
      // Keep only a tail: the answer's bytes are counted, not kept.
      if (pending.size() > (1u << 20)) pending.erase(0, pending.size() - 64);
      int n = BIO_read(bio, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  auto send = [&](const std::string& line) { return BIO_write(bio, line.data(), static_cast<int>(line.size())) > 0; };
  std::uint32_t exists = 0;
  if (ok) ok = send(fmt::format("a LOGIN \"{}\" \"{}\"\r\n", user, kPassword)) && until("a");
  if (ok) {
    ok = send("b SELECT INBOX\r\n");
    char buf[65536];
    while (ok) {
      int n = BIO_read(bio, buf, sizeof buf);
      if (n <= 0) ok = false;
      else pending.append(buf, static_cast<std::size_t>(n));
      if (pending.find("\r\nb OK") != std::string::npos) break;
    }
    auto at = pending.find(" EXISTS");
    if (at != std::string::npos) exists = static_cast<std::uint32_t>(std::stoul(pending.substr(pending.rfind("* ", at) + 2)));
    pending.clear();
  }
  if (ok && exists >= kFetched)
    ok = send(fmt::format("c FETCH {}:* (UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])\r\n",
                          exists - kFetched + 1)) &&
         until("c");
  BIO_free_all(bio);
  SSL_CTX_free(ctx);
  return ok && exists >= kFetched;
}

// Peak resident memory, in MB, of `work` run in a child process.
double peak_mb_in_child(const std::function<bool()>& work) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss / 1024.0;
}

// A message of about `bytes`: a short text part and a base64 attachment.
std::string large_message(std::size_t i, std::size_t bytes) {
  std::string m = fmt::format(
      "From: Sender {0} <s{0}@example.com>\r\nTo: me@mail.test\r\nSubject: large {0}\r\nMessage-ID: <large{0}@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "See the attached file.\r\n--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n",
      i);
  while (m.size() < bytes) m += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
  return m + "--b--\r\n";
}

// One mbsync pull of the newest 500 into a fresh local Maildir.
bool run_mbsync(const peers::DovecotPeer& peer, const std::string& work, bool fsync, const std::string& user) {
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
                                      fsync ? "yes" : "no", peer.port(), user, kPassword, peer.ca_file(), work, work,
                                      kFetched, work));
  peers::write_file(work + "/state/.keep", "");
  std::string cmd = "mbsync -q -c '" + conf + "' bench >'" + work + "/mbsync.log' 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// How many times faster ours is than the reference (times in seconds).
void ratio(const std::string& what, double ours, double reference) {
  if (ours > 0 && reference > 0) fmt::print("  ratio, {}: {:.2f}x\n", what, reference / ours);
}

// The recent-inbox fetch against the bare client (the bare time / ours), or
// NaN when a fetch failed.
double bench_inbox(peers::DovecotPeer& peer, const std::string& data, const std::string& user, std::size_t total,
                   int rounds, bool with_mbsync) {
  auto corpus = make_corpus(total, 42);
  std::size_t bytes = 0;
  std::time_t start_date = std::time(nullptr) - static_cast<std::time_t>(total) * 60;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    peer.add_message(user, corpus[i], start_date + static_cast<std::time_t>(i) * 60, i % 3 == 0);
    bytes += corpus[i].size();
  }
  corpus.clear();
  corpus.shrink_to_fit();

  auto conn = imap::connect_sync_inner(user, kPassword);
  if (!conn) {
    fmt::print(stderr, "connect: {}\n", conn.error());
    return std::nan("");
  }
  auto mailbox = imap::select_inbox(conn->session);
  if (!mailbox) {
    fmt::print(stderr, "select: {}\n", mailbox.error());
    return std::nan("");
  }
  std::vector<std::uint32_t> seqs;
  for (std::uint32_t s = mailbox->exists - kFetched + 1; s <= mailbox->exists; ++s) seqs.push_back(s);
  std::string set = imap::id_set(seqs);
  // The first pass lets the server build its caches; it is not counted.
  (void)imap::fetch_bulk_seqs(conn->session, set, imap::kFetchItems);

  std::string work = data + "/mbsync";
  std::vector<Contender> contenders = {
      {[&] {
         imap::start_operation(conn->session);
         auto f = imap::fetch_bulk_seqs(conn->session, set, imap::kFetchItems);
         return f && f->size() == kFetched;
       }},
      {[&] {
         imap::start_operation(conn->session);
         auto r = imap::fetch_messages_by_identifier_set(conn->session, "bench", seqs, imap::kFetchItems, nullptr,
                                                         imap::fetch_bulk_seqs, imap::fetch_bulk_seqs);
         return r && r->size() == kFetched;
       }},
      {[&] {
         auto r = imap::fetch_inbox_messages_sync(user, kPassword, "bench", "icloud", 90, nullptr, 0, 1);
         return r.has_value() && r->size() == kFetched;
       }},
      {[&] { return run_bare(peer, user); }},
  };
  if (with_mbsync) {
    contenders.push_back({[&] { return run_mbsync(peer, work, true, user); }});
    contenders.push_back({[&] { return run_mbsync(peer, work, false, user); }});
  }
  auto medians = interleaved_medians(rounds, contenders);
  double raw = medians[0], records = medians[1], full = medians[2], bare = medians[3];
  double mbsync_fsync = with_mbsync ? medians[4] : -1, mbsync_nofsync = with_mbsync ? medians[5] : -1;

  fmt::print("imap_fetch: INBOX of {} messages ({:.1f} MB) on a local Dovecot over TLS; newest {} fetched; "
             "medians of {} interleaved rounds\n",
             total, bytes / 1e6, kFetched, rounds);
  fmt::print("{}\n", line("tandrel: one bulk FETCH (client only)", raw));
  fmt::print("{}\n", line("tandrel: bulk FETCH + records (analysis)", records));
  fmt::print("{}\n", line("tandrel: recent-inbox fetch (connect..records)", full));
  fmt::print("{}\n", line("bare client: connect..UID FETCH (bytes only)", bare));
  if (with_mbsync) {
    fmt::print("{}\n", line("mbsync: pull into a Maildir (FSync yes)", mbsync_fsync));
    fmt::print("{}\n", line("mbsync: pull into a Maildir (FSync no)", mbsync_nofsync));
  }
  ratio("recent-inbox fetch against the bare client (goal >= 0.90)", full, bare);
  ratio("bulk FETCH (client only) against the bare client", raw, bare);
  if (with_mbsync) {
    ratio("recent-inbox fetch against mbsync FSync yes (goal >= 3)", full, mbsync_fsync);
    ratio("recent-inbox fetch against mbsync FSync no", full, mbsync_nofsync);
  }
  return full > 0 && bare > 0 ? bare / full : std::nan("");
}

// A watcher's catch-up of a 12-hour window, whose search reaches back to the
// UTC day before the window's start: the texts of every message found (as
// the catch-up did before it read the dates first) against those of the
// window only. Times and the message bytes asked for.
void bench_catch_up(peers::DovecotPeer& peer, const std::string& user, int rounds) {
  constexpr std::size_t kMessages = 360;  // one every 8 minutes over 48 hours
  constexpr std::uint64_t kWindowMs = 12 * 3600 * 1000ull;
  auto corpus = make_corpus(kMessages, 7);
  const std::time_t now = std::time(nullptr);
  for (std::size_t i = 0; i < corpus.size(); ++i)
    peer.add_message(user, corpus[i], now - static_cast<std::time_t>(kMessages - i) * 480);
  corpus.clear();
  auto conn = imap::connect_sync_inner(user, kPassword);
  if (!conn) return (void)fmt::print(stderr, "catch-up connect: {}\n", conn.error());
  auto mailbox = imap::select_inbox(conn->session);
  if (!mailbox) return (void)fmt::print(stderr, "catch-up select: {}\n", mailbox.error());
  const std::uint64_t since = static_cast<std::uint64_t>(now) * 1000 - kWindowMs;
  const std::string criteria =
      imap::recent_search_criteria(mailbox->exists, imap::imap_date_from_unix_seconds(since / 1000 - 12 * 3600));
  auto found = conn->session.search(criteria);
  if (!found) return (void)fmt::print(stderr, "catch-up search: {}\n", found.error().message);
  auto seqs = imap::cap_recent_ids(*found);
  std::uint64_t bytes_found = 0, bytes_window = 0;
  std::size_t in_window = 0;
  if (auto sized = imap::fetch_bulk_seqs(conn->session, imap::id_set(seqs), "(UID RFC822.SIZE INTERNALDATE)")) {
    for (const auto& f : *sized) {
      const std::uint64_t size = f.rfc822_size.value_or(0);
      bytes_found += size;
      auto ms = f.internal_date ? imap_client::parse_internal_date(*f.internal_date) : std::nullopt;
      if (!ms || *ms > static_cast<std::int64_t>(since)) {
        bytes_window += size;
        ++in_window;
      }
    }
  }
  std::vector<Contender> contenders = {
      {[&] {
         imap::start_operation(conn->session);
         auto again = conn->session.search(criteria);
         if (!again) return false;
         std::vector<std::uint32_t> failed;
         auto r = imap::fetch_messages_by_identifier_set(conn->session, "bench", imap::cap_recent_ids(*again),
                                                         imap::kFetchItems, nullptr, imap::fetch_bulk_seqs,
                                                         imap::fetch_bulk_seqs, &failed);
         if (!r) return false;
         std::erase_if(*r, [&](const auto& m) { return m.internal_date_ms && *m.internal_date_ms <= since; });
         return r->size() == in_window;
       }},
      {[&] {
         imap::start_operation(conn->session);
         auto r = imap::fetch_inbox_messages_since_selected_session(conn->session, "bench", "icloud", since,
                                                                    mailbox->exists);
         return r && r->size() == in_window;
       }},
  };
  auto medians = interleaved_medians(rounds, contenders);
  fmt::print("imap_fetch catch-up: {} messages over 48 hours; a 12-hour window searched from the day before its start: "
             "{} found, {} inside; medians of {} interleaved rounds\n",
             kMessages, seqs.size(), in_window, rounds);
  auto shown = [](double seconds) { return seconds < 0 ? std::string("failed") : fmt::format("{:.3f} s", seconds); };
  fmt::print("  {:<48} {:>9}  {:6.2f} MB of messages asked for\n", "texts of every message found (before)",
             shown(medians[0]), bytes_found / 1e6);
  fmt::print("  {:<48} {:>9}  {:6.2f} MB of messages asked for\n", "dates first, texts of the window only",
             shown(medians[1]), bytes_window / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<std::size_t> totals;
  for (int i = 2; i < argc; ++i) totals.push_back(std::strtoul(argv[i], nullptr, 10));
  if (totals.empty()) totals = {3000, 30000};
  if (rounds < 1 || std::any_of(totals.begin(), totals.end(), [](auto t) { return t < kFetched; })) {
    fmt::print(stderr, "usage: bench_imap_fetch [rounds >= 1] [inbox sizes >= 500 ...]\n");
    return 2;
  }

  peers::DovecotOptions options;
  options.users = {{kUser, kPassword},
                   {"large5@mail.test", kPassword},
                   {"large1@mail.test", kPassword},
                   {"catchup@mail.test", kPassword}};
  for (std::size_t i = 0; i < totals.size(); ++i) options.users.emplace_back(fmt::format("inbox{}@mail.test", i), kPassword);
  peers::DovecotPeer peer(options);
  ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  imap::set_imap_settings({"127.0.0.1", peer.port()});
  std::string data = peers::make_temp_dir("tandrel-bench-imap");
  spine::init_log_file(data);

  // Memory first, while this process is still small: each child starts
  // from what the parent holds.
  struct MemoryCase {
    std::string user;
    std::size_t count, bytes;
  };
  for (const MemoryCase& m : {MemoryCase{"large5@mail.test", 100, 5u << 20}, MemoryCase{"large1@mail.test", 500, 1u << 20}}) {
    std::time_t when = std::time(nullptr) - 3600;
    for (std::size_t i = 0; i < m.count; ++i) peer.add_message(m.user, large_message(i, m.bytes), when);
    // A first fetch lets the server index the mailbox; it is not counted.
    (void)imap::inbox_count_sync(m.user, kPassword);
    std::size_t record_bytes = 0;
    double baseline = peak_mb_in_child([] { return true; });
    auto start = Clock::now();
    double peak = peak_mb_in_child([&] {
      auto r = imap::fetch_inbox_messages_sync(m.user, kPassword, "bench", "icloud", 90, nullptr, 0, 1);
      return r.has_value() && r->size() == m.count;
    });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // What the records alone must hold: every body is kept up to 500,000 bytes.
    record_bytes = m.count * std::min<std::size_t>(m.bytes, 500000);
    // Held at once: the chunk being read and the parser's buffer of it, the
    // chunk being analysed and the analysis workers' copies of its messages.
    double bound = baseline + record_bytes / 1048576.0 + 6 * (imap::kFetchChunkBytes >> 20) + 64;
    fmt::print("imap_fetch memory: {} messages of {} MB: peak resident {:.0f} MB (process before: {:.0f} MB; "
               "bound {:.0f} MB = before + records {:.0f} MB + 6 chunks of {} MB + 64 MB) in {:.2f} s {}\n",
               m.count, m.bytes >> 20, peak, baseline, bound, record_bytes / 1048576.0, imap::kFetchChunkBytes >> 20,
               seconds, peak >= 0 && peak <= bound ? "within" : "OVER THE BOUND");
  }

  bench_catch_up(peer, "catchup@mail.test", rounds);

  std::string summary = "fetch vs bare client:";
  bool all_ran = true;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    double r = bench_inbox(peer, data, fmt::format("inbox{}@mail.test", i), totals[i], rounds, true);
    all_ran = all_ran && !std::isnan(r);
    std::string size = totals[i] % 1000 == 0 ? fmt::format("{}k", totals[i] / 1000) : std::to_string(totals[i]);
    summary += fmt::format("{} {} {:.2f}", i ? "," : "", size, r);
  }
  peers::remove_tree(data);
  fmt::print("{}\n", summary);
  return all_ran ? 0 : 1;
}
