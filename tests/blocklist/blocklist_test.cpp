// The domain block list through the C library's resolver, pointed at the
// local DNS stand-in that answers as the list does: listings, refusal and
// error codes, failure answers and silence.
#include "app/commands.h"
#include "blocklist/blocklist.h"
#include "peers/dns_peer.h"
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

using nlohmann::json;

namespace {

// Keyed by the full name that is queried: the domain followed by the list's zone. A string is one
// address or a failure word, an array is several addresses, and an object gives the records to
// send with their own names. A name without an entry, such as the one for fine.example, is
// answered with NXDOMAIN.
const json kAnswers = {
    {"listed.example.dbl.spamhaus.org", "127.0.1.2"},
    {"abused.example.dbl.spamhaus.org", json::array({"127.0.1.102", "127.0.0.9"})},
    {"other-code.example.dbl.spamhaus.org", "127.0.0.2"},
    {"public-resolver.example.dbl.spamhaus.org", "127.255.255.254"},
    {"too-many.example.dbl.spamhaus.org", "127.255.255.255"},
    {"address-query.example.dbl.spamhaus.org", "127.0.1.255"},
    {"rewritten.example.dbl.spamhaus.org", "192.0.2.80"},
    {"servfail.example.dbl.spamhaus.org", "servfail"},
    {"refused.example.dbl.spamhaus.org", "refused"},
    {"nodata.example.dbl.spamhaus.org", "nodata"},
    {"silent.example.dbl.spamhaus.org", "silent"},
    // Records the server adds for other names say nothing of the name asked;
    // an alias of the name asked leads to its records.
    {"foreign.example.dbl.spamhaus.org", {{"records", {{{"name", "other.example.dbl.spamhaus.org"}, {"a", "127.0.1.2"}}}}}},
    {"foreign-beside.example.dbl.spamhaus.org",
     {{"records",
       {{{"name", "other.example.dbl.spamhaus.org"}, {"a", "127.0.1.2"}},
        {{"name", "foreign-beside.example.dbl.spamhaus.org"}, {"a", "127.0.0.2"}}}}}},
    {"aliased.example.dbl.spamhaus.org",
     {{"records",
       {{{"name", "aliased.example.dbl.spamhaus.org"}, {"cname", "Entry.List.Example"}},
        {{"name", "entry.list.example"}, {"a", "127.0.1.2"}}}}}},
    {"alias-elsewhere.example.dbl.spamhaus.org",
     {{"records",
       {{{"name", "alias-elsewhere.example.dbl.spamhaus.org"}, {"cname", "one.list.example"}},
        {{"name", "two.list.example"}, {"a", "127.0.1.2"}}}}}},
    {"alias-loop.example.dbl.spamhaus.org",
     {{"records",
       {{{"name", "alias-loop.example.dbl.spamhaus.org"}, {"cname", "back.list.example"}},
        {{"name", "back.list.example"}, {"cname", "alias-loop.example.dbl.spamhaus.org"}}}}}},
};

// Set by Env before the first test and deleted after the last, so it may be used inside tests but
// not while statics are being initialised.
peers::DnsPeer* peer = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { peer = new peers::DnsPeer(kAnswers); }
  void TearDown() override { delete peer; }
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The settings outlast a single test, so each test that asks sets them first. Starting from a
// fresh object also puts the enabled flag back to its default after the test that turns it off.
void point_at_peer() {
  blocklist::BlocklistSettings s;
  s.resolver.server = dns::Server{"127.0.0.1", peer->port()};
  blocklist::set_blocklist_settings(s);
}

// The command's answer as the page receives it: the verdict, or the error.
std::string ask(const std::string& domain) {
  // Sends the command through a real dispatcher and blocks on the future until the callback has
  // run; that wait is what keeps the captured promise alive long enough. The result takes three
  // shapes: a string is a verdict, an object with "unchecked" is a name that was never asked
  // about, and an error means the lookup itself gave no verdict. Each gets its own prefix so the
  // table can tell them apart.
  app::Dispatcher d;
  app::register_sweep_commands(d);
  std::promise<app::CommandResult> done;
  auto fut = done.get_future();
  EXPECT_TRUE(d.dispatch(spine::AppHandle{}, "check_domain_blocklist", {{"domain", domain}},
                         [&done](const app::CommandResult& r) { done.set_value(r); }));
  auto r = fut.get();
  if (r && r->is_object()) return "unchecked for this name: " + r->at("unchecked").get<std::string>();
  return r ? r->get<std::string>() : "could not check: " + r.error().get<std::string>();
}

TEST(Blocklist, TellsListedNotListedAndCouldNotCheckApart) {
  point_at_peer();
  struct Case {
    const char* domain;
    std::string answer;
  };
  const Case cases[] = {
      {"listed.example", "listed"},
      {"Listed.Example", "listed"},
      {"abused.example", "listed"},
      {"fine.example", "not_listed"},  // NXDOMAIN
      {"nodata.example", "not_listed"},
      {"other-code.example", "not_listed"},
      {"public-resolver.example", "could not check: the block list refused the query with 127.255.255.254"},
      {"too-many.example", "could not check: the block list refused the query with 127.255.255.255"},
      {"address-query.example", "could not check: the block list refused the query with 127.0.1.255"},
      {"rewritten.example", "could not check: the resolver answered 192.0.2.80, which is no answer of the block list"},
      {"servfail.example", "could not check: the resolver gave no answer in time, or failed"},
      {"refused.example", "could not check: the resolver gave no answer in time, or failed"},
      {"silent.example", "could not check: the resolver gave no answer in time, or failed"},
      {"foreign.example", "not_listed"},
      {"foreign-beside.example", "not_listed"},
      {"aliased.example", "listed"},
      {"alias-elsewhere.example", "not_listed"},
      {"alias-loop.example", "not_listed"},
      {"listed.example.", "listed"},
      // Names refused before asking: the resolver is not at fault.
      {"bad domain.example", "unchecked for this name: not a domain name"},
      {"", "unchecked for this name: not a domain name"},
      {"bad..domain.example", "unchecked for this name: not a domain name"},
      {"listed.example..", "unchecked for this name: not a domain name"},
      {".", "unchecked for this name: not a domain name"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.domain), c.answer) << c.domain;
}

// The peer is still configured and would answer "listed" for this name, so the error shows that
// the flag alone stops the lookup.
TEST(Blocklist, WithoutAResolverNothingIsAsked) {
  blocklist::BlocklistSettings s;
  s.resolver.server = dns::Server{"127.0.0.1", peer->port()};
  s.enabled = false;
  blocklist::set_blocklist_settings(s);
  EXPECT_EQ(ask("listed.example"), "could not check: no resolver to ask");
}

TEST(Blocklist, ServerAddressesAreReadStrictly) {
  // A port that is left out becomes 53.
  EXPECT_EQ(dns::parse_server("127.0.0.1:5353")->port, 5353);
  EXPECT_EQ(dns::parse_server("127.0.0.1")->port, 53);
  // Refused in turn: empty text, a host name, an empty port, port 0, a port above 65535, trailing
  // characters after the port, and an IPv6 address.
  for (const char* bad : {"", "localhost:53", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:53x", "::1"})
    EXPECT_FALSE(dns::parse_server(bad)) << bad;
}

}  // namespace
