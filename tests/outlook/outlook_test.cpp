// The Outlook provider against the identity-platform and Graph stand-in over
// HTTPS: sign-in through the real loopback listener with a test URL opener
// that consents like a user at the browser, the token cache and its
// rotation, the inbox listing and downloads, the records the shared
// analysis builds, and the watcher across polls, restarts, clock skew,
// throttling and refused tokens.
#include "account_list/account_store.h"
#include "accounts/watchers.h"
#include "failing_mail/failing_mail.h"
#include "imap/analysis.h"
#include "imap/fetch.h"
#include "imap/mail_fixture.h"
#include "mail/inbox_fetch.h"
#include "outlook/graph.h"
#include "outlook/oauth.h"
#include "outlook/provider.h"
#include "outlook/settings.h"
#include "outlook/tokens.h"
#include "outlook/watcher.h"
#include "peers/sign_in_browser.h"
#include "peers/standin_peer.h"
#include "platform/http/http.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"
#include "spine/top_hooks.h"
#include "account_list/keyring_env.h"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>
#include <asio/use_future.hpp>

#include <fstream>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using accounts::Account;
using accounts_test::KeyringEnvironment;
using accounts_test::SecretFixture;
using nlohmann::json;

namespace {

peers::StandinPeer* microsoft = nullptr;

class MicrosoftEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    microsoft = new peers::StandinPeer("microsoft", true);
    ::setenv("SSL_CERT_FILE", microsoft->ca_file().c_str(), 1);
  }
  void TearDown() override { delete microsoft; }
};
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
const auto* const kMicrosoft = ::testing::AddGlobalTestEnvironment(new MicrosoftEnvironment);

const std::string kClientId = "5f1c7a9e-test-client";
const std::string kScopes =
    "https://graph.microsoft.com/User.Read https://graph.microsoft.com/Mail.ReadWrite "
    "https://graph.microsoft.com/Mail.Send https://graph.microsoft.com/Contacts.Read offline_access";

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

std::uint64_t now_ms() { return static_cast<std::uint64_t>(oauth::wall_clock_ms()); }

std::string odata(std::uint64_t ms) { return outlook::ms_to_odata_datetime(ms); }

std::string message(const std::string& subject, const std::string& extra = "") {
  return "From: Ada <ada@example.com>\r\nTo: someone@outlook.test\r\nSubject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n" + extra + "\r\nHello about " + subject + ".\r\n";
}

// Consents like a user, as peers::Browser does, through the stand-in.
class Outlook : public SecretFixture {
 protected:
  void SetUp() override {
    SecretFixture::SetUp();
    accounts::reset_account_store_for_tests();
    microsoft->reset();
    microsoft->set_state({{"clientId", kClientId}});
    outlook::OutlookSettings s;
    s.client_id = kClientId;
    s.authority = microsoft->origin() + "/consumers";
    s.graph_base = microsoft->origin();
    s.connect_timeout = 2s;
    s.timeout = 3s;
    s.download_timeout = 3s;
    s.redirect_wait = 10s;
    s.redirect_read_wait = 1s;
    s.max_retry_after = 2s;
    outlook::set_outlook_settings(s);
    outlook::WatchTimings t;
    t.poll_interval = 150ms;
    t.auth_retry_wait = 100ms;
    t.reauth_idle = 60s;
    t.first_backoff = 100ms;
    t.max_backoff = 400ms;
    t.failure_step = 50ms;
    t.max_failure_wait = 200ms;
    t.give_up_after = 0ms;
    outlook::set_watch_timings(t);
    provider::install(outlook::make_outlook_provider());
    spine::top_hooks().open_in_default_browser = [this](std::string url)
        -> asio::awaitable<std::expected<void, std::string>> {
      browser_.open(url);
      co_return std::expected<void, std::string>{};
    };
    app_.state = &state_;
    app_.data_dir = data_dir_ + "/data";
  }
  void TearDown() override {
    browser_.join();
    std::vector<std::string> ids;
    state_.watchers.with([&](auto& map) {
      for (auto& [id, _] : map) ids.push_back(id);
    });
    for (const auto& id : ids) accounts::stop_account_watcher(state_, id);
    std::this_thread::sleep_for(50ms);
    spine::top_hooks().open_in_default_browser = nullptr;
    provider::uninstall("outlook");
    SecretFixture::TearDown();
  }

