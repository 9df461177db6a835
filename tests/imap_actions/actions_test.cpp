// Mailbox actions against real Dovecot servers on loopback: one with MOVE and
// UIDPLUS, one that offers neither (the copy-and-delete fallback).
#include "imap/actions.h"

#include "spine/log.h"
#include "mail/action_lock.h"
#include "peers/dovecot_peer.h"
#include "peers/imap_script_server.h"
#include "platform/imap_client/transport.h"
#include "platform/runtime/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The one password of every generated user on both Dovecot servers, so `request()` and `view()`
// need no lookup by user. The scripted servers answer any LOGIN with OK; there it only has to be
// the same from one action to the next.
const std::string kPassword = "abcd-efgh-ijkl-mnop";
// Counts `SetUp()` calls, not tests: a table test takes one user when it starts and one more per
// case. A full run takes 45 now, for example 9 for the eight cases of
// `EachActionTouchesExactlyTheRightMessage`. Raise this when new cases come near the limit that
// `SetUp()` checks.
constexpr int kUsers = 60;

std::string user_name(int n) { return "u" + std::to_string(n) + "@mail.test"; }

// Starts both Dovecot servers once for the whole program and keeps them until the last test has
// ended. Tests are kept apart by user, not by server, so whatever one test leaves in its mailboxes
// stays out of sight of the next.
struct Env : ::testing::Environment {
  void SetUp() override {
    peers::DovecotOptions o;
    o.users.clear();
    for (int i = 0; i < kUsers; ++i) o.users.emplace_back(user_name(i), kPassword);
    full = new peers::DovecotPeer(o);
    // The options are reused, so this server gets the same users and password as the first. The
    // capability line names neither MOVE nor UIDPLUS, which is what sends an action down the
    // copy-and-delete path.
    o.extra_conf = "imap_capability = IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE SPECIAL-USE\n";
    bare = new peers::DovecotPeer(o);
    // Both servers share the test CA's name but not its key: each test
    // points the endpoint and the trust at the server it uses.
    data_dir = peers::make_temp_dir("tandrel-actions-data");
    // The log is started here because several tests read it back through `log_text()` and compare
    // its lines with what the action did.
    spine::init_log_file(data_dir);
  }
  void TearDown() override {
    delete full;
    delete bare;
    peers::remove_tree(data_dir);
  }
  // Static, so that the fixture and the tests can reach the servers without the `Env` object; null
  // until `SetUp()` has run, so not for use in static initialisers.
  static inline peers::DovecotPeer* full = nullptr;
  static inline peers::DovecotPeer* bare = nullptr;
  static inline std::string data_dir;
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Gives the whole log since the program started. To see only its own lines a test takes the size
// first and cuts the text there afterwards.
std::string log_text() { return peers::read_file(Env::data_dir + "/logs/tandrel.log"); }

// Builds a complete message with CRLF line ends and the blank line that ends the headers. With an
// empty `message_id` the header is left out altogether instead of being sent without a value.
std::string raw_message(const std::string& message_id, const std::string& subject) {
  std::string out = "From: Sender <sender@example.com>\r\nTo: me@mail.test\r\nSubject: " + subject + "\r\n";
  if (!message_id.empty()) out += "Message-ID: " + message_id + "\r\n";
  return out + "Date: Tue, 15 Dec 2026 09:00:00 +0000\r\n\r\nBody of " + subject + "\r\n";
}

// One message as the server shows it. An empty `message_id` means the envelope had none, and `uid`
// 0 means the answer carried no UID, since IMAP UIDs start at 1.
struct Seen {
  std::string message_id;
  std::uint32_t uid = 0;
  bool seen = false;
  bool deleted = false;
};

// A snapshot of one folder, with the messages in the order the server listed them, so comparing
// `ids()` checks order as well as content.
struct MailboxView {
  std::uint32_t uid_validity = 0;
  std::vector<Seen> messages;

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.message_id);
    return out;
  }
  // Returns the first match, or null. The pointer leads into `messages`, so it lasts only as long
  // as the view: on a temporary, as in `view().find(...)`, it must be used up within the same
  // statement.
  const Seen* find(const std::string& id) const {
    for (const auto& m : messages)
      if (m.message_id == id) return &m;
    return nullptr;
  }
};

