// The unsubscribe link choice against the model stand-in: the prompt the
// model sees, its answers read strictly, and the fallback to the first web
// link whatever goes wrong.
#include "model/model_client.h"
#include "peers/standin_peer.h"
#include "run_sync.h"
#include "spine/log.h"
#include "unsubscribe/link_choice.h"
#include "unsubscribe/url_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Created in Env::SetUp and shared by every test here, so it is still null while statics are being
// initialised.
peers::StandinPeer* peer = nullptr;
std::string g_dir;

// One peer and one log directory serve the whole run. The log is not emptied between tests, so a
// search for a line may also match what an earlier test wrote.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    peer = new peers::StandinPeer("model");
    // The process id keeps runs going on at the same time out of each other's directory.
    g_dir = std::filesystem::temp_directory_path() / ("unsub-link-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_dir);
    spine::init_log_file(g_dir);
  }
  void TearDown() override {
    delete peer;
    std::filesystem::remove_all(g_dir);
  }
};
// Registered during static initialisation, since this file has no main of its own. GoogleTest
// takes ownership of the Env, so nothing here may delete it.
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// The default config for choose(). Its calls reach the peer at /api/generate, the one path that
// prompts() collects.
const model::ModelConfigInput kOllama{"ollama", "", "", "qwen3"};
// Each link has its own host, so a wrong pick shows at once. Entry 0 is what every fallback must
// return, and the plain http entry shows that web links need not be https.
const std::vector<std::string> kThree = {"https://a.example/u/1", "https://b.example/u/2", "http://c.example/u/3"};

class LinkChoice : public ::testing::Test {
 protected:
  // All three provider bases point at the peer, so whichever of them a config picks, the call
  // stays local. The short timeouts keep a stuck call from holding up the run.
  void SetUp() override {
    peer->reset();
    model::ModelSettings s;
    s.anthropic_base = s.openai_base = s.ollama_base = peer->origin();
    s.connect_timeout = 2s;
    s.timeout = 5s;
    model::set_model_settings(s);
  }
  // Sender and subject are fixed because the prompt test compares them literally. The braces in
  // the subject would break or vanish if mail text were ever used as a format string.
  std::expected<unsubscribe::ChosenLink, std::string> choose(std::vector<std::string> links,
                                                             model::ModelConfigInput config = kOllama) {
    return run_sync(unsubscribe::select_unsubscribe_link("News <news@a.example>", "Weekly {digest}", std::move(links),
                                                         std::move(config)));
  }
  // Calls to other providers are left out, so an empty result only means that no Ollama generate
  // request arrived.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (auto& r : peer->requests())
      if (r["path"] == "/api/generate") out.push_back(r["json"]["prompt"]);
    return out;
  }
  std::string log_text() { return read_text(g_dir + "/logs/tandrel.log"); }
};

