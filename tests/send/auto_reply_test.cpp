// send_auto_reply through the dispatcher: a Gmail reply against the Google
// stand-in, an iCloud reply through the SMTP peer into a real Dovecot, a
// provider reached only through the interface, and the limits kept in the
// state file across restarts, given back exactly when a send fails and held
// when two calls race for one sender.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "imap/provider.h"
#include "imap/session.h"
#include "peers/icloud_google_env.h"
#include "smtp_peer.h"
#include "smtp_target.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using app::OrderedJson;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// The mail peers and the stored "ic" account share this one, so the iCloud test gets a refused
// login simply by storing a different password.
const std::string kPassword = "abcd-efgh-ijkl-mnop";
const std::vector<std::string> kUsers = {"replier@icloud.test"};
const std::string kToken = "ya29.a0AfB_auto-reply-token";
const std::string kApi = "/gmail/v1/users/me";
const std::string kThread = "18c9f0a4b2e3d5f1";
// Both limit messages are compared whole, so the code before the colon and the wording after it
// are part of what callers may rely on.
const std::string kDedupe = "auto_reply_dedupe: Auto-reply already sent to this sender; refusing to send a duplicate.";
const std::string kCap = "auto_reply_cap: Auto-reply daily cap (50) reached for this account; try again tomorrow.";

using Env = peers::IcloudAndGoogleEnv;

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env(kUsers, kPassword, "tandrel-auto-reply-data", true));

// Reads in binary so that two snapshots of the state file can be compared byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The day is taken in UTC because the state file's daily_date is expected to match it. Ten
// characters and the terminating null fit the buffer.
std::string today() {
  auto t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", std::gmtime(&t));
  return buf;
}

// The same process-wide interface as the real Outlook provider, recording
// what the command hands its transport.
class RecordingProvider final : public provider::MailProvider {
 public:
  explicit RecordingProvider(std::string kind) : MailProvider(std::move(kind)) {}
  // Anything but an explicit true refuses. An empty optional means the command may go on to
  // reserve and send.
  std::optional<std::string> reply_precondition(const accounts::Account& a) const override {
    if (a.send_scope_granted != true) return std::string("Account is not authorized to send. Reconnect to grant send access.");
    return std::nullopt;
  }
  // The account and the reply come by value, so the coroutine frame owns them for as long as it
  // runs. The reply is recorded before the id check, which means a refused one also shows up in
  // replies.
  provider::Result<std::string> send_reply(spine::AppHandle, accounts::Account, provider::OutgoingReply r) override {
    // There is no co_await in the body, so the lock is never held across a suspension there.
    std::lock_guard lock(mutex);
    replies.push_back(r);
    // Either id is enough. Leaving out both is how a test provokes a transport failure after the
    // reservation was made.
    if (!r.original_message_id && !r.original_api_id)
      co_return std::unexpected(std::string("Missing original message id for Outlook reply"));
    co_return std::string("AAMkAGI2draft");
  }
  // Guards replies against a send running on another thread. The tests read the vector without it,
  // but only after call() has returned.
  std::mutex mutex;
  std::vector<provider::OutgoingReply> replies;
};