// Every test uses its own user, on the full server unless it asks otherwise.
class Actions : public ::testing::Test {
 protected:
  // Trust and endpoint have to change together, as a certificate from one server does not verify
  // under the other's CA. Both settings are process-wide and stay in force until the next call,
  // also for the connections `view()` opens.
  void use(peers::DovecotPeer* peer) {
    peer_ = peer;
    ::setenv("SSL_CERT_FILE", peer->ca_file().c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", peer->port()});
  }
  // Also called from inside tests to get an empty mailbox for each case. It ends by choosing the
  // full server, so a case that wants the bare one must call `use()` after this, not before.
  void SetUp() override {
    // Static, so the count runs on across tests, although gtest makes a new fixture object for
    // each one.
    static int next = 0;
    user_ = user_name(next++);
    // Checked after the increment: u58 is the last user that passes, as taking u59 would make
    // `next` 60.
    ASSERT_LT(next, kUsers);
    use(Env::full);
  }

  // Three messages m1, m2, m3 in INBOX.
  void three_messages() {
    // Added in order, so an untouched INBOX lists them as `kAll` does.
    for (int i = 1; i <= 3; ++i)
      peer_->add_message(user_, raw_message("<m" + std::to_string(i) + "@example.com>", "m" + std::to_string(i)),
                         1'797'000'000 + i);
  }

  // Logs in on a connection of its own each time, so it shows what the server holds and not what
  // the action's session believes. It goes wherever the settings point at that moment. A folder
  // that does not exist and one that is empty both give no messages, so a check for an empty
  // destination holds whether or not the action created it.
  MailboxView view(const std::string& folder = "INBOX") {
    MailboxView v;
    auto c = imap::connect_sync_inner(user_, kPassword);
    EXPECT_TRUE(c) << c.error();
    // EXPECT only records the failure and goes on, so this return is needed before `c` is used as
    // a connection.
    if (!c) return v;
    auto box = imap::imap_mailbox(folder);
    auto m = c->session.select(*box);
    if (!m) return v;  // no such folder: empty
    v.uid_validity = m->uid_validity.value_or(0);
    if (m->exists == 0) return v;
    // FLAGS and ENVELOPE do not set `\Seen`, as fetching the body would, so looking at a folder
    // does not disturb the flags that the tests check. It also sends no SEARCH, which matters to
    // the tests that look for one in the raw log.
    auto fetched = c->session.uid_fetch("1:*", "(UID FLAGS ENVELOPE)");
    EXPECT_TRUE(fetched) << fetched.error().message;
    for (const auto& f : *fetched)
      v.messages.push_back({f.envelope && f.envelope->message_id ? *f.envelope->message_id : "", f.uid.value_or(0),
                            f.has_flag("\\Seen"), f.has_flag("\\Deleted")});
    return v;
  }

  // Names no message yet: the caller adds a UID, a Message-ID or both. `account_id` is left unset,
  // which the log lines show as `account_id=-`.
  imap::ActionRequest request(const std::string& action) {
    imap::ActionRequest rq;
    rq.email = user_;
    rq.password = kPassword;
    rq.provider = "icloud";
    rq.action = action;
    return rq;
  }

  // A request that names the message by its current UID under the current
  // UIDVALIDITY, as the interface does for fresh mail.
  imap::ActionRequest trusted(const std::string& action, const std::string& message_id) {
    // UID and UIDVALIDITY come from the same view, so they belong together. The message must be in
    // INBOX at the time of the call, because the result of `find()` is used straight away.
    auto v = view();
    auto rq = request(action);
    // The same for every message. In `QueuedMovesToOneFolderGoAsOneSet` m1, m2 and m3 all carry 2
    // and still go where each should, so the UID is what picks the message; this number is only
    // looked for in the log.
    rq.seq = 2;
    rq.uid = v.find(message_id)->uid;
    rq.uid_validity = v.uid_validity;
    rq.message_id = message_id;
    return rq;
  }

  peers::DovecotPeer* peer_ = nullptr;
  std::string user_;
};

const std::vector<std::string> kAll = {"<m1@example.com>", "<m2@example.com>", "<m3@example.com>"};
const std::vector<std::string> kWithoutM2 = {"<m1@example.com>", "<m3@example.com>"};
const std::vector<std::string> kOnlyM2 = {"<m2@example.com>"};

// Checks both results of the quoting: the Message-ID in exactly one pair of angle brackets inside
// double quotes, or the reason for refusing it. `expected` holds the quoted text when `ok` is true
// and the error text when it is false.
TEST(QuotedMessageId, BracketsAndRefusals) {
  struct Case {
    std::string raw;
    std::string expected;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"<a.b@example.com>", "\"<a.b@example.com>\"", true},
      {"a.b@example.com", "\"<a.b@example.com>\"", true},
      {"<<a.b@example.com>>", "\"<a.b@example.com>\"", true},
      {"><a.b@example.com<>", "\"<a.b@example.com>\"", true},
      {"<>", "Message-ID is empty", false},
      {"<<>>", "Message-ID is empty", false},
      {"<caf\xC3\xA9@example.com>", "Message-ID contains non-ASCII characters", false},
      {"<a\rb@example.com>", "Invalid message id: control character U+000D is not allowed in an IMAP name", false},
      {"<a\x7f@example.com>", "Invalid message id: control character U+007F is not allowed in an IMAP name", false},
      {"<a\"b@example.com>", "Message-ID contains characters not allowed in an IMAP search", false},
      {"<a\\b@example.com>", "Message-ID contains characters not allowed in an IMAP search", false},
  };
  for (const auto& c : cases) {
    auto q = imap::imap_quoted_message_id(c.raw);
    // Has to be fatal: the next line reads the value or the error according to `c.ok`, which is
    // valid only if `q` really is in that state.
    ASSERT_EQ(q.has_value(), c.ok) << c.raw;
    EXPECT_EQ(c.ok ? *q : q.error(), c.expected) << c.raw;
  }
}

// Each action moves (or copies) exactly m2 and nothing else.
TEST_F(Actions, EachActionTouchesExactlyTheRightMessage) {
  // `folder` serves the move and quarantine actions and `label` the label action; the others find
  // their destination from the action and the provider.
  struct Case {
    std::string action;
    std::string provider;
    std::optional<std::string> folder, label;
    bool mark_as_read;
    std::string destination;  // empty: nothing is copied anywhere
    bool stays_in_inbox;
  };
  // The provider decides where trash goes: `Deleted Messages` for icloud, `Trash` for gmail, both
  // on the same Dovecot. `Lists {5}` resembles an IMAP literal and `Work "2026"` contains quotes,
  // so both names reach the right folder only if they are encoded properly. A blank or absent
  // label copies nothing and still succeeds, and marking as read works without a copy.
  const std::vector<Case> cases = {
      {"archive", "icloud", {}, {}, false, "Archive", false},
      {"trash", "icloud", {}, {}, true, "Deleted Messages", false},
      {"trash", "gmail", {}, {}, false, "Trash", false},
      {"move_to_folder", "icloud", "Lists {5}", {}, false, "Lists {5}", false},
      {"quarantine", "icloud", "Tandrel Quarantine", {}, true, "Tandrel Quarantine", false},
      {"label", "icloud", {}, "Work \"2026\"", true, "Work \"2026\"", true},
      {"label", "icloud", {}, "  ", true, "", true},
      {"label", "icloud", {}, {}, false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.provider + " " + c.folder.value_or("") + c.label.value_or(""));
    SetUp();  // a fresh user per case
    three_messages();
    auto rq = trusted(c.action, "<m2@example.com>");
    rq.provider = c.provider;
    rq.folder = c.folder;
    rq.label = c.label;
    rq.mark_as_read = c.mark_as_read;
    auto r = imap::execute_action_sync(rq);
    ASSERT_TRUE(r) << r.error();

    auto inbox = view();
    EXPECT_EQ(inbox.ids(), c.stays_in_inbox ? kAll : kWithoutM2);
    if (c.stays_in_inbox) EXPECT_EQ(inbox.find("<m2@example.com>")->seen, c.mark_as_read);
    // m1 lies next to the message acted on, so a `\Seen` store on too wide a set would show here.
    EXPECT_FALSE(inbox.find("<m1@example.com>")->seen);
    if (!c.destination.empty()) {
      auto dest = view(c.destination);
      ASSERT_EQ(dest.ids(), kOnlyM2);
      // A label copy is made before the message is marked read.
      EXPECT_EQ(dest.messages[0].seen, c.mark_as_read && c.action != "label");
    }
  }
}

TEST_F(Actions, TrustedUidSendsNoSearchAndNeedsNoMessageId) {
  three_messages();
  // Switched on before `trusted()`, so the raw log may hold the commands of `view()` too. Those
  // are SELECT and UID FETCH, so a SEARCH in it could only come from the action.
  peer_->enable_rawlog(user_);
  auto rq = trusted("archive", "<m2@example.com>");
  // With the Message-ID gone, the UID under its matching UIDVALIDITY is all that names the
  // message, so success shows that the pair is enough.
  rq.message_id.reset();
  ASSERT_TRUE(imap::execute_action_sync(rq));
  EXPECT_EQ(view().ids(), kWithoutM2);
  auto sent = peer_->rawlog(user_);
  EXPECT_EQ(sent.find("SEARCH"), std::string::npos) << sent;
  // The closing CRLF fixes the end of the command, and the text before it fixes the set to this
  // single UID.
  EXPECT_NE(sent.find("UID MOVE " + std::to_string(*rq.uid) + " Archive\r\n"), std::string::npos) << sent;
}

TEST_F(Actions, ChangedIdentityIsRefusedOrFoundAgainByMessageId) {
  three_messages();
  // One identity serves all the cases. Each of them must be refused and leave INBOX alone, so the
  // UID read here stays right to the end and no fresh user is needed.
  auto base = trusted("archive", "<m2@example.com>");
  const std::string no_trust =
      "Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID";
  struct Case {
    std::string name;
    std::optional<std::uint32_t> uid, uid_validity;
    std::optional<std::string> message_id;
    std::string error;  // empty: succeeds and archives m2
  };
  // Without a matching UIDVALIDITY the UID counts for nothing by itself, and a blank Message-ID is
  // treated like none. An id that is given but not found gets a different error from one that
  // cannot be searched for at all. The last case has a perfectly good identity, so only the action
  // name can be the cause of its refusal.
  const std::vector<Case> cases = {
      {"stale validity, no id", base.uid, *base.uid_validity + 1, {}, no_trust},
      {"stale validity, blank id", base.uid, *base.uid_validity + 1, "  ", no_trust},
      {"no validity, no id", base.uid, {}, {}, no_trust},
      {"no uid, no id", {}, {}, {}, no_trust},
      {"id no longer in the mailbox", base.uid, {}, "<gone@example.com>", "Could not locate message in mailbox"},
      {"stale validity, unknown id", base.uid, *base.uid_validity + 1, "<gone@example.com>",
       "Could not locate message in mailbox"},
      {"quote in id", {}, {}, "<a\"b@example.com>",
       "Cannot locate message: Message-ID contains characters not allowed in an IMAP search"},
      {"brackets only", {}, {}, "<>", "Cannot locate message: Message-ID is empty"},
      {"unknown action", base.uid, base.uid_validity, "<m2@example.com>", "Unknown mail action: archive_all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = base;
    rq.uid = c.uid;
    rq.uid_validity = c.uid_validity;
    rq.message_id = c.message_id;
    if (c.name == "unknown action") rq.action = "archive_all";
    auto r = imap::execute_action_sync(rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(view().ids(), kAll);
  }
}

TEST_F(Actions, StaleUidIsNotTrustedAndTheMessageIdDecides) {
  three_messages();
  // The UID of m1 under another UIDVALIDITY, the Message-ID of m3: m3 moves.
  auto rq = trusted("archive", "<m1@example.com>");
  rq.uid_validity = *rq.uid_validity + 7;
  // Given without angle brackets, while the stored header has them: the search has to add them to
  // find m3.
  rq.message_id = "m3@example.com";
  ASSERT_TRUE(imap::execute_action_sync(rq));
  // m1 is still here although its UID was in the request, so the UID under the wrong UIDVALIDITY
  // was not acted on.
  EXPECT_EQ(view().ids(), (std::vector<std::string>{"<m1@example.com>", "<m2@example.com>"}));
  EXPECT_EQ(view("Archive").ids(), (std::vector<std::string>{"<m3@example.com>"}));

  // UID without UIDVALIDITY: the cross-check with the matching Message-ID
  // confirms the UID, and a mismatching one falls back to the Message-ID.
  auto m1 = trusted("trash", "<m1@example.com>");
  m1.uid_validity.reset();
  peer_->enable_rawlog(user_);
  ASSERT_TRUE(imap::execute_action_sync(m1));
  auto sent = peer_->rawlog(user_);
  // Both conditions stand in one search, so a hit means that this UID and this Message-ID belong
  // to the same message.
  EXPECT_NE(sent.find("UID SEARCH UID " + std::to_string(*m1.uid) + " HEADER Message-ID \"<m1@example.com>\"\r\n"),
            std::string::npos)
      << sent;
  EXPECT_EQ(view().ids(), (std::vector<std::string>{"<m2@example.com>"}));

  // The UID of m1 is no longer in INBOX, so the combined search finds nothing and the action must
  // look again by Message-ID alone. That finds m2, which joins m1 in the trash.
  auto wrong = request("trash");
  wrong.uid = *m1.uid;  // no longer in INBOX
  wrong.message_id = "<m2@example.com>";
  ASSERT_TRUE(imap::execute_action_sync(wrong));
  EXPECT_TRUE(view().ids().empty());
  EXPECT_EQ(view("Deleted Messages").ids(), (std::vector<std::string>{"<m1@example.com>", "<m2@example.com>"}));
}

// The server answers OK to a MOVE or COPY that matched nothing: a message
// another client took out of the inbox since it was seen is not reported
// as moved, whatever the server offers.
TEST_F(Actions, AMessageThatHasGoneIsNotReportedAsDone) {
  // `label` is unset for the moves. `destination` is checked to be empty afterwards, so a copy
  // made in spite of the error would be noticed.
  struct Case {
    bool bare_server;
    std::string action;
    std::optional<std::string> label;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {false, "archive", {}, "Archive"},
      {false, "trash", {}, "Deleted Messages"},
      {false, "label", "Receipts", "Receipts"},
      {true, "archive", {}, "Archive"},
      {true, "label", "Receipts", "Receipts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + (c.bare_server ? " without MOVE and UIDPLUS" : ""));
    SetUp();
    use(c.bare_server ? Env::bare : Env::full);
    three_messages();
    auto rq = trusted(c.action, "<m2@example.com>");
    rq.label = c.label;
    // Adds the `\Seen` store to the run, so that storing a flag on a UID that no longer exists is
    // covered as well.
    rq.mark_as_read = true;
    {
      // The second connection removes m2 after `rq` has taken its UID. UID and UIDVALIDITY
      // therefore still look right, and only the server's answers can reveal that the message has
      // gone.
      auto other = imap::connect_sync_inner(user_, kPassword);
      ASSERT_TRUE(other) << other.error();
      ASSERT_TRUE(other->session.select(*imap::imap_mailbox("INBOX")));
      ASSERT_TRUE(other->session.uid_store(std::to_string(*rq.uid), "+FLAGS (\\Deleted)"));
      // A plain EXPUNGE removes everything flagged `\Deleted`. Only m2 is flagged here, and the
      // command also works on the bare server, which does not offer UID EXPUNGE.
      ASSERT_TRUE(other->session.expunge());
    }
    auto r = imap::execute_action_sync(rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), provider::kMessageGone);
    EXPECT_EQ(view().ids(), kWithoutM2);
    EXPECT_TRUE(view(c.destination).ids().empty());
  }
}

// A move stopped after the server took it is sent again at the next start:
// found in its destination, it is done; found gone elsewhere, it is not. In
// a batch, INBOX is selected again after the look, so the next action
// takes its own message.
TEST_F(Actions, AMoveWhoseMessageIsAlreadyInItsDestinationIsDone) {
  struct Case {
    bool bare_server;
    std::string action;
    std::string moved_to;  // where another connection put m2 first
    bool done;
  };
  // `done` is true just where `moved_to` is the folder the action itself would have used. Trash
  // with m2 in Archive, or archive with m2 in Elsewhere, must still be told as gone.
  const std::vector<Case> cases = {
      {false, "archive", "Archive", true},
      {false, "trash", "Deleted Messages", true},
      {true, "archive", "Archive", true},
      {false, "archive", "Elsewhere", false},
      {true, "trash", "Archive", false},
  };
  // Does by hand what an interrupted move would have left behind, using COPY, flag and EXPUNGE so
  // that it works on both servers. The result of the CREATE is ignored because the folder may
  // exist already. A failing ASSERT in here leaves only the lambda, not the test.
  auto move_m2 = [&](const imap::ActionRequest& rq, const std::string& folder) {
    auto other = imap::connect_sync_inner(user_, kPassword);
    ASSERT_TRUE(other) << other.error();
    auto box = *imap::imap_mailbox(folder);
    (void)other->session.create(box);
    ASSERT_TRUE(other->session.select(*imap::imap_mailbox("INBOX")));
    ASSERT_TRUE(other->session.run_command("UID COPY " + std::to_string(*rq.uid) + " " + box.wire()));
    ASSERT_TRUE(other->session.uid_store(std::to_string(*rq.uid), "+FLAGS (\\Deleted)"));
    ASSERT_TRUE(other->session.expunge());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " after a move to " + c.moved_to + (c.bare_server ? " without MOVE and UIDPLUS" : ""));
    SetUp();
    use(c.bare_server ? Env::bare : Env::full);
    three_messages();
    // The copy in the destination has a UID of its own, so the UID in `rq` cannot name it there;
    // the Message-ID that `trusted()` also fills in still can.
    auto rq = trusted(c.action, "<m2@example.com>");
    move_m2(rq, c.moved_to);
    auto r = imap::execute_action_sync(rq);
    EXPECT_EQ(r.has_value(), c.done) << (r ? "" : r.error());
    if (!r) {
      EXPECT_EQ(r.error(), provider::kMessageGone);
    }
    EXPECT_EQ(view().ids(), kWithoutM2);
    EXPECT_EQ(view(c.moved_to).ids(), kOnlyM2);
  }

  // m2 first, with m1 to the same folder, so both try one UID MOVE; m3 to
  // the trash after m2 was looked for in Archive.
  SetUp();
  three_messages();
  // All three identities are read while the messages are still in INBOX, so m2 has a valid UID in
  // the batch although it is moved away on the next line.
  std::vector<imap::ActionRequest> batch{trusted("archive", "<m2@example.com>"), trusted("archive", "<m1@example.com>"),
                                         trusted("trash", "<m3@example.com>")};
  move_m2(batch[0], "Archive");
  auto results = imap::execute_actions_sync(batch);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r) << r.error();
  EXPECT_TRUE(view().ids().empty());
  // m2 comes first because the other connection put it there before the batch ran. A second copy
  // of it would show up as a third entry.
  EXPECT_EQ(view("Archive").ids(), (std::vector<std::string>{"<m2@example.com>", "<m1@example.com>"}));
  EXPECT_EQ(view("Deleted Messages").ids(), (std::vector<std::string>{"<m3@example.com>"}));
}

// Between the action and Dovecot: passes each command on and its answer
// back, leaving out what a server may leave out (COPYUID, which a
// destination without lasting UIDs does not send) or not offer (MOVE).
class Filter {
 public:
  Filter(const std::string& dir, std::uint16_t dovecot_port, bool strip_copyuid, bool hide_move)
      : files_(peers::make_test_certificates(dir)),
        server_(files_, [=, this](peers::ScriptConnection& c) { relay(c, dovecot_port, strip_copyuid, hide_move); }) {}
  std::uint16_t port() const { return server_.port(); }
  int finished() const { return server_.finished(); }

