// The sender-domain block list, asked through the system's resolver as a
// mail server's filter asks it: "<domain>.<zone>" A records. A public
// resolver gets no verdict from the list (it answers such resolvers with a
// refusal code), so every answer that is not a verdict is told apart from
// "not listed".
#pragma once
#include "platform/dns/dns.h"

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

namespace blocklist {

struct BlocklistSettings {
  std::string zone = "dbl.spamhaus.org";
  dns::Resolver resolver;
  // Off in test builds without a DNS stand-in: no query leaves the machine.
  bool enabled = true;
};

BlocklistSettings blocklist_settings();
void set_blocklist_settings(BlocklistSettings settings);

enum class Verdict { Listed, NotListed };

// The verdict of one answer; an error says why the answer gives none (a
// refusal or error code of the list, an address that is not the list's).
std::expected<Verdict, std::string> verdict_of(const dns::AAnswer& answer);

// Lower-cased domain without its trailing dot, or an error for a text that
// is no host name.
std::expected<std::string, std::string> query_domain(std::string_view domain);

// Why a look-up gave no verdict. A name refused before asking says nothing
// of the resolver, so only the other reasons are the resolver's (or the
// list's) own, and likely to hold for the next name too.
struct Unchecked {
  std::string reason;
  bool resolver_failed = true;
};

// One look-up on the blocking pool.
asio::awaitable<std::expected<Verdict, Unchecked>> check_domain(std::string domain);

}  // namespace blocklist
