// The core's model client and its two commands against the local stand-in
// that speaks the Anthropic, OpenAI and Ollama APIs.
#include "app/commands.h"
#include "model/model_client.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <future>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

peers::StandinPeer* peer = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { peer = new peers::StandinPeer("model"); }
  void TearDown() override { delete peer; }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}

class ModelClient : public ::testing::Test {
 protected:
  void SetUp() override {
    peer->reset();
    model::ModelSettings s;
    s.anthropic_base = s.openai_base = s.ollama_base = peer->origin();
    s.connect_timeout = 2s;
    s.timeout = 5s;
    model::set_model_settings(s);
  }
  std::expected<void, std::string> validate(model::ModelConfigInput c) { return run(model::validate_model_config(c)); }
  json posts() {
    json out = json::array();
    for (auto& r : peer->requests())
      if (r["method"] != "OPTIONS") out.push_back(r);
    return out;
  }
};

std::string error_of(const std::expected<void, std::string>& r) { return r ? std::string("(ok)") : r.error(); }

TEST_F(ModelClient, ValidationChecksTheFieldsBeforeAskingTheModel) {
  struct Case {
    model::ModelConfigInput config;
    std::string error;  // "(ok)" for success
    std::string path;   // where the prompt went, "" for nowhere
  };
  std::vector<Case> cases = {
    {{"openai", "", "", ""}, "API key is required", ""},
    {{"anthropic", "sk-ant", " \t", ""}, "Model name is required", ""},
    {{"ollama", "", "", "  "}, "Ollama model name is required", ""},
    {{"ollama", "", "", "qwen3"}, "(ok)", "/api/generate"},
    {{"anthropic", "sk-ant", "claude-haiku-4-5-20251001", ""}, "(ok)", "/v1/messages"},
    {{"openai", "sk-oa", "gpt-4o-mini", ""}, "(ok)", "/v1/chat/completions"},
    {{"Anthropic", "k", "m", ""}, "Unsupported model provider: Anthropic", ""},
    {{"mistral", "", "m", ""}, "API key is required", ""},
  };
  for (const auto& c : cases) {
    peer->reset();
    EXPECT_EQ(error_of(validate(c.config)), c.error) << c.config.provider;
    auto sent = posts();
    if (c.path.empty()) {
      EXPECT_TRUE(sent.empty()) << c.config.provider;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.config.provider;
      EXPECT_EQ(sent[0]["path"], c.path);
    }
  }
}

TEST_F(ModelClient, RequestsCarryExactlyTheProvidersFields) {
  ASSERT_TRUE(validate({"anthropic", "sk-ant-key", "claude-x", ""}));
  ASSERT_TRUE(validate({"openai", "sk-oa-key", "gpt-4o-mini", ""}));
  ASSERT_TRUE(validate({"openai", "sk-oa-key", "gpt-5-mini", ""}));
  ASSERT_TRUE(validate({"ollama", "ignored-key", "", "qwen3"}));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 4u);
  const std::string msgs = R"("messages":[{"content":"Reply with exactly: OK.","role":"user"}])";
  EXPECT_EQ(sent[0]["body"], R"({"max_tokens":300,)" + msgs + R"(,"model":"claude-x"})");
  EXPECT_EQ(sent[0]["headers"]["x-api-key"], "sk-ant-key");
  EXPECT_EQ(sent[0]["headers"]["anthropic-version"], "2023-06-01");
  EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(sent[1]["body"], R"({"max_tokens":300,)" + msgs + R"(,"model":"gpt-4o-mini"})");
  EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer sk-oa-key");
  EXPECT_EQ(sent[2]["body"],
            R"({"max_completion_tokens":4000,)" + msgs + R"(,"model":"gpt-5-mini","reasoning_effort":"low"})");
  EXPECT_EQ(sent[3]["body"], R"({"model":"qwen3","prompt":"Reply with exactly: OK.","stream":false})");
  EXPECT_FALSE(sent[3]["headers"].contains("authorization"));
  EXPECT_FALSE(sent[3]["headers"].contains("x-api-key"));
}

