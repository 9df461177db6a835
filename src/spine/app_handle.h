// The application handle: what a command body or background task is given
// to reach the shared state, the context and the data directory.
#pragma once
#include "spine/app_state.h"
#include "app_context/app_context.h"

#include <string>

namespace spine {

struct AppHandle {
  AppState* state = nullptr;
  const app_context::ApplicationContext* context = nullptr;
  std::string data_dir;  // the application-data directory

  std::string path(std::string_view file) const { return data_dir + "/" + std::string(file); }
};

// APP_HANDLE: set once by set-up; the first value stored stays.
void set_global_app_handle(const AppHandle& handle);
// Empty (state == nullptr) until set.
const AppHandle& global_app_handle();

}  // namespace spine