// Each test gets its own data folder, and with it its own accounts.json and state file, plus
// freshly installed providers. Tests build arguments with reply_to(), run them through call() or
// start(), and then look at the peers and at the state file. restart() may be called in mid-test
// to drop everything held in memory.
class AutoReply : public ::testing::Test {
 protected:
  // Also called by hand in the failed-send test, so it must work again after TearDown(). It
  // replaces dir_, which means files have to be written after it, not before.
  void SetUp() override {
    dir_ = peers::make_temp_dir("tandrel-auto-reply-app");
    provider::install(imap::make_icloud_provider());
    provider::install(gmail::make_gmail_provider());
    outlook_ = std::make_shared<RecordingProvider>("outlook");
    provider::install(outlook_);
    auto& g = *Env::google;
    g.reset();
    // Holds one inbox message whose thread is kThread, so a reply that names this thread has one
    // to land in.
    g.set_state({{"accessTokens", json::array({kToken})},
                 {"messages", {{kThread, {{"threadId", kThread}, {"labelIds", json::array({"INBOX"})}}}}}});
    gmail::GmailSettings s;
    s.token_endpoint = g.origin() + "/token";
    s.api_base = g.origin() + kApi;
    s.connect_timeout = 2s;
    // A held send has to be released within this limit, or the client gives up first and the
    // simultaneous-call test sees a failure.
    s.timeout = 10s;
    gmail::set_gmail_settings(s);
    restart();
    OrderedJson list = OrderedJson::array();
    auto gm = account("gm", "gmail", "me@gmail.test", "1//rt-gmail");
    // The flag is set apart from account() because its absence is a case of its own: "gm-noscope"
    // goes without it and is refused by the precondition.
    gm["sendScopeGranted"] = true;
    list.push_back(gm);
    list.push_back(account("gm-noscope", "gmail", "other@gmail.test", "1//rt-other"));
    // Has the send scope, so it passes the precondition, but restart() caches no token for it. Its
    // send therefore fails at the token step, after the reservation.
    auto gm_expired = account("gm-expired", "gmail", "expired@gmail.test", "1//rt-revoked");
    gm_expired["sendScopeGranted"] = true;
    list.push_back(gm_expired);
    list.push_back(account("ic", "icloud", kUsers[0], kPassword));
    // With an empty password account() leaves the key out, which leads to the refusal for a
    // missing app password.
    list.push_back(account("ic-nopw", "icloud", "nopw@icloud.test", ""));
    auto ol = account("ol", "outlook", "me@outlook.test", "rt-outlook");
    ol["sendScopeGranted"] = true;
    list.push_back(ol);
    // SetUp() installs no provider of this kind. The account exists so that a send can be refused
    // for want of an implementation.
    list.push_back(account("yh", "yahoo", "me@yahoo.test", "secret"));
    // The command takes accounts from this file at the time of the call: the iCloud test rewrites
    // it without restart(), and its next call already uses the new password.
    peers::write_file(dir_ + "/accounts.json", list.dump());
  }
  // The provider registry and the SMTP target belong to the whole process, so they are put back
  // here and not left to the fixture's destructor.
  void TearDown() override {
    provider::uninstall("gmail");
    provider::uninstall("outlook");
    smtp_target::reset();
    peers::remove_tree(dir_);
  }
  // A new process as far as the command can tell: no state but the files.
  void restart() {
    // handle_ holds a raw pointer to this object and must be rebuilt whenever it is replaced. No
    // call may still be running when restart() is entered.
    state_ = std::make_unique<spine::AppState>();
    handle_ = spine::AppHandle{state_.get(), nullptr, dir_};
    dispatcher_ = std::make_unique<app::Dispatcher>();
    app::register_reply_commands(*dispatcher_);
    // The one piece of memory put back by hand. With the largest possible expiry the cached token
    // does not run out, so "gm" sends without a refresh.
    state_->gmail_tokens.with([](auto& m) { m["gm"] = {kToken, std::numeric_limits<std::int64_t>::max()}; });
  }
  // Builds a connected, enabled entry. The last argument lands under "password" whatever the
  // provider, and an empty one omits the key altogether.
  static OrderedJson account(const std::string& id, const std::string& provider, const std::string& email,
                             const std::string& password) {
    OrderedJson a{{"id", id}, {"provider", provider}, {"email", email}, {"status", "connected"}, {"enabled", true}};
    if (!password.empty()) a["password"] = password;
    return a;
  }
  // Returns without waiting for the answer, which lets a test keep one call open while it makes
  // another. The promise sits in a shared_ptr because it must outlive this function and because a
  // std::promise cannot be copied along with the callback. The callback may run only once, since a
  // second set_value would throw.
  std::future<app::CommandResult> start(json args) {
    auto p = std::make_shared<std::promise<app::CommandResult>>();
    auto f = p->get_future();
    EXPECT_TRUE(dispatcher_->dispatch(handle_, "send_auto_reply", args, [p](const app::CommandResult& r) { p->set_value(r); }));
    return f;
  }
  // Folds success and failure into one string so that a test can compare either with a single
  // EXPECT_EQ. An error that is a JSON string comes back without its quotes, any other error as
  // dumped JSON.
  static std::string outcome(const app::CommandResult& r) {
    if (r) return r->dump();
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
  }
  std::string call(json args) { return outcome(start(std::move(args)).get()); }
  // Keys in extra are added to the defaults and replace those of the same name. The arguments
  // without bodyText are written out by hand, since this helper always supplies one unless told
  // otherwise.
  static json reply_to(const std::string& account, const std::string& to, json extra = json::object()) {
    json a{{"accountId", account}, {"to", to}, {"bodyText", "Thanks, I will answer soon."}};
    a.update(extra);
    return a;
  }
  fs::path state_file() const { return fs::path(dir_) / "auto_reply_state.json"; }
  json gmail_sent() { return Env::google->state()["sent"]; }
  // In the program's own layout, so that a file written back unchanged is
  // byte for byte the same.
  void write_state(const json& accounts) {
    // A plain json object sorts its keys and would write "accounts" before "version" and
    // "daily_count" before "daily_date". Copying field by field into an OrderedJson keeps the
    // order given here.
    OrderedJson list = OrderedJson::object();
    for (const auto& [id, a] : accounts.items())
      list[id] = {{"daily_date", a["daily_date"]}, {"daily_count", a["daily_count"]},
                  {"replied_senders", a["replied_senders"]}};
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the next call reads it.
    std::ofstream(state_file()) << OrderedJson{{"version", 1}, {"accounts", list}}.dump(2);
  }