  std::expected<Account, std::string> sign_in() { return run(outlook::run_oauth_flow(app_, accounts::finish_sign_in)); }
  std::vector<Account> listed() { return *accounts::load_accounts(app_); }
  std::string accounts_file() {
    std::ifstream in(app_.path("accounts.json"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json requests_to(const std::string& path) {
    json out = json::array();
    for (auto& r : microsoft->requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  std::size_t downloads() {
    std::size_t n = 0;
    for (auto& r : microsoft->requests()) n += std::string(r["path"]).ends_with("/$value");
    return n;
  }

  // A stored Outlook account whose refresh token the stand-in knows.
  Account stored_account(const std::string& refresh = "M.R3-seed", const std::string& email = "someone@outlook.test") {
    Account a;
    a.id = util::uuid_v4();
    a.provider = "outlook";
    a.email = email;
    a.status = "connected";
    a.password = refresh;
    microsoft->set_state({{"refreshTokens", json::array({refresh})}});
    auto list = accounts::load_accounts(app_);
    list->push_back(a);
    EXPECT_TRUE(accounts::save_accounts(app_, *list));
    return a;
  }

  // A new inbox message at the stand-in; its time is the stand-in's clock
  // unless given.
  json deliver(const std::string& raw, std::optional<std::uint64_t> at = std::nullopt, bool read = false) {
    json body{{"raw", raw}, {"isRead", read}};
    if (at) body["receivedDateTime"] = odata(*at);
    return microsoft->post("/test/deliver", body);
  }

  std::vector<json> payloads(const std::string& name) {
    std::vector<json> out;
    for (const auto& [event, payload] : events())
      if (event == name) out.push_back(payload);
    return out;
  }
  std::vector<json> payloads_of(const std::string& account_id, const std::string& name) {
    std::vector<json> out;
    for (auto& p : payloads(name))
      if (p["accountId"] == account_id) out.push_back(p);
    return out;
  }
  // How many times the account's mail with this subject was announced.
  long announced_to(const std::string& account_id, const std::string& subject) {
    return std::ranges::count_if(payloads_of(account_id, "mail:new"), [&](const json& p) { return p["subject"] == subject; });
  }
  std::vector<std::string> new_subjects() {
    std::vector<std::string> out;
    for (const auto& p : payloads("mail:new")) out.push_back(p["subject"]);
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : payloads("account:status"))
      out.push_back(std::string(p["status"]) + (p["message"].is_string() ? ":" + std::string(p["message"]) : ""));
    return out;
  }
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = 8s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
  std::size_t polls() { return payloads("mail:poll").size(); }
  // Waits until n more polls have finished.
  bool polls_pass(std::size_t n) {
    auto start = polls();
    return wait_for([&] { return polls() >= start + n; });
  }
  void start_watching(const Account& a) { accounts::start_account_watcher(app_, a); }

  spine::AppState state_;
  spine::AppHandle app_;
  peers::Browser browser_;
};

std::string error_of(const std::expected<Account, std::string>& r) { return r ? "(ok)" : r.error(); }

json with_path(json fault, const std::string& path) {
  fault["path"] = path;
  return fault;
}

TEST(OutlookDates, ConversionsFollowTheCalendarAndRefuseWhatGraphNeverSends) {
  struct Ms {
    std::uint64_t ms;
    std::string text;
  };
  for (const auto& c : std::vector<Ms>{{0, "1970-01-01T00:00:00Z"},
                                       {1'700'000'000'123, "2023-11-14T22:13:20Z"},
                                       {951'782'400'000, "2000-02-29T00:00:00Z"},
                                       {4'102'444'799'000, "2099-12-31T23:59:59Z"}})
    EXPECT_EQ(outlook::ms_to_odata_datetime(c.ms), c.text) << c.ms;

  struct Text {
    std::string text;
    std::optional<std::uint64_t> ms;
  };
  const std::uint64_t t = 1'700'000'000'000;
  for (const auto& c : std::vector<Text>{
           {"2023-11-14T22:13:20.1234567Z", t},
           {"  2023-11-14T22:13:20ZZ ", t},
           {"2023-11-14T22:13Z", t - 20'000},
           {"+2023-11-14T22:13:20Z", t},
           {"2023-11-14", std::nullopt},
           {"1969-12-31T23:59:59Z", std::nullopt},
           {"2023-13-01T00:00:00Z", std::nullopt},
           {"2023-11-00T00:00:00Z", std::nullopt},
           {"2023-11-14T22:13:20+01:00", std::nullopt},
           {"2023--14T22:13:20Z", std::nullopt},
           {"0000-01-01T00:00:00Z", std::nullopt},
           {"2023-11-14T99999999999999999999:00Z", std::nullopt},
           {"1970-01-01T00:00:00Z", 0},
       })
    EXPECT_EQ(outlook::odata_datetime_to_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(outlook::odata_datetime_to_ms("2024-02-30T00:00:00Z"), outlook::odata_datetime_to_ms("2024-03-01T00:00:00Z"));
  EXPECT_EQ(outlook::ymd_to_days(1970, 1, 1), 0u);
  EXPECT_EQ(outlook::ymd_to_days(2000, 3, 1), 11017u);
  EXPECT_EQ(outlook::ymd_to_days(2000, 0, 1), std::nullopt);
  // Every day of the years Graph answers with comes back as itself.
  for (std::uint64_t ms = 0; ms < 4'200'000'000'000; ms += 86'400'000ull * 7 + 3'723'000)
    ASSERT_EQ(outlook::odata_datetime_to_ms(outlook::ms_to_odata_datetime(ms)), ms / 1000 * 1000) << ms;
}

TEST(OutlookRecords, MessageListRepliesAreReadStrictly) {
  auto ok = outlook::parse_message_list(
      R"({"value":[{"id":"A","isRead":true,"receivedDateTime":"2023-11-14T22:13:20Z"},{"id":"B","receivedDateTime":null}],)"
      R"("@odata.nextLink":"https://graph.example/next","@odata.context":"x"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->more);
  const auto& refs = ok->refs;
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(refs[0].is_read);
  EXPECT_EQ(refs[0].received_date_time, "2023-11-14T22:13:20Z");
  EXPECT_FALSE(refs[1].is_read);  // absent: unread
  EXPECT_EQ(refs[1].received_date_time, std::nullopt);
  for (std::string last : {R"({"value":[]})", R"({"value":[],"@odata.nextLink":null})"}) {
    auto whole = outlook::parse_message_list(last);
    ASSERT_TRUE(whole) << last;
    EXPECT_FALSE(whole->more) << last;
  }
  for (std::string bad : {R"({"value":[{"isRead":true}]})", R"({"values":[]})", R"({"value":{}})", "[]", "nope",
                          R"({"value":[{"id":5}]})", R"({"value":[{"id":"A","isRead":"yes"}]})",
                          R"({"value":[],"@odata.nextLink":5})"})
    EXPECT_FALSE(outlook::parse_message_list(bad)) << bad;
}

// The same raw message gives the same analysed record on the IMAP path and
// here; only the fields that name the message in its own service differ.
TEST(OutlookRecords, AnalysedFieldsEqualTheImapPathForTheSameRawMessage) {
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TANDREL_SOURCE_DIR) + "/tests/fixtures/mail")) {
    const std::string raw = to_crlf(read_mail_fixture(entry.path().filename().string()));
    imap_client::Fetch f;
    auto split = raw.find("\r\n\r\n");
    std::size_t cut = split == std::string::npos ? raw.size() : split + 4;
    f.sections.push_back({"BODY[HEADER]", std::nullopt, raw.substr(0, cut)});
    f.sections.push_back({"BODY[TEXT]", std::nullopt, raw.substr(cut)});
    auto expected = imap::parse_message("acct", f);
    auto got = outlook::parse_raw_to_inbox_message(raw, "AAMkAD-graph=", true, 1234, "acct");
    ASSERT_EQ(got.has_value(), expected.has_value()) << entry.path();
    if (!got) continue;
    ++compared;
    EXPECT_EQ(got->message_id, "AAMkAD-graph=");
    EXPECT_TRUE(got->is_read);
    EXPECT_EQ(got->internal_date_ms, 1234u);
    EXPECT_EQ(got->list_post, std::nullopt);
    EXPECT_EQ(got->internet_message_id, expected->message_id);
    EXPECT_EQ(got->inbound_authenticated,
              imap::detect_inbound_authenticated(raw, got->from, imap::outlook_auth_results_trust()));
    // Align what names the message in its service; everything else must agree.
    got->message_id = expected->message_id;
    got->is_read = expected->is_read;
    got->internal_date_ms = expected->internal_date_ms;
    got->uid = expected->uid;
    got->list_post = expected->list_post;
    got->inbound_authenticated = expected->inbound_authenticated;
    got->internet_message_id = expected->internet_message_id;
    EXPECT_EQ(accounts::Json(*got).dump(), accounts::Json(*expected).dump()) << entry.path();
  }
  EXPECT_GE(compared, 15);
  EXPECT_FALSE(outlook::parse_raw_to_inbox_message("To: a@b.c\r\nSubject: x\r\n\r\nbody", "id", false, {}, "acct"));
  auto same = outlook::parse_raw_to_inbox_message(message("s", "Sender: ADA <Ada@Example.com>\r\n"), "id", false, {}, "a");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->sender, std::nullopt);
}

TEST_F(Outlook, AConsentingUserEndsWithAConnectedWatchedAccountWhoseRefreshTokenIsOnlyASecret) {
  auto connected = sign_in();
  browser_.join();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->email, "someone@outlook.test");
  EXPECT_EQ(connected->provider, "outlook");
  EXPECT_EQ(connected->status, "connected");
  EXPECT_TRUE(connected->password.empty());
  EXPECT_EQ(connected->send_scope_granted, true);
  EXPECT_EQ(connected->contacts_scope_granted, true);

  // The authorization URL, byte for byte apart from the per-flow values.
  auto url = util::parse_url(browser_.url);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "/consumers/oauth2/v2.0/authorize");
  const std::string q = url->query;
  EXPECT_TRUE(q.starts_with("client_id=" + kClientId + "&redirect_uri=http%3A%2F%2Flocalhost%3A")) << q;
  EXPECT_NE(q.find("&response_type=code&scope=" + util::percent_encode(kScopes) + "&code_challenge="), std::string::npos)
      << q;
  EXPECT_NE(q.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_TRUE(q.ends_with("&prompt=select_account")) << q;
  ASSERT_EQ(browser_.answers.size(), 1u);
  EXPECT_EQ(browser_.answers[0], oauth::success_answer());
  EXPECT_EQ(browser_.after_close, "<refused>");

  // The exchange: the five fields in order, no secret of any kind.
  auto exchanges = requests_to("/consumers/oauth2/v2.0/token");
  ASSERT_EQ(exchanges.size(), 1u);
  std::string form = exchanges[0]["body"];
  EXPECT_TRUE(form.starts_with("code=M.C5-")) << form;
  const auto redirect = form.find("&client_id=" + kClientId + "&redirect_uri=http%3A%2F%2Flocalhost%3A");
  EXPECT_NE(redirect, std::string::npos) << form;
  EXPECT_NE(form.find("&code_verifier="), std::string::npos);
  EXPECT_TRUE(form.ends_with("&grant_type=authorization_code")) << form;
  EXPECT_EQ(form.find("client_secret"), std::string::npos);
  auto profile = requests_to("/v1.0/me");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0]["query"], "?$select=mail,userPrincipalName");

  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  const std::string refresh = list[0].password;
  EXPECT_TRUE(refresh.starts_with("M.R3-")) << refresh;
  accounts::wait_for_secret_jobs();
  EXPECT_EQ(accounts_test::stored("account-secrets"), json({{connected->id, refresh}}).dump());
  EXPECT_EQ(accounts_file().find(refresh), std::string::npos);
  for (const auto& line : log_lines()) EXPECT_EQ(line.find(refresh), std::string::npos) << line;
  auto added = payloads("account:added");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_FALSE(added[0].contains("password"));
  EXPECT_EQ(added[0]["id"], connected->id);

  // The watcher runs on the token of the exchange: no refresh was needed.
  EXPECT_TRUE(state_.watchers.with([&](auto& m) { return m.contains(connected->id); }));
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  EXPECT_EQ(payloads("mail:catchup")[0], json({{"accountId", connected->id}, {"error", nullptr}, {"lookbackMs", 43'200'000},
                                                {"newCount", 0}, {"provider", "outlook"}}));
  EXPECT_EQ(requests_to("/consumers/oauth2/v2.0/token").size(), 1u);
}

TEST_F(Outlook, FailedSignInsEndWithTheirTextAndChangeNothing) {
  struct Case {
    std::string name;
    json state;
    std::string error;
  };
  Account icloud;
  icloud.id = "icloud-1";
  icloud.provider = "icloud";
  icloud.email = "Taken@Outlook.test";
  icloud.password = "app-password";
  std::vector<Case> cases = {
      {"denied", {{"consent", "deny"}}, "Microsoft denied the request: access_denied"},
      {"no refresh token", {{"omitRefreshToken", true}}, "No refresh_token. Ensure offline_access scope is requested"},
      {"no address", {{"mail", nullptr}, {"userPrincipalName", nullptr}},
       R"(No email in profile: {"mail":null,"userPrincipalName":null})"},
      {"collision", {{"mail", "taken@outlook.test"}},
       "taken@outlook.test is already connected as iCloud. Remove that account first if you want to reconnect it as "
       "Outlook."},
  };
  ASSERT_TRUE(accounts::save_accounts(app_, {icloud}));
  const std::string before = accounts_file();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    microsoft->reset();
    microsoft->set_state({{"clientId", kClientId}});
    microsoft->set_state(c.state);
    browser_.answers.clear();
    EXPECT_EQ(error_of(sign_in()), c.error);
    browser_.join();
    EXPECT_EQ(accounts_file(), before);
    EXPECT_TRUE(state_.watchers.with([](auto& m) { return m.empty(); }));
    EXPECT_TRUE(state_.outlook_tokens.with([](auto& m) { return m.empty(); }));
  }
  EXPECT_TRUE(payloads("account:added").empty());