 private:
  // Serves one client connection with one connection to Dovecot, in strict turns: one command line
  // up, then every line down until the tagged one. That suits commands which fit on one line; one
  // that waits for a continuation before sending more would get stuck. The commands pass
  // unchanged, only the answers are filtered.
  static void relay(peers::ScriptConnection& c, std::uint16_t port, bool strip_copyuid, bool hide_move) {
    auto up = imap_client::connect_tls({.host = "127.0.0.1", .port = port, .read_timeout = std::chrono::seconds(10)});
    if (!up) return;
    std::string buffer;
    // A read may end in the middle of a line or bring several, so whatever follows the first CRLF
    // waits in `buffer`. From `* 3 EXISTS\r\nA2 OK` it returns the first 12 bytes and keeps `A2
    // OK` until the rest arrives. An error or the end of the stream gives nullopt.
    auto line_from_dovecot = [&]() -> std::optional<std::string> {
      for (;;) {
        if (auto end = buffer.find("\r\n"); end != std::string::npos) {
          std::string line = buffer.substr(0, end + 2);
          buffer.erase(0, end + 2);
          return line;
        }
        char chunk[4096];
        auto n = up->stream->read_some(std::span<char>(chunk, sizeof chunk));
        if (!n || *n == 0) return std::nullopt;
        buffer.append(chunk, *n);
      }
    };
    // Takes the space after the bracket along, so `* OK [COPYUID 42 7 1] Moved` becomes `* OK
    // Moved`.
    static const std::regex copyuid(R"(\[COPYUID [^\]]*\] ?)");
    // Takes the space before the word along, so `IMAP4rev1 MOVE UIDPLUS` becomes `IMAP4rev1
    // UIDPLUS`. It is applied only to lines that contain CAPABILITY; other answers that mention
    // MOVE stay as they are.
    static const std::regex move(R"( MOVE\b)");
    auto filtered = [&](std::string line) {
      if (strip_copyuid) line = std::regex_replace(line, copyuid, "");
      if (hide_move && line.find("CAPABILITY") != std::string::npos) line = std::regex_replace(line, move, "");
      return line;
    };
    // The greeting comes unasked and without a tag, so it has to be read before the command loop.
    // It is filtered too, since a greeting may already list capabilities.
    auto greeting = line_from_dovecot();
    if (!greeting) return;
    c.send(filtered(*greeting));
    while (auto command = c.read_line()) {
      if (!up->stream->write_all(*command + "\r\n")) return;
      // The space belongs to the comparison: without it the tag `A1` would also match a line that
      // starts with `A10`.
      const std::string tag = command->substr(0, command->find(' ')) + " ";
      std::string answer;
      while (auto line = line_from_dovecot()) {
        answer += filtered(*line);
        if (line->starts_with(tag)) break;
      }
      // The lines are sent together once the tagged one is in. If Dovecot closes the connection
      // before that, whatever had arrived is still passed on.
      c.send(answer);
    }
  }

