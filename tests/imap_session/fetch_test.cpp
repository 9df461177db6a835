#include "imap/fetch.h"

#include "spine/events.h"
#include "imap/analysis.h"
#include "imap/mail_fixture.h"
#include "imap/provider.h"
#include "imap/subscription_scan.h"
#include "mail/inbox_fetch.h"
#include "peers/imap_script_server.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "session_env.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

using namespace std::chrono_literals;
using session_env::Env;
using session_env::kPassword;
using session_env::LogMark;

namespace {

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

struct Captured {
  std::string name;
  accounts::Json payload;
};

// Events emitted while it lives.
class EventCapture {
 public:
  EventCapture() {
    id_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({name, payload});
    });
  }
  ~EventCapture() { spine::remove_event_sink(id_); }
  std::vector<Captured> named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Captured> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<double> fractions(const std::string& name) {
    std::vector<double> out;
    for (auto& e : named(name)) out.push_back(e.payload.at("fraction").get<double>());
    return out;
  }

 private:
  int id_;
  std::mutex mutex_;
  std::vector<Captured> events_;
};

std::time_t now_s() { return std::time(nullptr); }

std::string simple_message(const std::string& subject, const std::string& extra_headers = "") {
  return "From: Sender <sender@example.com>\r\nTo: me@mail.test\r\n" + extra_headers + "Subject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nBody of " + subject + ".\r\n";
}

// A FETCH answer built straight from a message file, as the server would
// split it into the header and text items.
imap_client::Fetch answer_for(const std::string& raw, std::uint32_t seq, std::uint32_t uid, bool seen,
                              std::time_t date) {
  imap_client::Fetch f;
  f.seq = seq;
  f.uid = uid;
  f.flags = seen ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{};
  char buf[64];
  std::tm tm{};
  gmtime_r(&date, &tm);
  std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S +0000", &tm);
  f.internal_date = buf;
  auto split = raw.find("\r\n\r\n");
  std::size_t cut = split == std::string::npos ? raw.size() : split + 4;
  f.sections.push_back({"BODY[HEADER]", std::nullopt, raw.substr(0, cut)});
  f.sections.push_back({"BODY[TEXT]", std::nullopt, raw.substr(cut)});
  return f;
}

imap::Connection open_selected(const std::string& user, imap_client::Mailbox* mailbox = nullptr) {
  auto conn = imap::connect_sync_inner(user, kPassword);
  if (!conn) throw std::runtime_error(conn.error());
  auto m = imap::select_inbox(conn->session);
  if (!m) throw std::runtime_error(m.error());
  if (mailbox) *mailbox = *m;
  return std::move(*conn);
}

}  // namespace

TEST(FetchHelpers, IdentifierSetAndNewest500) {
  EXPECT_EQ(imap::id_set({3, 17, 42}), "3,17,42");
  EXPECT_EQ(imap::id_set({}), "");
  std::vector<std::uint32_t> ids(1200);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i + 1;
  std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
  auto kept = imap::cap_recent_ids(ids);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.front(), 701u);
  EXPECT_EQ(kept.back(), 1200u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(imap::cap_recent_ids({9, 4294967295u, 1}), (std::vector<std::uint32_t>{1, 9, 4294967295u}));
}

TEST(FetchHelpers, Dates) {
  struct Case {
    std::uint64_t days;
    std::uint64_t y;
    unsigned m, d;
  };
  const std::vector<Case> cases = {
      {0, 1970, 1, 1},     {31, 1970, 2, 1},       {59, 1970, 3, 1},        {365, 1971, 1, 1},
      {11016, 2000, 2, 29}, {19782, 2024, 2, 29},  {20152, 2025, 3, 5},     {47540, 2100, 2, 28},  {47541, 2100, 3, 1},
      {146097, 2370, 1, 1},
  };
  for (const auto& c : cases) {
    auto r = imap::unix_days_to_ymd(c.days);
    EXPECT_EQ(r.year, c.y) << c.days;
    EXPECT_EQ(r.month, c.m) << c.days;
    EXPECT_EQ(r.day, c.d) << c.days;
  }
  // 5 March 2025, late in the UTC day (already 6 March in eastern zones).
  EXPECT_EQ(imap::imap_date_from_unix_seconds(1741132800 + 86399), "05-Mar-2025");
  EXPECT_EQ(imap::imap_date_from_unix_seconds(0), "01-Jan-1970");
  EXPECT_EQ(imap::imap_date_n_days_ago(0), imap::imap_date_from_unix_seconds(static_cast<std::uint64_t>(now_s())));
  EXPECT_EQ(imap::imap_date_n_days_ago(1000000), "01-Jan-1970");
}

TEST(FetchHelpers, EnvelopeAddresses) {
  using imap_client::Address;
  struct Case {
    Address a;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"Terry Gray", std::nullopt, "gray", "cac.example"}, "Terry Gray <gray@cac.example>"},
      {{std::nullopt, std::nullopt, "gray", "cac.example"}, "gray@cac.example"},
      {{" gray@cac.example ", std::nullopt, "gray", "cac.example"}, "gray@cac.example"},
      {{"Group", std::nullopt, std::nullopt, std::nullopt}, "Group"},
      {{std::nullopt, std::nullopt, "local", std::nullopt}, "local"},
      {{std::nullopt, std::nullopt, std::nullopt, "host.example"}, "host.example"},
      {{"Bad \xFF", std::nullopt, "x", "y.example"}, "Bad \xEF\xBF\xBD <x@y.example>"},
  };
  for (const auto& c : cases) EXPECT_EQ(imap::address_to_string(c.a), c.text) << c.text;
  std::vector<Address> list = {cases[0].a, Address{}, cases[1].a};
  EXPECT_EQ(imap::addresses_to_string(list), "Terry Gray <gray@cac.example>, gray@cac.example");
  EXPECT_EQ(imap::addresses_to_string(std::nullopt), "");
}

TEST(ParseMessage, FieldsFromHeadersAndFallbacks) {
  // Sender equal to From but for letter case is dropped; a different one kept.
  auto same = imap::parse_message(
      "acc", answer_for(simple_message("s", "Sender: SENDER <Sender@Example.com>\r\n"), 1, 5, true, 0));
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->sender.has_value());
  EXPECT_TRUE(same->is_read);
  EXPECT_EQ(same->internal_date_ms, 0u);
  auto other = imap::parse_message("acc", answer_for(simple_message("s", "Sender: list@lists.example\r\n"), 1, 5, false, 0));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sender, "list@lists.example");
  EXPECT_FALSE(other->cc.has_value());
  EXPECT_FALSE(other->in_reply_to.has_value());
  EXPECT_FALSE(other->uid_validity.has_value());

  // No usable From: no record.
  EXPECT_FALSE(imap::parse_message("acc", answer_for("To: a@b.example\r\nSubject: x\r\n\r\nbody\r\n", 1, 1, false, 0)));
  EXPECT_FALSE(imap::parse_message("acc", answer_for("From:  \r\n\r\nbody\r\n", 1, 1, false, 0)));

  // An answer with an envelope is built from the envelope.
  imap_client::Fetch e;
  e.seq = 4;
  e.uid = 40;
  e.envelope = imap_client::Envelope{};
  e.envelope->subject = "=?utf-8?q?caf=C3=A9?=";
  e.envelope->from = std::vector<imap_client::Address>{{"Ann", std::nullopt, "ann", "x.example"}};
  e.envelope->cc = std::vector<imap_client::Address>{};
  e.envelope->message_id = "<m@x.example>";
  auto r = imap::parse_message("acc", e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, "Ann <ann@x.example>");
  EXPECT_EQ(r->subject, "café");
  EXPECT_EQ(r->to, "");
  EXPECT_FALSE(r->cc.has_value());
  EXPECT_EQ(r->message_id, "<m@x.example>");
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->subscription_score, 0);
  e.envelope->from.reset();
  EXPECT_FALSE(imap::parse_message("acc", e));
}

