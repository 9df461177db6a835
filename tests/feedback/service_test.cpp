// Submissions against a local stand-in of the feedback service over HTTPS:
// the token and submission answers of every kind, the two attempts, the
// caps on both sides, what is sent, and the command through the dispatcher.
#include "app/commands.h"
#include "app/dispatcher.h"
#include "feedback/feedback.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "spine/app_state.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>
#include <thread>
#include <variant>

using nlohmann::json;
using namespace std::chrono_literals;

namespace feedback {
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the error type. With it, a failed comparison shows the error's code, message and flag as JSON.
void PrintTo(const FeedbackApiError& e, std::ostream* os) { *os << Json(e).dump(); }
}  // namespace feedback

namespace {

// Null until the global environment's SetUp runs. Static initialisers in this program must not
// touch it, so whatever depends on the address is built inside functions or tests.
peers::StandinPeer* service = nullptr;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    service = new peers::StandinPeer("feedback", true);
    ::setenv("SSL_CERT_FILE", service->ca_file().c_str(), 1);
  }
  void TearDown() override { delete service; }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The constant exists
// only so that the registration runs during static initialisation, ahead of the tests.
const auto* const kService = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

// The third group starts with 4, which marks a version 4 UUID. The same text with a 1 in that
// place is refused as an invalid identifier in a case further down.
constexpr const char* kKey = "6f1c1f0a-3a5e-4c8b-9d2e-7b4a1c0d9e21";

std::string feedback_url() { return service->origin() + "/api/feedback"; }

class FeedbackService : public ::testing::Test {
 protected:
  // The feedback settings are shared by the whole process and several tests point them elsewhere,
  // so the good address is put back before each test, along with a fresh script and an empty
  // request list.
  void SetUp() override {
    service->reset();
    feedback::set_feedback_settings({feedback_url()});
  }
};

// The smallest record that is accepted. The spaces around the message are deliberate: the test
// that compares whole bodies expects them trimmed, and expects allowContact to go out as
// followUpRequested.
json submission() {
  return json{{"category", "feature"},
              {"message", "  Please add a dark theme to the tray menu.  "},
              {"allowContact", false},
              {"diagnosticsConsent", false}};
}

// Inner braces holding plain names become JSON arrays, even with a single name, so emailProviders
// is a list of one here.
json diagnostics() {
  return json{{"schemaVersion", 1},
              {"appVersion", "0.9.1"},
              {"platform", "linux"},
              {"emailProviders", {"outlook"}},
              {"aiProviders", {"anthropic", "openai"}}};
}

// Takes its record by value, so the caller's copy stays as it was. The patch follows JSON merge
// rules: objects merge key by key, other values replace, and a null would remove the key.
json with(json v, const json& patch) {
  v.merge_patch(patch);
  return v;
}

using Outcome = std::expected<feedback::FeedbackSubmitSuccess, feedback::FeedbackApiError>;

// Blocks the test thread until the coroutine, run on the runtime's executor, has finished. A
// record that cannot be parsed throws instead of returning, so an error held in the outcome always
// comes from the submission itself and never from a mistyped test record.
Outcome submit(const json& record, std::string key = kKey) {
  auto s = feedback::submission_from_json(record);
  if (!s) throw std::runtime_error(s.error());
  return asio::co_spawn(rt::runtime().executor(), feedback::submit_feedback(std::move(*s), std::move(key)), asio::use_future)
      .get();
}

// Gives text for either outcome, so a failure message can be streamed without first checking which
// one it holds.
std::string shown(const Outcome& r) {
  return r ? "id " + r->id : json(feedback::Json(r.error())).dump();
}

std::vector<json> requests_to(const std::string& path) {
  std::vector<json> out;
  for (const auto& r : service->requests())
    if (r["path"] == path) out.push_back(r);
  return out;
}

feedback::FeedbackApiError error(const char* code, const char* message, bool retryable) {
  return feedback::command_error(code, message, retryable);
}

