// Commands that hand the interface the raw text of one message: a dropped
// .eml file (read on the local pool, so a large file never holds up the
// window and stalled network work never holds up the read) and the Apple
// Mail selection.
#include "app/commands.h"

#include "mail/message_file.h"
#include "platform/runtime/runtime.h"

namespace app {

namespace {

asio::awaitable<CommandResult> read_file_task(spine::AppHandle, json a) {
  auto path = args::text(a, "path", "read_file");
  if (!path) co_return std::unexpected(path.error());
  auto job = [p = *path] { return mail::read_message_file(p); };
  auto text = co_await rt::on_local(std::move(job));
  if (!text) co_return std::unexpected(OrderedJson(text.error()));
  co_return OrderedJson(std::move(*text));
}

}  // namespace

void register_files_commands(Dispatcher& d) {
  d.register_task("read_file", read_file_task);
  d.register_sync("get_apple_mail_eml", [](const spine::AppHandle&, const json&) -> CommandResult {
    auto text = mail::apple_mail_selection();
    if (!text) return std::unexpected(OrderedJson(text.error()));
    return OrderedJson(std::move(*text));
  });
}

}  // namespace app