  // The address falls back to the user principal name.
  microsoft->reset();
  microsoft->set_state({{"clientId", kClientId}, {"mail", nullptr}, {"userPrincipalName", "Live.User@outlook.test"}});
  auto connected = sign_in();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->email, "Live.User@outlook.test");
}

TEST_F(Outlook, ReconnectingKeepsTheAccountAndRetiresTheOldWatcherOfAnyLetterCase) {
  Account old = stored_account("M.R3-old", "SomeOne@Outlook.test");
  old.enabled = false;
  old.catchup_since_ms = 1'700'000'000'000;
  old.mode = "learning";
  ASSERT_TRUE(accounts::save_accounts(app_, {old}));
  bool stopped = false;
  state_.watchers.with([&](auto& m) { m[old.id] = spine::TaskHandle{[&] { stopped = true; }, 1}; });
  state_.outlook_tokens.with([&](auto& m) { m[old.id] = {"stale", 0}; });

  auto connected = sign_in();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(connected->id, old.id);
  auto list = listed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].mode, "learning");
  EXPECT_EQ(list[0].catchup_since_ms, old.catchup_since_ms);
  EXPECT_NE(list[0].password, "M.R3-old");
  EXPECT_NE(state_.outlook_tokens.with([&](auto& m) { return m[old.id].access_token; }), "stale");
  EXPECT_TRUE(state_.watchers.with([&](auto& m) { return m.contains(old.id); }));
}

