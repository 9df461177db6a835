// Against a scripted IMAP server on loopback (TLS, the test CA):
//  - a recent-inbox fetch of 500 messages (the newest the fetch reads) of
//    which `failing` are refused at every FETCH: the diagnostic log's lines
//    and bytes per pass, and how many such passes fill the 5 MiB before the
//    log is moved aside (one pass a minute is 1,440 a day);
//  - subscription scans of 60 messages with 20 and 40 whose answers kill
//    the connection at seeded places: messages read and connections per scan.
// usage: bench_failing_imap [failing] [passes]   (default 500 5)
#include "imap/fetch.h"
#include "imap/session.h"
#include "imap/subscription_scan.h"
#include "peers/dovecot_peer.h"
#include "peers/imap_script_server.h"
#include "spine/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string answer_of(std::uint32_t seq) {
  std::string h = fmt::format("From: News <news@b.example>\r\nSubject: u{}\r\nList-Unsubscribe: <https://b.example/u>\r\n\r\n",
                              seq + 100);
  return fmt::format("* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{2}}\r\nx\n)\r\n", seq, seq + 100,
                     h.size(), h);
}

// The answers of those of `seqs` that are not refused: a bulk answer
// leaves the refused out, and one asked for alone gets NO.
std::string answers_but(const std::vector<std::uint32_t>& seqs, const std::set<std::uint32_t>& refused) {
  std::string out;
  for (auto seq : seqs)
    if (!refused.contains(seq)) out += answer_of(seq);
  return out;
}

std::size_t lines_of(const std::string& path, std::size_t* bytes) {
  std::ifstream in(path);
  std::size_t n = 0;
  *bytes = 0;
  for (std::string line; std::getline(in, line); ++n) *bytes += line.size() + 1;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t failing = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 500;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr std::uint32_t kInbox = 500;
  const std::string dir = peers::make_temp_dir("tandrel-bench-failing-imap");
  peers::TlsFiles tls = peers::make_test_certificates(dir + "/ca");
  ::setenv("SSL_CERT_FILE", (dir + "/ca/ca.pem").c_str(), 1);
  spine::init_log_file(dir);
  const std::string log = spine::log_file_path().value_or("");

  std::set<std::uint32_t> refused;
  for (std::uint32_t seq = 1; seq <= std::min(failing, kInbox); ++seq) refused.insert(seq);
  std::vector<std::string> out;
  {
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& c) {
      peers::serve_recent_inbox(c, kInbox, [&](const std::vector<std::uint32_t>& seqs) { return answers_but(seqs, refused); });
    }, passes);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    std::size_t bytes_before = 0;
    const std::size_t before = lines_of(log, &bytes_before);
    for (int p = 0; p < passes; ++p) {
      std::size_t unreadable = 0;
      auto r = imap::fetch_inbox_messages_sync("me@mail.test", "pw", "bench", "icloud", 7, nullptr, 0, 1, &unreadable);
      if (!r && failing < kInbox) {
        std::fprintf(stderr, "fetch: %s\n", r.error().c_str());
        return 1;
      }
    }
    std::size_t bytes_after = 0;
    const std::size_t after = lines_of(log, &bytes_after);
    const double lines = static_cast<double>(after - before) / passes;
    const double bytes = static_cast<double>(bytes_after - bytes_before) / passes;
    std::size_t refused_lines = 0;
    {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);)
        refused_lines += line.find("fetch.messages.refused") != std::string::npos ||
                         line.find("fetch.messages.single") != std::string::npos;
    }
    out.push_back(fmt::format(
        "recent-inbox fetch of {} messages, {} refused at every FETCH: {:.1f} log lines and {:.0f} bytes a pass ({:.1f} of "
        "them about the refused messages); {:.0f} such passes before the 5 MiB log is moved aside (load {})",
        kInbox, refused.size(), lines, bytes, static_cast<double>(refused_lines) / passes, 5'242'880.0 / std::max(bytes, 1.0),
        load()));
  }
  for (std::uint32_t killers : {20u, 40u}) {
    std::mt19937 rng(116 + killers);
    std::vector<std::uint32_t> all;
    for (std::uint32_t seq = 1; seq <= 60; ++seq) all.push_back(seq);
    std::ranges::shuffle(all, rng);
    const std::set<std::uint32_t> kill(all.begin(), all.begin() + killers);
    std::atomic<int> connections{0};
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& c) {
      ++connections;
      peers::serve_recent_inbox(c, 60, [](const std::vector<std::uint32_t>& seqs) { return answers_but(seqs, {}); }, kill);
    }, 400);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    auto scan = imap::scan_subscriptions_sync("me@mail.test", "pw", "icloud", 0, 1, 7, nullptr);
    const std::size_t read = scan && !scan->empty() ? scan->front().count : 0;
    out.push_back(fmt::format("subscription scan of 60 messages with {} killers: {} of {} others read, {} connections{} (load {})",
                              killers, read, 60 - killers, connections.load(),
                              scan ? "" : fmt::format(", error: {}", scan.error()), load()));
  }
  peers::remove_tree(dir);
  for (const auto& l : out) std::printf("%s\n", l.c_str());
  return 0;
}
