// The iCloud contact reader against a real CardDAV server (Radicale) and a
// small edge peer, both on port 443 under the provider's own host names,
// inside a network namespace this program makes before anything else runs:
// only loopback and two local addresses exist there and /etc/hosts is
// private, so no packet can leave the machine. Then one sync over all three
// providers (Radicale, and the Google and Microsoft stand-ins) lands every
// contact in the store with its sources. Needs root; skipped otherwise.
#include "account_list/account_store.h"
#include "account_list/keyring_env.h"
#include "contacts/store.h"
#include "contacts/sync.h"
#include "gmail/provider.h"
#include "gmail/settings.h"
#include "imap/contacts.h"
#include "imap/provider.h"
#include "outlook/provider.h"
#include "outlook/settings.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "platform/util/url.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using accounts::Account;
using nlohmann::json;
using provider::RawContact;
using namespace std::chrono_literals;

namespace {

// Empty once the namespace stands, otherwise the reason it does not. Servers and CardDav read it
// before they touch files, ports or settings, so it must be set before RUN_ALL_TESTS.
std::string g_skip;
// Scratch directory named after the process id. It holds the CA, certificates, server
// configuration, logs and the private hosts file, and main removes it only when every test passed.
std::string g_dir;
// Both addresses are put on the namespace's own loopback device, and the hosts file written in
// make_namespace maps the provider's names to them.
constexpr const char* kRadicale = "100.128.0.20";
constexpr const char* kEdges = "100.128.0.21";
const std::string kUser = "ann@icloud.com";
const std::string kPassword = "app-specific-pw";

// Runs a shell command and returns what it wrote to standard output. A non-zero exit throws, so a
// failed setup step stops the run there instead of showing up later as a confusing server error.
std::string sh(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("command failed: " + command);
  }
  return out;
}