TEST_F(Outlook, TokensAreCachedRenewedAndTheirRotatedRefreshTokenIsKept) {
  Account a = stored_account("M.R3-first");
  // An entry that would run out in exactly 60 s is not handed out.
  outlook::cache_token(state_, a.id, "almost-gone", static_cast<std::int64_t>(now_ms()) + 60'000);
  auto first = run(outlook::get_valid_token(app_, a));
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, "almost-gone");
  auto refreshes = requests_to("/consumers/oauth2/v2.0/token");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(std::string(refreshes[0]["body"]),
            "refresh_token=M.R3-first&client_id=" + kClientId + "&grant_type=refresh_token&scope=" +
                util::percent_encode(kScopes));
  // The reply's new refresh token replaced the old one, which the service retired.
  EXPECT_NE(a.password, "M.R3-first");
  EXPECT_EQ(listed()[0].password, a.password);
  auto again = run(outlook::get_valid_token(app_, a));
  EXPECT_EQ(again, first);
  EXPECT_EQ(requests_to("/consumers/oauth2/v2.0/token").size(), 1u);

  // A copy taken before the rotation renews with the stored, rotated token.
  outlook::forget_token(state_, a.id);
  Account stale = a;
  stale.password = "M.R3-first";
  EXPECT_TRUE(run(outlook::get_valid_token(app_, stale)));
  EXPECT_EQ(stale.password, listed()[0].password);

  struct Case {
    std::string name;
    json fault;
    std::string error;
  };
  std::vector<Case> cases = {
      {"unknown token", nullptr, "REFRESH_EXPIRED"},
      {"AADSTS70008 with 401", {{"status", 401}, {"body", "AADSTS70008: expired"}}, "REFRESH_EXPIRED"},
      {"other refusal", {{"status", 400}, {"body", "AADSTS9002313: bad"}}, "Token refresh 400 Bad Request: AADSTS9002313: bad"},
      {"stall", {{"stall", "before-headers"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outlook::forget_token(state_, a.id);
    Account probe = a;
    if (c.fault.is_null()) {
      probe.id = "never-stored";
      probe.password = "M.R3-never-issued";
    }
    else microsoft->fault(with_path(c.fault, "/consumers/oauth2/v2.0/token"));
    auto got = run(outlook::get_valid_token(app_, probe));
    ASSERT_FALSE(got);
    if (c.error.empty()) EXPECT_TRUE(got.error().starts_with("Token refresh: ")) << got.error();
    else EXPECT_EQ(got.error(), c.error);
    EXPECT_TRUE(state_.outlook_tokens.with([&](auto& m) { return !m.contains(a.id); }));
  }
}

TEST_F(Outlook, TheInboxListingAsksGraphForOnePageAndJudgesItsReply) {
  Account a = stored_account();
  auto token = *run(outlook::get_valid_token(app_, a));
  const std::uint64_t t = now_ms() - 3'600'000;
  for (int i = 0; i < 3; ++i) deliver(message("m" + std::to_string(i)), t + i * 1000);
  auto listed2 = run(outlook::list_inbox_message_ids(token, 2, "receivedDateTime gt " + odata(t - 1000)));
  ASSERT_TRUE(listed2) << listed2.error();
  ASSERT_EQ(listed2->refs.size(), 2u);  // the stand-in offered a next page; it is not followed
  EXPECT_TRUE(listed2->more);
  EXPECT_EQ(listed2->refs[0].received_date_time, odata(t + 2000));
  auto lists = requests_to("/v1.0/me/mailFolders/Inbox/messages");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]["query"], "?$select=id,isRead,receivedDateTime&$top=2&$orderby=receivedDateTime%20desc&$filter=" +
                                   util::percent_encode("receivedDateTime gt " + odata(t - 1000)));
  EXPECT_EQ(lists[0]["headers"]["authorization"], "Bearer " + token);

  struct Case {
    std::string name;
    json fault;
    std::string error;
  };
  std::vector<Case> cases = {
      {"refused token", {{"status", 401}, {"body", "whatever"}}, "AUTH_EXPIRED"},
      {"server error", {{"status", 500}, {"body", "oops"}}, "Message list 500 Internal Server Error: oops"},
      {"not a list", {{"status", 200}, {"body", R"({"value":[{"isRead":true}]})"}},
       R"(Parse message list: missing or invalid field `id`: {"value":[{"isRead":true}]})"},
      {"stall", {{"stall", "before-headers"}}, "Message list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    microsoft->fault(with_path(c.fault, "/v1.0/me/mailFolders/Inbox/messages"));
    auto got = run(outlook::list_inbox_message_ids(token, 500, std::nullopt));
    ASSERT_FALSE(got);
    if (c.name == "stall") EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    else EXPECT_EQ(got.error(), c.error);
  }
}

TEST_F(Outlook, DownloadsRetryThrottlingKeepFourInFlightAndRefuseStrangeIds) {
  Account a = stored_account();
  auto token = *run(outlook::get_valid_token(app_, a));
  auto id = deliver(message("throttled"))["id"].get<std::string>();
  const std::string path = "/v1.0/me/messages/" + util::percent_encode(id) + "/$value";
  microsoft->fault(json{{"path", path}, {"status", 429}, {"retryAfter", 1}, {"times", 2}});
  auto got = run(outlook::download_message(token, a.id, id));
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(*got, message("throttled"));
  auto tries = requests_to(path);
  ASSERT_EQ(tries.size(), 3u);
  EXPECT_GE(tries[1]["at"].get<std::int64_t>() - tries[0]["at"].get<std::int64_t>(), 900);
  EXPECT_EQ(tries[0]["headers"]["accept"], "application/octet-stream");

  microsoft->fault(json{{"path", path}, {"status", 503}, {"times", 10}});
  auto gave_up = run(outlook::download_message(token, a.id, id));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().reason, "Download 503 Service Unavailable");

  const std::size_t before = downloads();
  for (std::string bad : {"../../mailFolders/x", "a/b", "a?b", "", "a b"})
    EXPECT_FALSE(run(outlook::download_message(token, a.id, bad))) << bad;
  EXPECT_EQ(downloads(), before);

  // Ten downloads of one mailbox at once: four reach Graph, the rest wait.
  auto s = outlook::outlook_settings();
  s.connect_timeout = 10s;
  s.download_timeout = 20s;
  outlook::set_outlook_settings(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(deliver(message("many" + std::to_string(i)))["id"]);
    microsoft->fault(json{{"path", "/v1.0/me/messages/" + util::percent_encode(ids.back()) + "/$value"}, {"hold", "dl"}});
  }
  const std::size_t start = downloads();
  std::atomic<int> done{0};
  for (const auto& each : ids)
    rt::spawn([](std::string token, std::string account, std::string id, std::atomic<int>& done) -> asio::awaitable<void> {
      if (co_await outlook::download_message(token, account, id)) ++done;
    }(token, a.id, each, done), "download");
  ASSERT_TRUE(wait_for([&] { return downloads() - start >= 4; }, 15s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(downloads() - start, 4u);
  EXPECT_EQ(done, 0);
  ASSERT_TRUE(wait_for([&] {
    microsoft->post("/__control/release", {{"hold", "dl"}});
    return done == 10;
  }, 30s));
  EXPECT_EQ(downloads() - start, 10u);
}

TEST_F(Outlook, TheInboxFetchListsAndBuildsTheRecentInbox) {
  Account a = stored_account();
  deliver(message("old"), now_ms() - 3 * 86'400'000ull);
  deliver(message("recent", "Sender: list@lists.example\r\n"), now_ms() - 3'600'000, true);
  deliver("To: x@y.z\r\nSubject: no sender\r\n\r\nbody", now_ms() - 1'000);
  auto broken = deliver(message("broken"), now_ms() - 2'000)["id"].get<std::string>();
  microsoft->fault(json{{"path", "/v1.0/me/messages/" + util::percent_encode(broken) + "/$value"}, {"status", 500}});
  auto records = run(mail::fetch_inbox_messages_for_account(a, app_, 2, {}));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 1u);
  // The download that failed is counted as unread; the message without a
  // sender was read and left out on purpose.
  auto closing = payloads("inbox:fetch:account");
  ASSERT_EQ(closing.size(), 2u);
  EXPECT_EQ(closing[1]["status"], "ok");
  EXPECT_EQ(closing[1]["count"], 1);
  EXPECT_EQ(closing[1]["unreadable"], 1);
  const auto& r = (*records)[0];
  EXPECT_EQ(r.subject, "recent");
  EXPECT_EQ(r.sender, "list@lists.example");
  EXPECT_TRUE(r.is_read);
  EXPECT_EQ(r.seq, 0u);
  EXPECT_TRUE(r.message_id->starts_with("AAMkAD"));
  EXPECT_EQ(r.body, "Hello about recent.");
  // The page gets the header beside the Graph id, for a move it sends.
  EXPECT_EQ(accounts::Json(r)["internetMessageId"], "<recent@example.com>");
}

TEST_F(Outlook, TheWatcherAnnouncesEachMessageOnceAcrossPollsThrottlingAndFailures) {
  Account a = stored_account();
  deliver(message("too-old"), now_ms() - 13 * 3'600'000ull);
  deliver(message("morning"), now_ms() - 2 * 3'600'000ull, true);
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  EXPECT_EQ(new_subjects(), std::vector<std::string>{"morning"});
  EXPECT_EQ(payloads("mail:catchup")[0]["lookbackMs"], 43'200'000);
  EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});

  deliver(message("first"));
  ASSERT_TRUE(wait_for([&] { return new_subjects().size() == 2; }));
  ASSERT_TRUE(polls_pass(3));
  EXPECT_EQ(new_subjects(), (std::vector<std::string>{"morning", "first"}));
  // messageId is the Graph id; replies thread on the message's own header.
  auto announced = payloads("mail:new")[1];
  EXPECT_EQ(announced["messageId"].get<std::string>().find('@'), std::string::npos) << announced.dump();
  EXPECT_EQ(announced["internetMessageId"], "<first@example.com>");
  auto polled = payloads("mail:poll").back();
  EXPECT_EQ(polled, json({{"accountId", a.id}, {"error", nullptr}, {"mode", "poll"}, {"newCount", 0}, {"provider", "outlook"}}));

  // A throttled download and a failing one: both arrive once, and the mark
  // waits below the failing one until it came through.
  auto slow = deliver(message("throttled"))["id"].get<std::string>();
  auto failing = deliver(message("failing"))["id"].get<std::string>();
  microsoft->fault(json::array({{{"path", "/v1.0/me/messages/" + util::percent_encode(slow) + "/$value"}, {"status", 429}, {"retryAfter", 0}},
                                {{"path", "/v1.0/me/messages/" + util::percent_encode(failing) + "/$value"}, {"status", 500}, {"times", 2}}}));
  ASSERT_TRUE(wait_for([&] { return new_subjects().size() == 4; }));
  ASSERT_TRUE(polls_pass(3));
  auto subjects = new_subjects();
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "throttled"), 1);
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "failing"), 1);
  EXPECT_EQ(subjects.size(), 4u);
  auto stored = listed()[0];
  ASSERT_TRUE(stored.catchup_since_ms);
  ASSERT_TRUE(stored.last_polled_at);

  // A refused token during a poll: one refresh, no status.
  microsoft->fault(json{{"path", "/v1.0/me/mailFolders/Inbox/messages"}, {"status", 401}});
  ASSERT_TRUE(polls_pass(2));
  EXPECT_EQ(statuses(), std::vector<std::string>{"connected"});
  deliver(message("after-refresh"));
  ASSERT_TRUE(wait_for([&] { return new_subjects().size() == 5; }));

  // Three failed polls in a row say so once; the next success says connected.
  microsoft->fault(json{{"path", "/v1.0/me/mailFolders/Inbox/messages"}, {"status", 500}, {"times", 4}});
  ASSERT_TRUE(wait_for([&] { return statuses().size() == 3; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "error:Having trouble reaching Outlook", "connected"}));
  EXPECT_EQ(new_subjects().size(), 5u);
}