// Numbering happens after filtering: the mailto link and the upper-case scheme are dropped, so the
// third input becomes [0] and an answer of 0 must return it.
TEST_F(LinkChoice, TheModelSeesOnlyWebLinksNumberedFromZero) {
  peer->set_state({{"answer", R"({"selected_index":0,"reason":"only one"})"}});
  auto r = choose({"mailto:leave@a.example", "HTTPS://A.EXAMPLE/caps", "https://a.example/u?x=1"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->url, "https://a.example/u?x=1");
  EXPECT_EQ(r->reason, "only one");
  ASSERT_EQ(prompts().size(), 1u);
  // The whole prompt is compared, so any change of wording, spacing or candidate layout has to be
  // made here too.
  EXPECT_EQ(prompts()[0],
            "Choose the best unsubscribe URL from this email. Each candidate is prefixed with an index like [0], [1]. "
            "Respond with JSON only in the format {\"selected_index\":0,\"reason\":\"...\"} or "
            "{\"selected_index\":null,\"reason\":\"...\"} if none are suitable. Return only the index number, never "
            "the URL itself.\nPrefer one-click https links and list-unsubscribe URLs. Ignore mailto links.\n\n"
            "From: News <news@a.example>\nSubject: Weekly {digest}\nCandidates:\n- [0] https://a.example/u?x=1");
  // total counts the links passed in, http_count those left after filtering.
  EXPECT_NE(log_text().find("stage=select_link_start total=3 http_count=1"), std::string::npos);
}

// With no web link there is nothing to fall back to, so this is the case that returns an error. An
// upper-case HTTP scheme counts as no web link.
TEST_F(LinkChoice, NoWebLinkIsAnErrorWithoutAModelCall) {
  for (auto links : {std::vector<std::string>{"mailto:x@a.example"}, std::vector<std::string>{"HTTP://A.EXAMPLE/u"},
                     std::vector<std::string>{}}) {
    // Clears the recorded requests, so the empty prompts() below speaks for this list alone.
    peer->reset();
    auto r = choose(links);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No usable unsubscribe links found");
    EXPECT_TRUE(prompts().empty());
  }
}

TEST_F(LinkChoice, AnswersChooseOnlyCandidatesOnTheList) {
  const std::string fallback = "Fell back to the first unsubscribe link.";
  // An index counts only as an integer from 0 to 2; null, 7, 1.0, -1 and "0" all give the first
  // link but keep the model's reason. A missing or non-string reason becomes the stock text. A
  // selected_url must match a candidate exactly, and an index beats it: index 2 with b's URL gives
  // c. JSON inside prose or a fence is found, but two objects in one reply are a parse error.
  struct Case {
    std::string answer;
    std::string url, reason, stage;
  } cases[] = {
      {R"({"selected_index":1,"reason":"list header"})", kThree[1], "list header", "select_link_ok"},
      {R"({"selected_index":null,"reason":"none fit"})", kThree[0], "none fit", "select_link_off_list_fallback"},
      {R"({"selected_index":7})", kThree[0], "Selected unsubscribe URL", "select_link_off_list_fallback"},
      {R"({"selected_index":1.0,"reason":"r"})", kThree[0], "r", "select_link_off_list_fallback"},
      {R"({"selected_index":-1,"reason":"r"})", kThree[0], "r", "select_link_off_list_fallback"},
      {R"({"selected_index":"0","reason":"r"})", kThree[0], "r", "select_link_off_list_fallback"},
      {R"({"selected_url":"http://c.example/u/3"})", kThree[2], "Selected unsubscribe URL", "select_link_ok"},
      {R"({"selected_url":"http://c.example/u/4"})", kThree[0], "Selected unsubscribe URL",
       "select_link_off_list_fallback"},
      {R"({"selected_index":2,"selected_url":"https://b.example/u/2","reason":7})", kThree[2],
       "Selected unsubscribe URL", "select_link_ok"},
      {"Sure! Here it is:\n```json\n{\"selected_index\": 1, \"reason\": \"r\"}\n```\nHope that helps.", kThree[1], "r",
       "select_link_ok"},
      {"I would pick the second one.", kThree[0], fallback, "select_link_parse_error"},
      {R"({"selected_index":1} {"selected_index":2})", kThree[0], fallback, "select_link_parse_error"},
      {"} backwards {", kThree[0], fallback, "select_link_parse_error"},
      {R"({"selected_index":1,)", kThree[0], fallback, "select_link_parse_error"},
  };
  for (const auto& c : cases) {
    peer->reset();
    peer->set_state({{"answer", c.answer}});
    auto r = choose(kThree);
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(r->url, c.url) << c.answer;
    EXPECT_EQ(r->reason, c.reason) << c.answer;
    // The stage is checked by giving the same answer straight to the reader, with no model call in
    // between.
    EXPECT_EQ(unsubscribe::read_unsubscribe_link_answer(c.answer, kThree).stage, c.stage) << c.answer;
  }
  EXPECT_NE(log_text().find("stage=select_link_fallback reason=parse_error url="), std::string::npos);
}

// A reply the choice cannot read may quote a candidate whole: the log keeps
// its length and a fingerprint, never its text.
TEST_F(LinkChoice, AnUnreadableReplyKeepsItsTokenOutOfTheLog) {
  // Both candidates carry a token, so the search below also catches the fallback line if it logs
  // the first link whole.
  const std::vector<std::string> tokened = {"https://a.example/u/1?token=SECRET-A1", "https://b.example/u?t=SECRET-B2"};
  // The token comes in prose, in a bare address without a scheme, and in braces that look like
  // JSON but leave the URL unquoted.
  for (std::string answer : {"I would pick https://b.example/u?t=SECRET-B2 as it looks right.",
                             "b.example/u?t=SECRET-B2", R"({"selected_url": https://b.example/u?t=SECRET-B2})"}) {
    peer->reset();
    peer->set_state({{"answer", answer}});
    auto r = choose(tokened);
    ASSERT_TRUE(r) << answer;
    EXPECT_EQ(r->url, tokened[0]) << answer;
    auto log = log_text();
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    // The length is that of the raw reply in bytes. The fingerprint comes from the same function
    // the log uses, so its format can change without breaking this test.
    EXPECT_NE(log.find(fmt::format("stage=select_link_parse_error raw_chars={} raw={}", answer.size(),
                                   unsubscribe::fingerprint_for_log(answer))),
              std::string::npos)
        << log;
  }
}

TEST_F(LinkChoice, AModelErrorFallsBackToTheFirstLink) {
  // An Anthropic key the stand-in refuses, and a provider the client does not know.
  peer->set_state({{"anthropicKeys", json::array({"sk-good"})}});
  for (const auto& config : {model::ModelConfigInput{"anthropic", "sk-bad", "claude", ""},
                             model::ModelConfigInput{"mistral", "k", "m", ""}}) {
    auto r = choose(kThree, config);
    // A failed model call is not an error for the caller: the result still holds a link, with the
    // same stock reason as an unreadable reply.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, kThree[0]);
    EXPECT_EQ(r->reason, "Fell back to the first unsubscribe link.");
  }
  auto log = log_text();
  EXPECT_NE(log.find("stage=select_link_model_error err="), std::string::npos);
  // The logged URL stops after the host: the path /u/1 of the first link is replaced by "...".
  EXPECT_NE(log.find("stage=select_link_fallback reason=model_error url=https://a.example/..."), std::string::npos);
}

}  // namespace
