// The subscription scan: its grouping rule on message records, and the whole
// scan over a fixture mailbox on a real Dovecot on loopback.
#include "imap/subscription_scan.h"

#include "spine/events.h"
#include "imap/mail_fixture.h"
#include "peers/icloud_imap_env.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <mutex>

namespace {

using accounts::SubscriptionCandidate;
using accounts::SubscriptionDeliveryKind;

const std::string kPassword = "abcd-efgh-ijkl-mnop";

// One mailbox per scenario, because a scan counts everything in it and mail from another test
// would change the numbers.
class Env : public peers::IcloudImapEnv {
 public:
  Env() : IcloudImapEnv({"alice@example.org", "empty@example.org", "window@example.org", "spaces@example.org"}, kPassword, "tandrel-scan-data") {}
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Records the fraction of each scan:progress event for as long as the object lives. The sink holds
// a pointer to this object, so the destructor must unregister it; the mutex allows events to
// arrive on another thread, and also makes the class impossible to copy.
class ProgressCapture {
 public:
  ProgressCapture() {
    id_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      if (name != "scan:progress") return;
      std::lock_guard lock(mutex_);
      fractions_.push_back(payload.at("fraction").get<double>());
    });
  }
  ~ProgressCapture() { spine::remove_event_sink(id_); }
  std::vector<double> fractions() {
    std::lock_guard lock(mutex_);
    return fractions_;
  }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<double> fractions_;
};

// List-Id and List-Post stay unset, so a record counts as direct mail unless the test fills them
// in.
accounts::InboxMessage record(std::string from, std::string to, int score, std::vector<std::string> links = {}) {
  accounts::InboxMessage m;
  m.from = std::move(from);
  m.to = std::move(to);
  m.subject = "s";
  m.subscription_score = score;
  m.unsubscribe_links = std::move(links);
  return m;
}

TEST(SubscriptionGrouping, WhoQualifiesAndHowTheyAreKeyed) {
  // A message qualifies with a score of 50 or more, or with an unsubscribe link at any score: 49
  // without a link is out, 0 with a link is in. Of these six records the quiet one and the one
  // without an address drop out, which leaves four.
  std::vector<accounts::InboxMessage> messages;
  messages.push_back(record("Quiet <quiet@example.com>", "owner@example.org", 49));       // not counted
  messages.push_back(record("Loud <loud@example.com>", "Owner@Example.org", 50));         // direct
  messages.push_back(record("plain@example.com", "owner@example.org", 0, {"https://u"}));  // direct, no name
  auto listed = record("Digest <d@example.com>", "owner@example.org", 80);
  listed.list_id = "news@lists.example.com";
  messages.push_back(listed);
  auto posted = record("Poster <p@example.com>", "owner@example.org", 80);
  posted.list_post = "<mailto:Board@Example.net>";
  messages.push_back(posted);
  auto nobody = record("no address here", "owner@example.org", 90);
  messages.push_back(nobody);  // no key: skipped

  // The owner's address is in another case than in the records, and their mail must still count as
  // direct.
  auto got = imap::group_subscription_candidates(messages, "OWNER@example.org");
  ASSERT_EQ(got.size(), 4u);
  // Indexing by email works only because the four keys differ here; candidates of different kinds
  // may share an email.
  std::map<std::string, SubscriptionCandidate> by_key;
  for (const auto& c : got) by_key[c.email] = c;
  ASSERT_FALSE(by_key.contains("quiet@example.com"));
  EXPECT_EQ(by_key["loud@example.com"].delivery_kind, SubscriptionDeliveryKind::Direct);
  EXPECT_EQ(by_key["loud@example.com"].name, "Loud");
  EXPECT_EQ(by_key["loud@example.com"].sample_from, "Loud <loud@example.com>");
  EXPECT_EQ(by_key["plain@example.com"].name, "");
  // With no display name the sample is the bare address, without angle brackets.
  EXPECT_EQ(by_key["plain@example.com"].sample_from, "plain@example.com");
  EXPECT_EQ(by_key["plain@example.com"].sample_to, "owner@example.org");
  EXPECT_EQ(by_key["news@lists.example.com"].domain, "lists.example.com");
  EXPECT_EQ(by_key["news@lists.example.com"].list_id, "news@lists.example.com");
  EXPECT_EQ(by_key["board@example.net"].delivery_kind, SubscriptionDeliveryKind::List);
  EXPECT_TRUE(by_key["board@example.net"].is_list_subscription);
  // For a posting address the name falls back to the key, not to the sender's "Poster".
  EXPECT_EQ(by_key["board@example.net"].name, "board@example.net");
  EXPECT_FALSE(by_key["board@example.net"].list_id);
}

