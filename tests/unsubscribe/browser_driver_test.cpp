// The browser driver's pure parts: the Node.js look-up, the environment
// filter, the pin rule, the payload, the lenient reading of the script's
// answer, the two rewrites of a failure reason and the wait for the
// helper's exit.
#include "platform/process/child.h"
#include "unsubscribe/browser.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using unsubscribe::resolve_node_executable_from;

// Owns a scratch directory and deletes it with its contents on destruction. The process id in the
// name keeps parallel test processes apart, but two objects in one process would share the same
// path.
struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("unsub-driver-" + std::to_string(getpid()))) {
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void make_file(const fs::path& p, fs::perms perms) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is written and closed before its permissions are
  // changed below.
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, perms);
}

TEST(BrowserDriver, NodeIsTheFirstUsableCandidate) {
  TempDir t;
  make_file(t.path / "plain/node", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(t.path / "dir/node");
  make_file(t.path / "good/node", fs::perms::owner_all);
  make_file(t.path / "later/node", fs::perms::owner_all);
  auto p = [&t](const char* d) { return (t.path / d).string(); };
  auto node = [&t](const char* d) { return (t.path / d / "node").string(); };
  std::string missing = "Could not find a Node.js runtime. Install Node.js.";
  // In the first row, the empty PATH entries are skipped, plain/node is not executable and
  // dir/node is a directory, so good/node is chosen ahead of later/node. An unset PATH, an empty
  // one and one without a usable file all end in the same message.
  struct Case {
    std::vector<std::string> fixed;
    std::optional<std::string> path;
    std::string expected;
  } cases[] = {
      {{}, "::" + p("plain") + ":" + p("dir") + "::" + p("good") + ":" + p("later"), node("good")},
      {{node("later")}, p("good"), node("later")},  // fixed paths come first
      {{node("plain"), (t.path / "nothing").string()}, std::nullopt, missing},
      {{}, "", missing},
      {{}, p("plain"), missing},
  };
  for (const auto& c : cases) {
    auto r = resolve_node_executable_from(c.fixed, c.path);
    // Success and failure share one expected column: the path if there is one, otherwise the error
    // text.
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.path.value_or("(unset)");
  }
}

TEST(BrowserDriver, OnlyTheListedVariablesReachTheChild) {
  // Names are compared whole and with case: "path" and "PATHX" are dropped although "PATH" passes.
  // The kept pairs stay in their input order, which the comparison relies on.
  proc::EnvPairs in = {{"path", "/x"},        {"HOME", "/root"},   {"TANDREL_PUPPETEER_DIR", "/p"},
                       {"LANG", "C.UTF-8"},   {"PATHX", "/y"},     {"SHELL", "/bin/sh"},
                       {"SSL_CERT_FILE", "/c"}, {"PATH", "/usr/bin"}, {"LC_ALL", "C"}};
  proc::EnvPairs expected = {
      {"HOME", "/root"}, {"LANG", "C.UTF-8"}, {"SHELL", "/bin/sh"}, {"PATH", "/usr/bin"}, {"LC_ALL", "C"}};
  EXPECT_EQ(proc::hardened_spawn_env_with(in), expected);
  // The helper's command must apply the same filter to the environment it is given.
  auto command = unsubscribe::unsubscribe_helper_command("/usr/bin/node", "/", in);
  EXPECT_EQ(command.env, expected);
  EXPECT_EQ(command.cwd, "/");

  ::setenv("LC_CTYPE", "caf\xe9", 1);  // Latin-1, not UTF-8
  ::setenv("TMPDIR", "/tmp/caf\xc3\xa9", 1);
  // Has to run while both variables are still set. The LC_CTYPE value ends in a lone 0xE9 byte,
  // which is not valid UTF-8, whereas TMPDIR holds the same letter as the two bytes C3 A9 and must
  // come through unchanged.
  auto inherited = proc::hardened_spawn_env_with(proc::inherited_utf8_environment());
  ::unsetenv("LC_CTYPE");
  ::unsetenv("TMPDIR");
  bool has_ctype = false, has_tmpdir = false;
  for (const auto& [n, v] : inherited) {
    has_ctype = has_ctype || n == "LC_CTYPE";
    has_tmpdir = has_tmpdir || (n == "TMPDIR" && v == "/tmp/caf\xc3\xa9");
  }
  EXPECT_FALSE(has_ctype);
  EXPECT_TRUE(has_tmpdir);
}

TEST(BrowserDriver, PinRuleAndPayload) {
  unsubscribe::CheckedUrl v4, v6;
  // This host has an IPv4 address followed by an IPv6 one, and the rule names just the IPv4
  // address. An IPv6 address is put in square brackets.
  v4.host = "news.example.com";
  v4.addresses = {asio::ip::make_address("93.184.216.34"), asio::ip::make_address("2606:2800::1")};
  v6.host = "news.example.com";
  v6.addresses = {asio::ip::make_address("2606:2800:220:1::248")};
  EXPECT_EQ(unsubscribe::host_pin_rule(v4), "MAP news.example.com 93.184.216.34");
  EXPECT_EQ(unsubscribe::host_pin_rule(v6), "MAP news.example.com [2606:2800:220:1::248]");

  unsubscribe::HelperPayload p;
  p.browser_executable = "/usr/bin/chromium";
  p.from = "News <n@example.com>";
  p.host_resolver_rule = "MAP a.example 1.2.3.4";
  p.proxy_password = "pw";
  p.proxy_port = 4711;
  p.proxy_username = "user";
  p.puppeteer_dir = "/opt/p";
  p.selected_url = "https://a.example/u?t=\"x\"";
  p.subject = "Caf\xc3\xa9";
  // The helper judges addresses by the core's own table, handed over whole.
  const std::string ranges =
      nlohmann::json::parse(unsubscribe::non_public_address_table())["ranges"].dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace);
  // Comparing the whole string fixes more than the values: the keys are in alphabetical order, an
  // unset fill address is written as null, quotes in the link are escaped, and the accented letter
  // stays as UTF-8.
  EXPECT_EQ(unsubscribe::serialize_helper_payload(p),
            "{\"browserExecutable\":\"/usr/bin/chromium\",\"fillAddress\":null,\"from\":\"News <n@example.com>\","
            "\"hostResolverRule\":\"MAP a.example 1.2.3.4\",\"nonPublicRanges\":" + ranges + ","
            "\"proxyPassword\":\"pw\",\"proxyPort\":4711,"
            "\"proxyUsername\":\"user\",\"puppeteerDir\":\"/opt/p\",\"selectedUrl\":\"https://a.example/u?t=\\\"x\\\"\","
            "\"subject\":\"Caf\xc3\xa9\"}");
  p.fill_address = "me@example.org";
  EXPECT_NE(unsubscribe::serialize_helper_payload(p).find("\"fillAddress\":\"me@example.org\""), std::string::npos);
}

