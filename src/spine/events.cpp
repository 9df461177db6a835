/*
 * Passes each event to the registered sinks, and holds the process's one application handle and
 * one hooks object.
 */
#include "spine/events.h"

#include "spine/app_handle.h"
#include "spine/top_hooks.h"

#include <map>
#include <mutex>

namespace spine {

namespace {
std::mutex sinks_mutex;
std::map<int, EventSink> sinks;
int next_sink = 1;

std::mutex handle_mutex;
AppHandle global_handle;
bool handle_set = false;
}  // namespace

// Sinks run on the emitting thread with sinks_mutex held, so a sink must not emit, add or remove
// sinks: the mutex is not recursive. They run in ascending id order, which is the order they were
// added.
void emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(sinks_mutex);  // one at a time keeps each producer's order
  for (auto& [id, sink] : sinks) sink(name, payload);
}

void emit(const std::string& name, const nlohmann::json& payload) { emit(name, nlohmann::ordered_json(payload)); }

int add_event_sink(EventSink sink) {
  std::lock_guard lock(sinks_mutex);
  sinks.emplace(next_sink, std::move(sink));
  return next_sink++;
}

void remove_event_sink(int id) {
  std::lock_guard lock(sinks_mutex);
  sinks.erase(id);
}

void set_global_app_handle(const AppHandle& handle) {
  std::lock_guard lock(handle_mutex);
  if (handle_set) return;
  global_handle = handle;
  handle_set = true;
}

const AppHandle& global_app_handle() { return global_handle; }

TopHooks& top_hooks() {
  static TopHooks hooks;
  return hooks;
}

}  // namespace spine
