#pragma once
#include "app_context/app_context.h"

namespace app {
// Creates the shell from the context, runs set-up and the GUI loop.
int run_shell(app_context::ApplicationContext ctx);
}  // namespace app
