#include "platform/web_process/web_process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace web_process {

std::string module_directory() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  std::string dir = exe.substr(0, slash) + "/web-process";
  // The web view loads every library in the folder into the page's process:
  // a program started from a shared folder such as /tmp must not load one
  // that somebody else put there.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH))) return {};
  return dir;
}

}  // namespace web_process