// The recent-inbox fetch through a real server gives the same records as
// the analysis of the message files themselves.
TEST(FetchFromDovecot, RecentInboxEqualsAnalysisOfTheFixtures) {
  const std::string user = "fetch@mail.test";
  std::vector<std::string> raws;
  for (const char* name : {"newsletter_multipart.eml", "personal.eml", "auto_reply.eml", "nested_multipart.eml",
                           "html_only.eml", "forged_in_body.eml"})
    raws.push_back(to_crlf(read_mail_fixture(name)));
  std::string attachment;
  for (int i = 0; i < 30000; ++i) attachment += "UEsDBBQAAAAIAGFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\r\n";
  raws.push_back("From: Big <big@example.com>\r\nTo: me@mail.test\r\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
                 "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
                 "Content-Type: text/plain\r\n\r\nSee attached.\r\n--b\r\nContent-Type: application/zip\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                 attachment + "--b--\r\n");
  raws.push_back("To: nobody@mail.test\r\nSubject: no sender at all\r\n\r\nbody\r\n");
  const std::time_t base = now_s() - 48 * 3600;
  for (std::size_t i = 0; i < raws.size(); ++i) Env::peer->add_message(user, raws[i], base + 3600 * i, i % 2 == 1);

  LogMark mark;
  auto records = imap::fetch_inbox_messages_sync(user, kPassword, "acct-1", "icloud", 7, nullptr, 0, 1);
  ASSERT_TRUE(records) << records.error();
  auto mailbox = open_selected(user);
  auto validity = imap::select_inbox(mailbox.session)->uid_validity;

  ASSERT_EQ(records->size(), raws.size() - 1);  // the one without From is left out
  for (std::size_t i = 0; i + 1 < raws.size(); ++i) {
    auto expected = imap::parse_message(
        "acct-1", answer_for(raws[i], static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 1), i % 2 == 1,
                             base + 3600 * static_cast<std::time_t>(i)));
    ASSERT_TRUE(expected);
    expected->uid_validity = validity;
    EXPECT_EQ((*records)[i], *expected) << "message " << i << ":\n"
                                        << accounts::write_pretty(accounts::Json((*records)[i])) << "\nexpected:\n"
                                        << accounts::write_pretty(accounts::Json(*expected));
  }
  // A few values by hand, so the analysis is not only compared with itself.
  const auto& news = (*records)[0];
  EXPECT_EQ(news.from, "Café Weekly <news@example.com>");
  EXPECT_EQ(news.subject, "This week at the café");
  EXPECT_EQ(news.message_id, "<20250603140210.abc@news.example.com>");
  EXPECT_TRUE(news.one_click_unsubscribe_url.has_value());
  EXPECT_TRUE(news.bulk);
  EXPECT_FALSE(news.is_read);
  EXPECT_EQ(news.body.rfind("This is a multi-part message in MIME format\r\n", 0), 0u);
  EXPECT_EQ(news.body, imap::extract_body_text(raws[0]).value_or(""));
  EXPECT_EQ((*records)[1].in_reply_to, "<CAF7x0=xyz@mail.example.org>");
  EXPECT_TRUE((*records)[1].is_read);
  EXPECT_TRUE((*records)[2].auto_submitted);
  EXPECT_EQ((*records)[6].subject, "Grüße");
  EXPECT_EQ((*records)[6].body, imap::extract_body_text(raws[6]).value_or(""));
  EXPECT_EQ((*records)[6].internal_date_ms, static_cast<std::uint64_t>(base + 6 * 3600) * 1000);

  EXPECT_EQ(mark.grep("stage=icloud.fetch.start account_id=acct-1 email=f***@mail.test days=7").size(), 1u);
  EXPECT_EQ(mark.grep("query=SINCE " + imap::imap_date_n_days_ago(7)).size(), 1u);
  EXPECT_EQ(mark.grep("stage=icloud.fetch.mode account_id=acct-1 email=f***@mail.test provider=icloud "
                      "fetch_spec=(UID FLAGS INTERNALDATE BODY.PEEK[HEADER] BODY.PEEK[TEXT])")
                .size(),
            1u);
  EXPECT_EQ(mark.grep("stage=fetch.messages.start account_id=acct-1 email=- fetching 8 identifiers").size(), 1u);
  EXPECT_EQ(mark.grep("stage=fetch.messages.bulk.ok account_id=acct-1 email=- bulk fetch returned 8 messages").size(), 1u);
  EXPECT_EQ(mark.grep("finished in ").size(), 1u);
  EXPECT_EQ(mark.grep("with 7 parsed messages").size(), 1u);
  EXPECT_EQ(mark.grep("stage=icloud.fetch.done").size(), 1u);

  // More than 90 days is searched from 90 days back.
  LogMark year;
  ASSERT_TRUE(imap::fetch_inbox_messages_sync(user, kPassword, "acct-1", "icloud", 365, nullptr, 0, 1));
  EXPECT_EQ(year.grep("query=SINCE " + imap::imap_date_n_days_ago(90)).size(), 1u);
}

TEST(FetchFromDovecot, ProgressIsThinnedToEvery20Answers) {
  const std::string user = "progress@mail.test";
  for (int i = 0; i < 45; ++i) Env::peer->add_message(user, simple_message("p" + std::to_string(i)), now_s() - 3600);
  spine::AppHandle handle;
  EventCapture events;
  auto records = imap::fetch_inbox_messages_sync(user, kPassword, "acct-p", "icloud", 3, &handle, 0.25, 0.25);
  ASSERT_TRUE(records) << records.error();
  EXPECT_EQ(records->size(), 45u);
  auto f = events.fractions("inbox:fetch:progress");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_DOUBLE_EQ(f[0], 0.25 + 0.25 * 20 / 45);
  EXPECT_DOUBLE_EQ(f[1], 0.25 + 0.25 * 40 / 45);
  EXPECT_DOUBLE_EQ(f[2], 0.5);
  EXPECT_DOUBLE_EQ(f[3], 0.5);
}

TEST(FetchFromDovecot, EmptySearchSendsOneProgressEventAndNoFetch) {
  spine::AppHandle handle;
  EventCapture events;
  LogMark mark;
  auto records = imap::fetch_inbox_messages_sync("empty@mail.test", kPassword, "acct-e", "icloud", 3, &handle, 0.5, 0.25);
  ASSERT_TRUE(records) << records.error();
  EXPECT_TRUE(records->empty());
  EXPECT_EQ(events.fractions("inbox:fetch:progress"), (std::vector<double>{0.75}));
  EXPECT_TRUE(mark.grep("stage=fetch.messages").empty());
  EXPECT_EQ(mark.grep("found 0 sequences").size(), 1u);
}

TEST(FetchFromDovecot, FailedBulkFallsBackToSingleFetches) {
  const std::string user = "fallback@mail.test";
  for (int i = 1; i <= 5; ++i) Env::peer->add_message(user, simple_message("f" + std::to_string(i)), now_s() - 600);
  auto conn = open_selected(user);
  imap::FetchOperation bulk = [](imap::Session&, std::string_view, std::string_view)
      -> std::expected<std::vector<imap_client::Fetch>, std::string> { return std::unexpected("FETCH failed: forced"); };
  imap::FetchOperation single = [](imap::Session& s, std::string_view set, std::string_view items)
      -> std::expected<std::vector<imap_client::Fetch>, std::string> {
    if (set == "2" || set == "4") return std::unexpected("FETCH failed: no " + std::string(set));
    return imap::fetch_bulk_seqs(s, set, items);
  };
  spine::AppHandle handle;
  imap::FetchProgress progress{&handle, "scan:progress", 0, 1};
  EventCapture events;
  LogMark mark;
  std::vector<std::uint32_t> failed;
  auto records = imap::fetch_messages_by_identifier_set(conn.session, "acct-f", {1, 2, 3, 4, 5}, imap::kFetchItems,
                                                        &progress, bulk, single, &failed);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].subject, "f1");
  EXPECT_EQ((*records)[1].subject, "f3");
  EXPECT_EQ((*records)[2].subject, "f5");
  EXPECT_EQ(failed, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(events.fractions("scan:progress"), (std::vector<double>{0.2, 0.6, 1.0, 1.0}));
  EXPECT_EQ(mark.grep("stage=fetch.messages.bulk.err account_id=acct-f email=- bulk fetch error: FETCH failed: forced").size(), 1u);
  EXPECT_EQ(mark.grep("bulk fetch failed, falling back to single-message fetches").size(), 1u);
  // The messages that fail again at every pass are one line, not one each.
  EXPECT_TRUE(mark.grep("stage=fetch.messages.single").empty());
  EXPECT_EQ(mark.grep("stage=fetch.messages.refused").size(), 1u);
  EXPECT_EQ(mark.grep("stage=fetch.messages.refused account_id=acct-f email=- count=2 ids=2,4 error=FETCH failed: no 4").size(), 1u);
}

