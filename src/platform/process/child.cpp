/*
 * Starts a program as the leader of its own process group with its standard streams on three
 * pipes, and ties its life to an object holding the pid, the parent's pipe ends and a pidfd.
 * Waiting sets a flag that the destructor and the group kill consult, since a reaped pid no longer
 * names this child. Dropping an unreaped child kills its group, then blocks until the exit is
 * collected.
 */
#include "platform/process/child.h"

#include "platform/util/url.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace proc {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

EnvPairs inherited_utf8_environment() {
  EnvPairs out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    // Splits at the first equals sign: "A=b=c" gives name "A" and value "b=c".
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // An entry that is not valid UTF-8 is left out whole, never passed on altered.
    if (util::to_valid_utf8(entry) != entry) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

EnvPairs hardened_spawn_env_with(const EnvPairs& pairs) {
  static const std::string_view kept[] = {"PATH", "HOME", "TMPDIR", "USER", "LANG", "LC_ALL", "LC_CTYPE", "SHELL"};
  EnvPairs out;
  for (const auto& [name, value] : pairs)
    for (auto k : kept)
      if (name == k) {
        out.emplace_back(name, value);
        break;
      }
  return out;
}

std::expected<Child, std::string> Child::spawn(const Command& command) {
  // -1 marks an end not open, so close_all also works when a later pipe2 fails.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&pipes] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (auto& p : pipes)
    if (::pipe2(p, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return std::unexpected(std::string(std::strerror(e)));
    }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, so only 0, 1 and 2 outlive the exec.
  posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
  // Asio opens its sockets without close-on-exec: a child holding one keeps
  // a dropped listener taking connections nobody answers and a closed
  // connection open for as long as the child runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited across the exec.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env_text;
  for (const auto& [n, v] : command.env) env_text.push_back(n + "=" + v);
  std::vector<char*> envp;
  // These pointers reach into env_text, which must not grow any more: a reallocation would leave
  // them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return std::unexpected(std::string(std::strerror(rc)));
  }
  Child child;
  child.pid_ = pid;
  child.in_ = pipes[0][1];
  child.out_ = pipes[1][0];
  child.err_ = pipes[2][0];
  // These ends now belong to the child object; close_all shuts only the other three. A write end
  // of the output pipes kept here would prevent end of file from ever being read.
  pipes[0][1] = pipes[1][0] = pipes[2][0] = -1;
  close_all();
  child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child.pidfd_ < 0) {
    int e = errno;
    return std::unexpected(std::string("pidfd_open: ") + std::strerror(e));  // the child is killed on drop
  }
  ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  return child;
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), pidfd_(o.pidfd_), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = o.pidfd_ = -1;
  o.reaped_ = true;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill_group();
    (void)wait();
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(pidfd_);
}

void Child::kill_group() {
  // With pid 0 the call below would signal the caller's own group, and with -1 it would target
  // process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

std::expected<int, std::string> Child::wait() {
  if (reaped_) return std::unexpected(std::string("the child was already reaped"));
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    int e = errno;
    // Set on failure too, so the destructor does not wait again.
    reaped_ = true;
    return std::unexpected(std::string(std::strerror(e)));
  }
  reaped_ = true;
  // The raw wait status, not the exit code: exit(3) gives 768, which WEXITSTATUS turns back into
  // 3.
  return status;
}

}  // namespace proc