// Expected when the token request gets a 404, a 503 or a redirect. No submission follows.
const auto kUnavailable = error("service_unavailable", "Feedback is temporarily unavailable. Please try again.", true);
const auto kInvalid = error("invalid_response", "The feedback service returned an invalid response.", true);
// No answer arrived at all. The next constant has the same code but stands for an answer that
// began and then broke off; only the message tells them apart.
const auto kUnreachable = error("network_error", "The feedback service could not be reached.", true);
const auto kUnreadable = error("network_error", "The feedback service response could not be read.", true);
// Differs from the next constant only in its flag: a second 503 ends as retryable, while a 422,
// 202 or 307 without an error of its own ends as final.
const auto kFailedRetryable = error("submission_failed", "Feedback could not be sent. Please try again.", true);
const auto kFailedFinal = error("submission_failed", "Feedback could not be sent. Please try again.", false);
const auto kServiceOwn = error("message_rejected", "This message cannot be accepted.", false);
const json kServiceOwnJson = {{"error", {{"code", "message_rejected"}, {"message", "This message cannot be accepted."}, {"retryable", false}}}};

// The answers of the service, scripted per call; what the command answers
// and how many token and submission requests it made.
TEST_F(FeedbackService, EveryAnswerOfTheServiceEndsAsItShould) {
  // Taken together the rows fix the retry rule: a second attempt follows a 503 with a readable
  // JSON body or a dropped connection on the submission. A token failure, a 503 that is not JSON
  // and a 503 declared over the cap all end at the first attempt.
  struct Case {
    const char* name;
    json state;
    std::variant<const char*, feedback::FeedbackApiError> expected;  // an id, or the error
    // Each attempt fetches its own token, so two submissions mean two token calls. When the token
    // fails, this stays at 1 and submissions at 0.
    int token_calls;
    int submissions;
  } cases[] = {
      {"the service's own receipt", json::object(), "fb_1", 1, 1},
      {"token 404", {{"tokens", {{{"status", 404}, {"json", {{"error", "not found"}}}}}}}, kUnavailable, 1, 0},
      {"token 503", {{"tokens", {{{"status", 503}, {"body", "busy"}}}}}, kUnavailable, 1, 0},
      {"token redirect not followed",
       {{"tokens", {{{"status", 302}, {"location", "/api/feedback-token"}, {"json", {{"token", "moved"}}}}}}}, kUnavailable, 1,
       0},
      {"token connection dropped", {{"tokens", {{{"drop", true}}}}}, kUnreachable, 1, 0},
      {"token not JSON", {{"tokens", {{{"body", "<html>ok</html>"}}}}}, kInvalid, 1, 0},
      {"token missing", {{"tokens", {{{"json", {{"value", "x"}}}}}}}, kInvalid, 1, 0},
      {"token not text", {{"tokens", {{{"json", {{"token", 7}}}}}}}, kInvalid, 1, 0},
      {"token blank", {{"tokens", {{{"json", {{"token", " \t "}}}}}}}, kInvalid, 1, 0},
      {"token of 2,049 bytes", {{"tokens", {{{"json", {{"token", std::string(2049, 't')}}}}}}}, kInvalid, 1, 0},
      {"token with a line break", {{"tokens", {{{"json", {{"token", "a\r\nX-Injected: 1"}}}}}}}, kInvalid, 1, 0},
      {"token declared over the cap", {{"tokens", {{{"contentLength", 16385}}}}}, kInvalid, 1, 0},
      {"token body over the cap", {{"tokens", {{{"bytes", 16385}}}}}, kInvalid, 1, 0},
      {"503 then 201", {{"submissions", {{{"status", 503}, {"json", json::object()}}}}}, "fb_1", 2, 2},
      {"503 with the service's error then 201", {{"submissions", {{{"status", 503}, {"json", kServiceOwnJson}}}}}, "fb_1", 2, 2},
      {"503 twice", {{"submissions", {{{"status", 503}, {"json", json::object()}}, {{"status", 503}, {"json", json::object()}}}}},
       kFailedRetryable, 2, 2},
      {"503 then the service's error on 500",
       {{"submissions", {{{"status", 503}, {"json", json::object()}}, {{"status", 500}, {"json", kServiceOwnJson}}}}}, kServiceOwn,
       2, 2},
      {"422 with the service's error", {{"submissions", {{{"status", 422}, {"json", kServiceOwnJson}}}}}, kServiceOwn, 1, 1},
      {"429 with a retryable error of its own",
       {{"submissions",
         {{{"status", 429}, {"json", {{"error", {{"code", "rate_limited"}, {"message", "Slow down."}, {"retryable", true}}}}}}}}},
       error("rate_limited", "Slow down.", true), 1, 1},
      {"422 without an error", {{"submissions", {{{"status", 422}, {"json", json::object()}}}}}, kFailedFinal, 1, 1},
      {"422 with an id", {{"submissions", {{{"status", 422}, {"json", {{"id", "x"}}}}}}}, kFailedFinal, 1, 1},
      {"204", {{"submissions", {{{"status", 204}}}}}, kInvalid, 1, 1},
      {"202 with an id", {{"submissions", {{{"status", 202}, {"json", {{"id", "r-202"}}}}}}}, kFailedFinal, 1, 1},
      {"redirect not followed",
       {{"submissions", {{{"status", 307}, {"location", "/api/feedback"}, {"json", json::object()}}}}}, kFailedFinal, 1, 1},
      {"200 with an id", {{"submissions", {{{"status", 200}, {"json", {{"id", "r-200"}}}}}}}, "r-200", 1, 1},
      {"id not trimmed", {{"submissions", {{{"status", 201}, {"json", {{"id", " r 1 "}}}}}}}, " r 1 ", 1, 1},
      {"id beside an error", {{"submissions", {{{"status", 201}, {"json", {{"id", "r-2"}, {"error", kServiceOwnJson["error"]}}}}}}},
       "r-2", 1, 1},
      {"201 with an empty id", {{"submissions", {{{"status", 201}, {"json", {{"id", ""}}}}}}}, kInvalid, 1, 1},
      {"201 with a null id", {{"submissions", {{{"status", 201}, {"json", {{"id", nullptr}}}}}}}, kInvalid, 1, 1},
      {"201 with a numeric id", {{"submissions", {{{"status", 201}, {"json", {{"id", 5}}}}}}}, kInvalid, 1, 1},
      {"error missing its flag",
       {{"submissions", {{{"status", 400}, {"json", {{"error", {{"code", "x"}, {"message", "y"}}}}}}}}}, kInvalid, 1, 1},
      {"503 not JSON", {{"submissions", {{{"status", 503}, {"body", "<html>Bad gateway</html>"}}}}}, kInvalid, 1, 1},
      {"declared 16,385 bytes, nothing sent", {{"submissions", {{{"status", 201}, {"contentLength", 16385}}}}}, kInvalid, 1, 1},
      {"declared 16,385 bytes on a 503", {{"submissions", {{{"status", 503}, {"contentLength", 16385}}}}}, kInvalid, 1, 1},
      {"16,384 bytes", {{"submissions", {{{"status", 201}, {"bytes", 16384}}}}}, "fb_1", 1, 1},
      {"16,385 bytes", {{"submissions", {{{"status", 201}, {"bytes", 16385}}}}}, kInvalid, 1, 1},
      {"endless body", {{"submissions", {{{"endless", true}}}}}, kInvalid, 1, 1},
      {"connection dropped once", {{"submissions", {{{"drop", true}}}}}, "fb_1", 2, 2},
      {"connection dropped twice", {{"submissions", {{{"drop", true}}, {{"drop", true}}}}}, kUnreachable, 2, 2},
  };
  for (const auto& c : cases) {
    // Clears the last case's requests and any unused answers; otherwise the exact counts below
    // would add up across cases.
    service->reset();
    service->set_state(c.state);
    auto r = submit(submission());
    if (std::holds_alternative<const char*>(c.expected)) {
      ASSERT_TRUE(r) << c.name << ": " << shown(r);
      EXPECT_EQ(r->id, std::get<const char*>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << ": " << shown(r);
      EXPECT_EQ(r.error(), std::get<feedback::FeedbackApiError>(c.expected)) << c.name << ": " << shown(r);
    }
    EXPECT_EQ(requests_to("/api/feedback-token").size(), static_cast<std::size_t>(c.token_calls)) << c.name;
    EXPECT_EQ(requests_to("/api/feedback").size(), static_cast<std::size_t>(c.submissions)) << c.name;
  }
}

// An endless answer is cut at the cap, not read to the stand-in's limit.
TEST_F(FeedbackService, AnEndlessAnswerIsDroppedEarly) {
  service->set_state({{"submissions", {{{"endless", true}}}}});
  EXPECT_EQ(submit(submission()).error(), kInvalid);
  std::this_thread::sleep_for(200ms);  // the stand-in notices the closed connection
  EXPECT_LT(service->state()["streamed"].get<std::uint64_t>(), 4u * 1024 * 1024);
}

TEST_F(FeedbackService, BothAttemptsSendTheSameBodyAndKeyWithANewTokenEach) {
  // Only the first attempt is scripted to fail, once with an answer and once without, so the
  // second meets the normal receipt.
  for (const json& first : {json{{"status", 503}, {"json", json::object()}}, json{{"drop", true}}}) {
    service->reset();
    service->set_state({{"submissions", {first}}});
    auto r = submit(submission());
    ASSERT_TRUE(r) << first.dump() << ": " << shown(r);
    auto tokens = requests_to("/api/feedback-token");
    auto posts = requests_to("/api/feedback");
    ASSERT_EQ(posts.size(), 2u) << first.dump();
    ASSERT_EQ(tokens.size(), 2u);
    auto issued = service->state()["issued"];
    ASSERT_EQ(issued.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(tokens[i]["method"], "GET");
      EXPECT_EQ(tokens[i]["body"], "");
      EXPECT_FALSE(tokens[i]["headers"].contains("content-type"));
      EXPECT_FALSE(tokens[i]["headers"].contains("idempotency-key"));
      EXPECT_EQ(posts[i]["method"], "POST");
      EXPECT_EQ(posts[i]["headers"]["x-tandrel-feedback-token"], issued[i]) << "attempt " << i;
      EXPECT_EQ(posts[i]["headers"]["idempotency-key"], kKey);
      EXPECT_EQ(posts[i]["headers"]["content-type"], "application/json");
    }
    EXPECT_NE(issued[0], issued[1]);
    // The same key with the same bytes marks the retry as a repeat of one submission, not a second
    // one.
    EXPECT_EQ(posts[0]["body"], posts[1]["body"]);
    // Compared as raw text, so the field order, the trimmed message, the added source and the
    // absence of a diagnostics field are all fixed. The overhead string in a later test depends on
    // this same layout.
    EXPECT_EQ(posts[0]["body"],
              R"({"source":"app","category":"feature","message":"Please add a dark theme to the tray menu.",)"
              R"("followUpRequested":false,"diagnosticsConsent":false})");
  }
}

TEST_F(FeedbackService, TheTokenAndKeyAreSentExactlyAsReceived) {
  // 2,048 bytes is the longest token accepted; the table above refuses 2,049. The inner space must
  // survive, and the unknown ttl field beside the token is ignored.
  std::string long_token(2048, 'k');
  long_token[7] = ' ';
  service->set_state({{"tokens", {{{"json", {{"token", long_token}, {"ttl", 60}}}}}}});
  // Braces and capitals are a valid way to write the identifier, and it must go out in that form,
  // not normalised.
  const char* upper = "{6F1C1F0A-3A5E-4C8B-9D2E-7B4A1C0D9E21}";
  auto r = submit(submission(), upper);
  ASSERT_TRUE(r) << shown(r);
  auto posts = requests_to("/api/feedback");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["headers"]["x-tandrel-feedback-token"], long_token);
  EXPECT_EQ(posts[0]["headers"]["idempotency-key"], upper);
}

