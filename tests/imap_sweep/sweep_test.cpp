// The unread sweep and the sender trash against real Dovecot servers on
// loopback: the shared one (MOVE and UIDPLUS) and, where the fallback is the
// point, servers that offer less.
#include "imap/sweep.h"

#include "imap_sweep/mailbox_view.h"
#include "peers/icloud_imap_env.h"
#include "peers/imap_script_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <optional>
#include <memory>
#include <mutex>

using namespace sweep_test;

namespace {

// Exercises two operations: marking unread mail read in INBOX, junk and trash, and moving one
// sender's INBOX mail to trash. Most cases deliver messages, call one synchronous function, then
// compare its result with the mailboxes, the commands the server received and the program's log.
// Fixture tests share one Dovecot but each takes a mailbox user of its own, so leftovers of one do
// not reach another. The endpoint, SSL_CERT_FILE and the log file are shared by the whole process:
// a test that brings its own server must point the endpoint back before it ends.
const std::string kPassword = "abcd-efgh-ijkl-mnop";
// Each run of a fixture test uses up one user and the counter never goes back, so this bounds test
// runs, not tests. With eight fixture tests, a fourth pass under --gtest_repeat would need 32 and
// stop at the assertion in SetUp.
constexpr int kUsers = 30;

// The prefix has to match the one Env registers accounts with, or the name belongs to no account.
std::string user_name(int n) { return numbered_user("sweep", n); }

class Env : public peers::IcloudImapEnv {
 public:
  Env() : IcloudImapEnv(numbered_users("sweep", kUsers), kPassword, "tandrel-sweep-data") {}
};

::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new Env);

// Reads the whole file at each call, so lines of earlier tests are in it too. A test that must see
// only its own lines notes the size beforehand and cuts there.
std::string log_text() { return peers::read_file(Env::data_dir + "/logs/tandrel.log"); }

// Points the endpoint at another server for one test, and back afterwards.
class OtherServer {
 public:
  // Starts a private Dovecot with the first three user names and moves the endpoint to it. The
  // imap_capability setting replaces the advertised list, so the argument must be complete,
  // starting with IMAP4rev1.
  explicit OtherServer(const std::string& capabilities) {
    peers::DovecotOptions o;
    o.users.clear();
    for (int i = 0; i < 3; ++i) o.users.emplace_back(user_name(i), kPassword);
    o.extra_conf = "imap_capability = " + capabilities + "\n";
    peer = std::make_unique<peers::DovecotPeer>(o);
    point_at(*peer);
  }
  // Runs before the peer member is destroyed, so the endpoint has left the private server by the
  // time that server goes away. It also runs when a fatal assertion returns from the test early.
  ~OtherServer() { point_at(*Env::peer); }
  // The CA file and the port change together, because a connection to one server checked against
  // the other's CA would fail. Static, so that tests with a script server and no OtherServer
  // object can restore the shared endpoint with it.
  static void point_at(const peers::DovecotPeer& p) {
    ::setenv("SSL_CERT_FILE", p.ca_file().c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", p.port()});
  }
  std::unique_ptr<peers::DovecotPeer> peer;
};

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static because gtest builds a new fixture object for each test; a plain member would give
    // every test user 0.
    static int next = 0;
    ASSERT_LT(next, kUsers);
    user_ = user_name(next++);
    peer_ = Env::peer;
  }
  // Delivers one message dated an hour ago, to INBOX when no folder is given. Folders are named
  // here as the mail store has them, with a leading dot (\".Junk\"), while box() takes the IMAP
  // name (\"Junk\").
  void add(const std::string& subject, const std::string& folder = "", bool seen = false,
           const std::string& from = "Sender <sender@example.com>") {
    peer_->add_message(user_, simple_message(from, subject), std::time(nullptr) - 3600, seen, folder);
  }
  // No server is passed to view: it reads from wherever the endpoint points, as the fallback test
  // relies on for its private server.
  std::vector<Seen> box(const std::string& folder) { return view(user_, kPassword, folder); }

  peers::DovecotPeer* peer_ = nullptr;
  std::string user_;
};