// However many messages a pass cannot read, it writes one line with their
// count and the first few, both when a bulk answer failed and when it left
// them out.
TEST(FetchFromDovecot, MessagesThatCannotBeReadAreOneLineAPass) {
  struct Case {
    const char* name;
    bool bulk_fails;
    std::size_t messages;
    std::set<std::string> refused;
    const char* line;
  };
  const Case cases[] = {
      {"bulk refused, singles refused", true, 9, {"1", "2", "3", "5", "6", "7", "8"}, "count=7 ids=1,2,3,5,6,... error=FETCH failed: no 8"},
      {"bulk left them out", false, 6, {"2", "3"}, "count=2 ids=2,3 error=FETCH failed: no 3"},
  };
  int box = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = fmt::format("many-refused-{}@mail.test", box++);
    for (std::size_t i = 1; i <= c.messages; ++i) Env::peer->add_message(user, simple_message("m" + std::to_string(i)), now_s() - 600);
    auto conn = open_selected(user);
    imap::FetchOperation bulk = [&](imap::Session& s, std::string_view set, std::string_view items)
        -> std::expected<std::vector<imap_client::Fetch>, std::string> {
      if (c.bulk_fails) return std::unexpected("FETCH failed: forced");
      auto all = imap::fetch_bulk_seqs(s, set, items);
      if (!all || items != imap::kFetchItems) return all;  // the sizes come whole
      std::erase_if(*all, [&](const imap_client::Fetch& f) { return c.refused.contains(std::to_string(f.seq)); });
      return all;
    };
    imap::FetchOperation single = [&](imap::Session& s, std::string_view set, std::string_view items)
        -> std::expected<std::vector<imap_client::Fetch>, std::string> {
      if (c.refused.contains(std::string(set))) return std::unexpected("FETCH failed: no " + std::string(set));
      return imap::fetch_bulk_seqs(s, set, items);
    };
    std::vector<std::uint32_t> ids, failed;
    for (std::uint32_t i = 1; i <= c.messages; ++i) ids.push_back(i);
    LogMark mark;
    auto records = imap::fetch_messages_by_identifier_set(conn.session, "acct-m", ids, imap::kFetchItems, nullptr, bulk,
                                                          single, &failed);
    ASSERT_TRUE(records) << records.error();
    EXPECT_EQ(records->size(), c.messages - c.refused.size());
    EXPECT_EQ(failed.size(), c.refused.size());
    EXPECT_EQ(mark.grep("stage=fetch.messages.refused").size(), 1u);
    EXPECT_EQ(mark.grep(fmt::format("stage=fetch.messages.refused account_id=acct-m email=- {}", c.line)).size(), 1u);
    EXPECT_TRUE(mark.grep("stage=fetch.messages.single").empty());
  }
}

TEST(FetchFromDovecot, ArrivalsSinceATimeExcludeThatInstant) {
  const std::string user = "since@mail.test";
  const std::time_t t = now_s() - 7200;
  Env::peer->add_message(user, simple_message("before"), t - 600);
  Env::peer->add_message(user, simple_message("exactly"), t);
  Env::peer->add_message(user, simple_message("after"), t + 60);
  imap_client::Mailbox mailbox;
  auto conn = open_selected(user, &mailbox);
  LogMark mark;
  auto records = imap::fetch_inbox_messages_since_selected_session(conn.session, "acct-s", "icloud",
                                                                   static_cast<std::uint64_t>(t) * 1000, mailbox.exists);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].subject, "after");
  EXPECT_FALSE((*records)[0].uid_validity.has_value());
  // The search asks from half a day earlier, for servers whose dates run behind UTC.
  std::string date = imap::imap_date_from_unix_seconds(static_cast<std::uint64_t>(t) - 12 * 3600);
  EXPECT_EQ(mark.grep("stage=watch.fetch_since.start account_id=acct-s email=- query=SINCE " + date +
                      " since_ms=" + std::to_string(static_cast<std::uint64_t>(t) * 1000))
                .size(),
            1u);
  EXPECT_EQ(mark.grep("stage=watch.fetch_since.done").size(), 1u);
}

// One message's whole body, for a decision that needs more of it than a
// preview kept; a UID under another UIDVALIDITY names no message, and the
// message is found by its Message-ID or said gone only when none carries it.
TEST(FetchFromDovecot, OneMessagesWholeBodyByUid) {
  const std::string user = "whole@mail.test";
  const std::string body = std::string(9000, 'x') + " invoice 7731";
  Env::peer->add_message(user, "From: Billing <billing@vendor.example>\r\nTo: me@mail.test\r\nSubject: Due\r\nMessage-ID: <due@vendor.example>\r\n\r\n" + body + "\r\n", now_s() - 60);
  imap_client::Mailbox mailbox;
  { auto conn = open_selected(user, &mailbox); }
  ASSERT_TRUE(mailbox.uid_validity);
  const std::uint32_t validity = *mailbox.uid_validity;
  auto whole = imap::fetch_message_body_sync(user, kPassword, "acct-w", 1, validity);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->body.starts_with(body) && whole->body.size() <= body.size() + 2) << whole->body.size();
  struct Case {
    std::uint32_t uid;
    std::uint32_t validity;
  };
  for (auto c : {Case{2, validity}, Case{1, validity + 1}}) {
    auto none = imap::fetch_message_body_sync(user, kPassword, "acct-w", c.uid, c.validity, "\"<other@vendor.example>\"");
    ASSERT_FALSE(none) << c.uid;
    EXPECT_EQ(none.error(), provider::kMessageGone) << c.uid << " " << c.validity;
  }
  // The UID of an earlier UIDVALIDITY: the Message-ID finds the message.
  auto found = imap::fetch_message_body_sync(user, kPassword, "acct-w", 7, validity + 1, "\"<due@vendor.example>\"");
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(found->body.starts_with(body));
  // Without a Message-ID the message cannot be told gone.
  auto unknown = imap::fetch_message_body_sync(user, kPassword, "acct-w", 1, validity + 1);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error(), provider::kMessageGone);
  EXPECT_FALSE(imap::fetch_message_body_sync(user, "wrong-password", "acct-w", 1, validity));
}

TEST(FetchFromDovecot, CheckpointMovesToTheHighestNewUid) {
  const std::string user = "checkpoint@mail.test";
  Env::peer->add_message(user, simple_message("c1"), now_s() - 60);
  Env::peer->add_message(user, simple_message("c2"), now_s() - 60);
  imap_client::Mailbox mailbox;
  auto conn = open_selected(user, &mailbox);
  ASSERT_EQ(mailbox.uid_next, 3u);
  imap::UidCheckpoint checkpoint{*mailbox.uid_next - 1};
  // "UID 3:*" still answers UID 2, the highest: nothing is new.
  auto none = imap::fetch_new_mail_since_checkpoint(conn.session, "acct-c", checkpoint, imap::kFetchItems);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(checkpoint.uid, 2u);

  Env::peer->add_message(user, simple_message("c3"), now_s());
  Env::peer->add_message(user, simple_message("c4"), now_s());
  ASSERT_TRUE(imap::noop(conn.session));  // what the watcher's wake-up does: the server looks again
  auto fresh = imap::fetch_new_mail_since_checkpoint(conn.session, "acct-c", checkpoint, imap::kFetchItems);
  ASSERT_TRUE(fresh) << fresh.error();
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ((*fresh)[0].subject, "c3");
  EXPECT_EQ((*fresh)[1].uid, 4u);
  EXPECT_EQ(checkpoint.uid, 4u);

  imap::UidCheckpoint top{UINT32_MAX};
  LogMark mark;
  auto empty = imap::fetch_new_mail_since_checkpoint(conn.session, "acct-c", top, imap::kFetchItems);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(top.uid, UINT32_MAX);
}