TEST(BrowserDriver, TheAnswerIsReadLeniently) {
  using nlohmann::json;
  // Success needs a real JSON true, so the string "true" counts as failure. A missing reason on a
  // failure gets the default text, while a reason that is not a string, here 7 with success,
  // becomes empty. An answer that is not an object is a failure with the default text.
  struct Case {
    json answer;
    bool success;
    std::string reason, blocked;
  } cases[] = {
      {json::parse(R"({"success":true,"reason":"Unsubscribe confirmation detected.","blockedNavigationUrl":null})"),
       true, "Unsubscribe confirmation detected.", ""},
      {json::parse(R"({"success":"true","reason":"x"})"), false, "x", ""},
      {json::parse(R"({"success":false})"), false, "Unable to unsubscribe", ""},
      {json::parse(R"({"success":true,"reason":7})"), true, "", ""},
      {json::parse(R"({"success":false,"reason":"r","blockedNavigationUrl":"http://10.0.0.1/"})"), false, "r",
       "http://10.0.0.1/"},
      {json::parse(R"([true])"), false, "Unable to unsubscribe", ""},
  };
  for (const auto& c : cases) {
    auto r = unsubscribe::read_helper_result(c.answer);
    EXPECT_EQ(r.success, c.success) << c.answer;
    EXPECT_EQ(r.reason, c.reason) << c.answer;
    EXPECT_EQ(r.blocked_navigation_url, c.blocked) << c.answer;
  }
}

TEST(BrowserDriver, FailureReasonsAreRewrittenOnlyWithEvidence) {
  const std::string generic =
      "Unsubscribe page redirected to a non-public address (refused by the validating proxy); stopped.";
  const std::string unverified = "Unable to unsubscribe: the browser could not verify the result.";
  // With hosts a.test and b.test and no blocked link, the last host replaces the bracketed proxy
  // text and is also returned as the blocked address. With neither a host nor a link, the claim is
  // replaced by the unverified message. A link that is already known leaves both values alone.
  struct Case {
    std::string reason, blocked_url;
    std::vector<std::string> hosts;
    std::string out_reason, out_url;
  } cases[] = {
      {generic, "", {"a.test", "b.test"},
       "Unsubscribe page redirected to a non-public address (b.test); stopped.", "b.test"},
      {generic, "", {}, unverified, ""},
      {generic, "http://10.0.0.1/", {"a.test"}, generic, "http://10.0.0.1/"},
      {"Unsubscribe page redirected to a non-public address (http://10.0.0.1/); stopped.", "http://10.0.0.1/", {},
       "Unsubscribe page redirected to a non-public address (http://10.0.0.1/); stopped.", "http://10.0.0.1/"},
      {"Could not verify unsubscribe completion.", "", {"a.test"}, "Could not verify unsubscribe completion.", ""},
      {"Non-Public Address", "", {}, "Non-Public Address", ""},  // case-sensitive
  };
  for (const auto& c : cases) {
    auto s = unsubscribe::substitute_generic_proxy_refusal_reason(c.reason, c.blocked_url, c.hosts);
    // Takes the output of the first rewrite, so an address filled in there counts as evidence
    // here. Run the other way round, the first rewrite's result would not be checked.
    auto reason = unsubscribe::downgrade_unsubstantiated_non_public_address_reason(s.reason, s.blocked_navigation_url,
                                                                                   c.hosts);
    EXPECT_EQ(reason, c.out_reason) << c.reason;
    EXPECT_EQ(s.blocked_navigation_url, c.out_url) << c.reason;
  }
}

TEST(BrowserDriver, TraceLinesKeepNoFullLinkInTheLog) {
  auto line = unsubscribe::trace_line_for_log(
      R"({"stage":"goto","url":"https://news.example/u?token=secret"})");
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_NE(line.find("https://news.example/..."), std::string::npos) << line;
  // Text that is not JSON passes through, but a link inside it is still shortened, as the plain
  // "Error at" line below shows.
  EXPECT_EQ(unsubscribe::trace_line_for_log("not json"), "not json");
  // In both stages the link sits in the middle of an error text, so it has to be found there and
  // shortened while the words around it are kept.
  for (const char* stage : {"goto_error", "fatal"}) {
    auto err = unsubscribe::trace_line_for_log(std::string(R"({"stage":")") + stage +
                                               R"(","err":"Error: net::ERR_ABORTED at https://news.example/u?token=secret\n    at goto"})");
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    EXPECT_NE(err.find("net::ERR_ABORTED at https://news.example/...#"), std::string::npos) << err;
  }
  EXPECT_EQ(unsubscribe::trace_line_for_log("Error at https://news.example/u?token=secret").find("secret"),
            std::string::npos);
  // A control whose visible text is the tokened link, or holds it bare.
  for (std::string text : {"HTTPS://news.example/u?token=secret", "news.example/u?token=secret"}) {
    auto skipped = unsubscribe::trace_line_for_log(
        R"({"stage":"click_skipped","reason":"target_blank","tag":"a","text":")" + text +
        R"(","href":"https://news.example/u?token=secret"})");
    EXPECT_EQ(skipped.find("secret"), std::string::npos) << skipped;
    auto shown = nlohmann::json::parse(skipped);
    // Text that begins with a scheme, even in capitals, is shortened as a link. The bare form has
    // no scheme to recognise it by, so the whole text is replaced by its fingerprint.
    EXPECT_EQ(shown["text"], text.starts_with("HTTPS") ? unsubscribe::url_for_log(text)
                                                       : unsubscribe::fingerprint_for_log(text));
    EXPECT_EQ(shown["reason"], "target_" + unsubscribe::fingerprint_for_log("blank"));
  }
  // A target is page text: one that echoes the token is logged as its fingerprint.
  struct Reason {
    std::string given, logged;
  } reasons[] = {
      {"target_u?token=secret", "target_" + unsubscribe::fingerprint_for_log("u?token=secret")},
      {"form_target_secret", "form_target_" + unsubscribe::fingerprint_for_log("secret")},
      {"target_set", "target_set"},
      {"form_target_set", "form_target_set"},
      {"cross_origin", "cross_origin"},
  };
  for (const auto& r : reasons) {
    auto logged = nlohmann::json::parse(unsubscribe::trace_line_for_log(
        R"({"stage":"click_skipped","reason":")" + r.given + R"(","tag":"a"})"));
    EXPECT_EQ(logged["reason"], r.logged) << r.given;
  }
  auto script = unsubscribe::unsubscribe_helper_script();
  EXPECT_NE(script.find("--run-helper"), std::string_view::npos);
  // A zero byte would cut the script short wherever it is handled as a C string.
  EXPECT_EQ(script.find('\0'), std::string_view::npos);
}