// Needs no server: the lookup works on a list alone. A special-use attribute wins over a name, so
// Bulk marked \\Junk beats a folder called Junk. Without an attribute the names are tried in a
// fixed order, whatever the order of the list.
TEST(SweepFolders, SpecialUseFirstThenNamesInOrder) {
  // Both name fields get the same text, so the cases do not depend on which of them the lookup
  // compares or returns.
  auto mb = [](std::string name, std::vector<std::string> flags = {}) {
    imap_client::ListData d;
    d.name = d.raw_name = std::move(name);
    d.flags = std::move(flags);
    return d;
  };
  struct Case {
    std::string name;
    std::vector<imap_client::ListData> list;
    std::optional<std::string> junk, trash;
  };
  const std::vector<Case> cases = {
      {"marked beat names", {mb("Junk"), mb("Bulk", {"\\HasNoChildren", "\\Junk"}), mb("Trash"), mb("Bin", {"\\Trash"})},
       "Bulk", "Bin"},
      {"spam in any case", {mb("INBOX"), mb("SPAM")}, "SPAM", std::nullopt},
      {"junk before spam whatever the order", {mb("spam"), mb("junk")}, "junk", std::nullopt},
      {"trash before deleted messages", {mb("Deleted Messages"), mb("TRASH")}, std::nullopt, "TRASH"},
      {"the other names", {mb("Junk E-mail"), mb("Deleted Items")}, "Junk E-mail", "Deleted Items"},
      {"attribute compared exactly", {mb("Box", {"\\junk"}), mb("Old", {"\\TRASH"})}, std::nullopt, std::nullopt},
      {"names compared whole", {mb("Junk/Old"), mb("My Trash")}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = imap::find_sweep_folders(c.list);
    EXPECT_EQ(f.junk, c.junk) << c.name;
    EXPECT_EQ(f.trash, c.trash) << c.name;
  }
}

TEST(UidBatches, AscendingAtMost500) {
  std::vector<std::uint32_t> uids;
  // Builds 2002, 2000, ... 2 in descending order, so a function that only cut the list without
  // sorting would start with 2002. Sorted, the first 500 end at 1000, the next 500 run from 1002
  // to 2000, and 2002 is left alone.
  for (std::uint32_t u = 1001; u >= 1; --u) uids.push_back(u * 2);
  auto batches = imap::uid_batches(uids);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(batches[0].starts_with("2,4,6,")) << batches[0].substr(0, 20);
  EXPECT_TRUE(batches[0].ends_with(",1000"));
  EXPECT_TRUE(batches[1].starts_with("1002,"));
  EXPECT_EQ(batches[2], "2002");
  EXPECT_TRUE(imap::uid_batches({}).empty());
}

TEST_F(Sweep, InboxJunkAndTrashBecomeReadOtherFoldersStayUnread) {
  add("inbox unread 1");
  add("inbox unread 2");
  add("inbox read", "", true);
  add("junk unread", ".Junk");  // Junk carries \Junk on this server
  add("trash unread 1", ".Deleted Messages");
  add("trash unread 2", ".Deleted Messages");
  add("archive unread", ".Archive");
  add("sent unread", ".Sent");

  auto count = imap::mark_unseen_messages_read_sync(user_, kPassword);
  ASSERT_TRUE(count) << count.error();
  // Two from INBOX, one from Junk and two from Deleted Messages; the message already read is not
  // counted.
  EXPECT_EQ(*count, 5u);
  for (const char* folder : {"INBOX", "Junk", "Deleted Messages"}) EXPECT_EQ(unread(box(folder)), 0u) << folder;
  // All three are still there: the sweep changes flags and moves nothing.
  EXPECT_EQ(box("INBOX").size(), 3u);
  EXPECT_EQ(unread(box("Archive")), 1u);
  EXPECT_EQ(unread(box("Sent")), 1u);

  auto log = log_text();
  EXPECT_FALSE(lines_with(log, "stage=sweep.discovery").empty());
  EXPECT_NE(log.find("junk=Some(\"Junk\") trash=Some(\"Deleted Messages\")"), std::string::npos);
  EXPECT_NE(log.find("stage=sweep.junk.marked"), std::string::npos);
  EXPECT_NE(log.find("Deleted Messages count=2"), std::string::npos);
}

TEST_F(Sweep, ThousandAndOneUnreadGoOutInThreeAscendingBatches) {
  for (int i = 0; i < 1001; ++i) add("bulk " + std::to_string(i));
  // Switched on only after the deliveries and before the sweep, whose commands are what the test
  // counts.
  peer_->enable_rawlog(user_);
  auto count = imap::mark_unseen_messages_read_sync(user_, kPassword);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 1001u);
  auto stores = lines_with(peer_->rawlog(user_), "UID STORE");
  ASSERT_EQ(stores.size(), 3u);
  // Takes the text between \"UID STORE \" (10 characters) and the next space and splits it at
  // commas. Ranges are not understood: \"1:500\" would come out as the single UID 1 and fail the
  // size check below.
  auto uids_in = [](const std::string& line) {
    std::string set = line.substr(line.find("UID STORE ") + 10);
    set = set.substr(0, set.find(' '));
    std::vector<std::uint32_t> out;
    for (std::size_t p = 0; p < set.size();) {
      std::size_t q = set.find(',', p);
      // For the last UID q is npos, and substr cuts the oversized length down to what is left.
      out.push_back(static_cast<std::uint32_t>(std::stoul(set.substr(p, q - p))));
      p = q == std::string::npos ? set.size() : q + 1;
    }
    return out;
  };
  std::vector<std::uint32_t> all;
  for (const auto& line : stores) {
    EXPECT_NE(line.find("+FLAGS (\\Seen)"), std::string::npos) << line;
    auto part = uids_in(line);
    all.insert(all.end(), part.begin(), part.end());
    // The total already includes this line, so it reads 500, 1000 and 1001 in turn, which asks for
    // parts of 500, 500 and 1.
    EXPECT_EQ(part.size(), all.size() <= 1000 ? 500u : 1u);
  }
  // Checks order across the batches as well as within them. Equal neighbours would pass here, but
  // with 1001 UIDs in total a repeat would leave some message out, and the unread check would find
  // it.
  EXPECT_TRUE(std::ranges::is_sorted(all));
  EXPECT_EQ(all.size(), 1001u);
  EXPECT_EQ(unread(box("INBOX")), 0u);
  // No junk or trash folder exists for this user.
  auto log = log_text();
  EXPECT_NE(log.find("stage=sweep.junk.missing"), std::string::npos);
  EXPECT_NE(log.find("stage=sweep.trash.missing"), std::string::npos);
}

