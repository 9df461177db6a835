// The command dispatcher: every named command of the interface lands here,
// has its arguments read, and runs on the GUI thread (sync), on a serial lane
// of the local pool (local: file work, so the window never waits on a disk)
// or as a task on the runtime (task). Each call is answered exactly once.
#pragma once
#include "spine/app_handle.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace app {

using json = nlohmann::json;

// The answer keeps the key order records are built with; a failure is a JSON
// string with the error text, or a record.
using OrderedJson = nlohmann::ordered_json;
using CommandResult = std::expected<OrderedJson, OrderedJson>;

enum class CommandKind { Sync, Task, Local };

// Answers a call: ok → value, otherwise the error value. The result is
// handed over, so a large answer travels on without a copy.
using ReplyFn = std::move_only_function<void(CommandResult)>;

using SyncBody = std::function<CommandResult(const spine::AppHandle&, const json& args)>;
using TaskBody = std::function<asio::awaitable<CommandResult>(spine::AppHandle, json args)>;

class Dispatcher {
 public:
  void register_sync(std::string name, SyncBody body);
  void register_task(std::string name, TaskBody body);
  // The body runs on the local pool, after every call made before it on the
  // same lane (calls of one store keep the order the page made them in).
  void register_local(std::string name, std::string lane, SyncBody body);

  // False when the name is not registered (the caller answers "not found").
  // Sync bodies run before this returns; local and task bodies reply from
  // their own threads.
  bool dispatch(const spine::AppHandle& handle, const std::string& name, json args, ReplyFn reply) const;

  bool has(const std::string& name) const { return sync_.count(name) || task_.count(name) || local_.count(name); }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, SyncBody> sync_;
  std::map<std::string, TaskBody> task_;
  struct LocalCommand {
    std::string lane;
    SyncBody body;
  };
  std::map<std::string, LocalCommand> local_;
};

std::string command_not_found(const std::string& name);

// The kind every command of the table runs as.
std::optional<CommandKind> command_kind(const std::string& name);
const std::vector<std::string>& command_table();

// Argument readers. Each answers the value, or the dispatcher's error text.
namespace args {

std::expected<std::string, json> text(const json& a, const char* key, const char* command);
std::expected<bool, json> boolean(const json& a, const char* key, const char* command);
std::expected<std::uint32_t, json> u32(const json& a, const char* key, const char* command);
std::expected<std::uint8_t, json> u8(const json& a, const char* key, const char* command);
std::expected<std::vector<std::string>, json> text_list(const json& a, const char* key, const char* command);
std::expected<json, json> object(const json& a, const char* key, const char* command);
std::expected<std::int64_t, json> i64(const json& a, const char* key, const char* command);
std::expected<std::int32_t, json> i32(const json& a, const char* key, const char* command);
std::expected<std::optional<std::uint64_t>, json> opt_u64(const json& a, const char* key, const char* command);
// The error of a present value that its own reader refused ("missing field `from`").
json invalid_value(const char* command, const char* key, const std::string& reason);

std::expected<std::optional<std::string>, json> opt_text(const json& a, const char* key, const char* command);
std::expected<std::optional<bool>, json> opt_boolean(const json& a, const char* key, const char* command);
std::expected<std::optional<std::uint32_t>, json> opt_u32(const json& a, const char* key, const char* command);
std::expected<std::optional<std::uint8_t>, json> opt_u8(const json& a, const char* key, const char* command);
std::expected<std::optional<std::vector<std::string>>, json> opt_text_list(const json& a, const char* key,
                                                                          const char* command);
std::expected<std::optional<json>, json> opt_object(const json& a, const char* key, const char* command);

}  // namespace args

}  // namespace app
