// inbox_cleaner_saved_scan: the Inbox Cleaner's saved scan in the data folder
// (too large for the page's local storage). The file work runs on the local
// pool, never on the GUI thread and never behind stalled network work.
#include "app/commands.h"

#include "inbox_cleaner/saved_scan.h"
#include "platform/runtime/runtime.h"

namespace app {

namespace {

constexpr const char* kCommand = "inbox_cleaner_saved_scan";

OrderedJson answer_of(const inbox_cleaner::SavedScanRead& r) {
  OrderedJson out = OrderedJson::object();
  switch (r.state) {
    case inbox_cleaner::SavedScanRead::State::absent: out["state"] = "absent"; break;
    case inbox_cleaner::SavedScanRead::State::stored:
      out["state"] = "stored";
      out["text"] = r.text;
      break;
    case inbox_cleaner::SavedScanRead::State::damaged:
      out["state"] = "damaged";
      out["setAside"] = r.set_aside;
      break;
  }
  return out;
}

asio::awaitable<CommandResult> saved_scan_command(spine::AppHandle h, json a) {
  auto op = args::text(a, "op", kCommand);
  if (!op) co_return std::unexpected(op.error());
  if (*op == "read") {
    auto job = [h] { return inbox_cleaner::read_saved_scan(h); };
    auto r = co_await rt::on_local(std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return answer_of(*r);
  }
  // The order of arrival, taken before the hop, decides between two saves.
  const auto ticket = inbox_cleaner::next_ticket();
  if (*op == "save") {
    auto text = args::text(a, "text", kCommand);
    if (!text) co_return std::unexpected(text.error());
    auto job = [h, t = std::move(*text), ticket] { return inbox_cleaner::write_saved_scan(h, t, ticket); };
    auto r = co_await rt::on_local(std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return OrderedJson(nullptr);
  }
  if (*op == "remove") {
    auto job = [h, ticket] { return inbox_cleaner::remove_saved_scan(h, ticket); };
    auto r = co_await rt::on_local(std::move(job));
    if (!r) co_return std::unexpected(OrderedJson(r.error()));
    co_return OrderedJson(nullptr);
  }
  co_return std::unexpected(args::invalid_value(kCommand, "op", "expected read, save or remove"));
}

}  // namespace

void register_inbox_cleaner_commands(Dispatcher& d) { d.register_task(kCommand, saved_scan_command); }

}  // namespace app
