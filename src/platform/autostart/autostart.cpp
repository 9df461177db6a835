/*
 * Switches login start on and off by replacing or removing one desktop entry under the user's
 * config folder, and reads that entry back to tell whether it is on. The path is worked out from
 * the environment on each call, so a changed variable moves the entry looked at. Enabling chooses
 * the program, quotes its path for Exec, escapes the result as a key-file string and replaces the
 * file.
 */
#include "platform/autostart/autostart.h"

#include "platform/kv_store/file_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace autostart {

namespace {

// Escapes of the key-file string type; applied after the Exec quoting.
std::string escape_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// strchr also matches the NUL that ends its list, so a NUL character has to be ruled out
// separately.
bool is_reserved(char c) {
  return std::strchr(" \t\n\"'\\><~|&;$*?#()`", c) != nullptr && c != '\0';
}

}  // namespace

std::string exec_argument(std::string_view arg) {
  // An empty argument gets quotes too, or it would vanish from the command line.
  bool quote = arg.empty();
  for (char c : arg) quote = quote || is_reserved(c);
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    // A percent sign starts a field code in Exec, with or without quotes, so it is doubled in both
    // cases.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

std::string desktop_entry(std::string_view app_name, std::string_view exec_path) {
  // The order matters: /opt/a$b becomes "/opt/a\$b" with its quotes, then the string escape
  // doubles the backslash, and a reader undoes the two in reverse.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + escape_value(app_name) + "\n"
         "Exec=" + escape_value(exec_argument(exec_path)) + "\n"
         "Terminal=false\n"
         "StartupNotify=false\n";
}

std::string default_exec_path() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator, so the length comes from n; a failure gives an empty path, which
  // enable() reports.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

XdgAutostart::XdgAutostart(std::string app_name, std::string exec_path)
    : app_name_(std::move(app_name)), exec_path_(std::move(exec_path)) {}

std::expected<std::string, std::string> XdgAutostart::entry_path() const {
  std::string base;
  // A relative XDG_CONFIG_HOME is passed over and HOME is tried.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') base = x;
  else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
  else return std::unexpected("no config directory for the autostart entry");
  return base + "/autostart/" + app_name_ + ".desktop";
}

std::expected<bool, std::string> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = kv::read_whole_file(*path);
  if (!text) {
    if (text.error() == ENOENT) return false;
    return std::unexpected("cannot read " + *path + ": " + std::strerror(text.error()));
  }
  // An entry the desktop marked Hidden counts as removed.
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line == "Hidden=true") return false;
    // The last line may lack a newline; min keeps the step inside the text.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  return true;
}

std::expected<void, std::string> XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::string exec = exec_path_.empty() ? default_exec_path() : exec_path_;
  if (exec.empty()) return std::unexpected("cannot find the program's own path");
  std::string dir = path->substr(0, path->rfind('/'));
  // Creates each missing parent in turn, from the top down; existing ones just fail with EEXIST,
  // so results are ignored.
  for (std::size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
  return kv::replace_file(*path, desktop_entry(app_name_, exec), 0644);
}

std::expected<void, std::string> XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // An entry that is already gone counts as disabled.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove " + *path + ": " + std::strerror(errno));
  return {};
}

}  // namespace autostart