  // Must stay declared before `server_`: members are built in this order, and the server is given
  // these files in its constructor.
  peers::TlsFiles files_;
  peers::ScriptServer server_;
};

// A move on Dovecot, told done or gone with COPYUID, without it, and on
// the copy-and-delete path without MOVE: a moved message is never reported
// gone, a gone one never done, and no copy is left beside an original.
TEST_F(Actions, AMoveIsToldDoneOrGoneWithAndWithoutCopyuid) {
  struct Case {
    std::string name;
    bool strip_copyuid, hide_move, gone;
  };
  // Hiding MOVE leaves UIDPLUS on offer, so the copy-and-delete cases still go by the UIDPLUS
  // rules. With COPYUID stripped as well, the client is promised an answer it does not get and has
  // to find out in another way.
  const std::vector<Case> cases = {
      {"MOVE with COPYUID", false, false, false},  {"MOVE with COPYUID, gone", false, false, true},
      {"MOVE without COPYUID", true, false, false}, {"MOVE without COPYUID, gone", true, false, true},
      {"copy and delete with COPYUID", false, true, false},
      {"copy and delete without COPYUID", true, true, false},
      {"copy and delete without COPYUID, gone", true, true, true},
  };
  const std::string dir = peers::make_temp_dir("tandrel-actions-filter");
  const std::string both_cas = dir + "/both-ca.pem";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    three_messages();
    auto rq = trusted("archive", "<m2@example.com>");
    if (c.gone) {
      auto other = imap::connect_sync_inner(user_, kPassword);
      ASSERT_TRUE(other) << other.error();
      ASSERT_TRUE(other->session.select(*imap::imap_mailbox("INBOX")));
      ASSERT_TRUE(other->session.uid_store(std::to_string(*rq.uid), "+FLAGS (\\Deleted)"));
      ASSERT_TRUE(other->session.expunge());
    }
    const std::string case_dir = peers::make_temp_dir("tandrel-actions-filter-case");
    Filter filter(case_dir, peer_->port(), c.strip_copyuid, c.hide_move);
    // Two TLS connections in this process read the same trust setting: the action checks the
    // filter's certificate and the relay checks Dovecot's. The file therefore has to hold both
    // CAs.
    peers::write_file(both_cas, peers::read_file(peer_->ca_file()) + peers::read_file(case_dir + "/ca.pem"));
    ::setenv("SSL_CERT_FILE", both_cas.c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", filter.port()});
    auto r = imap::execute_action_sync(rq);
    // Gives the relay up to one second, 100 times 10 ms, to see its connection end before the
    // settings change under it.
    for (int i = 0; i < 100 && filter.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Points the settings back at Dovecot itself, so that the views below show the mailbox
    // directly and not through the filter.
    use(peer_);
    EXPECT_EQ(r.has_value(), !c.gone) << (r ? "" : r.error());
    if (!r) {
      EXPECT_EQ(r.error(), provider::kMessageGone);
    }
    EXPECT_EQ(view().ids(), kWithoutM2);
    EXPECT_EQ(view("Archive").ids(), c.gone ? std::vector<std::string>{} : kOnlyM2);
    peers::remove_tree(case_dir);
  }
  peers::remove_tree(dir);
}

TEST_F(Actions, AmbiguousMessageIdMovesNothing) {
  peer_->add_message(user_, raw_message("<dup@example.com>", "first"), 1'797'000'001);
  peer_->add_message(user_, raw_message("<dup@example.com>", "second"), 1'797'000'002);
  // No UID is given, so the Message-ID is the only way to the message, and it fits both.
  auto rq = request("trash");
  rq.message_id = "dup@example.com";
  auto r = imap::execute_action_sync(rq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Message-ID search matched 2 messages instead of one; refusing to act on an ambiguous match");
  // Counted by size, because the two messages share one id and `find()` would stop at the first.
  EXPECT_EQ(view().messages.size(), 2u);
}

// Several queued actions of one account: moves of trusted UIDs to one
// folder go out as one UID MOVE, and every message is answered and logged
// as it would be alone; a message the set did not move (it vanished, the
// server cannot say which moved, another folder comes between) goes alone.
TEST_F(Actions, QueuedMovesToOneFolderGoAsOneSet) {
  struct Case {
    std::string name;
    bool bare_server;
    std::vector<std::string> actions;  // for m1, m2, m3
    bool m2_vanishes;
    bool one_set;  // one UID MOVE carries all three
  };
  // In the last case m1 and m3 go to the same folder with m2's trash between them; they are not
  // joined over it, so no command carries all three UIDs.
  const std::vector<Case> cases = {
      {"one folder", false, {"archive", "archive", "archive"}, false, true},
      {"one vanished", false, {"archive", "archive", "archive"}, true, true},
      {"no MOVE, no UIDPLUS", true, {"archive", "archive", "archive"}, false, false},
      {"another folder between", false, {"archive", "trash", "archive"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    use(c.bare_server ? Env::bare : Env::full);
    three_messages();
    peer_->enable_rawlog(user_);
    std::vector<imap::ActionRequest> batch;
    std::vector<std::string> uids;
    for (int i = 0; i < 3; ++i) {
      batch.push_back(trusted(c.actions[i], kAll[i]));
      // Only m1 is to be marked read. Sharing one MOVE must not spread the flag to the others,
      // which is checked on m3 in Archive.
      batch.back().mark_as_read = i == 0;
      uids.push_back(std::to_string(*batch.back().uid));
    }
    if (c.m2_vanishes) {
      auto other = imap::connect_sync_inner(user_, kPassword);
      ASSERT_TRUE(other) << other.error();
      ASSERT_TRUE(other->session.select(*imap::imap_mailbox("INBOX")));
      ASSERT_TRUE(other->session.uid_store(uids[1], "+FLAGS (\\Deleted)"));
      // Used only on the full server, which has UIDPLUS; it removes m2 by its UID, whatever else
      // might be flagged.
      ASSERT_TRUE(other->session.uid_expunge(uids[1]));
    }
    auto before = log_text().size();
    auto results = imap::execute_actions_sync(batch);
    // Cut out before m2 is tried once more below, so the counts of start and done lines cover the
    // batch and nothing else.
    auto log = log_text().substr(before);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]) << results[0].error();
    EXPECT_TRUE(results[2]) << results[2].error();
    if (c.m2_vanishes) {
      // Sends the same request by itself, so that the answer given within the batch can be
      // compared with the answer a single action gets.
      auto alone = imap::execute_action_sync(batch[1]);
      ASSERT_EQ(results[1].has_value(), alone.has_value());
      if (!alone) {
        EXPECT_EQ(results[1].error(), alone.error());
      }
      ASSERT_FALSE(results[1]);
      EXPECT_EQ(results[1].error(), provider::kMessageGone);
    } else {
      EXPECT_TRUE(results[1]) << results[1].error();
    }

    EXPECT_TRUE(view().ids().empty());
    auto archived = view("Archive");
    std::vector<std::string> expected_archive = {kAll[0], kAll[2]};
    if (c.actions[1] == "archive" && !c.m2_vanishes) expected_archive = kAll;
    EXPECT_EQ(archived.ids(), expected_archive);
    ASSERT_NE(archived.find(kAll[0]), nullptr);
    EXPECT_TRUE(archived.find(kAll[0])->seen);
    EXPECT_FALSE(archived.find(kAll[2])->seen);
    if (c.actions[1] == "trash") {
      EXPECT_EQ(view("Deleted Messages").ids(), kOnlyM2);
    }

    auto sent = peer_->rawlog(user_);
    // With UIDs 1, 2 and 3 this would be `UID MOVE 1,2,3 Archive`. The raw log may also hold the
    // single retry made above, so the checks ask whether a command is present, not how often.
    const std::string set_move = "UID MOVE " + uids[0] + "," + uids[1] + "," + uids[2] + " Archive\r\n";
    EXPECT_EQ(sent.find(set_move) != std::string::npos, c.one_set) << sent;
    if (c.one_set) {
      // Only the message the set did not move is moved again on its own.
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sent.find("UID MOVE " + uids[i] + " Archive\r\n") != std::string::npos, c.m2_vanishes && i == 1)
            << sent;
    }
    // Each message is started once and finished once, as if alone; the
    // one that vanished is not finished.
    for (int i = 0; i < 3; ++i) {
      auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
      };
      // The start line writes the UID as `Some(n)` and the done line writes the bare number. The
      // closing bracket here, and ` action=` there, keep UID 2 from matching 21.
      EXPECT_EQ(count("stage=action.start account_id=- email=u***@mail.test provider=icloud seq=2 uid=Some(" + uids[i] + ")"), 1u);
      EXPECT_EQ(count("stage=action.done account_id=- email=u***@mail.test provider=icloud seq=2 uid=" + uids[i] + " action=" + c.actions[i]),
                c.m2_vanishes && i == 1 ? 0u : 1u)
          << log;
    }
  }
}

// The kept session skips the CREATE of a folder it already moved mail to;
// when that folder was deleted meanwhile, the move makes it again.
TEST_F(Actions, AKeptSessionMakesAGoneFolderAgain) {
  three_messages();
  auto first = trusted("archive", "<m1@example.com>");
  // Naming an account is what makes the session outlive the action; requests without one get a new
  // connection each time.
  first.account_id = "acc-gone-folder";
  ASSERT_TRUE(imap::execute_action_sync(first));
  {
    auto other = imap::connect_sync_inner(user_, kPassword);
    ASSERT_TRUE(other) << other.error();
    auto deleted = other->session.run_command("DELETE Archive");
    ASSERT_TRUE(deleted) << deleted.error().message;
  }
  auto second = trusted("archive", "<m2@example.com>");
  // The same account id brings back the first session, which still takes Archive to exist although
  // the other connection has deleted it.
  second.account_id = first.account_id;
  auto r = imap::execute_action_sync(second);
  // Dropped before the first check, so a failure that leaves the test early does not leave the
  // session logged in.
  imap::drop_action_session(first.account_id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(view().ids(), std::vector<std::string>{"<m3@example.com>"});
  // m1 went with the deleted folder, so m2 alone shows that Archive was made anew.
  EXPECT_EQ(view("Archive").ids(), kOnlyM2);
}

TEST_F(Actions, FallbackWithoutMoveOrUidplusExpungesOnlyWhenAlone) {
  use(Env::bare);
  three_messages();
  peer_->enable_rawlog(user_);
  auto rq = trusted("archive", "<m2@example.com>");
  rq.mark_as_read = true;
  ASSERT_TRUE(imap::execute_action_sync(rq));
  EXPECT_EQ(view().ids(), kWithoutM2);
  auto archived = view("Archive");
  ASSERT_EQ(archived.ids(), kOnlyM2);
  // The flag has to be set before the copy is made, since the copy takes over the flags its
  // original has at that moment.
  EXPECT_TRUE(archived.messages[0].seen);
  auto sent = peer_->rawlog(user_);
  EXPECT_EQ(sent.find("UID MOVE"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("UID EXPUNGE"), std::string::npos) << sent;
  EXPECT_NE(sent.find("UID COPY"), std::string::npos) << sent;
  // With UID EXPUNGE ruled out above, this can only be the plain command. It is acceptable here
  // because m2 is the one message flagged `\Deleted`.
  EXPECT_NE(sent.find("EXPUNGE\r\n"), std::string::npos) << sent;
}

TEST_F(Actions, FallbackKeepsAMessageAnotherClientFlaggedDeleted) {
  use(Env::bare);
  three_messages();
  {
    // Another client flags m1 \Deleted and means to decide later.
    auto other = imap::connect_sync_inner(user_, kPassword);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->session.select(*imap::imap_mailbox("INBOX")));
    ASSERT_TRUE(other->session.uid_store(std::to_string(view().find("<m1@example.com>")->uid), "+FLAGS (\\Deleted)"));
  }
  peer_->enable_rawlog(user_);
  auto before = log_text().size();
  ASSERT_TRUE(imap::execute_action_sync(trusted("trash", "<m2@example.com>")));
  auto log = log_text().substr(before);
  EXPECT_NE(log.find("stage=action.expunge.skipped account_id=- email=u***@mail.test provider=icloud uid="),
            std::string::npos)
      << log;
  // The count is m1 alone: our own m2 is flagged as well by then but is not among the others.
  EXPECT_NE(log.find("reason=other_deleted=1"), std::string::npos) << log;
  auto inbox = view();
  ASSERT_NE(inbox.find("<m1@example.com>"), nullptr);
  EXPECT_TRUE(inbox.find("<m1@example.com>")->deleted);
  // Ours is copied and flagged, left for the server's clean-up.
  ASSERT_NE(inbox.find("<m2@example.com>"), nullptr);
  EXPECT_TRUE(inbox.find("<m2@example.com>")->deleted);
  EXPECT_FALSE(inbox.find("<m3@example.com>")->deleted);
  EXPECT_EQ(view("Deleted Messages").ids(), kOnlyM2);
  auto sent = peer_->rawlog(user_);
  // Looks for the word in any form. Without UIDPLUS only a plain EXPUNGE would be possible, and
  // that would have removed m1 for good along with m2.
  EXPECT_EQ(sent.find("EXPUNGE"), std::string::npos) << sent;
}

TEST_F(Actions, RefusedDestinationChangesNothing) {
  // A MOVE into a mailbox the server will not have fails; the copy then
  // fails too, and nothing in INBOX changes.
  three_messages();
  auto rq = trusted("move_to_folder", "<m2@example.com>");
  rq.folder = "Nested/../../escape";
  auto r = imap::execute_action_sync(rq);
  EXPECT_FALSE(r);
  // The refused command is named first: the MOVE that was asked for.
  EXPECT_TRUE(r.error().starts_with("UID MOVE to Nested/../../escape: ")) << r.error();
  EXPECT_NE(r.error().find("; then UID COPY: "), std::string::npos) << r.error();
  auto inbox = view();
  EXPECT_EQ(inbox.ids(), kAll);
  // Shows the order of the steps: the original is flagged only after its copy has succeeded, so a
  // refused copy leaves it untouched.
  EXPECT_FALSE(inbox.find("<m2@example.com>")->deleted);
}

// An archive of UID 7 under UIDVALIDITY 42, as the scripted servers know it.
imap::ActionRequest wire_archive() {
  // No Message-ID is set, so nothing but the UID can name the message. The scripted SELECT answers
  // report UIDVALIDITY 42 as well; another number there would get the action refused before it
  // moved anything.
  imap::ActionRequest rq;
  rq.email = "wire@mail.test";
  rq.password = kPassword;
  rq.provider = "icloud";
  rq.seq = 2;
  rq.uid = 7;
  rq.uid_validity = 42;
  rq.action = "archive";
  return rq;
}

// One connection of a scripted server: greets, records each command (LOGIN
// without its arguments) and sends what `answer` gives for it.
void answer_commands(peers::ScriptConnection& c, std::mutex& mutex, std::vector<std::string>& commands,
                     const std::function<std::string(const std::string& tag, const std::string& command)>& answer) {
  c.send("* OK ready\r\n");
  while (auto line = c.read_line()) {
    // Splits `A1 UID MOVE 7 Archive` into `A1` and the rest. Keeping the tag out of the record
    // lets the tests compare commands without knowing how the client numbers them.
    auto space = line->find(' ');
    std::string tag = line->substr(0, space), command = line->substr(space + 1);
    {
      // The connection is not served on the test's own thread, so the list is shared. The lock is
      // given back before `answer` runs.
      std::lock_guard lock(mutex);
      commands.push_back(command.starts_with("LOGIN") ? "LOGIN" : command);
    }
    c.send(answer(tag, command));
  }
}

// A server that offers MOVE but refuses it: the whole copy-and-delete
// sequence follows, with the \Seen store sent again.
TEST(ActionWire, RefusedMoveFallsBackToCopyAndDelete) {
  std::string dir = peers::make_temp_dir("tandrel-actions-wire");
  auto files = peers::make_test_certificates(dir);
  // Declared before the server, so they are destroyed after it; its connections write to both.
  std::mutex mutex;
  std::vector<std::string> commands;
  peers::ScriptServer server(files, [&](peers::ScriptConnection& c) {
    answer_commands(c, mutex, commands, [](const std::string& tag, const std::string& command) {
      // The answer to anything not listed below, LOGIN included, so any password is accepted. The
      // CREATE is refused with ALREADYEXISTS, which the action has to take as good news and carry
      // on.
      std::string answer = tag + " OK done\r\n";
      if (command.starts_with("SELECT")) answer = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + answer;
      else if (command == "CAPABILITY") answer = "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n" + answer;
      else if (command.starts_with("CREATE")) answer = tag + " NO [ALREADYEXISTS] exists\r\n";
      else if (command.starts_with("UID MOVE")) answer = tag + " NO move refused\r\n";
      else if (command.starts_with("UID COPY")) answer = tag + " OK [COPYUID 42 7 1] done\r\n";
      else if (command.starts_with("UID STORE")) answer = "* 2 FETCH (UID 7 FLAGS (\\Seen))\r\n" + answer;
      return answer;
    });
  });
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  imap::set_imap_settings({"127.0.0.1", server.port()});
  imap::ActionRequest rq = wire_archive();
  rq.mark_as_read = true;
  auto r = imap::execute_action_sync(rq);
  ASSERT_TRUE(r) << r.error();
  for (int i = 0; i < 100 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mutex);
  // The COPYUID answer names UID 7 as copied, so the original is flagged and expunged without a
  // search in between.
  EXPECT_EQ(commands, (std::vector<std::string>{"LOGIN", "SELECT INBOX", "CAPABILITY", "CREATE Archive",
                                                "UID STORE 7 +FLAGS (\\Seen)", "UID MOVE 7 Archive",
                                                "UID STORE 7 +FLAGS (\\Seen)", "UID COPY 7 Archive",
                                                "UID STORE 7 +FLAGS (\\Deleted)", "UID EXPUNGE 7"}));
  peers::remove_tree(dir);
}

// What the action sends and answers when UID 7 is there or has gone, by
// what the server offers: the COPYUID answer tells with UIDPLUS, a search
// for the UID without it or when a destination without lasting UIDs leaves
// COPYUID out; a gone message is never flagged or expunged, and a copy is
// never left beside an original still in INBOX.
TEST(ActionWire, AGoneUidIsToldByCopyuidOrBySearch) {
  struct Case {
    std::string capabilities;
    bool present;
    std::vector<std::string> after_create;  // the commands after CREATE Archive
    bool copyuid = true;                     // with UIDPLUS: the server names what it copied
    bool move_takes = true;                  // a UID MOVE answered OK moves the message
  };
  // With UIDPLUS the action goes ahead and searches only if no COPYUID comes back. Without it the
  // search comes first, because the OK to a MOVE or COPY would prove nothing. In the fourth case
  // MOVE says OK but UID 7 is still found, so copy and delete follow. With no capability at all,
  // `UID SEARCH DELETED` has to show that 7 is the only flagged message before the plain EXPUNGE.
  const std::vector<Case> cases = {
      {"MOVE UIDPLUS", true, {"UID MOVE 7 Archive"}},
      {"MOVE UIDPLUS", true, {"UID MOVE 7 Archive", "UID SEARCH UID 7"}, false},
      {"MOVE UIDPLUS", false, {"UID MOVE 7 Archive", "UID SEARCH UID 7"}},
      {"MOVE UIDPLUS",
       true,
       {"UID MOVE 7 Archive", "UID SEARCH UID 7", "UID COPY 7 Archive", "UID SEARCH UID 7",
        "UID STORE 7 +FLAGS (\\Deleted)", "UID EXPUNGE 7"},
       false,
       false},
      {"MOVE", true, {"UID SEARCH UID 7", "UID MOVE 7 Archive"}},
      {"MOVE", false, {"UID SEARCH UID 7"}},
      {"UIDPLUS", true, {"UID COPY 7 Archive", "UID STORE 7 +FLAGS (\\Deleted)", "UID EXPUNGE 7"}},
      {"UIDPLUS",
       true,
       {"UID COPY 7 Archive", "UID SEARCH UID 7", "UID STORE 7 +FLAGS (\\Deleted)", "UID EXPUNGE 7"},
       false},
      {"UIDPLUS", false, {"UID COPY 7 Archive", "UID SEARCH UID 7"}},
      {"", true, {"UID SEARCH UID 7", "UID COPY 7 Archive", "UID STORE 7 +FLAGS (\\Deleted)", "UID SEARCH DELETED", "EXPUNGE"}},
      {"", false, {"UID SEARCH UID 7"}},
  };
  std::string dir = peers::make_temp_dir("tandrel-actions-gone");
  auto files = peers::make_test_certificates(dir);
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.capabilities + "] " + (c.present ? "present" : "gone") + (c.copyuid ? "" : " no COPYUID") +
                 (c.move_takes ? "" : " MOVE does nothing"));
    std::mutex mutex;
    std::vector<std::string> commands;
    const bool uidplus = c.capabilities.find("UIDPLUS") != std::string::npos;
    // The whole mailbox in two flags, new for each case. Any UID STORE sets `flagged`, which is
    // enough here: these requests do not ask to be marked read, so the only store is `\Deleted`.
    // `UID SEARCH DELETED` reports 7 only after it.
    bool in_inbox = c.present, flagged = false;
    peers::ScriptServer server(files, [&](peers::ScriptConnection& conn) {
      answer_commands(conn, mutex, commands, [&](const std::string& tag, const std::string& command) {
        std::string answer = tag + " OK done\r\n";
        // Used only in the branches where the message is there. For a gone one MOVE and COPY get a
        // bare OK, whatever `copyuid` says.
        const std::string copied = uidplus && c.copyuid ? "* OK [COPYUID 42 7 1] copied\r\n" : "";
        if (command.starts_with("SELECT")) answer = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + answer;
        else if (command == "CAPABILITY") answer = "* CAPABILITY IMAP4rev1 " + c.capabilities + "\r\n" + answer;
        else if (command == "UID SEARCH UID 7" || command == "UID SEARCH DELETED")
          answer = (in_inbox && (command == "UID SEARCH UID 7" || flagged) ? "* SEARCH 7\r\n" : "* SEARCH\r\n") + answer;
        else if (!in_inbox && (command.starts_with("UID MOVE") || command.starts_with("UID COPY")))
          answer = tag + " OK No messages found\r\n";
        else if (command.starts_with("UID MOVE") && c.move_takes) {
          // When `move_takes` is false this branch is passed over and the command gets the plain
          // OK, with the message still in the inbox for the next search to find.
          in_inbox = false;
          answer = copied + "* 2 EXPUNGE\r\n" + answer;
        } else if (command.starts_with("UID COPY")) answer = copied + answer;
        else if (command.starts_with("UID STORE")) flagged = true;
        else if (command.starts_with("UID EXPUNGE") || command == "EXPUNGE") {
          in_inbox = false;
          answer = "* 2 EXPUNGE\r\n" + answer;
        }
        return answer;
      });
    });
    imap::set_imap_settings({"127.0.0.1", server.port()});
    auto r = imap::execute_action_sync(wire_archive());
    EXPECT_EQ(r.has_value(), c.present);
    if (!r) {
      EXPECT_EQ(r.error(), provider::kMessageGone);
    }
    for (int i = 0; i < 100 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    // These four commands open every case alike; the case lists only what comes after them.
    std::vector<std::string> expected = {"LOGIN", "SELECT INBOX", "CAPABILITY", "CREATE Archive"};
    expected.insert(expected.end(), c.after_create.begin(), c.after_create.end());
    EXPECT_EQ(commands, expected);
    EXPECT_FALSE(in_inbox);  // moved, or gone before
  }
  peers::remove_tree(dir);
}

// Queued archives of UIDs 7, 8 and 9 on a server that moves them as a set
// but sends no COPYUID, 8 having gone: those there before the move and gone
// after it are done, without a second move; only 8 is gone.
TEST(ActionWire, ASetMovedWithoutCopyuidIsToldByTheUidsBeforeAndAfter) {
  std::string dir = peers::make_temp_dir("tandrel-actions-set");
  auto files = peers::make_test_certificates(dir);
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  std::mutex mutex;
  std::vector<std::string> commands;
  // UID 8 is missing from the start. The UIDs are matched as text inside the command, which works
  // because they are single digits and the SEARCH and MOVE commands hold no other numbers.
  std::set<std::string> inbox = {"7", "9"};
  peers::ScriptServer server(files, [&](peers::ScriptConnection& conn) {
    answer_commands(conn, mutex, commands, [&](const std::string& tag, const std::string& command) {
      std::string answer = tag + " OK done\r\n";
      if (command.starts_with("SELECT")) answer = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + answer;
      else if (command == "CAPABILITY") answer = "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n" + answer;
      else if (command.starts_with("UID SEARCH UID ")) {
        std::string hits = "* SEARCH";
        for (const auto& uid : inbox)
          if (command.find(uid) != std::string::npos) hits += " " + uid;
        answer = hits + "\r\n" + answer;
      } else if (command.starts_with("UID MOVE")) {
        std::string expunged;
        // One EXPUNGE line for each message moved, each with number 1: once the first has gone,
        // the next one moves up to its place.
        for (const auto& uid : inbox)
          if (command.find(uid) != std::string::npos) expunged += "* 1 EXPUNGE\r\n";
        std::erase_if(inbox, [&](const std::string& uid) { return command.find(uid) != std::string::npos; });
        answer = expunged + answer;
      }
      return answer;
    });
  });
  imap::set_imap_settings({"127.0.0.1", server.port()});
  std::vector<imap::ActionRequest> batch;
  for (std::uint32_t uid : {7u, 8u, 9u}) {
    batch.push_back(wire_archive());
    batch.back().uid = uid;
  }
  auto results = imap::execute_actions_sync(batch);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]) << results[0].error();
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(), provider::kMessageGone);
  EXPECT_TRUE(results[2]) << results[2].error();
  for (int i = 0; i < 100 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(mutex);
  // The first search gives 7 and 9, the second gives nothing, so those two have moved. UID 8 was
  // in neither answer and proves nothing, so it is tried alone, and the last search settles that
  // it has gone.
  EXPECT_EQ(commands, (std::vector<std::string>{"LOGIN", "SELECT INBOX", "CAPABILITY", "CREATE Archive",
                                                "UID SEARCH UID 7,8,9", "UID MOVE 7,8,9 Archive",
                                                "UID SEARCH UID 7,8,9", "UID MOVE 8 Archive", "UID SEARCH UID 8"}));
  peers::remove_tree(dir);
}

// Two archives in a row on one account: the second reuses the first one's
// session, with INBOX still selected and Archive known, after a NOOP,
// unless nothing ties
// them to one account, the server dropped the line meanwhile, or the
// credentials changed.
TEST(ActionWire, AnAccountKeepsOneSessionUntilItFails) {
  // `connections` holds one command list per connection in the order they were opened, so its
  // length also says how many logins are expected.
  struct Case {
    std::string name;
    std::string first_account, second_account;
    std::string second_password;
    bool server_drops_after_first;
    std::vector<std::vector<std::string>> connections;  // the commands each connection saw
  };
  const std::vector<std::string> archive = {"SELECT INBOX", "CAPABILITY", "CREATE Archive", "UID MOVE 7 Archive"};
  // The NOOP finds out whether the kept line still works before the move is trusted to it. SELECT,
  // CAPABILITY and CREATE are missing because the session remembers their results.
  const std::vector<std::string> archive_again = {"NOOP", "UID MOVE 7 Archive"};
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto login_and_archive = join({"LOGIN"}, archive);
  // Each case has account ids of its own, so no session kept by one can turn up in another. The
  // server does not track the mailbox and confirms UID 7 every time, which lets the same message
  // be archived twice.
  const std::vector<Case> cases = {
      {"kept", "acc-kept", "acc-kept", kPassword, false, {join(login_and_archive, archive_again)}},
      {"no account", "", "", kPassword, false, {login_and_archive, login_and_archive}},
      {"dropped", "acc-dropped", "acc-dropped", kPassword, true, {login_and_archive, login_and_archive}},
      {"new password", "acc-pw", "acc-pw", "another-password", false, {login_and_archive, login_and_archive}},
      {"other account", "acc-x", "acc-y", kPassword, false, {login_and_archive, login_and_archive}},
  };
  std::string dir = peers::make_temp_dir("tandrel-actions-kept");
  auto files = peers::make_test_certificates(dir);
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  for (const auto& c : cases) {
    std::mutex mutex;
    std::vector<std::vector<std::string>> seen;
    // Shared by all the connections of a case, so only the first move is followed by a hang-up;
    // the second connection is left to finish normally.
    bool dropped = false;
    peers::ScriptServer server(
        files,
        [&](peers::ScriptConnection& conn) {
          {
            std::lock_guard lock(mutex);
            seen.emplace_back();
          }
          conn.send("* OK ready\r\n");
          while (auto line = conn.read_line()) {
            auto space = line->find(' ');
            std::string tag = line->substr(0, space), command = line->substr(space + 1);
            std::lock_guard lock(mutex);
            // Goes to the newest connection's list. That fits because the two actions run one
            // after the other, and the expected lists have no command sent on closing an older
            // session.
            seen.back().push_back(command.starts_with("LOGIN") ? "LOGIN" : command);
            std::string answer = tag + " OK done\r\n";
            if (command.starts_with("SELECT")) answer = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + answer;
            else if (command == "CAPABILITY") answer = "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n" + answer;
            else if (command.starts_with("UID MOVE")) answer = "* OK [COPYUID 42 7 1] moved\r\n" + answer;
            conn.send(answer);
            if (command.starts_with("UID MOVE") && c.server_drops_after_first && !dropped) {
              dropped = true;
              conn.close();
              return;
            }
          }
        },
        2);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    imap::ActionRequest rq = wire_archive();
    rq.account_id = c.first_account;
    auto first = imap::execute_action_sync(rq);
    ASSERT_TRUE(first) << c.name << ": " << first.error();
    rq.account_id = c.second_account;
    rq.password = c.second_password;
    auto second = imap::execute_action_sync(rq);
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    // A kept session would hold its connection open and the wait below would run out. The two ids
    // may be equal or empty, so dropping has to put up with an account that has no session.
    for (const auto& id : {c.first_account, c.second_account}) imap::drop_action_session(id);
    // Waits up to two seconds for as many connections to end as the case expects, so that the
    // lists are complete when they are compared.
    for (int i = 0; i < 200 && server.finished() < static_cast<int>(c.connections.size()); ++i)
      std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, c.connections) << c.name;
  }
  peers::remove_tree(dir);
}