// Mail without a From header stays out of the analysis, but never silently:
// each is logged by UID and the set is reported to the page, once however
// often it is fetched again.
TEST(FetchFromDovecot, MessagesWithoutAFromAreLoggedAndReportedByUidOnce) {
  struct Case {
    const char* user;
    const char* account;
    bool by_checkpoint;
  } cases[] = {{"nofrom-new@mail.test", "acct-nf-new", true}, {"nofrom-recent@mail.test", "acct-nf-recent", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    Env::peer->add_message(c.user, simple_message("kept 1"), now_s() - 60);
    Env::peer->add_message(c.user, "To: me@mail.test\r\nSubject: anonymous\r\nMessage-ID: <anon@example.com>\r\n\r\nWho?\r\n",
                           now_s() - 60);
    Env::peer->add_message(c.user, simple_message("kept 2"), now_s() - 60);
    EventCapture events;
    LogMark mark;
    // A watcher's every connection, a scan's every run fetch it again.
    for (int round = 0; round < 2; ++round) {
      std::expected<std::vector<accounts::InboxMessage>, std::string> got;
      if (c.by_checkpoint) {
        auto conn = open_selected(c.user);
        imap::UidCheckpoint checkpoint{0};
        got = imap::fetch_new_mail_since_checkpoint(conn.session, c.account, checkpoint, imap::kFetchItems);
        EXPECT_EQ(checkpoint.uid, 3u);  // passed, not retried
      } else {
        got = imap::fetch_inbox_messages_sync(c.user, kPassword, c.account, "icloud", 7, nullptr, 0, 1);
      }
      ASSERT_TRUE(got) << got.error();
      std::vector<std::string> subjects;
      for (const auto& m : *got) subjects.push_back(m.subject);
      std::sort(subjects.begin(), subjects.end());
      EXPECT_EQ(subjects, (std::vector<std::string>{"kept 1", "kept 2"}));
    }
    auto each = mark.grep("fetch.messages.no_from ");
    ASSERT_EQ(each.size(), 1u) << mark.text();
    EXPECT_NE(each[0].find("uid=2 left out: the message has no From header"), std::string::npos) << each[0];
    auto total = mark.grep("fetch.messages.no_from.total");
    ASSERT_EQ(total.size(), 1u);
    EXPECT_NE(total[0].find("count=1 uids=2"), std::string::npos) << total[0];
    auto skipped = events.named("mail:skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].payload.dump(),
              fmt::format(R"({{"accountId":"{}","count":1,"reason":"no_from","uids":[2]}})", c.account));
  }
}

// A message whose fetch failed is not skipped: the checkpoint stays below it.
TEST(FetchFromScriptedServer, CheckpointStopsBelowAFailedMessage) {
  std::string dir = peers::make_temp_dir("tandrel-checkpoint");
  auto files = peers::make_test_certificates(dir);
  auto answer = [](std::uint32_t uid) {
    std::string h = "From: a@b.example\r\nSubject: u" + std::to_string(uid) + "\r\n\r\n";
    return "* " + std::to_string(uid - 100) + " FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[HEADER] {" +
           std::to_string(h.size()) + "}\r\n" + h + " BODY[TEXT] {2}\r\nx\n)\r\n";
  };
  peers::ScriptServer server(files, [&](peers::ScriptConnection& c) {
    for (;;) {
      auto line = c.read_line();
      if (!line) return;
      std::string tag = line->substr(0, line->find(' '));
      std::string cmd = line->substr(tag.size() + 1);
      if (cmd == "UID SEARCH UID 101:*") c.send("* SEARCH 103 101 102\r\n" + tag + " OK done\r\n");
      else if (cmd.starts_with("UID FETCH 101,102,103 ")) c.send(tag + " NO [SERVERBUG] try again\r\n");
      else if (cmd.starts_with("UID FETCH 101 ")) c.send(answer(101) + tag + " OK done\r\n");
      else if (cmd.starts_with("UID FETCH 102 ")) c.send(tag + " NO [SERVERBUG] broken message\r\n");
      else if (cmd.starts_with("UID FETCH 103 ")) c.send(answer(103) + tag + " OK done\r\n");
      else c.send(tag + " BAD unexpected\r\n");
    }
  });
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  imap_client::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  auto conn = imap_client::connect_tls(o);
  ::setenv("SSL_CERT_FILE", Env::peer->ca_file().c_str(), 1);
  ASSERT_TRUE(conn) << conn.error().text;
  imap::Session session(std::move(conn->stream));
  imap::UidCheckpoint checkpoint{100};
  auto records = imap::fetch_new_mail_since_checkpoint(session, "acct-x", checkpoint, imap::kFetchItems);
  peers::remove_tree(dir);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].subject, "u101");
  EXPECT_EQ((*records)[1].subject, "u103");
  EXPECT_EQ(checkpoint.uid, 101u);
}

TEST(EmitInboxMessage, NewMailEventAndLogLine) {
  accounts::InboxMessage m;
  m.account_id = "acct-n";
  m.seq = 7;
  m.uid = 70;
  m.from = "Ann <ann@x.example>";
  m.subject = "He said \"hi\"\\\n";
  m.is_read = true;
  m.subscription_score = 3;
  m.uid_validity = 111;  // not the one sent
  m.internal_date_ms = 1741132800000;
  m.list_post = "<mailto:list@x.example>";
  EventCapture events;
  LogMark mark;
  imap::emit_inbox_message(spine::AppHandle{}, m, 999);
  auto sent = events.named("mail:new");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(accounts::write_compact(sent[0].payload),
            "{\"accountId\":\"acct-n\",\"seq\":7,\"uid\":70,\"uidValidity\":999,\"internalDateMs\":1741132800000,"
            "\"from\":\"Ann <ann@x.example>\",\"subject\":\"He said \\\"hi\\\"\\\\\\n\",\"to\":\"\",\"body\":\"\","
            "\"autoSubmitted\":false,\"bulk\":false}");
  auto line = mark.grep("stage=mail.new");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_NE(line[0].find("account_id=acct-n email=- seq=7 uid=70 uid_validity=999 message_id=- "
                         "from=\"Ann <a***@x.example>\" subject=\"He said \\\"hi\\\"\\\\\\n\""),
            std::string::npos)
      << line[0];

  accounts::InboxMessage bare;
  bare.account_id = "acct-n";
  bare.from = "b@y.example";
  imap::emit_inbox_message(spine::AppHandle{}, bare, std::nullopt);
  EXPECT_EQ(mark.grep("seq=0 uid=- uid_validity=- message_id=- ").size(), 1u);
}

