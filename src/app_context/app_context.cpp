/*
 * Gathers the program's configuration, package details, icon, permissions and packaged files into
 * one context. The first builder to fail ends the work and its error is returned; the icon and
 * file table are pointed to, not copied.
 */
#include "app_context/app_context.h"

namespace app_context {

std::expected<ApplicationContext, std::string> build_application_context(const ConfigInputs& in) {
  ApplicationContext ctx;
  auto config = build_config_record(in);
  if (!config) return std::unexpected(config.error());
  ctx.config = std::move(*config);
  auto info = build_package_info(in);
  if (!info) return std::unexpected(info.error());
  ctx.package_info = std::move(*info);
  ctx.window_icon = &packaged_window_icon();
  auto auth = build_permission_authority();
  if (!auth) return std::unexpected(auth.error());
  ctx.authority = std::move(*auth);
  ctx.packaged_files = &packaged_table();
  return ctx;
}

}  // namespace app_context