// Nothing to do is a success with a count of zero, not an error. The search for \"STORE\" also
// covers UID STORE, so no command with an empty UID set goes out either.
TEST_F(Sweep, NothingUnreadCountsZeroAndStoresNothing) {
  add("already read", "", true);
  peer_->enable_rawlog(user_);
  auto count = imap::mark_unseen_messages_read_sync(user_, kPassword);
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(peer_->rawlog(user_).find("STORE"), std::string::npos);
}

TEST_F(Sweep, LoginFailureIsTheWholeResult) {
  auto count = imap::mark_unseen_messages_read_sync(user_, "wrong password");
  ASSERT_FALSE(count);
  // Only the prefix is compared; what follows it is left open.
  EXPECT_TRUE(count.error().starts_with("Login failed: ")) << count.error();
}

// The server's FROM search matches substrings; only the exact address moves.
TEST_F(Sweep, SenderTrashMovesOnlyTheExactAddress) {
  struct Case {
    std::string from;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"a@b.com", true},
      {"A@B.Com", true},
      {"Alice <a@b.com>", true},
      {"\"Alice, A\" <A@b.com>", true},
      {"ana@b.com", false},
      {"xa@b.com", false},
      {"a@b.community", false},
      {"a@b.com.evil.example", false},
      {"\"a@b.com\" <evil@x.example>", false},
      {"a@b.com <evil@x.example>", false},
      {"=?utf-8?q?a@b.com?= <evil@x.example>", false},
      {"evil@x.example (a@b.com)", false},
      {"a@b.com, c@d.example", false},
  };
  // Filled in delivery order, because the mailbox listings are compared with them element by
  // element.
  std::vector<std::string> moved, kept;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index makes each subject unique, so a wrong move shows which case it was.
    std::string subject = "case " + std::to_string(i) + " " + cases[i].from;
    add(subject, "", false, cases[i].from);
    (cases[i].moves ? moved : kept).push_back(subject);
  }
  peer_->enable_rawlog(user_);
  // The address is passed with quotes around it. The expected command holds a single pair, so the
  // caller's quotes are taken off before the address is quoted for the search.
  auto count = imap::trash_inbox_messages_from_sender_sync(user_, kPassword, "icloud", "\"a@b.com\"");
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(count->uids.size(), moved.size());
  EXPECT_TRUE(count->uid_validity);
  auto sent = peer_->rawlog(user_);
  EXPECT_NE(sent.find("UID SEARCH FROM \"a@b.com\"\r\n"), std::string::npos) << sent;
  // MOVE removes the originals by itself, so the client has no expunge to send. The server's own
  // untagged EXPUNGE answers do not disturb this check, since the text holds only what the client
  // sent.
  EXPECT_EQ(sent.find("EXPUNGE"), std::string::npos) << sent;
  EXPECT_EQ(subjects(box("INBOX")), kept);
  EXPECT_EQ(subjects(box("Deleted Messages")), moved);
}

