// The text of one message the user hands the interface: a dropped .eml file,
// or the message selected in Apple Mail where that exists. The page parses
// it; nothing here writes the log; errors are texts meant for the user.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

inline constexpr std::uint64_t kMessageFileSizeCap = 52'428'800;

// The whole file as the page reads a message (imap::page_message): 8-bit
// text parts read in their own charsets, every other byte that is not UTF-8
// replaced. Only a regular file whose given name and real name (links
// resolved) both end in .eml, at most the cap, is read.
std::expected<std::string, std::string> read_message_file(const std::string& path);

inline constexpr const char* kOsascriptPath = "/usr/bin/osascript";

// True when path names a regular file with at least one execute bit.
bool script_runner_usable(const std::string& path);

// The Apple Mail selection, read as a dropped file is; on a system without osascript
// this answers the "requires macOS" error and starts nothing.
std::expected<std::string, std::string> apple_mail_selection();

// Pieces of the above, exposed for tests.
std::string apple_mail_script(std::string_view temp_path);
// Only the exact names the child may see, each "NAME=value" in valid UTF-8.
std::vector<std::string> script_runner_environment(const char* const* env);
// Reads the runner's answer; read_temp is called only for "OK".
std::expected<std::string, std::string> interpret_script_output(
    std::string_view out, std::string_view err,
    const std::function<std::expected<std::string, std::string>()>& read_temp);

}  // namespace mail