// An account removed while its action runs: the action's session is closed
// when the action ends, not kept logged in.
TEST(ActionWire, ASessionWhoseAccountIsRemovedDuringItsActionIsClosed) {
  std::string dir = peers::make_temp_dir("tandrel-actions-removed");
  auto files = peers::make_test_certificates(dir);
  // `moving` tells the test that the UID MOVE has reached the server, and `removed` holds back the
  // answer until the account is dropped. Together they place the removal in the middle of the
  // action without relying on timing.
  std::promise<void> moving, removed;
  auto removed_done = removed.get_future().share();
  peers::ScriptServer server(files, [&](peers::ScriptConnection& c) {
    c.send("* OK ready\r\n");
    while (auto line = c.read_line()) {
      auto space = line->find(' ');
      std::string tag = line->substr(0, space), command = line->substr(space + 1);
      std::string answer = tag + " OK done\r\n";
      if (command.starts_with("SELECT")) answer = "* 3 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n" + answer;
      else if (command == "CAPABILITY") answer = "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n" + answer;
      if (command.starts_with("UID MOVE")) {
        // A promise can be set only once, so this script allows for a single UID MOVE.
        moving.set_value();
        removed_done.wait();
        answer = "* OK [COPYUID 42 7 1] moved\r\n" + answer;
      }
      c.send(answer);
    }
  });
  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  imap::set_imap_settings({"127.0.0.1", server.port()});
  imap::ActionRequest rq = wire_archive();
  rq.account_id = "acc-removed-meanwhile";
  // Needs a thread of its own: the action cannot finish until this thread has dropped the session
  // and set `removed`.
  auto action = std::async(std::launch::async, [&] { return imap::execute_action_sync(rq); });
  moving.get_future().wait();
  imap::drop_action_session(rq.account_id);
  removed.set_value();
  auto r = action.get();
  ASSERT_TRUE(r) << r.error();
  for (int i = 0; i < 200 && server.finished() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The request names an account, so its session would normally be kept and the connection would
  // stay open. That it ends within two seconds shows that the removal was remembered until the
  // action was over.
  EXPECT_EQ(server.finished(), 1) << "the removed account's session is still logged in";
  peers::remove_tree(dir);
}

// Starts the task on the runtime at once and hands back a future, so a plain test thread can wait
// for a coroutine. An exception thrown in the task comes out of `get()`.
template <class T>
std::future<T> start(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future);
}

