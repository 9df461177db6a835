// The diagnostic log and the standard-error lines. write_log_line is the one
// writer of logs/tandrel.log; addresses are masked before anything is
// written. Logging never fails its caller: a line that cannot be written is
// dropped.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spine {

// A log larger than this is moved to tandrel.log.1 before the next line.
inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;

// Prepares <data_dir>/logs (0700) and sets the log path once; a later call
// keeps the first path. An empty data_dir leaves the log disabled.
void init_log_file(const std::string& data_dir);
std::optional<std::string> log_file_path();

// One masked, timed line; does nothing before init_log_file.
void write_log_line(std::string_view message);
// The same for a given file (rotation, masking, 0600), for the log writer
// and its tests.
void append_log_line(const std::string& path, std::string_view message);

// Lines the Conventions send to standard error: neither masked nor timed.
void write_stderr_line(std::string_view message);

// "Alice.B@Mail.Example.com" → "A***@Mail.Example.com" for every address
// whose domain holds a dot.
std::string mask_emails(std::string_view text);

// Text as one quoted token of a log line: quotes, backslashes and control
// characters escaped, so an outside value cannot break the line.
std::string quote_for_log(std::string_view text);

// chmod 0600; errors ignored.
void harden_file_permissions(const std::string& path);

}  // namespace spine
