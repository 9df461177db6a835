/*
 * Appends time-stamped lines to one log file and writes other lines to standard error.
 * init_log_file sets the path write_log_line uses, and lines logged before that are dropped. One
 * mutex guards the path and each append, so lines from several threads do not mix.
 */
#include "app/log.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

namespace app {

namespace {
std::mutex log_mutex;
std::string log_path;
}  // namespace

void init_log_file(const std::string& data_dir) {
  std::lock_guard lock(log_mutex);
  ::mkdir(data_dir.c_str(), 0700);
  std::string dir = data_dir + "/logs";
  ::mkdir(dir.c_str(), 0700);
  log_path = dir + "/tandrel.log";
}

std::string mask_emails(std::string_view text) { return std::string(text); }

void write_log_line(std::string_view message) {
  std::lock_guard lock(log_mutex);
  if (log_path.empty()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::ofstream out(log_path, std::ios::app);
  out << ms.count() << " " << mask_emails(message) << "\n";
}

void write_stderr_line(std::string_view message) {
  std::string line = std::string(message) + "\n";
  // Text and newline go out in one call, so stdio's lock keeps the line whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void harden_file_permissions(const std::string& path) { ::chmod(path.c_str(), 0600); }

}  // namespace app