// Mail the user kept stays in INBOX, the rest of the sender's goes; a kept
// mark under another UIDVALIDITY than INBOX's may name any message now, and
// nothing of the account is moved.
TEST_F(Sweep, SenderTrashLeavesKeptMail) {
  // INBOX's real value is read through a separate session, which the block closes before the first
  // trash run. Zero stands for a server that told none, which the assertion after the block
  // rejects, as UIDVALIDITY is nonzero by protocol.
  std::uint32_t validity = 0;
  {
    auto c = imap::connect_sync_inner(user_, kPassword);
    ASSERT_TRUE(c) << c.error();
    auto m = c->session.select(*imap::imap_mailbox("INBOX"));
    ASSERT_TRUE(m);
    validity = m->uid_validity.value_or(0);
  }
  ASSERT_NE(validity, 0u);
  struct Case {
    const char* name;
    // Of the sender's two messages, the first kept under this UIDVALIDITY.
    std::uint32_t kept_validity;
    bool other_stays;
  } cases[] = {
      {"kept", validity, false},
      {"kept under an older UIDVALIDITY", validity + 1, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sender for each case: the first leaves its kept message in INBOX, and the second run
    // must not find that one.
    const std::string sender = fmt::format("k{}@b.com", n++);
    add(sender + " kept", "", false, sender);
    add(sender + " other", "", false, sender);
    // UIDs start at 1, so zero means that the message was not seen in INBOX.
    std::uint32_t first = 0, second = 0;
    for (const auto& m : box("INBOX")) {
      if (m.subject == sender + " kept") first = m.uid;
      if (m.subject == sender + " other") second = m.uid;
    }
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    // The last argument is a list with one kept mark, a pair of UIDVALIDITY and UID. A mark that
    // does not match INBOX's UIDVALIDITY is no error: the call succeeds and names no UIDs.
    auto r = imap::trash_inbox_messages_from_sender_sync(user_, kPassword, "icloud", sender, {{c.kept_validity, first}});
    ASSERT_TRUE(r) << r.error();
    std::vector<std::uint32_t> moved;
    if (!c.other_stays) moved.push_back(second);
    EXPECT_EQ(r->uids, moved);
    auto inbox = subjects(box("INBOX"));
    auto trash = subjects(box("Deleted Messages"));
    // Looks in both folders, so a message that was copied but not removed, or removed without
    // arriving, fails as well.
    for (auto [subject, stays] : {std::pair{sender + " kept", true}, std::pair{sender + " other", c.other_stays}}) {
      EXPECT_EQ(std::ranges::find(inbox, subject) != inbox.end(), stays) << subject;
      EXPECT_EQ(std::ranges::find(trash, subject) != trash.end(), !stays) << subject;
    }
  }
  EXPECT_NE(log_text().find(fmt::format("uidvalidity={} kept_uidvalidity={}", validity, validity + 1)), std::string::npos)
      << log_text();
}

TEST_F(Sweep, SenderTrashRefusesAddressesThatCouldMatchMore) {
  struct Case {
    std::string sender;
    std::string error;
  };
  const std::string partial = "Invalid sender address: a full address with a local part and a domain is required";
  const std::vector<Case> cases = {
      {"@b.com", partial},
      {"b.com", partial},
      {"a@", partial},
      {"", partial},
      {"\"\"@b.com", partial},
      {"a@b@c.com", partial},
      {"a b@c.com", partial},
      {"a@b.com\n", "Invalid sender address: control character U+000A is not allowed in an IMAP name"},
      {"a@b.com\x7f", "Invalid sender address: control character U+007F is not allowed in an IMAP name"},
      {"j\xC3\xB6rg@b.com", "Invalid sender address: only ASCII addresses can be searched"},
  };
  // Mail that a loosened check could reach: \"b.com\" or \"@b.com\" as a substring search would
  // match this sender. The size check at the end shows it still in INBOX.
  add("from a", "", false, "a@b.com");
  for (const auto& c : cases) {
    // The wrong password shows that nothing was even tried on the server.
    auto r = imap::trash_inbox_messages_from_sender_sync(user_, "wrong password", "icloud", c.sender);
    ASSERT_FALSE(r) << c.sender;
    EXPECT_EQ(r.error(), c.error) << c.sender;
  }
  EXPECT_EQ(box("INBOX").size(), 1u);
}

TEST_F(Sweep, SenderWithoutInboxMailCreatesNoTrash) {
  add("from someone else", "", false, "other@b.com");
  peer_->enable_rawlog(user_);
  auto r = imap::trash_inbox_messages_from_sender_sync(user_, kPassword, "gmail", "a@b.com");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->uids.empty());
  EXPECT_EQ(peer_->rawlog(user_).find("CREATE"), std::string::npos);
  EXPECT_TRUE(box("Trash").empty());
}