namespace {

// What one scripted server does wrong; it holds UIDs 101 to 103 at
// sequence numbers 1 to 3 and answers LOGIN, UID SEARCH and UID FETCH.
struct Misbehaviour {
  std::set<std::uint32_t> refused;     // every FETCH naming one of them answers NO
  std::set<std::uint32_t> left_out;    // missing from answers for more than one UID
  bool repeats_and_strays = false;     // answers twice, and for a UID never asked for
  bool expunges_midway = false;        // "* 1 EXPUNGE" after the first answer
  // "* 1 EXPUNGE" beside the answer for UID 102 asked alone: 1 before its
  // line, 2 after it; that answer at the number of UID 103 too.
  int expunges_beside_lone = 0;
  bool lone_at_neighbours_number = false;
  bool floods = false;                 // untagged answers without end
  bool dies = false;                   // drops the line in the middle of a bulk answer
  bool trickles = false;               // one byte at a time, slowly
  bool trickles_whole_answers = false; // "* OK x" lines, one byte at a time, slowly
  bool floods_counts = false;          // "* n EXISTS" without end
  bool reports_progress = false;       // a slow UID SEARCH with a progress line now and then
  std::string login_refusal;           // a NO text for LOGIN
};

template <class F>
Misbehaviour with(F set) {
  Misbehaviour m;
  set(m);
  return m;
}

std::string fetch_answer(std::uint32_t seq, std::uint32_t uid) {
  std::string h = "From: a@b.example\r\nSubject: u" + std::to_string(uid) + "\r\n\r\n";
  return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS () BODY[HEADER] {" +
         std::to_string(h.size()) + "}\r\n" + h + " BODY[TEXT] {2}\r\nx\n)\r\n";
}

std::vector<std::uint32_t> uids_of(const std::string& set) { return peers::imap_numbers(set); }

void misbehave(peers::ScriptConnection& c, const Misbehaviour& m) {
  for (;;) {
    auto line = c.read_line();
    if (!line) return;
    std::string tag = line->substr(0, line->find(' '));
    std::string cmd = line->substr(tag.size() + 1);
    if (cmd.starts_with("LOGIN ")) {
      c.send(m.login_refusal.empty() ? tag + " OK logged in\r\n" : tag + " NO " + m.login_refusal + "\r\n");
    } else if (cmd.starts_with("UID SEARCH UID ")) {
      if (m.reports_progress) {
        // Each line whole, far fewer bytes than the rule asks, over several windows.
        for (int percent = 20; percent < 100; percent += 20) {
          std::this_thread::sleep_for(400ms);
          c.send(fmt::format("* OK Searched {}% of the mailbox, ETA 0:02\r\n", percent));
        }
      }
      std::uint32_t from = static_cast<std::uint32_t>(std::stoul(cmd.substr(15)));
      std::string found = "* SEARCH";
      for (std::uint32_t uid = std::min(from, 103u); uid <= 103; ++uid) found += " " + std::to_string(uid);
      c.send(found + "\r\n" + tag + " OK done\r\n");
    } else if (cmd.starts_with("UID FETCH ")) {
      std::string set = cmd.substr(10, cmd.find(' ', 10) - 10);
      auto uids = uids_of(set);
      if (cmd.ends_with("(UID RFC822.SIZE)")) {
        std::string out;
        for (auto uid : uids) out += fmt::format("* {} FETCH (UID {} RFC822.SIZE 80)\r\n", uid - 100, uid);
        c.send(out + tag + " OK done\r\n");
        continue;
      }
      if (m.trickles) {
        // Well past the client's 1.5 s, never a whole answer.
        for (char ch : fetch_answer(1, 101).substr(0, 20)) {
          c.send(std::string(1, ch));
          std::this_thread::sleep_for(200ms);
        }
        return;
      }
      if (m.trickles_whole_answers) {
        // Each line whole within the window, far fewer bytes than it asks.
        for (int i = 0; i < 20; ++i) {
          c.send(std::string(1, "* OK x\r\n"[i % 8]));
          std::this_thread::sleep_for(100ms);
        }
        return;
      }
      if (m.floods_counts) {
        std::string block;
        while (block.size() < (64u << 10)) block += "* 3 EXISTS\r\n";
        for (int i = 0; i < 4000; ++i) c.send(block);  // 256 MiB, unless the client leaves first
        return;
      }
      if (m.floods) {
        std::string block;
        while (block.size() < (64u << 10)) block += "* 1 FETCH (UID 101 FLAGS ())\r\n";
        for (int i = 0; i < 4000; ++i) c.send(block);  // 256 MiB, unless the client leaves first
        return;
      }
      if (std::any_of(uids.begin(), uids.end(), [&](auto u) { return m.refused.contains(u); })) {
        c.send(tag + " NO [SERVERBUG] cannot read that message\r\n");
        continue;
      }
      std::string out;
      if (uids == std::vector<std::uint32_t>{102} && (m.expunges_beside_lone || m.lone_at_neighbours_number)) {
        std::uint32_t seq = m.lone_at_neighbours_number ? 3 : 2;
        if (m.expunges_beside_lone == 1) out = "* 1 EXPUNGE\r\n" + fetch_answer(seq - 1, 102);
        else if (m.expunges_beside_lone == 2) out = fetch_answer(seq, 102) + "* 1 EXPUNGE\r\n";
        else out = fetch_answer(seq, 102);
        c.send(out + tag + " OK done\r\n");
        continue;
      }
      for (std::size_t i = 0; i < uids.size(); ++i) {
        std::uint32_t uid = uids[i];
        if (uids.size() > 1 && m.left_out.contains(uid)) continue;
        std::uint32_t seq = uid - 100;
        if (m.expunges_midway && i > 0) --seq;  // renumbered by the EXPUNGE below
        out += fetch_answer(seq, uid);
        if (m.expunges_midway && i == 0) out += "* 1 EXPUNGE\r\n";
        if (m.repeats_and_strays) out += fetch_answer(seq, uid) + fetch_answer(seq + 50, uid + 900);
        if (m.dies && i == 1) {
          c.send(out.substr(0, out.size() - 20));
          c.close();
          return;
        }
      }
      // A flag change without UID, for the message now at sequence number 2.
      if (m.expunges_midway) out += "* 2 FETCH (FLAGS (\\Seen))\r\n";
      c.send(out + tag + " OK done\r\n");
    } else {
      c.send(tag + " BAD unexpected\r\n");
    }
  }
}

// The FETCH answers of one sender's newsletters at these numbers (UIDs 100 on).
std::string newsletter_answers(const std::vector<std::uint32_t>& seqs) {
  std::string out;
  for (auto seq : seqs) {
    std::string h = fmt::format("From: News <news@b.example>\r\nSubject: u{}\r\nList-Unsubscribe: <https://b.example/u>\r\n\r\n",
                                seq + 100);
    out += fmt::format("* {} FETCH (UID {} FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{2}}\r\nx\n)\r\n", seq, seq + 100,
                       h.size(), h);
  }
  return out;
}

std::size_t peak_rss_bytes() {
  std::string status = peers::read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

struct Pass {
  std::vector<std::uint32_t> emitted;
  std::vector<std::uint32_t> given_up;
  std::uint32_t checkpoint;
};

struct ServerCase {
  std::string name;
  Misbehaviour server;
  std::vector<Pass> passes;           // passes of the watcher's new-mail step, from checkpoint 100
  std::string error;                  // instead: the first pass fails with a text holding this
  std::vector<std::uint32_t> read;    // records marked read
  std::size_t max_command = 4u << 20;  // the session's cap on one command's answers
  std::chrono::milliseconds give_up_span{0};
};

}  // namespace

// Servers that behave as a user's real server could: every message is
// handed on once, none is lost, none takes another's items, and a broken
// session is an error rather than an empty inbox.
TEST(FetchFromScriptedServer, MisbehavingServers) {
  const std::vector<ServerCase> cases = {
      {"a UID that always fails is handed on never, then passed with one report",
       with([](auto& m) { m.refused = {102}; }),
       {{{101, 103}, {}, 101}, {{}, {}, 101}, {{}, {102}, 103}, {{}, {}, 103}},
       "", {}},
      // Passes a moment apart, as in a burst during a short outage: the
      // failures do not span the give-up time, so nothing is given up.
      {"a UID that fails in quick passes is not given up",
       with([](auto& m) { m.refused = {102}; }),
       {{{101, 103}, {}, 101}, {{}, {}, 101}, {{}, {}, 101}, {{}, {}, 101}, {{}, {}, 101}},
       "", {}, 4u << 20, imap::kGiveUpSpan},
      {"a bulk answer that leaves a UID out: fetched alone, handed on once",
       with([](auto& m) { m.left_out = {102}; }),
       {{{101, 103, 102}, {}, 103}, {{}, {}, 103}},
       "", {}},
      {"answers repeated and for UIDs never asked for",
       with([](auto& m) { m.repeats_and_strays = true; }),
       {{{101, 102, 103}, {}, 103}},
       "", {}},
      {"an EXPUNGE in the middle of the UID FETCH", with([](auto& m) { m.expunges_midway = true; }), {{{101, 102, 103}, {}, 103}}, "", {103}},
      // UID 102 asked alone after the bulk answer left it out, beside an
      // EXPUNGE of UID 101: numbered as it now stands it is read; at the
      // number the size answer gave UID 103, on either side of the
      // EXPUNGE, nothing tells which of the two holds it.
      {"a lone answer numbered after an EXPUNGE before it", with([](auto& m) { m.left_out = {102}; m.expunges_beside_lone = 1; }), {{{101, 103, 102}, {}, 103}}, "", {}},
      {"a lone answer numbered before an EXPUNGE after it", with([](auto& m) { m.left_out = {102}; m.expunges_beside_lone = 2; }), {{{101, 103, 102}, {}, 103}}, "", {}},
      {"a lone answer at its neighbour's number", with([](auto& m) { m.left_out = {102}; m.lone_at_neighbours_number = true; }), {{{101}, {}, 101}}, "", {}},
      {"a lone answer at its neighbour's number after an EXPUNGE", with([](auto& m) { m.left_out = {102}; m.lone_at_neighbours_number = true; m.expunges_beside_lone = 1; }), {{{101}, {}, 101}}, "", {}},
      {"a lone answer at its neighbour's number before an EXPUNGE", with([](auto& m) { m.left_out = {102}; m.lone_at_neighbours_number = true; m.expunges_beside_lone = 2; }), {{{101}, {}, 101}}, "", {}},
      {"the line dropped in the middle of the bulk answer", with([](auto& m) { m.dies = true; }), {}, "connection closed by the server", {}},
      {"a flood of untagged answers", with([](auto& m) { m.floods = true; }), {}, "passed the limit of 4 MiB", {}},
      // Under the default cap: what is held stays far below the wire bytes
      // read, since a parsed answer costs many times its few bytes.
      {"a flood of answers, default cap", with([](auto& m) { m.floods = true; }), {}, "more than 20000 answers to one command", {},
       imap_client::ParseLimits{}.max_command},
      {"a flood of counts, default cap", with([](auto& m) { m.floods_counts = true; }), {}, "passed the limit of 160 MiB", {},
       imap_client::ParseLimits{}.max_command},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScriptServer server(peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
                               [&](peers::ScriptConnection& conn) { misbehave(conn, c.server); });
    imap_client::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = server.port();
    auto conn = imap_client::connect_tls(o);
    ASSERT_TRUE(conn) << conn.error().text;
    imap_client::ParseLimits limits;
    limits.max_command = c.max_command;
    imap::Session session(std::move(conn->stream), limits);
    imap::UidCheckpoint checkpoint{100};
    checkpoint.give_up_span = c.give_up_span;
    // The peak starts over here, so earlier cases do not hide this one's.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    std::size_t peak_before = peak_rss_bytes();
    if (!c.error.empty()) {
      auto r = imap::fetch_new_mail_since_checkpoint(session, "acct-m", checkpoint, imap::kFetchItems);
      ASSERT_FALSE(r) << r->size() << " records";
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      EXPECT_EQ(checkpoint.uid, 100u);
      EXPECT_FALSE(session.usable());
      // The kernel's counters lag a little: a peak read early may pass a later one.
      const std::size_t peak_after = peak_rss_bytes();
      EXPECT_LT(peak_after > peak_before ? peak_after - peak_before : 0, 64u << 20);
      continue;
    }
    for (std::size_t p = 0; p < c.passes.size(); ++p) {
      SCOPED_TRACE("pass " + std::to_string(p + 1));
      auto r = imap::fetch_new_mail_since_checkpoint(session, "acct-m", checkpoint, imap::kFetchItems);
      ASSERT_TRUE(r) << r.error();
      std::vector<std::uint32_t> emitted;
      for (const auto& m : *r) {
        ASSERT_TRUE(m.uid);
        emitted.push_back(*m.uid);
        EXPECT_EQ(m.subject, "u" + std::to_string(*m.uid));  // its own headers
        EXPECT_EQ(m.is_read, std::ranges::find(c.read, *m.uid) != c.read.end()) << *m.uid;
      }
      EXPECT_EQ(emitted, c.passes[p].emitted);
      EXPECT_EQ(checkpoint.given_up, c.passes[p].given_up);
      EXPECT_EQ(checkpoint.uid, c.passes[p].checkpoint);
    }
  }
}

// A recent-inbox fetch from which not one message can be read is the
// server's failure with its reason, never an empty inbox; unreadable
// messages among others are left out and counted, in the scan's answer and
// in the account's closing event, so that the screen never shows a
// shortfall as the whole inbox.
TEST(FetchFromScriptedServer, AnInboxWhoseMessagesCannotBeReadIsAnError) {
  std::string deep = "BODYSTRUCTURE ";
  for (int i = 0; i < 40; ++i) deep += "(";
  deep += "\"TEXT\"";
  for (int i = 0; i < 40; ++i) deep += ")";
  struct Case {
    std::string name;
    std::function<std::string(std::uint32_t seq)> answer;  // for one message; empty: NO
    std::string error;                                     // empty: success
    std::size_t records;
    std::size_t unreadable = 0;
    std::uint32_t messages = 3;
    std::set<std::uint32_t> drops = {};  // numbers whose answer drops the line
  };
  const std::vector<Case> cases = {
      {"NO to every FETCH", [](std::uint32_t) { return std::string(); }, "NO [SERVERBUG] cannot read that message", 0},
      {"answers nested too deep", [&](std::uint32_t seq) { return fmt::format("* {} FETCH (UID {} {})\r\n", seq, seq + 100, deep); },
       "nested too deeply", 0},
      {"one of three refused", [](std::uint32_t seq) { return seq == 2 ? std::string() : fetch_answer(seq, seq + 100); }, "", 2, 1},
      {"three of five refused, the last among them",
       [](std::uint32_t seq) { return seq == 1 || seq == 4 ? fetch_answer(seq, seq + 100) : std::string(); }, "", 2, 3, 5},
      // Message 2 cannot be tied to one UID: handed on under neither.
      {"one of three answered again with the next one's UID",
       [](std::uint32_t seq) { return fetch_answer(seq, seq + 100) + (seq == 2 ? "* 2 FETCH (UID 103 FLAGS ())\r\n" : ""); },
       "", 2, 1},
      {"one of thirty drops the line", [](std::uint32_t seq) { return fetch_answer(seq, seq + 100); }, "", 29, 1, 30, {17}},
      {"one of thirty refused, two drop the line",
       [](std::uint32_t seq) { return seq == 3 ? std::string() : fetch_answer(seq, seq + 100); }, "", 27, 3, 30, {9, 24}},
  };
  auto saved = imap::imap_settings();
  auto icloud = provider::install(imap::make_icloud_provider());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScriptServer server(
        peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
        [&](peers::ScriptConnection& conn) {
          peers::serve_recent_inbox(conn, c.messages, [&](const std::vector<std::uint32_t>& seqs) {
            std::string out;
            for (auto seq : seqs) {
              std::string one = c.answer(seq);
              if (one.empty()) return std::string();
              out += one;
            }
            return out;
          }, c.drops);
        },
        c.error.empty() ? 60 : 1);  // a scan that reads its messages is run twice, over new connections after drops
    imap::set_imap_settings({"127.0.0.1", server.port()});
    EventCapture events;
    std::size_t unreadable = 0;
    auto r = imap::fetch_inbox_messages_sync("me@mail.test", kPassword, "acct-r", "icloud", 7, nullptr, 0, 1,
                                             &unreadable);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), c.records);
      EXPECT_EQ(unreadable, c.unreadable);
      for (const auto& m : *r) EXPECT_EQ(m.subject, "u" + std::to_string(m.uid.value_or(0)));
      // What could not be read is counted, not passed over.
      auto skipped = events.named("mail:skipped");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].payload.dump(),
                fmt::format(R"({{"accountId":"acct-r","count":{},"reason":"unreadable"}})", c.unreadable));
      // The scan the screens run: the same account through its provider.
      accounts::Account account;
      account.id = "acct-r";
      account.email = "me@mail.test";
      account.provider = "icloud";
      account.password = kPassword;
      auto scanned = asio::co_spawn(rt::runtime().executor(),
                                    mail::fetch_inbox_messages_for_account(account, spine::AppHandle{}, 7, {0, 1}),
                                    asio::use_future)
                         .get();
      ASSERT_TRUE(scanned) << scanned.error();
      EXPECT_EQ(scanned->size(), c.records);
      auto closing = events.named("inbox:fetch:account");
      ASSERT_EQ(closing.size(), 2u);
      EXPECT_EQ(closing[1].payload.dump(),
                fmt::format(R"({{"accountId":"acct-r","count":{},"email":"me@mail.test","provider":"icloud",)"
                            R"("status":"ok","unreadable":{}}})",
                            c.records, c.unreadable));
      continue;
    }
    ASSERT_FALSE(r) << r->size() << " records";
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  if (icloud) provider::install(icloud);
  else provider::uninstall("icloud");
  imap::set_imap_settings(saved);
}

