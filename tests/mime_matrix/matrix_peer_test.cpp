// The generated corpus through the product's own fetches: delivered to a
// local Dovecot and read by the iCloud fetch, and served by the Gmail
// stand-in and read as the Gmail watcher reads a new message. Each must give
// the record the offline parse gives (what mime_matrix writes as "event").
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <map>

#include "gmail/history.h"
#include "gmail/inbox.h"
#include "gmail/settings.h"
#include "imap/fetch.h"
#include "mime_matrix/event.h"
#include "outlook/graph.h"
#include "mime_matrix/matrix.h"
#include "peers/icloud_google_env.h"
#include "platform/runtime/runtime.h"

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string kUser = "matrix@mail.test";
const std::string kPassword = "abcd-efgh-ijkl-mnop";
const std::string kToken = "ya29.a0AfB_matrix-token";
const std::string kApi = "/gmail/v1/users/me";

using Env = peers::IcloudAndGoogleEnv;
::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env({kUser}, kPassword, "tandrel-mime-matrix-data", false));

// What a fetch sets by where and when it read the message.
accounts::Json content_of(accounts::Json event) {
  for (const char* key : {"accountId", "seq", "uid", "uidValidity", "internalDateMs", "messageId", "threadId",
                          "internetMessageId"})
    event.erase(key);
  return event;
}

// The generated corpus and a sample of its malformed layer, within the
// fetch's newest 500 (bare LF line ends aside: the server hands lines over
// with CR LF).
std::vector<mime_matrix::Case> wire_corpus() {
  auto cases = mime_matrix::generate();
  std::size_t k = 0;
  for (auto& c : mime_matrix::generate_malformed())
    if (c.faults.size() == 1 && c.faults[0] != "lf-only" && ++k % 8 == 0) cases.push_back(std::move(c));
  return cases;
}

TEST(MimeMatrixOnTheWire, DovecotFetchGivesTheOfflineRecordOfEveryMessage) {
  const auto cases = wire_corpus();
  ASSERT_LE(cases.size(), 500u);
  const std::time_t base = std::time(nullptr) - 3600;
  for (std::size_t i = 0; i < cases.size(); ++i) Env::peer->add_message(kUser, cases[i].raw, base + static_cast<std::time_t>(i));
  auto records = imap::fetch_inbox_messages_sync(kUser, kPassword, "acct-m", "icloud", 7, nullptr, 0, 1);
  ASSERT_TRUE(records) << records.error();
  std::map<std::string, accounts::Json> fetched;
  for (const auto& r : *records) fetched[r.message_id.value_or("")] = imap::to_new_mail_event(r, std::nullopt);
  ASSERT_EQ(fetched.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    accounts::Json offline = mime_matrix::core_event(c.raw, static_cast<std::uint32_t>(i + 1));
    auto it = fetched.find(offline.value("messageId", ""));
    ASSERT_NE(it, fetched.end()) << c.name << "\n" << c.raw;
    EXPECT_EQ(content_of(it->second), content_of(offline)) << c.name << "\n" << c.raw;
  }
}

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

TEST(MimeMatrixOnTheWire, GmailReadsAMessageAsTheOfflineParseDoes) {
  gmail::GmailSettings s;
  s.token_endpoint = Env::google->origin() + "/token";
  s.api_base = Env::google->origin() + kApi;
  s.connect_timeout = 2s;
  s.timeout = 10s;
  gmail::set_gmail_settings(s);
  // The stand-in keeps a message as JSON text: only UTF-8 messages travel.
  const std::vector<std::string> names = {"nested-qp-shift_jis", "alternative-8bit-utf-8", "single-base64-euc-kr"};
  json messages = json::object();
  std::map<std::string, std::string> raw_of;
  int n = 0;
  for (const auto& c : mime_matrix::generate()) {
    if (std::find(names.begin(), names.end(), c.name) == names.end()) continue;
    const std::string id = "18e000000000" + std::to_string(++n);
    messages[id] = {{"threadId", id}, {"labelIds", json::array({"INBOX"})}, {"raw", c.raw}};
    raw_of[id] = c.raw;
  }
  ASSERT_EQ(raw_of.size(), names.size());
  Env::google->set_state({{"accessTokens", json::array({kToken})}, {"messages", messages}});
  for (const auto& [id, raw] : raw_of) {
    auto details = run(gmail::get_message_details(gmail::ApiClient(kToken), id));
    ASSERT_TRUE(details) << details.error().text;
    accounts::Json event = gmail::history_message_event("acct-g", id, *details);
    accounts::Json offline = mime_matrix::core_event(raw, 1);
    EXPECT_EQ(event["internetMessageId"], offline["messageId"]);
    EXPECT_EQ(content_of(event), content_of(offline)) << raw;
  }
}

std::string base64url(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < bytes.size()) out += a[(v >> 6) & 63];
    if (i + 2 < bytes.size()) out += a[v & 63];
  }
  return out;
}

// Gmail's raw answer and Graph's MIME are read from their bytes: every 8-bit
// message of the corpus, as the services would hand it over, gives the
// offline record.
TEST(MimeMatrixOnTheWire, GmailAndGraphRawIsReadBeforeAnyByteIsReplaced) {
  int checked = 0;
  auto cases = mime_matrix::generate();
  for (auto& c : mime_matrix::generate_malformed()) cases.push_back(std::move(c));
  for (const auto& c : cases) {
    if (c.name.find("-8bit-") == std::string::npos && c.faults.empty()) continue;
    ++checked;
    const std::string reply = json{{"id", "x"}, {"raw", base64url(c.raw)}}.dump();
    const accounts::Json offline = content_of(mime_matrix::core_event(c.raw, 1));
    auto details = gmail::parse_message_details(reply);
    ASSERT_TRUE(details) << details.error();
    EXPECT_EQ(content_of(gmail::history_message_event("acct-g", "x", *details)), offline) << c.name << "\n" << c.raw;
    // The inbox fetch and the scan read the same answer the same way.
    auto record = gmail::record_from_raw_reply("acct-g", "x", reply, false);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(content_of(gmail::listed_message_event(*record)), offline) << c.name << "\n" << c.raw;
    // Graph hands over the same MIME bytes.
    auto graph = outlook::parse_raw_to_inbox_message(c.raw, "AAMk", false, std::nullopt, "acct-o");
    ASSERT_TRUE(graph) << c.name;
    EXPECT_EQ(content_of(imap::to_new_mail_event(*graph, std::nullopt)), offline) << c.name << "\n" << c.raw;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