// Without MOVE the messages are copied and flagged; only UID EXPUNGE of
// exactly those UIDs removes them, so mail that another client flagged
// \Deleted is never expunged with them.
TEST(SenderTrashFallback, CopyAndFlagNeverExpungesOtherMail) {
  // Lacks both MOVE and UIDPLUS; the first case adds UIDPLUS back, which is what allows UID
  // EXPUNGE.
  const std::string base = "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE SPECIAL-USE";
  struct Case {
    std::string capabilities;
    bool expunged;  // the moved messages left INBOX
  };
  const std::vector<Case> cases = {{base + " UIDPLUS", true}, {base, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities);
    // A new server for each case, so UIDs in INBOX start at 1 again: 1 to 3 are the sender's and 4
    // is the message the other client flags. The literal UIDs below depend on this delivery order.
    OtherServer server(c.capabilities);
    const std::string user = user_name(0);
    for (int i = 0; i < 3; ++i)
      server.peer->add_message(user, simple_message("a@b.com", "from a " + std::to_string(i)), std::time(nullptr), false);
    server.peer->add_message(user, simple_message("keep@b.com", "flagged by another client"), std::time(nullptr), false);
    {
      auto other = imap::connect_sync_inner(user, kPassword);
      ASSERT_TRUE(other) << other.error();
      ASSERT_TRUE(other->session.select(*imap::imap_mailbox("INBOX")));
      ASSERT_TRUE(other->session.uid_store("4", "+FLAGS (\\Deleted)"));
    }
    // Enabled after the other client is done, so its own UID STORE is not taken for one of the
    // trash run's.
    server.peer->enable_rawlog(user);
    auto r = imap::trash_inbox_messages_from_sender_sync(user, kPassword, "icloud", "a@b.com");
    ASSERT_TRUE(r) << r.error();
    // The same UIDs are reported in both cases, even where the originals stay in INBOX, because
    // the copies have reached the trash.
    EXPECT_EQ(r->uids, (std::vector<std::uint32_t>{1, 2, 3}));
    auto sent = server.peer->rawlog(user);
    EXPECT_EQ(sent.find("UID MOVE"), std::string::npos) << sent;
    EXPECT_NE(sent.find("UID COPY 1,2,3 \"Deleted Messages\""), std::string::npos) << sent;
    EXPECT_NE(sent.find("UID STORE 1,2,3 +FLAGS (\\Deleted)"), std::string::npos) << sent;
    // The leading space matches both a plain EXPUNGE after its tag and UID EXPUNGE. One line in
    // all, together with the next check, means that the UID form was the only one sent.
    EXPECT_EQ(lines_with(sent, " EXPUNGE").size(), c.expunged ? 1u : 0u) << sent;
    if (c.expunged) EXPECT_NE(sent.find("UID EXPUNGE 1,2,3\r\n"), std::string::npos) << sent;

    auto inbox = view(user, kPassword, "INBOX");
    std::vector<std::string> expected_inbox = {"flagged by another client"};
    // Without UIDPLUS the originals remain, flagged \\Deleted, beside their copies in the trash;
    // the view lists flagged messages too.
    if (!c.expunged) expected_inbox = {"from a 0", "from a 1", "from a 2", "flagged by another client"};
    EXPECT_EQ(subjects(inbox), expected_inbox);
    EXPECT_EQ(subjects(view(user, kPassword, "Deleted Messages")),
              (std::vector<std::string>{"from a 0", "from a 1", "from a 2"}));
  }
}

