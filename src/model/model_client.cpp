/*
 * Sends one user prompt to Anthropic, OpenAI or Ollama over HTTP and returns the reply text.
 * call_model copies the shared settings and picks the provider function by name; that function
 * builds the body and headers, sends them through `exchange` and digs the text out of the JSON
 * answer. Validation takes the same path with a tiny prompt, so it proves the configuration by a
 * real call. The settings are the one thing shared between calls, and a mutex guards them.
 */
#include "model/model_client.h"

#include "platform/http/http.h"

#include <fmt/format.h>

#include <mutex>

namespace model {

namespace {

using json = nlohmann::json;

// Held just long enough to copy the settings in or out, never across a co_await.
std::mutex settings_mutex;
ModelSettings current_settings;

// Text of nothing but whitespace becomes empty, which is what the blank checks in
// validate_model_config rely on.
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Describes a value for the reader's error texts: 5 becomes "integer `5`", 1.5 becomes "floating
// point `1.5`". Arrays and objects are named without their content.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    default: return "integer `" + v.dump() + "`";
  }
}

// Whatever a provider or the transport says, the key never travels on in
// an error text.
std::string redact(std::string text, const std::string& key) {
  // Trimming finds the key even where the text quotes it without the spaces it was pasted with.
  // Keys under four characters are left alone: a one-letter key would riddle the message with
  // asterisks, and an empty one would match at the same place for ever.
  std::string k = trim(key);
  if (k.size() < 4) return text;
  // Each replacement shortens the text by at least one character, so the loop ends even if the
  // mask and the text after it spell the key again.
  for (auto at = text.find(k); at != std::string::npos; at = text.find(k, at)) text.replace(at, k.size(), "***");
  return text;
}

http::Request json_post(std::string url, const json& body, const ModelSettings& s) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = body.dump();  // json objects keep their keys in alphabetical order
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  r.headers.push_back({"content-type", "application/json"});
  return r;
}

json user_messages(const std::string& prompt) { return json::array({json{{"role", "user"}, {"content", prompt}}}); }

// What `exchange` needs for its error texts: the label to put in front and the key to strike out.
struct Exchange {
  std::string label;  // "Anthropic", "OpenAI", "Ollama"
  std::string key;
};

// Sends one request and reads its answer as JSON, with the error texts the
// interface shows.
asio::awaitable<std::expected<json, std::string>> exchange(const Exchange& x, http::Request request,
                                                           http::Response* raw = nullptr) {
  auto res = co_await http::send(std::move(request));
  if (!res) {
    // An error that carries a status is passed on in its own words; the others get the provider's
    // label in front.
    if (res.error().status) co_return std::unexpected(redact(res.error().message, x.key));
    co_return std::unexpected(redact(fmt::format("{} request failed: {}", x.label, res.error().message), x.key));
  }
  // Filled before the status check, so the caller can still look at the status and body of a
  // refused reply. It stays untouched when no response arrived.
  if (raw) *raw = *res;
  if (res->status < 200 || res->status > 299)
    co_return std::unexpected(redact(fmt::format("{} {}: {}", x.label, http::status_text(res->status), res->body), x.key));
  try {
    co_return json::parse(res->body);
  } catch (const json::parse_error& e) {
    co_return std::unexpected(redact(fmt::format("Parse {} response: {}: {}", x.label, e.what(), res->body), x.key));
  }
}