  // Declared ahead of dispatcher_ and therefore destroyed after it. handle_ points into it without
  // owning it.
  std::unique_ptr<spine::AppState> state_;
  spine::AppHandle handle_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
  // The same object the registry holds, kept here so that tests can read what was recorded.
  // SetUp() makes a new one, so replies starts empty.
  std::shared_ptr<RecordingProvider> outlook_;
  std::string dir_;
};

TEST_F(AutoReply, GmailReplyLandsWithTheBuiltMessageAndItsThread) {
  // The recipient loses its display name and is lowercased as a whole, and the bare message id
  // gains angle brackets. No subject is passed, so the default one is expected.
  auto r = call(reply_to("gm", "Bob <Bob@Example.com>", {{"originalMessageId", "orig.1@mail.example"}, {"threadId", kThread}}));
  auto sent = gmail_sent();
  ASSERT_EQ(sent.size(), 1u) << r;
  // Comparing dumped text instead of parsed JSON also pins the key order of the answer.
  EXPECT_EQ(r, OrderedJson({{"success", true}, {"providerMessageId", sent[0]["id"]}}).dump());
  const std::string raw = sent[0]["raw"];
  for (std::string line : {"From: me@gmail.test\r\n", "To: bob@example.com\r\n", "Subject: Re: your message\r\n",
                           "In-Reply-To: <orig.1@mail.example>\r\n", "References: <orig.1@mail.example>\r\n"})
    EXPECT_NE(raw.find(line), std::string::npos) << line;
  EXPECT_EQ(sent[0]["threadId"], kThread);
  auto request = Env::google->requests().back();
  EXPECT_EQ(request["path"], kApi + "/messages/send");
  // The message travels in the URL-safe base64 alphabet without padding, so none of these three
  // characters may occur.
  EXPECT_EQ(request["json"]["raw"].get<std::string>().find_first_of("=+/"), std::string::npos);

  // Blank ids: no thread in the request, no In-Reply-To in the message.
  auto bare = call(reply_to("gm", "carol@example.org", {{"originalMessageId", "  "}, {"threadId", " "}}));
  auto both = gmail_sent();
  ASSERT_EQ(both.size(), 2u) << bare;
  EXPECT_FALSE(Env::google->requests().back()["json"].contains("threadId"));
  EXPECT_EQ(both[1]["raw"].get<std::string>().find("In-Reply-To:"), std::string::npos);
  EXPECT_EQ(both[1]["raw"].get<std::string>().find("References:"), std::string::npos);
  // An answer without an id leaves providerMessageId out.
  Env::google->fault({{"path", kApi + "/messages/send"}, {"status", 200}, {"json", json::object()}});
  // The answer was a 200 with valid JSON, so the call still counts as sent. Compare the unreadable
  // answer in the failed-send test, which counts as a failure.
  EXPECT_EQ(call(reply_to("gm", "dora@example.org")), R"({"success":true})");
}