// A failed helper's trace stays in the log; the user sees the first line
// of its fatal error, short and without the link's token.
TEST(BrowserDriver, AFailedHelperIsShownAShortReason) {
  const std::string link = "https://news.example/u?token=secret";
  // The fatal entry is found by its stage, not its position: in the first trace "browser_closed"
  // comes after it. Its error is cut at the first line break and the link is shortened. In the
  // second row 300 characters become 200 plus "...". A trace without a readable fatal entry, such
  // as plain text, a numeric stage or nothing at all, gives the unknown-error message.
  struct Case {
    std::string trace, shown;
  } cases[] = {
      {R"({"stage":"start","url":")" + link + "\"}\n" + R"({"stage":"goto","url":")" + link + "\"}\n" +
           R"({"stage":"fatal","err":"Error: net::ERR_NAME_NOT_RESOLVED at )" + link +
           R"(\n    at navigate (file:///x/lib.js:1:2)\n    at async main"})" + "\n" +
           R"({"stage":"browser_closed"})" + "\n",
       "Unsubscribe browser helper failed: Error: net::ERR_NAME_NOT_RESOLVED at " + unsubscribe::url_for_log(link)},
      {R"({"stage":"fatal","err":")" + std::string(300, 'e') + "\"}\n",
       "Unsubscribe browser helper failed: " + std::string(200, 'e') + "..."},
      {"node: bad option: --x\n", "Unsubscribe browser helper failed: Unknown unsubscribe browser error"},
      {R"({"stage":7,"err":"x"})", "Unsubscribe browser helper failed: Unknown unsubscribe browser error"},
      {"", "Unsubscribe browser helper failed: Unknown unsubscribe browser error"},
  };
  for (const auto& c : cases) EXPECT_EQ(unsubscribe::helper_failure_for_user(c.trace), c.shown) << c.trace;
}

