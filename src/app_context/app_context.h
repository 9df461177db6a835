// The application context: everything the executable knows about itself,
// built once on the start-up thread and read-only afterwards.
#pragma once
#include "app_context/config_record.h"
#include "app_context/packaged_data.h"
#include "app_context/permissions.h"

#include <expected>
#include <string>

namespace app_context {

struct ApplicationContext {
  ConfigRecord config;
  PackageInfo package_info;
  const WindowIcon* window_icon = nullptr;
  PermissionAuthority authority;
  const PackedTable* packaged_files = nullptr;
};

// Whole or not at all: on failure nothing built so far survives.
std::expected<ApplicationContext, std::string> build_application_context(
    const ConfigInputs& in = shipped_config_inputs());

}  // namespace app_context