TEST_F(AutoReply, IcloudReplyGoesThroughSmtpAndIntoSent) {
  peers::SmtpPeer smtp({.ca_dir = Env::peer->dir() + "/tls", .starttls = true, .user = kUsers[0], .password = kPassword});
  smtp_target::point_at("127.0.0.1", static_cast<std::uint16_t>(smtp.port()));
  // The mailbox is created up front so that the copy of the sent reply has somewhere to go. The
  // result of the create is ignored on purpose; only the connection is required.
  auto c = imap::connect_sync_inner(kUsers[0], kPassword);
  ASSERT_TRUE(c) << c.error();
  (void)c->session.create(*imap::imap_mailbox("Sent"));
  c->session.logout();

  auto r = call(reply_to("ic", "dave@example.net", {{"originalMessageId", "<orig.2@mail.example>"}}));
  auto got = smtp.messages();
  ASSERT_EQ(got.size(), 1u) << r;
  EXPECT_EQ(got[0].meta["mail_from"], kUsers[0]);
  EXPECT_EQ(got[0].meta["rcpt_tos"], json::array({"dave@example.net"}));
  const std::string& raw = got[0].data;
  EXPECT_NE(raw.find("In-Reply-To: <orig.2@mail.example>\r\n"), std::string::npos);
  auto id_at = raw.find("Message-ID: ");
  ASSERT_NE(id_at, std::string::npos);
  // Twelve is the length of "Message-ID: ". The value runs from there to the end of that line, so
  // the same 12 is taken off the length.
  const std::string message_id = raw.substr(id_at + 12, raw.find("\r\n", id_at) - id_at - 12);
  EXPECT_TRUE(message_id.ends_with("@icloud.test>")) << message_id;
  // SMTP hands back no id of its own here, so the reply's own Message-ID is what the caller
  // receives, brackets included.
  EXPECT_EQ(r, OrderedJson({{"success", true}, {"providerMessageId", message_id}}).dump());

  // A refused login is a failed send: given back, so a retry may go out.
  auto wrong = account("ic", "icloud", kUsers[0], "wrong password");
  OrderedJson list = OrderedJson::array({wrong});
  peers::write_file(dir_ + "/accounts.json", list.dump());
  auto refused = call(reply_to("ic", "erin@example.net"));
  EXPECT_TRUE(refused.starts_with("SMTP send: ")) << refused;
  EXPECT_EQ(smtp.messages().size(), 1u);
  auto state = json::parse(slurp(state_file()));
  // The one counted reply is the earlier one to dave. Only erin's reservation was taken back, not
  // the whole entry of the account.
  EXPECT_EQ(state["accounts"]["ic"]["daily_count"], 1);
  EXPECT_FALSE(state["accounts"]["ic"]["replied_senders"].contains("erin@example.net"));
}

TEST_F(AutoReply, AnyProviderIsReachedThroughTheInterfaceOnly) {
  auto r = call(reply_to("ol", "Frank <frank@example.com>", {{"originalMessageId", "orig.3@mail.example"}}));
  // The string the provider returns becomes providerMessageId unchanged.
  EXPECT_EQ(r, R"({"success":true,"providerMessageId":"AAMkAGI2draft"})");
  ASSERT_EQ(outlook_->replies.size(), 1u);
  const auto& sent = outlook_->replies[0];
  // The provider gets a bare address, and it gets the original id twice: once untouched and once
  // in brackets, ready for a header.
  EXPECT_EQ(sent.recipient, "frank@example.com");
  EXPECT_EQ(sent.original_message_id, "orig.3@mail.example");  // as received
  EXPECT_EQ(sent.in_reply_to, "<orig.3@mail.example>");
  EXPECT_EQ(sent.body_text, "Thanks, I will answer soon.");
  EXPECT_FALSE(sent.original_api_id);

  // The Graph id the watcher announced reaches the provider beside the header.
  auto by_id = call(reply_to("ol", "Hal <hal@example.com>",
                             {{"originalMessageId", "<orig.4@mail.example>"}, {"originalApiId", "AAMkAGI2orig4="}}));
  EXPECT_EQ(by_id, R"({"success":true,"providerMessageId":"AAMkAGI2draft"})");
  ASSERT_EQ(outlook_->replies.size(), 2u);
  EXPECT_EQ(outlook_->replies[1].original_api_id, "AAMkAGI2orig4=");
  EXPECT_EQ(outlook_->replies[1].in_reply_to, "<orig.4@mail.example>");

  // A transport failure after the reservation is given back.
  EXPECT_EQ(call(reply_to("ol", "gina@example.com")), "Missing original message id for Outlook reply");
  // A kind without any implementation is reserved, refused and given back.
  EXPECT_EQ(call(reply_to("yh", "gina@example.com")), "Unsupported provider for send: yahoo");
  auto state = json::parse(slurp(state_file()));
  // Frank and Hal count, while gina's failed reply left neither a count nor a sender behind.
  EXPECT_EQ(state["accounts"]["ol"]["daily_count"], 2);
  EXPECT_EQ(state["accounts"]["ol"]["replied_senders"].size(), 2u);
  // The account had no entry before its reservation, so giving it back removes the entry and does
  // not leave one with a count of zero.
  EXPECT_FALSE(state["accounts"].contains("yh"));
}