// Technical information leaves only with the user's consent; with it, the
// record goes as received.
TEST_F(FeedbackService, TechnicalInformationIsSentOnlyWithConsent) {
  json without = submission();
  without["diagnostics"] = diagnostics();
  EXPECT_EQ(submit(without).error(),
            error("validation_error", "Technical information requires explicit permission.", false));
  EXPECT_TRUE(service->requests().empty());

  auto plain = submit(submission());
  ASSERT_TRUE(plain) << shown(plain);
  json consented = submission();
  consented["diagnosticsConsent"] = true;
  consented["diagnostics"] = diagnostics();
  // There is no reset between the two submissions, so the first post below is the plain one and
  // the second the consented one.
  auto consenting = submit(consented, "7a1c1f0a-3a5e-4c8b-9d2e-7b4a1c0d9e21");
  ASSERT_TRUE(consenting) << shown(consenting);
  auto posts = requests_to("/api/feedback");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_FALSE(posts[0]["json"].contains("diagnostics"));
  EXPECT_EQ(posts[0]["json"]["diagnosticsConsent"], false);
  EXPECT_NE(posts[0]["body"].get<std::string>().find(R"("diagnosticsConsent":false})"), std::string::npos);
  // Searched in the raw body because nlohmann::json sorts object keys, so the parsed form would
  // hide the order in which the fields were sent.
  EXPECT_NE(posts[1]["body"].get<std::string>().find(
                R"("diagnosticsConsent":true,"diagnostics":{"schemaVersion":1,"appVersion":"0.9.1","platform":"linux",)"
                R"("emailProviders":["outlook"],"aiProviders":["anthropic","openai"]}})"),
            std::string::npos)
      << posts[1]["body"];
}