// A reaped child's pidfd wakes a second time. Here that wake-up is taken
// from the reactor just before the finished attempt's descriptor is closed
// and the next child's takes its place: the next wait must still last until
// its own child exits.
TEST(BrowserDriver, TheExitWaitOutlastsAWakeUpLeftByTheChildBefore) {
  using asio::posix::stream_descriptor;
  asio::io_context io{1};
  // Keeps the context from running out of work, so run_one() waits for the next event instead of
  // returning at once and leaving the context stopped.
  auto work = asio::make_work_guard(io);
  auto first = proc::Child::spawn({"/bin/true", {}, "/", {}});
  ASSERT_TRUE(first) << first.error();
  // The stream closes the descriptor it is given, so it gets a duplicate and the child keeps its
  // own.
  auto earlier = std::make_unique<stream_descriptor>(io, ::dup(first->exit_fd()));
  std::optional<asio::error_code> first_exit;
  asio::co_spawn(io, unsubscribe::wait_for_child_exit(*earlier),
                 [&](std::exception_ptr, asio::error_code ec) { first_exit = ec; });
  while (!first_exit) io.run_one();
  ASSERT_FALSE(*first_exit);
  // Reaping the first child causes the second wake-up described above, and it has to happen before
  // the swap below.
  ASSERT_TRUE(first->wait());

  std::optional<proc::Child> second;
  std::unique_ptr<stream_descriptor> next;
  std::optional<asio::error_code> second_exit;
  bool second_ran_on = false;
  // Runs the swap inside a handler, so closing the old descriptor, starting the next child and
  // beginning its wait happen in one step of the loop.
  asio::post(io, [&] {
    // Closed before the next child is spawned, because POSIX hands out the lowest free descriptor
    // number and the new one can then take the old one's place.
    earlier.reset();
    auto spawned = proc::Child::spawn({"/bin/sleep", {"0.3"}, "/", {}});
    ASSERT_TRUE(spawned) << spawned.error();
    second.emplace(std::move(*spawned));
    next = std::make_unique<stream_descriptor>(io, ::dup(second->exit_fd()));
    asio::co_spawn(io, unsubscribe::wait_for_child_exit(*next), [&](std::exception_ptr, asio::error_code ec) {
      siginfo_t info{};
      // With WNOHANG, waitid returns 0 and leaves si_pid at 0 while the child still runs, hence
      // the zeroed info. WNOWAIT leaves an exited child unreaped, so the wait() at the end can
      // still collect it.
      second_ran_on = ::waitid(P_PID, second->pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
      second_exit = ec;
    });
  });
  while (!second_exit) io.run_one();
  EXPECT_FALSE(*second_exit);
  EXPECT_FALSE(second_ran_on) << "the wait ended while the second child still ran";
  EXPECT_TRUE(second->wait());
}

}  // namespace