// What a fetch holds back as killing the connection are UIDs of one
// UIDVALIDITY: when a reconnect finds another, they name other messages and
// are asked for again, on the recent-inbox fetch and on the subscription
// scan. Here the killer is found alone, and then the mailbox is rebuilt
// under a new UIDVALIDITY without one.
TEST(FetchFromScriptedServer, WhatWasHeldBackIsAskedForAgainUnderANewUidValidity) {
  constexpr std::uint32_t kMessages = 30, kKiller = 17;
  struct Case {
    const char* name;
    bool scan;
  };
  const Case cases[] = {{"the recent inbox", false}, {"the subscription scan", true}};
  auto saved = imap::imap_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> rebuilt{false};
    peers::ScriptServer server(
        peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
        [&](peers::ScriptConnection& conn) {
          const bool now_rebuilt = rebuilt.load();
          peers::serve_recent_inbox(conn, kMessages, newsletter_answers, now_rebuilt ? std::set<std::uint32_t>{} : std::set<std::uint32_t>{kKiller},
                             now_rebuilt ? 10 : 9, [&](const std::vector<std::uint32_t>& seqs) {
                               if (seqs.size() == 1) rebuilt = true;
                             });
        },
        60);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    if (c.scan) {
      auto scan = imap::scan_subscriptions_sync("me@mail.test", kPassword, "icloud", 0, 1, 7, nullptr);
      ASSERT_TRUE(scan) << scan.error();
      ASSERT_EQ(scan->size(), 1u);
      EXPECT_EQ(scan->front().count, kMessages);
    } else {
      std::size_t unreadable = 0;
      auto r = imap::fetch_inbox_messages_sync("me@mail.test", kPassword, "acct-v", "icloud", 7, nullptr, 0, 1, &unreadable);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), kMessages);
      EXPECT_EQ(unreadable, 0u);
      for (const auto& m : *r) EXPECT_EQ(m.uid_validity, 10u);
    }
    EXPECT_TRUE(rebuilt.load()) << "the killer was never asked for alone";
  }
  imap::set_imap_settings(saved);
}

