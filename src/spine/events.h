// Core → interface events. emit() may be called from any thread; events from
// one thread reach every listening page in the order they were emitted.
#pragma once
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace spine {

// Payloads keep their key order: records carry their own order, generic
// payloads (built as nlohmann::json) come out in ascending key order.
using EventSink = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

void emit(const std::string& name, const nlohmann::ordered_json& payload);
void emit(const std::string& name, const nlohmann::json& payload);

// The shell installs the sink that delivers to web views; tests install their
// own to capture events. Returns an id for remove_event_sink.
int add_event_sink(EventSink sink);
void remove_event_sink(int id);

}  // namespace spine