// Failures found before the network leave nothing on the wire.
TEST_F(FeedbackService, NothingIsSentForARequestRefusedOnTheMachine) {
  json base = submission();
  // The body with an empty message, 103 bytes. The message needs no escaping, so body size is this
  // length plus the message's bytes.
  const std::string overhead = R"({"source":"app","category":"feature","message":"","followUpRequested":false,"diagnosticsConsent":false})";
  // A message of four-byte and one-byte characters that makes the body exactly `bytes` long.
  auto message_for = [&](std::size_t bytes) {
    std::size_t text = bytes - overhead.size();
    // Rounds up the fewest four-byte characters that keep the message within 5,000 characters. For
    // 16,384 bytes: 16,281 bytes of text, 3,761 wide and 1,237 narrow, 4,998 characters. For
    // 16,385 it is 4,999, so only the byte cap can refuse it.
    std::size_t wide = (text - 5000 + 2) / 3;
    std::string m;
    // This character takes four bytes in UTF-8. The sum holds only while the body carries it raw,
    // not as a JSON escape.
    for (std::size_t i = 0; i < wide; ++i) m += "\U0001F4EC";
    return m + std::string(text - 4 * wide, 'x');
  };
  // The "identifier before the address" row has both wrong and expects the identifier's error,
  // which fixes the order of the two checks.
  struct Case {
    const char* name;
    json record;
    std::string key;
    std::string url;
    std::optional<feedback::FeedbackApiError> expected;  // none: sent
  } cases[] = {
      {"body of 16,384 bytes", with(base, {{"message", message_for(16384)}}), kKey, feedback_url(), std::nullopt},
      {"body of 16,385 bytes", with(base, {{"message", message_for(16385)}}), kKey, feedback_url(),
       error("validation_error", "Feedback is too large to send.", false)},
      {"short message", with(base, {{"message", "too short"}}), kKey, feedback_url(),
       error("validation_error", "Feedback must be between 10 and 5,000 characters.", false)},
      {"version 1 identifier", base, "6f1c1f0a-3a5e-1c8b-9d2e-7b4a1c0d9e21", feedback_url(),
       error("validation_error", "Feedback request identifier is invalid.", false)},
      {"identifier before the address", base, "not-a-uuid", "http://localhost/api/feedback",
       error("validation_error", "Feedback request identifier is invalid.", false)},
      {"plain http address", base, kKey, "http://localhost:" + std::to_string(service->port()) + "/api/feedback",
       error("configuration_error", "Feedback is not configured correctly.", false)},
      {"address with a query", base, kKey, feedback_url() + "?v=2",
       error("configuration_error", "Feedback is not configured correctly.", false)},
      {"no address", base, kKey, "", error("configuration_error", "Feedback is not configured correctly.", false)},
  };
  for (const auto& c : cases) {
    service->reset();
    feedback::set_feedback_settings({c.url});
    auto r = submit(c.record, c.key);
    if (!c.expected) {
      ASSERT_TRUE(r) << c.name << ": " << shown(r);
      auto posts = requests_to("/api/feedback");
      ASSERT_EQ(posts.size(), 1u) << c.name;
      // Confirms that the helper's arithmetic hit the cap exactly, so the next row is over it by a
      // single byte.
      EXPECT_EQ(posts[0]["body"].get<std::string>().size(), 16384u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), *c.expected) << c.name << ": " << shown(r);
    EXPECT_TRUE(service->requests().empty()) << c.name;
  }
}

