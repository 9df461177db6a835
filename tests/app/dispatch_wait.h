// Calls one command and waits for its answer, wherever the dispatcher runs
// it (GUI thread, a local lane or a task); a call left unanswered fails.
#pragma once
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace testing_support {

inline app::CommandResult dispatch_and_wait(const app::Dispatcher& d, const spine::AppHandle& h,
                                            const std::string& name, const app::json& args) {
  auto p = std::make_shared<std::promise<app::CommandResult>>();
  auto f = p->get_future();
  if (!d.dispatch(h, name, args, [p](const app::CommandResult& r) { p->set_value(r); })) {
    ADD_FAILURE() << name << " is not registered";
    return std::unexpected(app::json(app::command_not_found(name)));
  }
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer";
    return std::unexpected(app::json("no answer"));
  }
  return f.get();
}

}  // namespace testing_support
