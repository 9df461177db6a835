// The model configuration check, the OpenAI model list and the model's
// state as the tray tells it.
#include "app/commands.h"
#include "spine/top_hooks.h"
#include "model/model_client.h"

#include <fmt/format.h>

namespace app {

void register_model_commands(Dispatcher& d) {
  d.register_task("validate_model_config", [](spine::AppHandle, json a) -> asio::awaitable<CommandResult> {
    constexpr const char* c = "validate_model_config";
    // The key is checked first because a["config"] on a mutable object would insert a null for a
    // missing key, and the caller would then be told of a bad config instead of an absent one.
    if (!a.is_object() || !a.contains("config")) co_return std::unexpected(json(fmt::format("command {} missing required key config", c)));
    auto config = model::read_model_config(a["config"]);
    if (!config) co_return std::unexpected(json(fmt::format("invalid args `config` for command `{}`: {}", c, config.error())));
    auto r = co_await model::validate_model_config(std::move(*config));
    if (!r) co_return std::unexpected(json(r.error()));
    co_return OrderedJson(nullptr);
  });
  d.register_task("list_openai_models", [](spine::AppHandle, json a) -> asio::awaitable<CommandResult> {
    auto key = args::text(a, "apiKey", "list_openai_models");
    if (!key) co_return std::unexpected(key.error());
    auto r = co_await model::list_openai_models(std::move(*key));
    if (!r) co_return std::unexpected(json(r.error()));
    // Starting from an array makes an empty model list answer [] and not null.
    OrderedJson out = OrderedJson::array();
    for (auto& id : *r) out.push_back(std::move(id));
    co_return out;
  });
  // {"problem": text or null}: the interface's word for what keeps mail
  // from being classified ("Not classifying: model unreachable").
  d.register_sync("set_tray_model_status", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    // Two layers: the outer one fails on a bad argument, the inner one is empty when no problem
    // was given.
    auto problem = args::opt_text(a, "problem", "set_tray_model_status");
    if (!problem) return std::unexpected(problem.error());
    std::optional<std::string> shown;
    if (*problem) {
      auto text = **problem;
      auto first = text.find_first_not_of(" \t\r\n");
      // "  model unreachable\n" has first 2 and last 18, so 18 - 2 + 1 keeps 17 characters. Text
      // of whitespace alone leaves shown empty, which clears the problem just as null does.
      if (first != std::string::npos) shown = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    }
    // Comparing and replacing happen inside one with call, and shown is moved from only after the
    // comparison. Without a state nothing counts as changed.
    bool changed = h.state && h.state->tray_model_problem.with([&](auto& held) {
      if (held == shown) return false;
      held = std::move(shown);
      return true;
    });
    // The refresh runs after with has returned, and a repeated problem causes none.
    if (const auto& refresh = spine::top_hooks().refresh_tray; changed && refresh) refresh(h);
    return OrderedJson(nullptr);
  });
}

}  // namespace app
