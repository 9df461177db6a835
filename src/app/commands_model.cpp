// The model configuration check and the OpenAI model list.
#include "app/commands.h"
#include "model/model_client.h"

#include <fmt/format.h>

namespace app {

void register_model_commands(Dispatcher& d) {
  d.register_task("validate_model_config", [](spine::AppHandle, json a) -> asio::awaitable<CommandResult> {
    constexpr const char* c = "validate_model_config";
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
    OrderedJson out = OrderedJson::array();
    for (auto& id : *r) out.push_back(std::move(id));
    co_return out;
  });
}

}  // namespace app