TEST_F(FeedbackService, ABrokenOffAnswerIsAReadFailureAndNotRetried) {
  service->fault({{"path", "/api/feedback"}, {"stall", "truncate"}, {"status", 201}, {"json", {{"id", "cut-short-receipt"}}}});
  EXPECT_EQ(submit(submission()).error(), kUnreadable);
  // Unlike a dropped connection, which gets a second attempt, an answer cut off partway ends the
  // submission after one post.
  EXPECT_EQ(requests_to("/api/feedback").size(), 1u);
}

TEST_F(FeedbackService, AServiceNobodyAnswersIsUnreachable) {
  // Relies on nothing listening on port 1 of the local machine. The token request goes first, so
  // it is the one that fails.
  feedback::set_feedback_settings({"https://localhost:1/api/feedback"});
  EXPECT_EQ(submit(submission()).error(), kUnreachable);
}

// Through the dispatcher: a record that does not match is the dispatcher's
// plain error text; everything else answers a record.
TEST_F(FeedbackService, TheCommandAnswersRecordsAndRefusesMismatchedArguments) {
  app::Dispatcher d;
  app::register_feedback_commands(d);
  // The answer may come from another thread, so the call waits on a future. The state, handle and
  // promise are locals that the command refers to, and the wait keeps them alive until it has
  // answered.
  auto call = [&](const json& args) {
    spine::AppState state;
    spine::AppHandle h{&state, nullptr, "/nonexistent"};
    std::promise<app::CommandResult> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.dispatch(h, "submit_feedback", args, [&p](const app::CommandResult& r) { p.set_value(r); }));
    auto r = f.get();
    // The prefix and the dump keep the kinds of answer apart: plain error text appears in quotes,
    // an error record as an object.
    return r ? "ok " + r->dump() : "error " + r.error().dump();
  };
  json extra = submission();
  extra["attachment"] = "x";
  json bad_diag = submission();
  bad_diag["diagnosticsConsent"] = true;
  bad_diag["diagnostics"] = diagnostics();
  // Consent is given, so the wrong type is the only thing left to refuse, and the message must
  // name the type found and the type expected.
  bad_diag["diagnostics"]["schemaVersion"] = "1";
  struct Case {
    const char* name;
    json args;
    std::string expected;
  } cases[] = {
      {"success", {{"submission", submission()}, {"idempotencyKey", kKey}}, R"(ok {"id":"fb_1"})"},
      {"no submission", {{"idempotencyKey", kKey}}, R"(error "command submit_feedback missing required key submission")"},
      {"no key", {{"submission", submission()}}, R"(error "command submit_feedback missing required key idempotencyKey")"},
      {"key not text", {{"submission", submission()}, {"idempotencyKey", 4}},
       R"(error "invalid args `idempotencyKey` for command `submit_feedback`: invalid type: integer `4`, expected a string")"},
      {"unknown key", {{"submission", extra}, {"idempotencyKey", kKey}},
       R"(error "invalid args `submission` for command `submit_feedback`: unknown field `attachment`, expected one of )"
       R"(`category`, `message`, `allowContact`, `contactEmail`, `diagnosticsConsent`, `diagnostics`")"},
      {"wrong type inside", {{"submission", bad_diag}, {"idempotencyKey", kKey}},
       R"(error "invalid args `submission` for command `submit_feedback`: invalid type: string \"1\", expected u8")"},
      {"validation", {{"submission", with(submission(), {{"category", "praise"}})}, {"idempotencyKey", kKey}},
       R"(error {"code":"validation_error","message":"Choose a valid feedback type.","retryable":false})"},
      {"bad key", {{"submission", submission()}, {"idempotencyKey", "1"}},
       R"(error {"code":"validation_error","message":"Feedback request identifier is invalid.","retryable":false})"},
  };
  for (const auto& c : cases) {
    service->reset();
    EXPECT_EQ(call(c.args), c.expected) << c.name;
  }
  service->reset();
  service->set_state({{"submissions", {{{"status", 422}, {"json", kServiceOwnJson}}}}});
  // The service's own error passes through the command unchanged, in the same shape as a local
  // validation error.
  EXPECT_EQ(call({{"submission", submission()}, {"idempotencyKey", kKey}}),
            R"(error {"code":"message_rejected","message":"This message cannot be accepted.","retryable":false})");
}