// These checks all come before anything is reserved. That is why the state file must not even
// exist after all the cases have run in one folder.
TEST_F(AutoReply, RefusalsBeforeTheReservationChangeNothing) {
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {reply_to("nope", "bob@example.com"), "Account nope not found"},
      {reply_to("gm-noscope", "bob@example.com"), "Account is not authorized to send. Reconnect to grant send access."},
      {reply_to("ic-nopw", "bob@example.com"), "Account has no stored app password; cannot send."},
      {reply_to("gm", "bob@example.com, eve@example.com"),
       "Recipient address is not a single plain address: \"bob@example.com, eve@example.com\""},
      {reply_to("gm", "Bob <>"), "Recipient address is empty"},
      {reply_to("gm", "bob.example.com"), "Recipient address must contain exactly one '@': \"bob.example.com\""},
      {{{"accountId", "gm"}, {"to", "bob@example.com"}}, "command send_auto_reply missing required key bodyText"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.error) << c.args.dump();
  EXPECT_FALSE(fs::exists(state_file()));
  EXPECT_TRUE(gmail_sent().empty());
}

TEST_F(AutoReply, OneReplyPerSenderAndTheDailyCapHoldAcrossRestarts) {
  ASSERT_EQ(gmail_sent().size(), 0u);
  EXPECT_TRUE(call(reply_to("gm", "bob@example.com")).starts_with(R"({"success":true)"));
  restart();
  // After restart() only the file remembers bob. Senders are matched by bare, lowercased address,
  // so another spelling or a display name does not earn a second reply.
  EXPECT_EQ(call(reply_to("gm", "BOB@Example.COM")), kDedupe);
  EXPECT_EQ(call(reply_to("gm", "Bob <bob@example.com>")), kDedupe);
  EXPECT_EQ(gmail_sent().size(), 1u);

  json senders = json::object();
  // Fills the entry with s0 to s49. The address tried next is not among them, so the refusal has
  // to come from the cap and not from the duplicate check.
  for (int i = 0; i < 50; ++i) senders["s" + std::to_string(i) + "@example.com"] = 1;
  write_state({{"gm", {{"daily_date", today()}, {"daily_count", 50}, {"replied_senders", senders}}}});
  restart();
  const std::string before = slurp(state_file());
  EXPECT_EQ(call(reply_to("gm", "new@example.com")), kCap);
  // A refusal by the cap must not touch the file at all, not even to rewrite the same data.
  EXPECT_EQ(slurp(state_file()), before);
  // Yesterday's 50 do not count today.
  write_state({{"gm", {{"daily_date", "2000-01-01"}, {"daily_count", 50}, {"replied_senders", json::object()}}}});
  EXPECT_TRUE(call(reply_to("gm", "new@example.com")).starts_with(R"({"success":true)"));
  auto state = json::parse(slurp(state_file()));
  EXPECT_EQ(state["accounts"]["gm"]["daily_date"], today());
  // The stored 50 belongs to another day, so counting begins again and this reply makes it 1.
  // Carried over, it would have been refused or stored as 51.
  EXPECT_EQ(state["accounts"]["gm"]["daily_count"], 1);
  EXPECT_EQ(gmail_sent().size(), 2u);
}