TEST_F(ModelClient, EmptyAnswersFailValidation) {
  peer->set_state({{"answer", " \n\t"}});
  EXPECT_EQ(error_of(validate({"openai", "k", "gpt-4o-mini", ""})), "Model returned an empty response");
  // A first content block without text is an empty answer, not an error.
  peer->fault({{"path", "/v1/messages"}, {"status", 200}, {"json", {{"content", json::array({{{"type", "tool_use"}}})}}}});
  EXPECT_EQ(error_of(validate({"anthropic", "k", "m", ""})), "Model returned an empty response");
  peer->fault({{"path", "/api/generate"}, {"status", 200}, {"json", {{"done", true}}}});
  EXPECT_EQ(error_of(validate({"ollama", "", "", "qwen3"})), "Model returned an empty response");
}

TEST_F(ModelClient, ProviderRefusalsNameTheStatusAndBody) {
  peer->set_state({{"openaiKeys", {"good"}}});
  auto r = validate({"openai", "sk-wrong-key", "gpt-4o-mini", ""});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("OpenAI 401 Unauthorized: {\"error\":")) << r.error();
  EXPECT_NE(r.error().find("invalid_api_key"), std::string::npos);

  // Ollama's missing model: the text holds the server's own words.
  auto o = validate({"ollama", "", "", "mistral"});
  EXPECT_EQ(error_of(o), R"(Ollama 404 Not Found: {"error":"model 'mistral' not found"})");
}