// What Dovecot will not do on request: refuse LIST, or refuse to open the
// junk folder it has just listed.
TEST(SweepFailures, JunkAndTrashFailuresAreLoggedAndInboxStands) {
  struct Case {
    bool list_fails, junk_fails;
    // Every searched folder answers with two messages. With LIST refused only INBOX is swept,
    // giving 2; with Junk unopenable INBOX and Trash are, giving 4.
    std::uint32_t expected;
    std::vector<std::string> stages;
  };
  const std::vector<Case> cases = {
      {true, false, 2, {"stage=sweep.junk.missing", "stage=sweep.trash.missing"}},
      {false, true, 4, {"stage=sweep.junk.error", "stage=sweep.trash.marked"}},
  };
  std::string dir = peers::make_temp_dir("tandrel-sweep-script");
  auto files = peers::make_test_certificates(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list_fails ? "LIST fails" : "junk SELECT fails");
    // The server's handler holds references to the mutex and the list, so both are declared before
    // the server and outlive it.
    std::mutex mutex;
    std::vector<std::string> stores;
    peers::ScriptServer server(files, [&](peers::ScriptConnection& conn) {
      conn.send("* OK ready\r\n");
      while (auto line = conn.read_line()) {
        auto space = line->find(' ');
        std::string tag = line->substr(0, space), command = line->substr(space + 1);
        std::string ok = tag + " OK done\r\n";
        // Commands without a branch below, LOGIN among them, get a bare OK.
        std::string answer = ok;
        // Must come before the general SELECT branch, which would otherwise open Junk as well.
        if (command.starts_with("SELECT Junk") && c.junk_fails) answer = tag + " NO cannot open\r\n";
        else if (command.starts_with("SELECT")) answer = "* 2 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + ok;
        else if (command.starts_with("LIST") && c.list_fails) answer = tag + " NO list refused\r\n";
        else if (command.starts_with("LIST"))
          answer = "* LIST (\\HasNoChildren \\Junk) \"/\" Junk\r\n* LIST (\\Trash) \"/\" Trash\r\n" + ok;
        else if (command.starts_with("UID SEARCH")) answer = "* SEARCH 1 2\r\n" + ok;
        else if (command.starts_with("UID STORE")) {
          std::lock_guard lock(mutex);
          stores.push_back(command);
        }
        conn.send(answer);
      }
    });
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    // Both cases and earlier tests write to the same log, so only text after this point may
    // satisfy the stage checks.
    auto before = log_text().size();
    auto count = imap::mark_unseen_messages_read_sync("script@mail.test", kPassword);
    // Restored before any fatal assertion, which would return from the test and leave later tests
    // pointed at a server that is gone.
    OtherServer::point_at(*Env::peer);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.expected);
    auto log = log_text().substr(before);
    for (const auto& stage : c.stages) EXPECT_NE(log.find(stage), std::string::npos) << stage << "\n" << log;
    if (c.junk_fails) EXPECT_NE(log.find("Junk: SELECT Junk: "), std::string::npos) << log;
    std::lock_guard lock(mutex);
    // One UID STORE per swept folder, as two UIDs fit in one batch: INBOX and Trash when Junk
    // fails, INBOX alone when LIST does. The lock is released before the server is destroyed, so a
    // handler waiting for it can go on.
    EXPECT_EQ(stores.size(), c.junk_fails ? 2u : 1u);
  }
  peers::remove_tree(dir);
}

