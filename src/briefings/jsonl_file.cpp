#include "briefings/jsonl_file.h"

#include "platform/kv_store/file_io.h"
#include "spine/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

namespace briefings::jsonl {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(errno));
    if (n == 0) return std::unexpected(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<Lines, std::string> read_lines(const std::string& path) {
  auto text = kv::read_whole_file(path);
  if (!text) {
    if (text.error() == ENOENT) return Lines{};
    return std::unexpected(errno_text(text.error()));
  }
  Lines out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      out.lines.emplace_back(rest);
      out.last_unterminated = true;
      break;
    }
    out.lines.emplace_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  return out;
}

std::expected<std::size_t, int> count_lines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::size_t count = 0;
  bool open_line = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ++count;
        open_line = false;
      } else {
        open_line = true;
      }
    }
  }
  ::close(fd);
  return count + (open_line ? 1 : 0);
}

std::expected<void, std::string> append_line(const std::string& path, std::string_view line) {
  // Read access too: the last byte is looked at before writing.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  std::string bytes;
  bytes.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes.push_back('\n');
  }
  bytes.append(line);
  bytes.push_back('\n');
  auto written = write_all(fd, bytes);
  if (!written) (void)::ftruncate(fd, st.st_size);
  ::close(fd);
  if (!written) return written;
  ::chmod(path.c_str(), 0600);
  return {};
}

std::expected<void, std::string> set_aside(const std::string& path, const std::vector<std::string>& damaged) {
  if (damaged.empty()) return {};
  std::string target = path + ".damaged";
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string bytes;
  for (const auto& l : damaged) {
    bytes += l;
    bytes += '\n';
  }
  auto written = write_all(fd, bytes);
  ::close(fd);
  if (!written) return written;
  spine::write_log_line(fmt::format("{}: {} unreadable lines set aside in {}", base_name(path), damaged.size(),
                                    base_name(target)));
  return {};
}

void report_unreadable(const std::string& path, std::size_t count) {
  static std::mutex mu;
  static std::map<std::string, std::size_t> last;
  std::lock_guard lock(mu);
  auto [it, inserted] = last.try_emplace(path, 0);
  if (it->second == count) return;
  it->second = count;
  if (count > 0) spine::write_log_line(fmt::format("{}: {} unreadable lines skipped", base_name(path), count));
}

std::expected<void, std::string> rewrite(const std::string& path, std::string_view content) {
  return kv::replace_file(path, content, 0600);
}

void ensure_private_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
}

}  // namespace briefings::jsonl