TEST_F(ModelClient, TheKeyNeverAppearsInAnErrorText) {
  const std::string key = "sk-ant-api03-secret-value";
  peer->fault({{"path", "/v1/messages"}, {"status", 401}, {"body", "key " + key + " is not valid"}});
  auto r = validate({"anthropic", key, "m", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Anthropic 401 Unauthorized: key *** is not valid");
  peer->fault({{"path", "/v1/models"}, {"status", 200}, {"malformed", true}, {"body", key}});
  auto m = run(model::list_openai_models(key));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().find(key), std::string::npos);
}

TEST_F(ModelClient, ReasoningEffortIsDroppedOnceWhenTheModelRefusesIt) {
  peer->set_state({{"rejectReasoningEffort", true}});
  EXPECT_TRUE(validate({"openai", "k", "gpt-5-nano", ""}));
  auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["json"]["reasoning_effort"], "low");
  EXPECT_FALSE(sent[1]["json"].contains("reasoning_effort"));
  EXPECT_EQ(sent[1]["json"]["max_completion_tokens"], 4000);

  // Two refusals: one resend, then the second answer's failure text.
  peer->reset();
  json refusal = {{"path", "/v1/chat/completions"}, {"status", 400}, {"times", 2},
                  {"body", R"({"error":{"message":"Unsupported parameter: 'reasoning_effort'"}})"}};
  peer->fault(refusal);
  auto r = validate({"openai", "k", "gpt-4o", ""});
  EXPECT_EQ(error_of(r), R"(OpenAI 400 Bad Request: {"error":{"message":"Unsupported parameter: 'reasoning_effort'"}})");
  sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], sent[1]["body"]);  // never had the field: sent again unchanged

  // Any other 400 is not sent again.
  peer->reset();
  peer->fault({{"path", "/v1/chat/completions"}, {"status", 400}, {"body", "bad"}});
  EXPECT_EQ(error_of(validate({"openai", "k", "gpt-5", ""})), "OpenAI 400 Bad Request: bad");
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(ModelClient, TransportFailuresAndUnreadableAnswers) {
  peer->fault({{"path", "/v1/messages"}, {"malformed", true}});
  auto parse = validate({"anthropic", "k", "m", ""});
  EXPECT_TRUE(error_of(parse).starts_with("Parse Anthropic response: ")) << error_of(parse);
  EXPECT_TRUE(error_of(parse).ends_with(R"(: {"id": "broken)")) << error_of(parse);

  auto s = model::model_settings();
  s.timeout = 600ms;
  model::set_model_settings(s);
  // A server that accepts and never answers is given up, not waited on for good.
  peer->fault({{"path", "/api/generate"}, {"stall", "before-headers"}});
  auto stalled = validate({"ollama", "", "", "qwen3"});
  EXPECT_TRUE(error_of(stalled).starts_with("Ollama request failed: Timeout")) << error_of(stalled);
  // A failure while the body is read is the transport's own text.
  peer->fault({{"path", "/v1/messages"}, {"stall", "after-headers"}});
  auto cut = validate({"anthropic", "k", "m", ""});
  EXPECT_TRUE(error_of(cut).starts_with("Timeout")) << error_of(cut);

  s.anthropic_base = "http://127.0.0.1:1";
  model::set_model_settings(s);
  auto down = validate({"anthropic", "k", "m", ""});
  EXPECT_TRUE(error_of(down).starts_with("Anthropic request failed: ")) << error_of(down);
}

TEST_F(ModelClient, OpenAiModelList) {
  peer->set_state({{"openaiKeys", {"sk-trim"}}, {"models", {"gpt-4o", "o3"}}});
  auto ok = run(model::list_openai_models("  sk-trim \n"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (std::vector<std::string>{"gpt-4o", "o3"}));
  EXPECT_EQ(posts().back()["headers"]["authorization"], "Bearer sk-trim");

  peer->fault({{"path", "/v1/models"}, {"status", 200},
               {"json", {{"data", json::array({{{"id", "a"}}, {{"object", "model"}}, {{"id", 5}}, {{"id", "b"}}})}}}});
  EXPECT_EQ(run(model::list_openai_models("sk-trim")).value(), (std::vector<std::string>{"a", "b"}));
  peer->fault({{"path", "/v1/models"}, {"status", 200}, {"json", {{"object", "list"}}}});
  EXPECT_EQ(run(model::list_openai_models("sk-trim")).value(), std::vector<std::string>{});

  struct Case {
    std::string key;
    json fault;
    std::string base;
    std::string error;
  };
  std::vector<Case> cases = {
    {"  ", nullptr, "", "API key is required"},
    {"sk-other", nullptr, "", "OpenAI rejected this API key while loading models (401 Unauthorized)."},
    {"sk-trim", {{"path", "/v1/models"}, {"malformed", true}}, "", "OpenAI returned an unreadable model list."},
    {"sk-trim", nullptr, "http://127.0.0.1:1",
     "Tandrel couldn't reach OpenAI. Check your internet connection and try again."},
  };
  for (const auto& c : cases) {
    if (!c.fault.is_null()) peer->fault(c.fault);
    auto s = model::model_settings();
    if (!c.base.empty()) s.openai_base = c.base;
    model::set_model_settings(s);
    auto r = run(model::list_openai_models(c.key));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ModelConfigInput, ReadsARecordOrAnArrayOfFour) {
  auto full = model::read_model_config(
      json{{"provider", "openai"}, {"apiKey", "k"}, {"model", "m"}, {"ollamaModel", "o"}, {"classificationBudgetPerHour", 500}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ollama_model, "o");
  auto arr = model::read_model_config(json::array({"ollama", "", "", "qwen3"}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->provider, "ollama");

  struct Case {
    json value;
    std::string error;
  };
  std::vector<Case> cases = {
    {json::array({"a", "b", "c"}), "invalid length 3, expected struct ModelConfigInput with 4 elements"},
    {json::array({"a", "b", "c", "d", "e"}), "invalid length 5, expected struct ModelConfigInput with 4 elements"},
    {json{{"provider", "openai"}, {"apiKey", "k"}, {"model", "m"}}, "missing field `ollamaModel`"},
    {json{{"provider", "openai"}, {"apiKey", 7}, {"model", "m"}, {"ollamaModel", ""}},
     "invalid type: integer `7`, expected a string for field `apiKey`"},
    {json("openai"), R"(invalid type: string "openai", expected struct ModelConfigInput)"},
  };
  for (const auto& c : cases) {
    auto r = model::read_model_config(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ModelClient, CommandsReadTheirArgumentsBeforeAnyRequest) {
  app::Dispatcher d;
  app::register_model_commands(d);
  auto call = [&](const std::string& name, json args) {
    std::promise<app::CommandResult> done;
    auto fut = done.get_future();
    bool found = d.dispatch(spine::AppHandle{}, name, args, [&done](const app::CommandResult& r) { done.set_value(r); });
    EXPECT_TRUE(found) << name;
    return fut.get();
  };
  auto three = call("validate_model_config", json{{"config", json::array({"openai", "k", "m"})}});
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), "invalid args `config` for command `validate_model_config`: invalid length 3, expected "
                           "struct ModelConfigInput with 4 elements");
  EXPECT_TRUE(posts().empty());

  auto ok = call("validate_model_config", json{{"config", json::array({"ollama", "", "", "qwen3"})}});
  ASSERT_TRUE(ok) << ok.error().dump();
  EXPECT_TRUE(ok->is_null());

  auto missing = call("list_openai_models", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command list_openai_models missing required key apiKey");
  auto models = call("list_openai_models", json{{"apiKey", "k"}});
  ASSERT_TRUE(models);
  EXPECT_EQ(models->size(), 4u);
}

}  // namespace
