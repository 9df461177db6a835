// The diagnostic log and the standard-error lines. write_log_line is the one
// writer of logs/tandrel.log; addresses are masked before anything is written.
#pragma once
#include <string>
#include <string_view>

namespace app {

// Opens (creates) <data_dir>/logs/tandrel.log; later lines go there.
void init_log_file(const std::string& data_dir);
void write_log_line(std::string_view message);
// Standard-error lines of the Conventions (set-up stages, fetch diagnostics...).
void write_stderr_line(std::string_view message);

// "alice@example.com" → "a***@example.com" for every address whose domain
// holds a dot.
std::string mask_emails(std::string_view text);

// chmod 0600; errors ignored.
void harden_file_permissions(const std::string& path);

}  // namespace app
