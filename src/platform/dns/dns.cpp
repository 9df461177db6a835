/*
 * Looks up the IPv4 addresses of a name, through the system's name servers or one given server,
 * and parses the text form of such a server. A query runs on its own resolver state and hands the
 * raw reply to a reader that follows aliases and collects the matching addresses. A name that does
 * not exist and a name without addresses are ordinary answers; the error side is for look-ups that
 * failed or replies that could not be read.
 */
#include "platform/dns/dns.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <vector>

namespace dns {

std::optional<Server> parse_server(std::string_view text) {
  Server s;
  std::string_view host = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    auto port = text.substr(colon + 1);
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole rest must be a number: "53x" stops early, and an empty port fails to parse. Port 0
    // is refused as well.
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    s.port = static_cast<std::uint16_t>(v);
  }
  in_addr a{};
  s.ipv4 = std::string(host);
  // The copy in ipv4 gives inet_pton the terminated string it needs. Host names and IPv6 text are
  // refused here or at the port.
  if (inet_pton(AF_INET, s.ipv4.c_str(), &a) != 1) return std::nullopt;
  return s;
}

namespace {

// Compares as DNS does: ASCII case and one final dot make no difference, so "Example.com." equals
// "example.com".
bool same_name(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Only the records of the name asked count, and of the aliases it leads to:
// a server may add records for other names, which say nothing of this one.
std::expected<AAnswer, std::string> read_answer(const unsigned char* buf, int len, const std::string& name) {
  ns_msg msg;
  if (ns_initparse(buf, len, &msg) != 0) return std::unexpected("the resolver's answer could not be read");
  std::vector<ns_rr> records;
  for (int i = 0, n = ns_msg_count(msg, ns_s_an); i < n; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0) return std::unexpected("the resolver's answer could not be read");
    if (ns_rr_class(rr) == ns_c_in) records.push_back(rr);
  }
  std::vector<std::string> names{name};
  auto named = [&](const ns_rr& rr) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(ns_rr_name(rr), n); });
  };
  // Each pass adds at most one alias; a loop of aliases ends with the records.
  for (std::size_t pass = 0, grew = 1; grew && pass < records.size(); ++pass) {
    grew = 0;
    for (const auto& rr : records) {
      if (ns_rr_type(rr) != ns_t_cname || !named(rr)) continue;
      std::array<char, NS_MAXDNAME> target{};
      // An alias target may be compressed, pointing back into the message, so the whole message is
      // passed along.
      if (ns_name_uncompress(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target.data(), target.size()) < 0)
        return std::unexpected("the resolver's answer could not be read");
      // A name already known is not added again, which is what stops a->b, b->a.
      if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return same_name(n, target.data()); })) {
        names.emplace_back(target.data());
        grew = 1;
      }
    }
  }
  AAnswer out{AAnswer::Kind::Addresses, {}};
  for (const auto& rr : records) {
    // inet_ntop reads four bytes, so a record of any other length is skipped.
    if (ns_rr_type(rr) != ns_t_a || ns_rr_rdlen(rr) != 4 || !named(rr)) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, ns_rr_rdata(rr), text.data(), text.size());
    out.addresses.emplace_back(text.data());
  }
  // Only other records (a chain of aliases): the name has no address.
  if (out.addresses.empty()) out.kind = AAnswer::Kind::NoRecords;
  return out;
}

}  // namespace

std::expected<AAnswer, std::string> query_a(const std::string& name, const Resolver& resolver) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return std::unexpected("the system's resolver could not be set up");
  // The wait is in whole seconds and at least 1, even for a zero timeout; with retry at 1 the
  // servers are tried once.
  state.retrans = static_cast<int>(std::max<std::chrono::seconds::rep>(1, resolver.timeout.count()));
  state.retry = 1;
  if (resolver.server) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(resolver.server->port);
    inet_pton(AF_INET, resolver.server->ipv4.c_str(), &sa.sin_addr);
    // Takes the place of the system's first server, and a count of 1 keeps the others from being
    // asked. The address must already be in the form parse_server accepts.
    state.nsaddr_list[0] = sa;
    state.nscount = 1;
  }
  std::array<unsigned char, 4096> buf{};
  int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_a, buf.data(), static_cast<int>(buf.size()));
  int herr = state.res_h_errno;
  res_nclose(&state);
  // res_nquery can return the reply's full length even when it was larger than the buffer, so the
  // length is capped to what was stored.
  if (len >= 0) return read_answer(buf.data(), std::min<int>(len, static_cast<int>(buf.size())), name);
  switch (herr) {
    case HOST_NOT_FOUND: return AAnswer{AAnswer::Kind::NoSuchName, {}};
    // A reply with no answer records at all ends up here; one holding just aliases gets the same
    // kind from read_answer.
    case NO_DATA: return AAnswer{AAnswer::Kind::NoRecords, {}};
    case TRY_AGAIN: return std::unexpected("the resolver gave no answer in time, or failed");
    case NO_RECOVERY: return std::unexpected("the resolver refused the query");
    default: return std::unexpected("the look-up failed");
  }
}

}  // namespace dns