// Returns an empty string on success, or the reason that becomes g_skip. The steps build on each
// other: the mounts must be private before anything is bound over /etc, and the files must exist
// before they can be bound.
std::string make_namespace() {
  if (geteuid() != 0) return "needs root to make a private network namespace";
  // The mount namespace comes along with the network one because /etc/hosts has to differ for this
  // process alone.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare failed: ") + std::strerror(errno);
  // A new mount namespace still shares propagation with its parent where / is a shared mount.
  // Without this step the bind mounts below could appear in the host's own /etc.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "could not make mounts private";
  g_dir = std::filesystem::temp_directory_path() / ("carddav-netns-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_dir);
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before it is bound. evil.test points at the edge peer as well, so a wrongly
  // followed redirect would find a listener.
  std::ofstream(g_dir + "/hosts") << "127.0.0.1 localhost\n"
                                  << kRadicale << " contacts.icloud.com\n"
                                  << kEdges << " redirect.icloud.com part.icloud.com evil.test\n";
  // A name that the hosts file lacks is asked of loopback, with one attempt of one second, so such
  // a lookup ends quickly.
  std::ofstream(g_dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  if (mount((g_dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return "could not bind /etc/hosts";
  mount((g_dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  // In a fresh network namespace lo exists but is down. It has to be brought up before the servers
  // can be reached, and each /32 adds exactly one address.
  std::string setup = std::string("ip link set lo up && ip addr add ") + kRadicale + "/32 dev lo && ip addr add " +
                      kEdges + "/32 dev lo";
  if (std::system(setup.c_str()) != 0) return "could not set up the namespace's addresses with ip";
  return {};
}

#define NEED_NAMESPACE() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

// Probes by making a full TCP connection and closing it at once. It proves that something listens
// there, not that TLS or the server's configuration works.
bool port_open(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts a program without waiting for it and returns its pid. The child leads its own process
// group so that TearDown can signal it together with its children. execv does no PATH search, so
// argv[0] must be a full path; a failed exec ends the child with status 127, which the caller
// notices only because the port never opens.
pid_t start(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard output and standard error share this one descriptor, so the log keeps their lines
    // in the order written.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // execv wants a null-terminated array of mutable pointers. They point into the child's copy of
    // argv, which lives until the exec replaces it.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The body is pasted in directly before END:VCARD, so each of its lines, the last included, must
// bring its own CRLF.
std::string card(const std::string& uid, const std::string& body, const std::string& version = "3.0") {
  return "BEGIN:VCARD\r\nVERSION:" + version + "\r\nUID:" + uid + "\r\n" + body + "END:VCARD\r\n";
}

// Radicale with two address books of the account, and the edge peer; both
// with a certificate of the test CA for the provider's host names.
class Servers : public ::testing::Environment {
 public:
  // Files first, processes last: CA, server certificate, address books, configuration, then both
  // servers and a wait for their ports. Any failure throws.
  void SetUp() override {
    if (!g_skip.empty()) return;
    const std::string ca = g_dir + "/ca";
    ::setenv("TANDREL_TEST_CA_DIR", ca.c_str(), 1);
    sh("'" TANDREL_SOURCE_DIR "/tests/peers/make_test_ca.sh' '" + ca + "'");
    // Runs inside g_dir because the file names are relative. The certificate covers the three
    // icloud.com names of the hosts file but not evil.test. The doubled backslashes leave \n for
    // printf to turn into line breaks in the extension file.
    sh("cd '" + g_dir + "' && openssl req -newkey rsa:2048 -nodes -keyout dav.key -out dav.csr -subj /CN=contacts.icloud.com 2>/dev/null"
       " && printf 'subjectAltName=DNS:contacts.icloud.com,DNS:redirect.icloud.com,DNS:part.icloud.com\\nextendedKeyUsage=serverAuth\\n' > dav.ext"
       " && openssl x509 -req -in dav.csr -CA ca/ca.pem -CAkey ca/ca.key -CAcreateserial -out dav.pem -days 30 -extfile dav.ext 2>/dev/null");
    ::setenv("SSL_CERT_FILE", (ca + "/ca.pem").c_str(), 1);

    // Radicale keeps each collection as a directory below the user's name. The tag in
    // .Radicale.props makes it an address book, and each .vcf file is one card.
    const std::string root = g_dir + "/radicale/collection-root/" + kUser;
    write_file(root + "/card/.Radicale.props", R"({"tag": "VADDRESSBOOK"})");
    write_file(root + "/card/ann.vcf", card("ann", "FN: Ann Lee \r\nN:Lee;Ann;;;\r\nitem1.EMAIL;TYPE=INTERNET:Ann.Lee@Example.ORG \r\n"));
    write_file(root + "/card/jurgen.vcf",
               card("jurgen", "FN:Jürgen Ñúñez 山田\r\nEMAIL;TYPE=work:juergen@example.org\r\nEMAIL;TYPE=home:j@home.test\r\n", "4.0"));
    write_file(root + "/card/folded.vcf",
               card("folded", "N:Zed;Zoë;;;\r\nFN:Zoë Zed\r\nEMAIL:zoe.zed@exa\r\n mple.org\r\nNOTE:a long note that the server\r\n  folds\r\n"));
    write_file(root + "/card/shared.vcf", card("shared", "FN:Shared Person\r\nEMAIL:shared@example.org\r\n"));
    write_file(root + "/card/nomail.vcf", card("nomail", "FN:Only A Phone\r\nTEL:+1 555 0100\r\n"));
    write_file(root + "/work/.Radicale.props", R"({"tag": "VADDRESSBOOK"})");
    // Twenty-five cards, w0 to w24, are enough to see progress reported in steps of ten and once
    // more at the end.
    for (int i = 0; i < 25; ++i)
      write_file(root + "/work/w" + std::to_string(i) + ".vcf",
                 card("w" + std::to_string(i), "FN:Worker " + std::to_string(i) + "\r\nEMAIL:w" + std::to_string(i) + "@work.test\r\n"));
    write_file(g_dir + "/radicale.users", kUser + ":" + kPassword + "\n");
    write_file(g_dir + "/radicale.conf", "[server]\nhosts = " + std::string(kRadicale) + ":443\nssl = True\n"
               "certificate = " + g_dir + "/dav.pem\nkey = " + g_dir + "/dav.key\n"
               "[auth]\ntype = htpasswd\nhtpasswd_filename = " + g_dir + "/radicale.users\nhtpasswd_encryption = plain\n"
               "[storage]\nfilesystem_folder = " + g_dir + "/radicale\n[rights]\ntype = owner_only\n[web]\ntype = none\n");
    radicale_ = start({"/usr/bin/radicale", "--config", g_dir + "/radicale.conf"}, g_dir + "/radicale.log");
    edges_ = start({"/usr/bin/python3", TANDREL_SOURCE_DIR "/tests/peers/carddav_edges.py", kEdges, g_dir + "/dav.pem",
                    g_dir + "/dav.key", g_dir + "/edges.requests"},
                   g_dir + "/edges.log");
    // Waits at most 200 times 50 ms, about ten seconds plus the probes, and stops as soon as both
    // ports answer. The ports are probed again afterwards because the loop also ends when time
    // runs out.
    for (int i = 0; i < 200 && !(port_open(kRadicale, 443) && port_open(kEdges, 443)); ++i) std::this_thread::sleep_for(50ms);
    if (!port_open(kRadicale, 443) || !port_open(kEdges, 443))
      throw std::runtime_error("the CardDAV servers did not come up; see " + g_dir);
  }
  void TearDown() override {
    // The negated pid addresses the whole process group made in start. The check for a positive
    // pid matters: with the initial -1, as after a skip, -pid would be 1 and the signal would go
    // to process 1. waitpid then reaps the child.
    for (pid_t pid : {radicale_, edges_})
      if (pid > 0) {
        ::kill(-pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
  }

 private:
  pid_t radicale_ = -1, edges_ = -1;
};

// In this order: the servers' CA is the one the stand-ins then use.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new Servers);
const auto* const kKeyring = ::testing::AddGlobalTestEnvironment(new accounts_test::KeyringEnvironment);

// Runs the coroutine on the runtime's executor and blocks the calling test thread until it ends;
// an exception thrown inside is rethrown by get().
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

// The edge peer's request log, one "METHOD host path" line per request. A file that does not exist
// yet gives an empty list.
std::vector<std::string> edge_requests() {
  std::ifstream in(g_dir + "/edges.requests");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Points the reader at the provider's real host names, which resolve to the local servers here,
// and records every progress report. The CardDAV settings are global, so TearDown restores the
// defaults.
class CardDav : public accounts_test::SecretFixture {
 protected:
  void SetUp() override {
    // Returns before the base fixture is set up. googletest still calls TearDown after a skip,
    // hence the same check there.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    SecretFixture::SetUp();
    contacts::icloud::CardDavSettings s;
    s.connect_timeout = 2s;
    s.timeout = 10s;
    contacts::icloud::set_carddav_settings(s);  // the provider's own service root and domain
    // Drops the lines of earlier tests, so edge_requests shows only what the current one caused.
    std::filesystem::remove(g_dir + "/edges.requests");
    app_.state = &state_;
    app_.data_dir = data_dir_ + "/data";
  }
  void TearDown() override {
    if (!g_skip.empty()) return;
    contacts::icloud::set_carddav_settings({});
    SecretFixture::TearDown();
  }

  // An account made in memory and never saved; the reader gets the password straight from it.
  Account icloud(const std::string& password = kPassword) {
    Account a;
    a.id = util::uuid_v4();
    a.provider = "icloud";
    a.email = kUser;
    a.password = password;
    a.status = "connected";
    return a;
  }

  // A non-empty root replaces the service root for the rest of the test, since the setting is
  // global; an empty one leaves the current root in place. The callback stores each report and
  // returns false, which lets the read go on.
  std::expected<std::vector<RawContact>, std::string> read(Account a, std::string root = "") {
    if (!root.empty()) {
      auto s = contacts::icloud::carddav_settings();
      s.service_root = root;
      contacts::icloud::set_carddav_settings(s);
    }
    provider::ContactProgress progress = [this](std::uint64_t f, std::optional<std::uint64_t> t, std::uint64_t v) {
      reports_.push_back({f, t.value_or(0), v});
      return false;
    };
    return run(contacts::icloud::fetch_contacts_for_account(app_, std::move(a), std::move(progress)));
  }

  spine::AppState state_;
  spine::AppHandle app_;
  std::vector<std::array<std::uint64_t, 3>> reports_;
};

// Matches any address of a contact, exactly and case-sensitively. The pointer refers into the list
// and is valid only as long as the list is.
const RawContact* find(const std::vector<RawContact>& list, const std::string& email) {
  for (const auto& c : list)
    for (const auto& e : c.emails)
      if (e == email) return &c;
  return nullptr;
}

TEST_F(CardDav, DiscoversEveryAddressBookOfARealServerAndReadsItsCards) {
  auto contacts = read(icloud());
  ASSERT_TRUE(contacts) << contacts.error();
  // The card book holds five files, of which nomail has no address, so four count; the work book
  // adds 25, which makes 29.
  EXPECT_EQ(contacts->size(), 4u + 25u) << "the card without an address is skipped, the collections are not cards";
  ASSERT_NE(find(*contacts, "ann.lee@example.org"), nullptr);
  EXPECT_EQ(find(*contacts, "ann.lee@example.org")->name, "Ann Lee");
  ASSERT_NE(find(*contacts, "juergen@example.org"), nullptr);
  EXPECT_EQ(*find(*contacts, "juergen@example.org"),
            (RawContact{"Jürgen Ñúñez 山田", {"juergen@example.org", "j@home.test"}, {}}));
  ASSERT_NE(find(*contacts, "zoe.zed@example.org"), nullptr);
  EXPECT_EQ(find(*contacts, "zoe.zed@example.org")->name, "Zoë Zed");
  ASSERT_NE(find(*contacts, "w24@work.test"), nullptr);

  // Five cards: one report; twenty-five: after the 10th, 20th and 25th. The
  // server lists its books in no fixed order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
  // Total first, then fetched: sorting groups the reports by book, so the result is the same
  // whichever book the server lists first.
  for (const auto& r : reports_) steps.emplace_back(r[1], r[0]);
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 5}, {25, 10}, {25, 20}, {25, 25}}));
  ASSERT_FALSE(reports_.empty());
  // The third number runs on across books, while the fetched count starts again for each one. The
  // last report therefore carries 4 + 25 = 29 in either order.
  EXPECT_EQ(reports_.back()[2], 29u);
}

TEST_F(CardDav, AWrongPasswordIsAnExpiredAuthorization) {
  EXPECT_EQ(read(icloud("wrong")), std::unexpected(std::string("AUTH_EXPIRED")));
}

TEST_F(CardDav, APartitionHostOfTheDomainServesAndAMissingCardIsSkipped) {
  auto contacts = read(icloud(), "https://redirect.icloud.com/");
  ASSERT_TRUE(contacts) << contacts.error();
  EXPECT_EQ(contacts->size(), 2u);
  EXPECT_NE(find(*contacts, "ann@part.test"), nullptr);
  EXPECT_EQ(find(*contacts, "bo@part.test")->name, "Bo Bee");
  // The log shows that the missing card was requested, so the count of two comes from skipping a
  // failed fetch and not from overlooking the entry.
  auto asked = edge_requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "GET part.icloud.com /home/book/gone.vcf"), asked.end());
}

TEST_F(CardDav, RedirectsAreFollowedOnlyToTheTrustedDomainAndNotForever) {
  struct Case {
    std::string root;
    std::string error;  // empty: the read succeeds through the redirect
  };
  // The expected texts are compared whole, including the URL of the request that failed. The loop
  // case shows that the number of redirects is bounded.
  const std::vector<Case> cases = {
      {"https://redirect.icloud.com/to-untrusted/",
       "PROPFIND https://redirect.icloud.com/to-untrusted/: redirect refused: CardDAV: refusing href with untrusted host \"evil.test\""},
      {"https://redirect.icloud.com/to-http/",
       "PROPFIND https://redirect.icloud.com/to-http/: redirect refused: CardDAV: refusing non-https href (http)"},
      {"https://redirect.icloud.com/loop/", "PROPFIND https://redirect.icloud.com/loop/: too many redirects"},
      {"https://redirect.icloud.com/no-principal/", "CardDAV: principal URL not found"},
      {"https://redirect.icloud.com/nowhere/", "PROPFIND https://redirect.icloud.com/nowhere/ 404 Not Found: no such collection"},
      {"https://redirect.icloud.com/to-partition/", ""},
  };
  for (const auto& c : cases) {
    auto got = read(icloud(), c.root);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->size(), 2u);
    } else {
      EXPECT_EQ(got, std::unexpected(c.error)) << c.root;
    }
  }
  // The refusal has to come before any request, so the peer's log must not name the foreign host
  // even once.
  for (const auto& line : edge_requests()) EXPECT_EQ(line.find("evil.test"), std::string::npos) << line;
}

// One sync of an account of each provider, each against its own peer.
TEST_F(CardDav, ASyncOverAllThreeProvidersLandsEveryContactWithItsSources) {
  peers::StandinPeer google("google", true);
  peers::StandinPeer microsoft("microsoft", true);
  // Starts from the current settings and changes only the addresses, so the other values keep
  // their defaults.
  gmail::GmailSettings g = gmail::gmail_settings();
  g.token_endpoint = google.origin() + "/token";
  g.people_base = google.origin();
  gmail::set_gmail_settings(g);
  outlook::OutlookSettings o = outlook::outlook_settings();
  o.authority = microsoft.origin() + "/consumers";
  o.graph_base = microsoft.origin();
  outlook::set_outlook_settings(o);
  provider::install(gmail::make_gmail_provider());
  provider::install(outlook::make_outlook_provider());
  provider::install(imap::make_icloud_provider());

  google.set_state({{"refreshTokens", {"1//rt-g"}},
                    {"people", {{{"names", {{{"displayName", "Shared From Google"}}}},
                                 {"emailAddresses", {{{"value", "shared@example.org"}}}}},
                                {{"names", {{{"givenName", "Gail"}}}}, {"emailAddresses", {{{"value", "gail@g.test"}}}}}}}});
  microsoft.set_state({{"refreshTokens", {"M.R3-o"}},
                       {"graphContacts", {{{"displayName", "Olive"}, {"emailAddresses", {{{"address", "olive@o.test"}}}}}}}});
  std::vector<Account> list;
  // The strings are passed as C strings so that all three tuples have one type, which the braced
  // list needs.
  for (auto [provider, email, secret] : {std::tuple{"gmail", "me@gmail.test", "1//rt-g"},
                                         std::tuple{"outlook", "me@outlook.test", "M.R3-o"},
                                         std::tuple{"icloud", kUser.c_str(), kPassword.c_str()}}) {
    Account a;
    a.id = util::uuid_v4();
    a.provider = provider;
    a.email = email;
    a.password = secret;
    a.status = "connected";
    a.enabled = true;
    a.contacts_sync_enabled = true;
    list.push_back(a);
  }
  ASSERT_TRUE(accounts::save_accounts(app_, list));
  // The sync gets only the e-mail address and loads the account itself, so the secrets must have
  // been stored by then.
  accounts::wait_for_secret_jobs();

  for (const auto& a : list) {
    auto result = run(contacts::contacts_sync_account(app_, a.email));
    // Two layers of failure: the call itself can fail, or it can succeed and report a sync error
    // in its result.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->error, std::nullopt) << a.provider << ": " << result->error.value_or("");
  }
  const contacts::ContactsState state = contacts::load_state(app_);
  // Maps each address to the keys of its contact's sources. Looking up a missing address yields an
  // empty list, so the comparison fails instead of crashing.
  std::map<std::string, std::vector<std::string>> sources;
  for (const auto& c : state.contacts)
    for (const auto& e : c.emails)
      for (const auto& s : c.sources) sources[e].push_back(s.key());
  EXPECT_EQ(sources["gail@g.test"], (std::vector<std::string>{"gmail:me@gmail.test"}));
  EXPECT_EQ(sources["olive@o.test"], (std::vector<std::string>{"outlook:me@outlook.test"}));
  EXPECT_EQ(sources["w3@work.test"], (std::vector<std::string>{"icloud:" + kUser}));
  auto shared = sources["shared@example.org"];
  std::sort(shared.begin(), shared.end());
  EXPECT_EQ(shared, (std::vector<std::string>{"gmail:me@gmail.test", "icloud:" + kUser}));
  EXPECT_EQ(state.contacts.size(), 2u + 1u + 29u - 1u);

  provider::uninstall("gmail");
  provider::uninstall("outlook");
  provider::uninstall("icloud");
}

}  // namespace

// The environments are registered before main runs, but their SetUp runs inside RUN_ALL_TESTS and
// so finds g_skip and g_dir already set.
int main(int argc, char** argv) {
  // Before any thread exists: a namespace change applies to the calling thread.
  g_skip = make_namespace();
  // make_namespace may have returned before it chose g_dir, so the same path is set again here for
  // create_directories below.
  if (!g_skip.empty()) {
    g_dir = std::filesystem::temp_directory_path() / ("carddav-netns-" + std::to_string(getpid()));
    std::fprintf(stderr, "contacts_carddav_netns_test: skipped: %s\n", g_skip.c_str());
  }
  std::filesystem::create_directories(g_dir);
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  std::error_code ec;
  // After a failure the directory stays, with the logs and the servers' configuration in it. The
  // error code keeps a failed removal from throwing.
  if (!failed) std::filesystem::remove_all(g_dir, ec);
  return failed;
}
