// The core's model client: one plain prompt to the configuration the
// interface passes (`call_model`), the configuration check the interface
// runs before saving, and the OpenAI model list a key may use. It keeps no
// model settings and no key: every configuration lives for one call.
// Keys travel only in headers marked sensitive, never in a log or an error.
#pragma once
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace model {

struct ModelConfigInput {
  std::string provider;  // "anthropic", "openai" or "ollama"
  std::string api_key;
  std::string model;
  std::string ollama_model;
};

// From {provider, apiKey, model, ollamaModel} (other keys ignored) or an
// array of exactly those four strings; the error is the reader's reason.
std::expected<ModelConfigInput, std::string> read_model_config(const nlohmann::json& value);

// Where the providers are and how long a request may take. Every request
// has both time-outs, so a provider that never answers cannot hold a
// command for good.
struct ModelSettings {
  std::string anthropic_base = "https://api.anthropic.com";
  std::string openai_base = "https://api.openai.com";
  std::string ollama_base = "http://127.0.0.1:11434";
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{120'000};
};

ModelSettings model_settings();
void set_model_settings(ModelSettings settings);

asio::awaitable<std::expected<std::string, std::string>> call_model(ModelConfigInput config, std::string prompt);
asio::awaitable<std::expected<void, std::string>> validate_model_config(ModelConfigInput config);
asio::awaitable<std::expected<std::vector<std::string>, std::string>> list_openai_models(std::string api_key);

}  // namespace model
