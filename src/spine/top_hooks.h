// Services of the program's top (window, tray) that a module below it may
// ask for. The top fills them once at start-up; an empty one does nothing.
#pragma once
#include "spine/app_handle.h"

#include <functional>

namespace spine {

struct TopHooks {
  // Rebuilds the tray after an account change; callable from any thread.
  std::function<void(const AppHandle&)> refresh_tray;
};
TopHooks& top_hooks();

}  // namespace spine