// The form asks before anything is written: only an address a submission
// would use counts as configured, and nothing is sent to find out.
TEST_F(FeedbackService, TheCommandSaysWhetherThisBuildCanSendFeedback) {
  app::Dispatcher d;
  app::register_feedback_commands(d);
  auto configured = [&] {
    spine::AppState state;
    spine::AppHandle h{&state, nullptr, "/nonexistent"};
    std::optional<app::CommandResult> r;
    // The result is read as soon as dispatch returns, with no waiting, so this command must answer
    // before then; submit_feedback is awaited through a future instead.
    EXPECT_TRUE(d.dispatch(h, "feedback_configured", json::object(), [&r](const app::CommandResult& x) { r = x; }));
    EXPECT_TRUE(r && *r) << (r ? r->error().dump() : "no answer");
    // An empty string equals neither "true" nor "false", so a missing or failed answer also fails
    // the caller's comparison.
    return r && *r ? (*r)->dump() : "";
  };
  // The last row has the right origin and scheme but another path, and still does not count as
  // configured.
  struct Case {
    std::string url;
    const char* expected;
  } cases[] = {
      {feedback_url(), "true"},
      {"", "false"},
      {"http://localhost:" + std::to_string(service->port()) + "/api/feedback", "false"},
      {feedback_url() + "?v=2", "false"},
      {service->origin() + "/api/other", "false"},
  };
  for (const auto& c : cases) {
    feedback::set_feedback_settings({c.url});
    EXPECT_EQ(configured(), c.expected) << c.url;
  }
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