// The reservation is written before the send, so a failure has to undo it exactly. The cases cover
// an entry of today, an entry whose old date and count must come back, an account that had no
// entry, and a 200 answer that cannot be parsed.
TEST_F(AutoReply, AFailedSendLeavesTheStateFileAsItWas) {
  struct Case {
    std::string name;
    json accounts;  // null: no file
    std::function<void()> fault;
    std::string account;
    std::string error_prefix;
  } cases[] = {
      {"refused send, entry of today",
       {{"gm", {{"daily_date", today()}, {"daily_count", 3}, {"replied_senders", {{"a@example.com", 5}}}}}},
       [] { Env::google->fault({{"path", kApi + "/messages/send"}, {"status", 500}, {"body", "backend"}}); }, "gm",
       "Gmail send 500 Internal Server Error: backend"},
      {"refused send, entry of an earlier day",
       {{"gm", {{"daily_date", "2000-01-01"}, {"daily_count", 50}, {"replied_senders", json::object()}}}},
       [] { Env::google->fault({{"path", kApi + "/messages/send"}, {"status", 403}, {"body", "insufficient"}}); }, "gm",
       "Gmail send 403 Forbidden: insufficient"},
      {"token refused", {{"other", {{"daily_date", today()}, {"daily_count", 1}, {"replied_senders", json::object()}}}},
       [] {}, "gm-expired", "REFRESH_EXPIRED"},
      {"unreadable answer", {{"gm", {{"daily_date", today()}, {"daily_count", 1}, {"replied_senders", json::object()}}}},
       [] { Env::google->fault({{"path", kApi + "/messages/send"}, {"status", 200}, {"body", "<html>"}}); }, "gm", "Gmail send parse: "},
  };
  for (const auto& c : cases) {
    SetUp();
    write_state(c.accounts);
    const std::string before = slurp(state_file());
    c.fault();
    auto r = call(reply_to(c.account, "zed@example.com"));
    EXPECT_TRUE(r.starts_with(c.error_prefix)) << c.name << ": " << r;
    // For the earlier day this means 2000-01-01 and 50 are back. Merely lowering today's count by
    // one would leave a different date and fail here.
    EXPECT_EQ(slurp(state_file()), before) << c.name;
    TearDown();
  }
  // Leaves the fixture set up again, to be matched by the TearDown() the framework runs at the
  // end.
  SetUp();
  // Without a file before, none with the account's entry after.
  Env::google->fault({{"path", kApi + "/messages/send"}, {"status", 500}, {"body", "x"}});
  EXPECT_EQ(call(reply_to("gm", "zed@example.com")), "Gmail send 500 Internal Server Error: x");
  // The file itself may remain, since the reservation created it, but it must hold no account.
  EXPECT_EQ(json::parse(slurp(state_file()))["accounts"], json::object());
}

// If a reply cannot be recorded it must not go out, because neither the duplicate check nor the
// cap could take it into account later.
TEST_F(AutoReply, LimitsThatCannotBeKeptSendNothing) {
  // The state file's place is taken by a folder: it can be neither read nor saved.
  fs::create_directory(state_file());
  auto r = call(reply_to("gm", "bob@example.com"));
  // The expected text stops before the verb, so failing to read and failing to save both satisfy
  // it.
  EXPECT_TRUE(r.starts_with("Auto-reply state could not be ")) << r;
  EXPECT_TRUE(gmail_sent().empty());
}

TEST_F(AutoReply, TwoSimultaneousCallsForOneSenderSendOnce) {
  Env::google->fault({{"path", kApi + "/messages/send"}, {"hold", "send"}});
  auto first = start(reply_to("gm", "hank@example.com"));
  // The first is counted before it sends; the second is refused at once.
  for (int i = 0; i < 200 && Env::google->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  // The wait above lasts at most 200 times 10 ms, or two seconds. Once the request has arrived the
  // reservation is known to be made, because it precedes the send.
  ASSERT_EQ(Env::google->requests().size(), 1u);
  // Returns while the first call is still open, so the refusal rests on the reservation and not on
  // a finished send. The different capital letter must not matter.
  EXPECT_EQ(call(reply_to("gm", "Hank@example.com")), kDedupe);
  Env::google->release("send");
  EXPECT_TRUE(outcome(first.get()).starts_with(R"({"success":true)"));
  EXPECT_EQ(gmail_sent().size(), 1u);
}

}  // namespace