// Mail that arrives during each scripted fault of the inbox listing: every
// message announced exactly once, in the listing's order (newest first),
// by the first poll that gets through.
TEST_F(Outlook, MailDuringEachFaultIsAnnouncedOnceAndInOrder) {
  const std::string listing = "/v1.0/me/mailFolders/Inbox/messages";
  struct Case {
    const char* name;
    json fault;  // null: none
    json state;  // null: no change
  };
  const Case cases[] = {
      {"500 four times", {{"path", listing}, {"times", 4}, {"status", 500}, {"body", "backend"}}, nullptr},
      {"429 with Retry-After", {{"path", listing}, {"times", 2}, {"status", 429}, {"retryAfter", 1}}, nullptr},
      {"429 without Retry-After", {{"path", listing}, {"times", 2}, {"status", 429}}, nullptr},
      {"garbage JSON", {{"path", listing}, {"times", 2}, {"malformed", true}}, nullptr},
      {"a stalled reply", {{"path", listing}, {"stall", "before-headers"}}, nullptr},
      {"token expired mid-run", nullptr, {{"accessTokens", json::array()}}},
  };
  Account a = stored_account();
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) microsoft->fault(c.fault);
    if (!c.state.is_null()) microsoft->set_state(c.state);
    const std::uint64_t at = now_ms();
    const std::string older = fmt::format("fault-{}", n++), newer = fmt::format("fault-{}", n++);
    deliver(message(older), at);
    deliver(message(newer), at + 1000);
    expected.push_back(newer);
    expected.push_back(older);
    ASSERT_TRUE(wait_for([&] { return new_subjects().size() >= expected.size(); }, 20s));
    ASSERT_TRUE(polls_pass(2));
    EXPECT_EQ(new_subjects(), expected);
  }
}

// A message that cannot be announced holds back nothing: one whose download
// keeps failing is given up after a few polls, one without a From is
// reported once as left out; the mail around it is announced once.
TEST_F(Outlook, AMessageThatCannotBeAnnouncedHoldsBackNothing) {
  struct Case {
    const char* name;
    std::string raw;
    json fault;  // on its download; null: none
    std::size_t downloads;
    bool reported_skipped;
  };
  const Case cases[] = {
      {"a download that always fails", message("broken"), {{"status", 500}, {"times", 1000}}, 3, false},
      {"a message without From", "To: someone@outlook.test\r\nSubject: anonymous\r\n\r\nWho?\r\n", nullptr, 1, true},
  };
  Account a = stored_account();
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  std::vector<std::string> expected;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t at = now_ms();
    const std::string before = fmt::format("around-{}", n++), after = fmt::format("around-{}", n++);
    deliver(message(before), at);
    const std::string bad = deliver(c.raw, at + 1000)["id"];
    const std::string path = "/v1.0/me/messages/" + util::percent_encode(bad) + "/$value";
    if (!c.fault.is_null()) microsoft->fault(with_path(c.fault, path));
    deliver(message(after), at + 2000);
    expected.push_back(after);
    expected.push_back(before);
    ASSERT_TRUE(wait_for([&] { return new_subjects().size() >= expected.size(); }));
    ASSERT_TRUE(polls_pass(c.downloads + 2));
    EXPECT_EQ(new_subjects(), expected);
    EXPECT_EQ(requests_to(path).size(), c.downloads);
    std::vector<json> skipped;
    for (auto& p : payloads("mail:skipped"))
      if (p["messageIds"] == json::array({bad})) skipped.push_back(p);
    EXPECT_EQ(skipped.size(), c.reported_skipped ? 1u : 0u);
    if (!skipped.empty())
      EXPECT_EQ(skipped[0], (json{{"accountId", a.id}, {"count", 1}, {"messageIds", {bad}}, {"reason", "no_from"}}));
  }
}