// Many messages whose answers kill the connection cost only themselves: a
// recent-inbox fetch and a subscription scan of 60 read every other message
// and count the killers as unreadable, whether 20 or 40 of them sit among
// the 60 (seeded places; TANDREL_FAULT_SEED runs one seed alone); a server
// that drops the line at every FETCH is an error, not an empty inbox.
TEST(FetchFromScriptedServer, ManyKillersCostOnlyThemselves) {
  constexpr std::uint32_t kMessages = 60;
  struct Case {
    const char* name;
    std::uint32_t killers;
    bool scan;
  };
  const Case cases[] = {{"20 killers, recent inbox", 20, false}, {"20 killers, scan", 20, true},
                        {"40 killers, recent inbox", 40, false}, {"40 killers, scan", 40, true},
                        {"every message a killer, scan", kMessages, true}};
  const char* only = std::getenv("TANDREL_FAULT_SEED");
  const std::uint32_t seed = only && *only ? static_cast<std::uint32_t>(std::strtoul(only, nullptr, 10)) : 116;
  auto saved = imap::imap_settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} (seed {}; TANDREL_FAULT_SEED={} runs it alone)", c.name, seed, seed));
    std::mt19937 rng(seed + c.killers);
    std::vector<std::uint32_t> all;
    for (std::uint32_t seq = 1; seq <= kMessages; ++seq) all.push_back(seq);
    std::ranges::shuffle(all, rng);
    const std::set<std::uint32_t> killers(all.begin(), all.begin() + c.killers);
    std::atomic<int> connections{0};
    peers::ScriptServer server(
        peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
        [&](peers::ScriptConnection& conn) {
          ++connections;
          peers::serve_recent_inbox(conn, kMessages, newsletter_answers, killers);
        },
        400);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    const std::size_t readable = kMessages - c.killers;
    if (c.scan) {
      auto scan = imap::scan_subscriptions_sync("me@mail.test", kPassword, "icloud", 0, 1, 7, nullptr);
      if (readable == 0) {
        ASSERT_FALSE(scan) << scan->size() << " candidates";
        EXPECT_NE(scan.error().find("could be fetched"), std::string::npos) << scan.error();
      } else {
        ASSERT_TRUE(scan) << scan.error();
        ASSERT_EQ(scan->size(), 1u);
        EXPECT_EQ(scan->front().count, readable);
      }
    } else {
      std::size_t unreadable = 0;
      auto r = imap::fetch_inbox_messages_sync("me@mail.test", kPassword, "acct-k", "icloud", 7, nullptr, 0, 1, &unreadable);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(unreadable, c.killers);
      std::set<std::uint32_t> read;
      for (const auto& m : *r) read.insert(*m.uid - 100);
      ASSERT_EQ(read.size(), r->size()) << "a message read twice";
      for (std::uint32_t seq = 1; seq <= kMessages; ++seq) EXPECT_EQ(read.contains(seq), !killers.contains(seq)) << seq;
    }
    // One connection for each killer, a few for the halving, and the last.
    EXPECT_LE(connections.load(), static_cast<int>(c.killers) + 12) << "connections";
  }
  imap::set_imap_settings(saved);
}

// A recent-inbox fetch (what the Inbox Cleaner scans) of 120 messages whose
// bulk answer leaves out all but 51: every one left out is asked for alone,
// however many; none is dropped by a cap.
TEST(FetchFromScriptedServer, AScanReadsEveryMessageABulkAnswerLeftOut) {
  constexpr std::uint32_t kMessages = 120;
  std::size_t singles = 0;
  peers::ScriptServer server(
      peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
      [&](peers::ScriptConnection& conn) {
        peers::serve_recent_inbox(conn, kMessages, [&](const std::vector<std::uint32_t>& seqs) {
          if (seqs.size() == 1) ++singles;
          std::string out;
          for (auto seq : seqs)
            if (seqs.size() == 1 || seq <= 51) out += fetch_answer(seq, seq + 100);
          return out;
        });
      },
      1);
  auto saved = imap::imap_settings();
  imap::set_imap_settings({"127.0.0.1", server.port()});
  EventCapture events;
  auto r = imap::fetch_inbox_messages_sync("me@mail.test", kPassword, "acct-scan", "icloud", 7, nullptr, 0, 1);
  imap::set_imap_settings(saved);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), kMessages);
  EXPECT_EQ(singles, kMessages - 51);
  EXPECT_TRUE(events.named("mail:skipped").empty());
}

// The low-speed rule: a server that trickles its answer is left as soon as
// a window passes with too few bytes and no whole response, long before
// the overall deadline; a long search that sends a progress line now and
// then, and a large message sent slowly but steadily, arrive whole.
TEST(FetchFromScriptedServer, ATrickleFailsFastAndASteadyTransferSucceeds) {
  auto saved = imap::imap_settings();
  const peers::TlsFiles tls{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"};
  imap::ImapSettings s{"127.0.0.1", 0, 60s, 4096, 1000ms};
  struct Case {
    const char* name;
    Misbehaviour server;
    std::string error;  // empty: the three messages arrive
  };
  const Case cases[] = {
      {"a trickle within one answer", with([](auto& b) { b.trickles = true; }), "less than the 4096 required"},
      // Whole lines are progress; the server then drops the line.
      {"a trickle of whole answers", with([](auto& b) { b.trickles_whole_answers = true; }), "connection closed by the server"},
      {"a slow search that reports its progress", with([](auto& b) { b.reports_progress = true; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& conn) { misbehave(conn, c.server); });
    s.imap_port = server.port();
    imap::set_imap_settings(s);
    auto conn = imap::connect_sync_inner("me@mail.test", kPassword);
    ASSERT_TRUE(conn) << conn.error();
    imap::UidCheckpoint checkpoint{100};
    auto r = imap::fetch_new_mail_since_checkpoint(conn->session, "acct-t", checkpoint, imap::kFetchItems);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), 3u);
      EXPECT_EQ(checkpoint.uid, 103u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  {
    // 1.5 MiB in 24 KiB pieces 20 ms apart: slow, never below the rule.
    std::string body;
    while (body.size() < (3u << 19)) body += "A steady line of a large message body.\r\n";
    const std::string header = "From: a@b.example\r\nSubject: large\r\n\r\n";
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& c) {
      while (auto line = c.read_line()) {
        std::string tag = line->substr(0, line->find(' '));
        std::string cmd = line->substr(tag.size() + 1);
        if (cmd.starts_with("LOGIN ")) {
          c.send(tag + " OK logged in\r\n");
        } else if (cmd.starts_with("UID FETCH 101 ")) {
          std::string answer = fmt::format("* 1 FETCH (UID 101 FLAGS () BODY[HEADER] {{{}}}\r\n{} BODY[TEXT] {{{}}}\r\n{})\r\n",
                                           header.size(), header, body.size(), body) + tag + " OK done\r\n";
          for (std::size_t at = 0; at < answer.size(); at += 24u << 10) {
            c.send(answer.substr(at, 24u << 10));
            std::this_thread::sleep_for(20ms);
          }
        } else {
          c.send(tag + " BAD unexpected\r\n");
        }
      }
    });
    s.imap_port = server.port();
    imap::set_imap_settings(s);
    auto conn = imap::connect_sync_inner("me@mail.test", kPassword);
    ASSERT_TRUE(conn) << conn.error();
    auto r = imap::fetch_bulk_uids(conn->session, "101", imap::kFetchItems);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    ASSERT_TRUE((*r)[0].text());
    EXPECT_EQ((*r)[0].text()->size(), body.size());
  }
  imap::set_imap_settings(saved);
}

// In a mailbox of 30,000 the recent-inbox fetch, the watcher's catch-up and
// the subscription scan search only the newest 500, not the whole mailbox
// (whose answer alone would grow with it). The server refuses any other search.
TEST(FetchFromScriptedServer, SearchesOfALargeMailboxAreBoundedToTheNewest500) {
  constexpr std::uint32_t kExists = 30000;
  std::mutex mutex;
  std::vector<std::string> searches;
  auto serve = [&](peers::ScriptConnection& c) {
    for (;;) {
      auto line = c.read_line();
      if (!line) return;
      std::string tag = line->substr(0, line->find(' '));
      std::string cmd = line->substr(tag.size() + 1);
      if (cmd.starts_with("LOGIN ")) {
        c.send(tag + " OK logged in\r\n");
      } else if (cmd.starts_with("SELECT ")) {
        c.send(fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 40001] ok\r\n{} OK done\r\n",
                           kExists, tag));
      } else if (cmd.starts_with("SEARCH ")) {
        {
          std::lock_guard lock(mutex);
          searches.push_back(cmd);
        }
        if (cmd.starts_with("SEARCH 29501:* SINCE "))
          c.send("* SEARCH 29999 30000\r\n" + tag + " OK done\r\n");
        else
          c.send(tag + " NO the whole mailbox was searched\r\n");
      } else if (cmd.starts_with("FETCH 29999,30000 (UID RFC822.SIZE)")) {
        c.send("* 29999 FETCH (UID 39999 RFC822.SIZE 80)\r\n* 30000 FETCH (UID 40000 RFC822.SIZE 80)\r\n" + tag +
               " OK done\r\n");
      } else if (cmd.starts_with("FETCH 29999,30000 ")) {
        c.send(fetch_answer(29999, 39999) + fetch_answer(30000, 40000) + tag + " OK done\r\n");
      } else {
        c.send(tag + " BAD unexpected\r\n");
      }
    }
  };
  auto saved = imap::imap_settings();
  peers::ScriptServer server(peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
                             serve, 3);
  imap::set_imap_settings({"127.0.0.1", server.port()});
  const std::string date = imap::imap_date_n_days_ago(7);

  auto inbox = imap::fetch_inbox_messages_sync("me@mail.test", kPassword, "acct-l", "icloud", 7, nullptr, 0, 1);
  ASSERT_TRUE(inbox) << inbox.error();
  EXPECT_EQ(inbox->size(), 2u);

  {
    auto conn = imap::connect_sync_inner("me@mail.test", kPassword);
    ASSERT_TRUE(conn) << conn.error();
    auto mailbox = imap::select_inbox(conn->session);
    ASSERT_TRUE(mailbox) << mailbox.error();
    auto since = imap::fetch_inbox_messages_since_selected_session(
        conn->session, "acct-l", "icloud", (static_cast<std::uint64_t>(now_s()) - 7 * 86400) * 1000, mailbox->exists);
    ASSERT_TRUE(since) << since.error();
    EXPECT_EQ(since->size(), 2u);
  }

  auto scan = imap::scan_subscriptions_sync("me@mail.test", kPassword, "icloud", 0, 1, 7, nullptr);
  ASSERT_TRUE(scan) << scan.error();
  imap::set_imap_settings(saved);

  std::lock_guard lock(mutex);
  ASSERT_EQ(searches.size(), 3u);
  EXPECT_EQ(searches[0], "SEARCH 29501:* SINCE " + date);
  EXPECT_EQ(searches[1].substr(0, 21), "SEARCH 29501:* SINCE ");
  EXPECT_EQ(searches[2], "SEARCH 29501:* SINCE " + date);
}