asio::awaitable<std::expected<void, std::string>> run_action(imap::ActionRequest rq) {
  // The action blocks on the network, so it is passed to `on_blocking` instead of holding up the
  // executor. The job owns the request, which therefore lives as long as the work does.
  auto job = [rq = std::move(rq)] { return imap::execute_action_sync(rq); };
  co_return co_await rt::on_blocking(std::move(job));
}

// The action log lines, in order: "start" and "done".
std::vector<std::string> action_steps(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The space after the stage name is part of the match, so a stage whose name merely begins the
    // same way is not counted.
    if (line.find("stage=action.start ") != std::string::npos) out.push_back("start");
    if (line.find("stage=action.done ") != std::string::npos) out.push_back("done");
  }
  return out;
}

TEST_F(Actions, OneAccountRunsOneActionAtATime) {
  for (int i = 0; i < 6; ++i)
    peer_->add_message(user_, raw_message("<s" + std::to_string(i) + "@example.com>", "s"), 1'797'000'000 + i);
  spine::AppState state;
  auto before = log_text().size();
  std::vector<std::future<std::expected<void, std::string>>> runs;
  for (int i = 0; i < 6; ++i) {
    auto rq = request(i % 2 ? "archive" : "trash");
    // Found by Message-ID, with no UID given, so each run has to do its own search while the
    // others wait.
    rq.message_id = "<s" + std::to_string(i) + "@example.com>";
    // All six are started before the first result is awaited, so they really compete for the one
    // account's lock.
    runs.push_back(start(mail::run_under_action_lock(state, "acc-serial", run_action(rq))));
  }
  for (auto& f : runs) EXPECT_TRUE(f.get());
  EXPECT_TRUE(view().ids().empty());
  // The log masks addresses; no other test runs meanwhile.
  auto steps = action_steps(log_text().substr(before));
  ASSERT_EQ(steps.size(), 12u);
  // 6 actions with 2 lines each give 12, and they have to alternate: start at the even places,
  // done at the odd ones. Two actions overlapping would put two starts next to each other.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], i % 2 ? "done" : "start") << i;
}

TEST_F(Actions, AHeldAccountLockDelaysOnlyThatAccount) {
  three_messages();
  spine::AppState state;
  // The test itself takes the lock for acc-a, so an action for that account has to wait until
  // `held` is reset.
  auto held = mail::icloud_action_lock_for_account(state, "acc-a")->try_acquire();
  ASSERT_TRUE(held);

  // `trusted()` is evaluated here on the test thread, so m1's identity is read before the task
  // starts to wait for the lock.
  auto waiting = start(mail::run_under_action_lock(state, "acc-a", run_action(trusted("archive", "<m1@example.com>"))));
  // Another account's action runs to its end while acc-a is held.
  auto other = start(mail::run_under_action_lock(state, "acc-b", run_action(trusted("trash", "<m2@example.com>"))));
  ASSERT_TRUE(other.get());
  // Checked only after acc-b's action has finished, so the runtime was clearly able to run tasks.
  // m1 still being in INBOX shows that the waiting action had not begun its move.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(view().ids(), (std::vector<std::string>{"<m1@example.com>", "<m3@example.com>"}));

  held.reset();
  ASSERT_TRUE(waiting.get());
  EXPECT_EQ(view().ids(), (std::vector<std::string>{"<m3@example.com>"}));
}

}  // namespace