// A download that keeps failing is given up only once its failures span
// the time a short outage cannot fill, reported once as Gmail and iCloud
// report theirs ("mail:poll" with its id and the reason), and tried again
// by each later run's catch-up, quietly, until it comes through.
TEST_F(Outlook, AGivenUpDownloadIsReportedOnceAndTriedAgainByEachLaterRun) {
  const std::string listing = "/v1.0/me/mailFolders/Inbox/messages";
  const std::string token = "/consumers/oauth2/v2.0/token";
  struct Case {
    const char* name;
    std::chrono::milliseconds give_up_after;
    int failures;              // of its download, then it works
    std::size_t reports;       // of the message, over all runs
    std::size_t runs_before;   // run restarts before it is announced
    std::size_t polls_after = 0;  // polls between the report and the end of that run
  };
  const Case cases[] = {
      {"a short fault gives nothing up", 2s, 4, 0, 0},
      {"a long one is reported once and tried again by the next runs", 0ms, 4, 1, 2},
      {"also when polls list it again before the run ends", 0ms, 4, 1, 2, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = outlook::watch_timings();
    t.give_up_after = c.give_up_after;
    outlook::set_watch_timings(t);
    Account a = stored_account();
    auto of_account = [&](const std::string& name) { return payloads_of(a.id, name); };
    auto announced = [&](const std::string& subject) { return announced_to(a.id, subject); };
    const std::string flaky = fmt::format("flaky-{}", n), beside = fmt::format("beside-{}", n++);
    start_watching(a);
    ASSERT_TRUE(wait_for([&] { return !of_account("mail:catchup").empty(); }));
    const std::string bad = deliver(message(flaky))["id"];
    const std::string path = "/v1.0/me/messages/" + util::percent_encode(bad) + "/$value";
    microsoft->fault(json{{"path", path}, {"status", 500}, {"body", "backend"}, {"times", c.failures}});
    deliver(message(beside));
    ASSERT_TRUE(wait_for([&] { return announced(beside) == 1; }));
    auto reports = [&] {
      std::vector<json> out;
      for (auto& p : of_account("mail:poll"))
        if (p["error"].is_string() && p["error"].get<std::string>().find(bad) != std::string::npos) out.push_back(p);
      return out;
    };
    for (std::size_t run = 0; run < c.runs_before; ++run) {
      if (run == 0) {
        ASSERT_TRUE(wait_for([&] { return reports().size() == 1; }));
        ASSERT_TRUE(polls_pass(c.polls_after));
      }
      // A refused token whose renewal fails ends the run; the next one catches up.
      const auto runs = of_account("mail:catchup").size();
      microsoft->fault(json::array({{{"path", listing}, {"status", 401}}, {{"path", token}, {"status", 500}, {"body", "down"}}}));
      ASSERT_TRUE(wait_for([&] { return of_account("mail:catchup").size() == runs + 1; }, 10s));
    }
    ASSERT_TRUE(wait_for([&] { return announced(flaky) == 1; }, 10s));
    ASSERT_TRUE(polls_pass(3));
    EXPECT_EQ(announced(flaky), 1);
    EXPECT_EQ(announced(beside), 1);
    EXPECT_EQ(requests_to(path).size(), static_cast<std::size_t>(c.failures) + 1);
    auto r = reports();
    ASSERT_EQ(r.size(), c.reports);
    if (!r.empty()) {
      EXPECT_EQ(r[0]["provider"], "outlook");
      EXPECT_EQ(r[0]["mode"], "poll");
      EXPECT_NE(r[0]["error"].get<std::string>().find("500"), std::string::npos) << r[0].dump();
    }
    accounts::stop_account_watcher(state_, a.id);
    std::this_thread::sleep_for(100ms);
  }
}

// A failing download is counted across watcher restarts that come sooner
// than the give-up span: given up once the span is over, reported once, not
// again by later restarts nor by a program restart over the same data
// folder, and announced once it downloads, within the poll loop.
TEST_F(Outlook, GiveUpBookkeepingOutlivesWatcherAndProgramRestarts) {
  auto t = outlook::watch_timings();
  t.give_up_after = 1s;
  t.given_up_retry = 300ms;
  outlook::set_watch_timings(t);
  Account a = stored_account();
  auto announced = [&](const std::string& subject) {
    return std::ranges::count_if(payloads("mail:new"), [&](const json& p) { return p["subject"] == subject; });
  };
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  const std::string bad = deliver(message("flaky"))["id"];
  const std::string path = "/v1.0/me/messages/" + util::percent_encode(bad) + "/$value";
  microsoft->fault(json{{"path", path}, {"status", 500}, {"body", "backend"}, {"times", 100000}});
  deliver(message("beside"));
  ASSERT_TRUE(wait_for([&] { return announced("beside") == 1; }));
  auto reports = [&] {
    return std::ranges::count_if(payloads("mail:poll"), [&](const json& p) {
      return p["error"].is_string() && p["error"].get<std::string>().find(bad) != std::string::npos;
    });
  };
  auto restart = [&] {
    accounts::stop_account_watcher(*app_.state, a.id);
    std::this_thread::sleep_for(100ms);
    start_watching(a);
  };
  auto failures = [&] {
    auto f = failing_mail::store_of(app_)->find(a.id, bad);
    return f ? f->count : 0u;
  };
  // Each watcher counts one failed download of the message, then it is
  // started again.
  int restarts = 0;
  for (; restarts < 20 && reports() == 0; ++restarts) {
    const auto counted = failures();
    ASSERT_TRUE(wait_for([&] { return failures() > counted || reports() > 0; }));
    if (reports() > 0) break;
    restart();
  }
  ASSERT_EQ(reports(), 1) << "after " << restarts << " restarts";
  EXPECT_GE(restarts, 2);
  for (int i = 0; i < 2; ++i) {
    const auto catchups = payloads("mail:catchup").size();
    restart();
    ASSERT_TRUE(wait_for([&] { return payloads("mail:catchup").size() > catchups; }));
  }
  // Longer than the span and the attempts: a program that forgot would
  // report it again.
  accounts::stop_account_watcher(*app_.state, a.id);
  std::this_thread::sleep_for(100ms);
  // What the program writes at its restart, before the next one reads it.
  failing_mail::flush_store_of(app_);
#ifdef TANDREL_TEST_BUILD
  const auto read_elsewhere = failing_mail::reads_off_the_local_pool();
#endif
  app_.state = new spine::AppState;  // outlives the test: a stopped watcher may still finish a request
  // As the program reads it at its start: a renewal may have rotated the refresh token.
  for (const auto& stored : listed())
    if (stored.id == a.id) a = stored;
  start_watching(a);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(reports(), 1);
#ifdef TANDREL_TEST_BUILD
  EXPECT_EQ(failing_mail::reads_off_the_local_pool(), read_elsewhere) << "the record was read on a task thread";
#endif
  EXPECT_EQ(announced("flaky"), 0);

  // It downloads again, with no new run: the slow retry announces it once.
  const json st = microsoft->state();
  const auto catchups = payloads("mail:catchup").size();
  microsoft->reset();
  microsoft->set_state(st);
  ASSERT_TRUE(wait_for([&] { return announced("flaky") == 1; }, 5s));
  ASSERT_TRUE(polls_pass(3));
  EXPECT_EQ(announced("flaky"), 1);
  EXPECT_EQ(payloads("mail:catchup").size(), catchups);
  EXPECT_EQ(reports(), 1);
  accounts::stop_account_watcher(*app_.state, a.id);
  std::this_thread::sleep_for(100ms);
  app_.state = &state_;
}

// A given-up message pushed off the one page a catch-up reads is still
// known as reported: the next run asks for it by its id, once, quietly, and
// when deletions bring it back onto the page nothing is tried or reported
// again.
TEST_F(Outlook, AGivenUpDownloadOffTheListedPageIsNotReportedAgain) {
  const std::string listing = "/v1.0/me/mailFolders/Inbox/messages";
  const std::string token = "/consumers/oauth2/v2.0/token";
  Account a = stored_account();
  // Graph serves pages smaller than the $top asked for, with a next link.
  microsoft->set_state({{"pageSize", 2}});
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  const std::uint64_t at = now_ms();
  const std::string bad = deliver(message("flaky"), at)["id"];
  const std::string path = "/v1.0/me/messages/" + util::percent_encode(bad) + "/$value";
  microsoft->fault(json{{"path", path}, {"status", 500}, {"body", "backend"}, {"times", 1000}});
  auto reports = [&] {
    return std::ranges::count_if(payloads("mail:poll"), [&](const json& p) {
      return p["error"].is_string() && p["error"].get<std::string>().find(bad) != std::string::npos;
    });
  };
  ASSERT_TRUE(wait_for([&] { return reports() == 1; }));

  // Two newer messages push it off the page; the next run's catch-up does
  // not list it.
  const std::string newer[] = {deliver(message("newer-0"), at + 1000)["id"], deliver(message("newer-1"), at + 2000)["id"]};
  ASSERT_TRUE(wait_for([&] { return new_subjects().size() == 2; }));
  const auto tried = requests_to(path).size();
  microsoft->fault(json::array({{{"path", listing}, {"status", 401}}, {{"path", token}, {"status", 500}, {"body", "down"}}}));
  ASSERT_TRUE(wait_for([&] { return payloads("mail:catchup").size() == 2; }, 10s));
  ASSERT_TRUE(polls_pass(1));

  const json before = microsoft->state();
  json kept = json::array();
  for (auto& m : before["messages"])
    if (m["id"] != newer[0] && m["id"] != newer[1]) kept.push_back(m);
  microsoft->set_state({{"messages", kept}});
  ASSERT_TRUE(polls_pass(outlook::watch_timings().download_attempts + 2));
  EXPECT_EQ(reports(), 1);
  EXPECT_EQ(requests_to(path).size(), tried + 1);
  EXPECT_EQ(new_subjects().size(), 2u);
}

// A download given up days ago, still in the inbox, is asked for by its own
// id at each watcher start; the window stays the last 12 hours (the mark is
// recent), so the days-old mail around it is never announced again. Once it
// downloads it is announced; once a move renamed it, it was deleted or it
// downloads without a sender, it is forgotten.
TEST_F(Outlook, AGivenUpDownloadDaysOldNeverWidensTheCatchUpWindow) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    const char* at_last_start;  // "failing", "readable", "archived", "deleted", "senderless"
    bool announced;
    bool still_recorded;
  };
  const Case cases[] = {
      {"it keeps failing", "failing", false, true},
      {"it downloads again", "readable", true, false},
      {"it was archived", "archived", false, false},
      {"it was deleted", "deleted", false, false},
      {"it downloads without a sender", "senderless", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    microsoft->reset();
    Account a = stored_account();
    const std::uint64_t now = now_ms();
    const std::string bad = deliver(message("given-up"), now - 5 * kDay)["id"];
    deliver(message("three-days"), now - 3 * kDay);
    deliver(message("four-days"), now - 4 * kDay);
    deliver(message("this-hour"), now - 3'600'000);
    const std::string path = "/v1.0/me/messages/" + util::percent_encode(bad) + "/$value";
    microsoft->fault(json{{"path", path}, {"status", 500}, {"body", "backend"}, {"times", 100000}});
    auto record = failing_mail::store_of(app_);
    (void)record->note_failure(a.id, bad, now - 5 * kDay, now - 5 * kDay - 3'600'000);
    record->set_reported(a.id, bad);
    a.catchup_since_ms = now - 2 * 3'600'000;
    auto of_account = [&](const std::string& name) { return payloads_of(a.id, name); };
    auto announced = [&](const std::string& subject) { return announced_to(a.id, subject); };
    for (std::size_t start_no = 1; start_no <= 3; ++start_no) {
      const std::string then = c.at_last_start;
      if (start_no == 3 && then != "failing") {
        json st = microsoft->state();
        json kept = json::array();
        for (auto m : st["messages"]) {
          if (m["id"] == bad && then == "deleted") continue;
          if (m["id"] == bad && then == "archived") {
            m["formerIds"] = json::array({bad});
            m["id"] = "AAMkMovedAway=";
            m["folder"] = "AQMkWKarchive";
          }
          if (m["id"] == bad && then == "senderless") {
            const std::string raw = m["raw"];
            m["raw"] = raw.substr(raw.find("\r\n") + 2);  // without its From line
          }
          kept.push_back(m);
        }
        st["messages"] = kept;
        microsoft->reset();  // and its fault with it
        microsoft->set_state(st);
      }
      const auto asked = requests_to(path).size();
      accounts::stop_account_watcher(state_, a.id);
      std::this_thread::sleep_for(100ms);
      start_watching(a);
      ASSERT_TRUE(wait_for([&] { return of_account("mail:catchup").size() == start_no; }));
      EXPECT_LE(of_account("mail:catchup").back()["lookbackMs"].get<std::uint64_t>(), 43'200'000u + 60'000u)
          << "start " << start_no;
      if (then == "failing" || then == "readable" || then == "senderless" || start_no < 3)
        EXPECT_TRUE(wait_for([&] { return requests_to(path).size() > asked; })) << "start " << start_no;
    }
    ASSERT_TRUE(polls_pass(2));
    EXPECT_EQ(announced("three-days") + announced("four-days"), 0);
    EXPECT_EQ(announced("this-hour"), 3);
    EXPECT_EQ(announced("given-up"), c.announced ? 1 : 0);
    EXPECT_EQ(std::ranges::count_if(of_account("mail:poll"), [](const json& p) { return p["error"].is_string(); }), 0);
    EXPECT_EQ(record->find(a.id, bad).has_value(), c.still_recorded);
    accounts::stop_account_watcher(state_, a.id);
    std::this_thread::sleep_for(100ms);
  }
}

// Given-up mail never comes before new mail: after a connection's catch-up
// it is asked for by its id off the poll loop, a few messages at a time,
// while new mail is announced; the next pass reads what can be read again,
// each message once; a stop ends the asking too.
TEST_F(Outlook, GivenUpMailIsAskedForBesideNewMailAndStopsWithTheWatcher) {
  constexpr std::uint64_t kDay = 86'400'000;
  struct Case {
    const char* name;
    int given_up;
    bool stopped;  // the watcher is stopped while the first pass is held
  };
  const Case cases[] = {{"20, stopped while they are asked for", 20, true}, {"100, read by the next pass", 100, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    microsoft->reset();
    auto s = outlook::outlook_settings();
    s.timeout = 30s;  // a held request stays held until it is released
    outlook::set_outlook_settings(s);
    auto t = outlook::watch_timings();
    t.given_up_retry = 1s;
    outlook::set_watch_timings(t);
    Account a = stored_account();
    const std::uint64_t now = now_ms();
    auto record = failing_mail::store_of(app_);
    std::set<std::string> paths;
    json faults = json::array();
    for (int i = 0; i < c.given_up; ++i) {
      const std::string id = deliver(message(fmt::format("given-up-{}", i)), now - 3 * kDay)["id"];
      (void)record->note_failure(a.id, id, now - 3 * kDay, now - 3 * kDay - 3'600'000);
      record->set_reported(a.id, id);
      const std::string path = "/v1.0/me/messages/" + util::percent_encode(id);
      paths.insert(path);
      faults.push_back({{"path", path}, {"status", 500}, {"body", "backend"}, {"hold", "given-up"}});
    }
    microsoft->fault(faults);
    a.catchup_since_ms = now - 3'600'000;
    auto asked = [&] {
      std::size_t n = 0;
      for (auto& r : microsoft->requests()) n += paths.contains(r["path"].get<std::string>());
      return n;
    };
    auto announced_given_up = [&] {
      return std::ranges::count_if(payloads_of(a.id, "mail:new"),
                                   [](const json& p) { return p["subject"].get<std::string>().starts_with("given-up-"); });
    };
    start_watching(a);
    ASSERT_TRUE(wait_for([&] { return !payloads_of(a.id, "mail:catchup").empty(); }));
    ASSERT_TRUE(wait_for([&] { return asked() > 0; }));
    deliver(message(fmt::format("fresh-{}", c.given_up)));
    ASSERT_TRUE(wait_for([&] { return announced_to(a.id, fmt::format("fresh-{}", c.given_up)) == 1; }));
    EXPECT_LE(asked(), 4u) << "given-up messages asked for at once";
    if (c.stopped) {
      accounts::stop_account_watcher(state_, a.id);
      const auto held = asked();
      microsoft->release("given-up");
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(asked(), held) << "asked for more after the stop";
      microsoft->release("given-up");
      continue;
    }
    while (asked() < paths.size()) {
      const auto so_far = asked();
      microsoft->release("given-up");
      ASSERT_TRUE(wait_for([&] { return asked() > so_far; })) << so_far;
    }
    microsoft->release("given-up");
    ASSERT_TRUE(wait_for([&] { return announced_given_up() == c.given_up; }, 15s));
    ASSERT_TRUE(polls_pass(3));
    EXPECT_EQ(announced_given_up(), c.given_up);
    for (const auto& path : paths) ASSERT_EQ(requests_to(path).size(), 2u) << path;
    EXPECT_EQ(std::ranges::count_if(payloads_of(a.id, "mail:poll"), [](const json& p) { return p["error"].is_string(); }), 0);
    EXPECT_TRUE(record->of(a.id).empty());
    accounts::stop_account_watcher(state_, a.id);
    std::this_thread::sleep_for(100ms);
  }
}

// A run that ends after a streak of failed ones waits the first back-off
// again, not the doubled one of the streak.
TEST_F(Outlook, TheBackOffStartsOverAfterAGoodPoll) {
  auto t = outlook::watch_timings();
  t.max_backoff = 10s;
  outlook::set_watch_timings(t);
  const std::string listing = "/v1.0/me/mailFolders/Inbox/messages";
  const std::string token = "/consumers/oauth2/v2.0/token";
  Account a = stored_account();
  // Four catch-ups refused: 100, 200, 400 and 800 ms apart.
  microsoft->fault(json{{"path", listing}, {"times", 4}, {"status", 500}, {"body", "backend"}});
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }, 10s));
  // Then a refused token whose renewal fails ends the run once more.
  microsoft->fault(json::array({{{"path", listing}, {"status", 401}}, {{"path", token}, {"status", 500}, {"body", "down"}}}));
  ASSERT_TRUE(wait_for([&] { return payloads("mail:catchup").size() == 2; }, 10s));
  auto reqs = microsoft->requests();
  // The failed renewal, and the next run's first request after its wait.
  std::optional<std::uint64_t> refused, next;
  for (std::size_t i = 0; i + 1 < reqs.size(); ++i)
    if (reqs[i]["path"] == token && reqs[i + 1]["path"] != token) {
      refused = reqs[i]["at"].get<std::uint64_t>();
      next = reqs[i + 1]["at"].get<std::uint64_t>();
    }
  ASSERT_TRUE(refused && next);
  EXPECT_LT(*next - *refused, 800u);  // 1.6 s when the streak's back-off was kept
  EXPECT_EQ(std::ranges::count(statuses(), std::string("connected")), 2);
}