// The arrivals since a time read the dates first and pass over the text of
// what lies before, as the window reads the date: its zone counted, its
// very start left out. A server that then expunges while numbers are in use
// (here beside the dates, with a delivery, so that no number goes missing)
// has moved them: the number passed over now names mail of the window,
// which is asked for after all.
TEST(FetchFromScriptedServer, ArrivalsSinceATimePassOverOlderTextsUnlessAnExpungeMovedTheNumbers) {
  const std::time_t now = now_s();
  // The instant `t` as a server in the zone `hours` east of UTC writes it.
  auto date = [](std::time_t t, int hours = 0) {
    char buf[64];
    std::tm tm{};
    const std::time_t local = t + hours * 3600;
    gmtime_r(&local, &tm);
    std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm);
    return fmt::format("{} {}{:02}00", buf, hours < 0 ? '-' : '+', std::abs(hours));
  };
  const std::time_t window_start = now - 3 * 3600;
  for (const bool expunges : {false, true}) {
    SCOPED_TRACE(expunges ? "an EXPUNGE beside the dates" : "no EXPUNGE");
    std::mutex mutex;
    std::vector<std::string> texts_asked;  // the sets whose text was asked for
    auto serve = [&](peers::ScriptConnection& c) {
      while (auto line = c.read_line()) {
        std::string tag = line->substr(0, line->find(' '));
        std::string cmd = line->substr(tag.size() + 1);
        if (cmd.starts_with("LOGIN ")) {
          c.send(tag + " OK logged in\r\n");
        } else if (cmd.starts_with("SELECT ")) {
          c.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 14] ok\r\n" + tag + " OK done\r\n");
        } else if (cmd.starts_with("SEARCH ")) {
          c.send("* SEARCH 1 2 3\r\n" + tag + " OK done\r\n");
        } else if (cmd == "FETCH 1,2,3 (UID RFC822.SIZE INTERNALDATE)") {
          // UID 12 is dated at the window's start, by a clock eight hours
          // ahead of UTC: read without its zone, it would lie inside.
          std::string out = fmt::format("* 1 FETCH (UID 11 RFC822.SIZE 80 INTERNALDATE \"{}\")\r\n"
                                        "* 2 FETCH (UID 12 RFC822.SIZE 80 INTERNALDATE \"{}\")\r\n"
                                        "* 3 FETCH (UID 13 RFC822.SIZE 80 INTERNALDATE \"{}\")\r\n",
                                        date(now - 60), date(window_start, 8), date(now - 60, -5));
          if (expunges) out += "* 1 EXPUNGE\r\n* 3 EXISTS\r\n";  // 12 is 1 now, 13 is 2, and 14 came as 3
          c.send(out + tag + " OK done\r\n");
        } else if (cmd.starts_with("FETCH ")) {
          const std::string set = cmd.substr(6, cmd.find(' ', 6) - 6);
          {
            std::lock_guard lock(mutex);
            texts_asked.push_back(set);
          }
          std::string out;
          for (auto seq : uids_of(set)) {
            const std::uint32_t uid = expunges ? std::vector<std::uint32_t>{12, 13, 14}[seq - 1] : 10 + seq;
            out += fetch_answer(seq, uid);
          }
          c.send(out + tag + " OK done\r\n");
        } else if (cmd.starts_with("UID SEARCH ")) {
          c.send(tag + " NO not here\r\n");
        } else {
          c.send(tag + " BAD unexpected\r\n");
        }
      }
    };
    auto saved = imap::imap_settings();
    peers::ScriptServer server(
        peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"}, serve, 1);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    auto conn = imap::connect_sync_inner("me@mail.test", kPassword);
    ASSERT_TRUE(conn) << conn.error();
    auto mailbox = imap::select_inbox(conn->session);
    ASSERT_TRUE(mailbox) << mailbox.error();
    auto since = imap::fetch_inbox_messages_since_selected_session(
        conn->session, "acct-w", "icloud", static_cast<std::uint64_t>(window_start) * 1000, mailbox->exists);
    imap::set_imap_settings(saved);
    ASSERT_TRUE(since) << since.error();
    std::set<std::uint32_t> uids;
    for (const auto& m : *since) uids.insert(m.uid.value_or(0));
    std::lock_guard lock(mutex);
    if (!expunges) {
      EXPECT_EQ(uids, (std::set<std::uint32_t>{11, 13}));
      EXPECT_EQ(texts_asked, std::vector<std::string>{"1,3"});
    } else {
      EXPECT_TRUE(uids.contains(13) && uids.contains(14)) << "UID 13 or 14 was missed";
      EXPECT_EQ(texts_asked, (std::vector<std::string>{"1,3", "2"}));
    }
  }
}

// A status text may end in what looks like a literal announcement.
TEST(FetchFromScriptedServer, StatusTextEndingInBracesIsText) {
  peers::ScriptServer server(
      peers::TlsFiles{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"},
      [](peers::ScriptConnection& c) {
        auto line = c.read_line();
        if (!line) return;
        c.send("* OK [ALERT] Old Sent {5}\r\nA1 NO [NONEXISTENT] Unknown mailbox: Old Sent {5}\r\n");
        c.read_line();  // nothing more comes: the client must not wait for 5 bytes
      });
  imap_client::ConnectOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  auto conn = imap_client::connect_tls(o);
  ASSERT_TRUE(conn) << conn.error().text;
  imap::Session session(std::move(conn->stream));
  session.set_deadline(std::chrono::steady_clock::now() + 10s);
  auto r = session.select(*imap_client::MailboxName::from_utf8("Old Sent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, imap_client::ErrorKind::no);
  EXPECT_EQ(r.error().message, "NO [NONEXISTENT] Unknown mailbox: Old Sent {5}");
  EXPECT_TRUE(session.usable());
}

// Through the connect of a real operation: a server that trickles its
// answer ends at the overall deadline, and a refused LOGIN quoted back does
// not show the password.
TEST(FetchFromScriptedServer, DeadlineAndLoginRefusal) {
  auto saved = imap::imap_settings();
  const peers::TlsFiles tls{Env::peer->dir() + "/tls/server.pem", Env::peer->dir() + "/tls/server.key"};
  {
    auto m = with([](auto& b) { b.trickles = true; });
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& c) { misbehave(c, m); });
    imap::set_imap_settings({"127.0.0.1", server.port(), 1500ms});
    auto conn = imap::connect_sync_inner("me@mail.test", kPassword);
    ASSERT_TRUE(conn) << conn.error();
    imap::UidCheckpoint checkpoint{100};
    auto r = imap::fetch_new_mail_since_checkpoint(conn->session, "acct-t", checkpoint, imap::kFetchItems);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("ran past its overall time limit"), std::string::npos) << r.error();
    EXPECT_EQ(checkpoint.uid, 100u);
  }
  {
    const std::string secret = "sec\"ret-pw";
    auto m = with([](auto& b) {
      b.login_refusal = "[AUTHENTICATIONFAILED] LOGIN \"me@mail.test\" \"sec\\\"ret-pw\" refused; sec\"ret-pw is wrong";
    });
    peers::ScriptServer server(tls, [&](peers::ScriptConnection& c) { misbehave(c, m); });
    imap::set_imap_settings({"127.0.0.1", server.port()});
    auto conn = imap::connect_sync_inner("me@mail.test", secret);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), "Login failed: NO [AUTHENTICATIONFAILED] LOGIN \"me@mail.test\" *** refused; *** is wrong");
  }
  imap::set_imap_settings(saved);
}