// A null or other non-string value becomes empty text instead of the exception `get` would throw.
std::string text_at(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

asio::awaitable<std::expected<std::string, std::string>> call_anthropic(const ModelConfigInput& c, const std::string& prompt,
                                                                        const ModelSettings& s) {
  json body = {{"max_tokens", 300}, {"messages", user_messages(prompt)}, {"model", c.model}};
  auto r = json_post(s.anthropic_base + "/v1/messages", body, s);
  r.headers.push_back({"x-api-key", c.api_key, true});
  r.headers.push_back({"anthropic-version", "2023-06-01"});
  Exchange x{"Anthropic", c.api_key};
  auto answer = co_await exchange(x, std::move(r));
  if (!answer) co_return std::unexpected(answer.error());
  // Through a const reference, operator[] on a missing key is undefined in nlohmann, so each step
  // is tested for presence and type first. Only the first content block is read; JSON of another
  // shape gives empty text, not an error.
  const json& a = *answer;
  if (a.is_object() && a.contains("content") && a["content"].is_array() && !a["content"].empty() &&
      a["content"][0].is_object() && a["content"][0].contains("text"))
    co_return text_at(a["content"][0]["text"]);
  co_return std::string();
}

asio::awaitable<std::expected<std::string, std::string>> call_openai(const ModelConfigInput& c, const std::string& prompt,
                                                                     const ModelSettings& s) {
  json body = {{"messages", user_messages(prompt)}, {"model", c.model}};
  // A prefix test: "gpt-5-mini" comes here, "gpt-4o" goes to the other branch. The limit is far
  // higher here because max_completion_tokens also has to cover the model's reasoning tokens.
  if (c.model.starts_with("gpt-5")) {
    body["max_completion_tokens"] = 4000;
    body["reasoning_effort"] = "low";
  } else {
    body["max_tokens"] = 300;
  }
  // `exchange` consumes its request, so a second try needs a fresh one; this builds it from
  // whatever `body` holds by then.
  auto request = [&](const json& b) {
    auto r = json_post(s.openai_base + "/v1/chat/completions", b, s);
    r.headers.push_back({"Authorization", "Bearer " + c.api_key, true});
    return r;
  };
  Exchange x{"OpenAI", c.api_key};
  // Keeps the refused reply for the retry test below, since `answer` holds nothing but the error
  // text.
  http::Response raw;
  http::Response* raw_out = &raw;
  http::Request first = request(body);
  auto answer = co_await exchange(x, std::move(first), raw_out);
  // A model that refuses the reasoning field is asked once more without it.
  if (!answer && raw.status == 400 && raw.body.find("reasoning_effort") != std::string::npos) {
    // Just this field goes; the higher token limit stays. The second answer replaces the first,
    // and there is no third try.
    body.erase("reasoning_effort");
    http::Request second = request(body);
    answer = co_await exchange(x, std::move(second));
  }
  if (!answer) co_return std::unexpected(answer.error());
  const json& a = *answer;
  if (a.is_object() && a.contains("choices") && a["choices"].is_array() && !a["choices"].empty() &&
      a["choices"][0].is_object() && a["choices"][0].contains("message") && a["choices"][0]["message"].is_object() &&
      a["choices"][0]["message"].contains("content"))
    co_return text_at(a["choices"][0]["message"]["content"]);
  co_return std::string();
}

asio::awaitable<std::expected<std::string, std::string>> call_ollama(const ModelConfigInput& c, const std::string& prompt,
                                                                     const ModelSettings& s) {
  // Without "stream": false Ollama replies with a series of JSON objects, which the single parse
  // in `exchange` would reject.
  json body = {{"model", c.ollama_model}, {"prompt", prompt}, {"stream", false}};
  Exchange x{"Ollama", ""};
  http::Request r = json_post(s.ollama_base + "/api/generate", body, s);
  auto answer = co_await exchange(x, std::move(r));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->is_object() && answer->contains("response")) co_return text_at((*answer)["response"]);
  co_return std::string();
}

}  // namespace

std::expected<ModelConfigInput, std::string> read_model_config(const json& v) {
  // The order must match the members of ModelConfigInput, because the result is filled by
  // position. The array form ["openai", "k", "m", "o"] therefore gives provider "openai", key "k",
  // model "m" and Ollama model "o".
  static constexpr const char* keys[] = {"provider", "apiKey", "model", "ollamaModel"};
  std::string fields[4];
  if (v.is_array()) {
    if (v.size() != 4)
      return std::unexpected(fmt::format("invalid length {}, expected struct ModelConfigInput with 4 elements", v.size()));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!v[i].is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", type_name(v[i])));
      fields[i] = v[i].get<std::string>();
    }
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Fields are checked in the order of `keys`, and the first one missing or of the wrong type
      // decides the error.
      if (!v.contains(keys[i])) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
      const json& f = v.at(keys[i]);
      if (!f.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for field `{}`", type_name(f), keys[i]));
      fields[i] = f.get<std::string>();
    }
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct ModelConfigInput", type_name(v)));
  }
  return ModelConfigInput{fields[0], fields[1], fields[2], fields[3]};
}