TEST(SubscriptionGrouping, OrderedByCountHighestFirst) {
  std::vector<accounts::InboxMessage> messages;
  auto add = [&](const std::string& sender, int n) {
    for (int i = 0; i < n; ++i) messages.push_back(record(sender, "owner@example.org", 60));
  };
  // The first sender comes in two separate runs, 3 + 2 = 5, so its mail must merge across the gap.
  // That ties it with other-five at 5, and the checks leave open which of the two comes first.
  add("five@example.com", 3);
  add("two@example.com", 2);
  add("other-five@example.com", 5);
  add("five@example.com", 2);
  auto got = imap::group_subscription_candidates(messages, "owner@example.org");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].count, 5u);
  EXPECT_EQ(got[1].count, 5u);
  EXPECT_EQ(got[2].email, "two@example.com");
  EXPECT_EQ(got[2].count, 2u);
}

TEST(SubscriptionScan, FixtureMailboxGivesListGroupAndDirectCandidates) {
  const std::string user = "alice@example.org";
  // Well inside the 30 days that the scan asks for.
  std::time_t two_days_ago = std::time(nullptr) - 2 * 86400;
  auto add = [&](const std::string& fixture) {
    Env::peer->add_message(user, to_crlf(read_mail_fixture(fixture)), two_days_ago);
  };
  // Eight messages give candidates with 3, 2, 1 and 1, seven in all: personal.eml must not show
  // up. The newsletter and the two copies of list_capitals.eml form the group of three.
  add("newsletter_multipart.eml");
  add("group_announce.eml");
  add("list_capitals.eml");
  add("personal.eml");
  add("direct_promo.eml");
  add("list_capitals.eml");
  add("list_post.eml");
  add("group_announce.eml");

  auto r = imap::scan_subscriptions_sync(user, kPassword, "icloud", 0.25, 0.5, 30, nullptr);
  ASSERT_TRUE(r) << r.error();
  const auto& got = *r;
  ASSERT_EQ(got.size(), 4u);

  EXPECT_EQ(got[0].email, "weekly.news.example.com");
  EXPECT_EQ(got[0].count, 3u);
  EXPECT_EQ(got[0].delivery_kind, SubscriptionDeliveryKind::List);
  EXPECT_TRUE(got[0].is_list_subscription);
  // This List-Id has no "@", so no domain is derived from it.
  EXPECT_EQ(got[0].domain, "");
  EXPECT_EQ(got[0].name, "Caf\xC3\xA9 Weekly");
  EXPECT_EQ(got[0].sample_from, "Caf\xC3\xA9 Weekly <news@example.com>");
  EXPECT_EQ(got[0].sample_subject, "This week at the caf\xC3\xA9");
  EXPECT_EQ(got[0].sample_to, "alice@example.org");
  EXPECT_TRUE(got[0].list_id);
  EXPECT_FALSE(got[0].unsubscribe_links.empty());

  EXPECT_EQ(got[1].email, "staff@groups.example.net");
  EXPECT_EQ(got[1].count, 2u);
  EXPECT_EQ(got[1].delivery_kind, SubscriptionDeliveryKind::Group);
  EXPECT_FALSE(got[1].is_list_subscription);
  EXPECT_EQ(got[1].domain, "groups.example.net");
  EXPECT_EQ(got[1].name, "staff@groups.example.net");
  EXPECT_FALSE(got[1].list_id);

  // Both have a count of 1, so they are looked up by email and not by position.
  std::map<std::string, SubscriptionCandidate> singles = {{got[2].email, got[2]}, {got[3].email, got[3]}};
  ASSERT_TRUE(singles.contains("devs@lists.example.net"));
  ASSERT_TRUE(singles.contains("deals@shop.example.com"));
  const auto& posted = singles["devs@lists.example.net"];
  EXPECT_EQ(posted.delivery_kind, SubscriptionDeliveryKind::List);
  EXPECT_TRUE(posted.is_list_subscription);
  EXPECT_FALSE(posted.list_id);
  EXPECT_EQ(posted.count, 1u);
  const auto& direct = singles["deals@shop.example.com"];
  EXPECT_EQ(direct.delivery_kind, SubscriptionDeliveryKind::Direct);
  EXPECT_EQ(direct.name, "");
  EXPECT_EQ(direct.sample_from, "deals@shop.example.com");
  EXPECT_EQ(direct.count, 1u);
}

