// Process start: the application context is built on its own thread with an
// 8 MiB stack; a failure there ends the process with status 101.
#pragma once
#include "app_context/app_context.h"

#include <functional>

namespace app {

using ContextBuilder = std::function<std::expected<app_context::ApplicationContext, std::string>()>;

// Runs builder on the dedicated thread and waits for it. On failure writes
// one line to standard error and exits the process with status 101.
app_context::ApplicationContext build_context_on_startup_thread(const ContextBuilder& builder);

// Builds and runs the application; never returns.
[[noreturn]] void run();

}  // namespace app