// A server's answers to a sender trash that Dovecot will not give on
// request: a move or copy without COPYUID while one of the three has gone
// from INBOX since it was found, or a COPYUID naming UIDs not asked for.
// Only what the answers show taken is named.
TEST(SenderTrashAnswers, NamesOnlyWhatTheServerShowsTaken) {
  struct Case {
    std::string name;
    // Appended to IMAP4rev1. Empty means neither MOVE nor UIDPLUS, which leads to a copy.
    std::string capabilities;
    // The {} is filled with the tag of the client's command, known only once it arrives.
    std::string transfer;     // untagged answers and tagged text of the UID MOVE or UID COPY
    std::string after;        // "* SEARCH ..." of INBOX afterwards
    // The UIDs shown to be taken, out of 1, 2 and 3. After a move, three EXPUNGEs account for all;
    // with two, a UID still in INBOX was not moved, so \"SEARCH 3\" leaves 1 and 2, while an empty
    // SEARCH cannot tell which one went elsewhere. After a copy it is the reverse: those still in
    // INBOX were there to be copied. A COPYUID counts only where it meets the request: 1,3:9 gives
    // 1 and 3.
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"move, no COPYUID, 2 gone: which left is unknown", "MOVE UIDPLUS", "* 1 EXPUNGE\r\n* 2 EXPUNGE\r\n{} OK done\r\n",
       "* SEARCH\r\n", {}},
      {"move, no COPYUID, all moved", "MOVE UIDPLUS", "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n{} OK done\r\n",
       "* SEARCH\r\n", {1, 2, 3}},
      {"move, no COPYUID, 3 still in INBOX", "MOVE UIDPLUS", "* 1 EXPUNGE\r\n* 1 EXPUNGE\r\n{} OK done\r\n",
       "* SEARCH 3\r\n", {1, 2}},
      {"move, COPYUID naming more", "MOVE UIDPLUS", "* OK [COPYUID 7 1,3:9 11,13:19] moved\r\n{} OK done\r\n",
       "* SEARCH\r\n", {1, 3}},
      {"copy, no COPYUID, 2 gone", "UIDPLUS", "{} OK done\r\n", "* SEARCH 1 3\r\n", {1, 3}},
      {"copy without UIDPLUS, 2 gone", "", "{} OK done\r\n", "* SEARCH 1 3\r\n", {1, 3}},
  };
  std::string dir = peers::make_temp_dir("tandrel-sweep-trash-script");
  auto files = peers::make_test_certificates(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::string> commands;
    peers::ScriptServer server(files, [&](peers::ScriptConnection& conn) {
      conn.send("* OK ready\r\n");
      while (auto line = conn.read_line()) {
        auto space = line->find(' ');
        std::string tag = line->substr(0, space), command = line->substr(space + 1);
        {
          // Held for the push alone, not while the answer is sent.
          std::lock_guard lock(mutex);
          commands.push_back(command);
        }
        std::string ok = tag + " OK done\r\n";
        std::string answer = ok;
        if (command.starts_with("CAPABILITY")) answer = "* CAPABILITY IMAP4rev1 " + c.capabilities + "\r\n" + ok;
        else if (command.starts_with("SELECT")) answer = "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n" + ok;
        else if (command.starts_with("UID SEARCH FROM")) answer = "* SEARCH 1 2 3\r\n" + ok;
        else if (command.starts_with("UID SEARCH UID")) answer = c.after + ok;
        else if (command.starts_with("UID FETCH")) {
          // The literal announces its exact byte count, here {17} for 13 characters and two line
          // ends. A wrong count would make the client misread everything after it.
          const std::string header = "From: a@b.com\r\n\r\n";
          answer.clear();
          // Gives all three messages whatever set was asked for, each from the exact sender, so
          // the address check drops none.
          for (int uid = 1; uid <= 3; ++uid)
            answer += fmt::format("* {} FETCH (UID {} BODY[HEADER.FIELDS (FROM)] {{{}}}\r\n{})\r\n", uid, uid, header.size(),
                                  header);
          answer += ok;
        } else if (command.starts_with("UID MOVE") || command.starts_with("UID COPY"))
          answer = fmt::format(fmt::runtime(c.transfer), tag);
        conn.send(answer);
      }
    });
    ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
    imap::set_imap_settings({"127.0.0.1", server.port()});
    auto r = imap::trash_inbox_messages_from_sender_sync("script@mail.test", kPassword, "icloud", "a@b.com");
    OtherServer::point_at(*Env::peer);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->uids, c.expected);
    // The value comes from the SELECT answer and is reported even when no UID can be named.
    EXPECT_EQ(r->uid_validity, std::optional<std::uint32_t>(7));
    // Commands are stored without their tags and compared whole below, so a UID EXPUNGE does not
    // count as a plain one.
    std::lock_guard lock(mutex);
    // Never a plain EXPUNGE: it would take mail someone else flagged.
    EXPECT_EQ(std::ranges::count(commands, std::string("EXPUNGE")), 0);
  }
  peers::remove_tree(dir);
}

}  // namespace