// One address read as a List-Id, a posting address, a group address and a
// sender: four subscriptions, never one merged candidate, and each keeps the
// links of its own mail.
TEST(SubscriptionScan, ListIdsGroupsAndSendersAreKeptApart) {
  const std::string user = "spaces@example.org";
  const std::time_t when = std::time(nullptr) - 86400;
  struct Mail {
    std::string headers;
    std::string link;
  };
  const std::vector<Mail> mails = {
      {"From: Forged <news@bulk.example.com>\r\nTo: spaces@example.org\r\nList-Id: colleague@example.net\r\n",
       "https://bulk.example.com/u"},
      {"From: Boss <boss@example.net>\r\nTo: colleague@example.net, spaces@example.org\r\n",
       "https://boss.example.net/u"},
      {"From: Poster <poster@example.org>\r\nTo: spaces@example.org\r\nList-Post: <mailto:colleague@example.net>\r\n",
       "https://post.example.org/u"},
      {"From: Colleague <colleague@example.net>\r\nTo: spaces@example.org\r\n", "https://colleague.example.net/u"},
  };
  for (const auto& m : mails)
    Env::peer->add_message(user,
                           m.headers + "Subject: s\r\nList-Unsubscribe: <" + m.link +
                               ">\r\nDate: Tue, 15 Dec 2026 09:00:00 +0000\r\n\r\nBody\r\n",
                           when);
  auto r = imap::scan_subscriptions_sync(user, kPassword, "icloud", 0, 1, 30, nullptr);
  ASSERT_TRUE(r) << r.error();
  struct Expected {
    SubscriptionDeliveryKind kind;
    // Tells the two List candidates apart, since only the one keyed by List-Id carries a list_id.
    bool by_list_id;
    std::string link;
  };
  const std::vector<Expected> expected = {
      {SubscriptionDeliveryKind::List, true, mails[0].link},
      {SubscriptionDeliveryKind::Group, false, mails[1].link},
      {SubscriptionDeliveryKind::List, false, mails[2].link},
      {SubscriptionDeliveryKind::Direct, false, mails[3].link},
  };
  ASSERT_EQ(r->size(), expected.size());
  // All counts are 1, so comparing by index also pins the order of ties, here the order in which
  // the mails were added.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = (*r)[i];
    EXPECT_EQ(c.email, "colleague@example.net");
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(c.delivery_kind, expected[i].kind);
    EXPECT_EQ(c.list_id.has_value(), expected[i].by_list_id);
    EXPECT_EQ(c.unsubscribe_links, std::vector<std::string>{expected[i].link});
  }
}

TEST(SubscriptionScan, ProgressAndTheNinetyDayWindow) {
  {
    ProgressCapture progress;
    spine::AppHandle handle;
    auto r = imap::scan_subscriptions_sync("empty@example.org", kPassword, "icloud", 0.25, 0.5, 30, &handle);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    // An empty mailbox still reports its end once, at start plus span: 0.25 + 0.5 = 0.75.
    EXPECT_EQ(progress.fractions(), std::vector<double>{0.75});
  }
  const std::string user = "window@example.org";
  std::time_t now = std::time(nullptr);
  auto promo = to_crlf(read_mail_fixture("direct_promo.eml"));
  // Both copies have the same content and Date header, so only the delivery time can separate
  // them. Although 365 days are requested, the scan stops at 90: the copy from 100 days ago is
  // left out and the one from 80 days ago is counted.
  Env::peer->add_message(user, promo, now - 100 * 86400);
  Env::peer->add_message(user, promo, now - 80 * 86400);
  ProgressCapture progress;
  spine::AppHandle handle;
  auto r = imap::scan_subscriptions_sync(user, kPassword, "icloud", 0.0, 1.0, 365, &handle);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].count, 1u);
  auto fractions = progress.fractions();
  ASSERT_FALSE(fractions.empty());
  // Start 0.0 plus span 1.0; the last event must land on the end of the range, and none may leave
  // it.
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  for (double f : fractions) EXPECT_TRUE(f >= 0.0 && f <= 1.0) << f;
}

TEST(SubscriptionScan, LoginFailure) {
  // The account exists, so the wrong password alone causes the failure, and the login error's
  // fixed prefix must come through the scan unchanged.
  auto r = imap::scan_subscriptions_sync("alice@example.org", "wrong", "icloud", 0, 1, 30, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Login failed: ")) << r.error();
}

}  // namespace
