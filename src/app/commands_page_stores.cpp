// page_store: the interface's per-message stores in the data folder (local
// storage rewrote them whole at every message). Runs on the page stores'
// lane of the local pool: off the GUI thread, and one change after another
// in the order the page sent them.
#include "app/commands.h"

#include "page_stores/page_stores.h"

#include <fmt/format.h>

namespace app {

namespace {

constexpr const char* kCommand = "page_store";

CommandResult page_store(const spine::AppHandle& h, const json& a) {
  auto op = args::text(a, "op", kCommand);
  if (!op) return std::unexpected(op.error());
  if (*op == "read") {
    auto names = args::text_list(a, "names", kCommand);
    if (!names) return std::unexpected(names.error());
    OrderedJson out = OrderedJson::object();
    for (const auto& name : *names) {
      auto r = page_stores::read_store(h, name);
      if (!r) out[name] = {{"error", r.error()}};
      else out[name] = {{"present", r->present}, {"entries", std::move(r->entries)}, {"problem", r->problem}};
    }
    return out;
  }
  if (*op == "write") {
    auto name = args::text(a, "name", kCommand);
    if (!name) return std::unexpected(name.error());
    auto replace = args::opt_boolean(a, "replace", kCommand);
    if (!replace) return std::unexpected(replace.error());
    auto it = a.find("changes");
    if (it == a.end()) return std::unexpected(json(fmt::format("command {} missing required key changes", kCommand)));
    auto r = page_stores::write_store(h, *name, OrderedJson(*it), replace->value_or(false));
    if (!r) return std::unexpected(json(r.error()));
    return OrderedJson(nullptr);
  }
  return std::unexpected(args::invalid_value(kCommand, "op", "expected read or write"));
}

}  // namespace

void register_page_store_commands(Dispatcher& d) { d.register_local(kCommand, "page_stores", page_store); }

}  // namespace app