TEST_F(Outlook, TheMarkFollowsGraphsClockNotTheLocalOne) {
  // Graph's clock runs two hours behind this machine's.
  microsoft->set_state({{"clockOffsetMs", -2 * 3'600'000}});
  Account a = stored_account();
  microsoft->set_state({{"clockOffsetMs", -2 * 3'600'000}});
  deliver(message("before-start"));
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return new_subjects().size() == 1; }));
  ASSERT_TRUE(polls_pass(2));
  deliver(message("while-skewed"));
  ASSERT_TRUE(wait_for([&] { return new_subjects().size() == 2; }));
  auto mark = listed()[0].catchup_since_ms;
  ASSERT_TRUE(mark);
  EXPECT_LT(*mark, now_ms() - 3'600'000);  // Graph's time of the newest message

  // A new task for the account resumes at its mark and misses nothing.
  accounts::stop_account_watcher(state_, a.id);
  deliver(message("while-stopped"));
  start_watching(listed()[0]);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty() && payloads("mail:catchup").size() == 2; }));
  auto subjects = new_subjects();
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "while-stopped"), 1);
  ASSERT_TRUE(polls_pass(2));
  EXPECT_EQ(new_subjects(), subjects);
}

TEST_F(Outlook, RefusalsOfTheTokenAreReportedInsteadOfRetriedSilently) {
  Account a = stored_account();
  start_watching(a);
  ASSERT_TRUE(wait_for([&] { return !payloads("mail:catchup").empty(); }));
  microsoft->fault(json{{"path", "/v1.0/me/mailFolders/Inbox/messages"}, {"status", 401}, {"times", 6}});
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 3; }));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"connected", "error:Outlook keeps refusing the access token", "connected"}));

  // A refresh token the service no longer knows: the account must sign in again.
  accounts::stop_account_watcher(state_, a.id);
  microsoft->set_state({{"refreshTokens", json::array()}});
  start_watching(listed()[0]);
  ASSERT_TRUE(wait_for([&] { return statuses().size() >= 4; }));
  EXPECT_EQ(statuses().back(), "needs_reauth:Re-authorization required");
  EXPECT_EQ(listed()[0].status, "connected");  // the stored account is left as it was
}

}  // namespace