ModelSettings model_settings() {
  std::lock_guard lock(settings_mutex);
  // Returns a copy, so a call under way keeps its settings when they are replaced meanwhile.
  return current_settings;
}

void set_model_settings(ModelSettings settings) {
  std::lock_guard lock(settings_mutex);
  current_settings = std::move(settings);
}

// The provider functions take references to `config`, `prompt` and `s`; these live in this frame,
// which waits for them to finish. Names are compared exactly, so "OpenAI" ends in the unsupported
// error.
asio::awaitable<std::expected<std::string, std::string>> call_model(ModelConfigInput config, std::string prompt) {
  ModelSettings s = model_settings();
  if (config.provider == "anthropic") co_return co_await call_anthropic(config, prompt, s);
  if (config.provider == "openai") co_return co_await call_openai(config, prompt, s);
  if (config.provider == "ollama") co_return co_await call_ollama(config, prompt, s);
  co_return std::unexpected(fmt::format("Unsupported model provider: {}", config.provider));
}

asio::awaitable<std::expected<void, std::string>> validate_model_config(ModelConfigInput config) {
  // An unknown provider is held to the key and model rules here, and call_model then refuses it by
  // name.
  if (config.provider != "ollama") {
    if (trim(config.api_key).empty()) co_return std::unexpected(std::string("API key is required"));
    if (trim(config.model).empty()) co_return std::unexpected(std::string("Model name is required"));
  } else if (trim(config.ollama_model).empty()) {
    co_return std::unexpected(std::string("Ollama model name is required"));
  }
  std::string prompt = "Reply with exactly: OK.";
  auto answer = co_await call_model(std::move(config), std::move(prompt));
  if (!answer) co_return std::unexpected(answer.error());
  // The reply is not compared with "OK": anything but whitespace passes. This also catches the
  // empty text the provider functions return for an answer of unexpected shape.
  if (trim(*answer).empty()) co_return std::unexpected(std::string("Model returned an empty response"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_openai_models(std::string api_key) {
  // The trimmed key is also the one sent, so a line break pasted along with it does not end up in
  // the header.
  std::string key = trim(api_key);
  if (key.empty()) co_return std::unexpected(std::string("API key is required"));
  ModelSettings s = model_settings();
  http::Request r;
  r.url = s.openai_base + "/v1/models";
  r.connect_timeout = s.connect_timeout;
  r.timeout = s.timeout;
  r.headers.push_back({"Authorization", "Bearer " + key, true});
  auto res = co_await http::send(std::move(r));
  if (!res) {
    if (res.error().status) co_return std::unexpected(redact(res.error().message, key));
    co_return std::unexpected(std::string("Tandrel couldn't reach OpenAI. Check your internet connection and try again."));
  }
  // Only the status goes into this text; the reply body, which `exchange` would quote, is left
  // out.
  if (res->status < 200 || res->status > 299)
    co_return std::unexpected(
        fmt::format("OpenAI rejected this API key while loading models ({}).", http::status_text(res->status)));
  // With exceptions turned off, a malformed body comes back as a discarded value.
  json list = json::parse(res->body, nullptr, false);
  if (list.is_discarded()) co_return std::unexpected(std::string("OpenAI returned an unreadable model list."));
  // Entries without a string id are skipped, and a reply without a "data" list gives an empty list
  // rather than an error.
  std::vector<std::string> ids;
  if (list.is_object() && list.contains("data") && list["data"].is_array())
    for (const auto& m : list["data"])
      if (m.is_object() && m.contains("id") && m["id"].is_string()) ids.push_back(m["id"].get<std::string>());
  co_return ids;
}

}  // namespace model
