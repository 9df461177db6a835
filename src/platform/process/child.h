// Child processes: the environment filter every child of the program gets
// (only a short list of inherited variables, never one of the program's
// own), and a child started with its three standard streams piped and no
// other descriptor of the program, in a process group of its own, killed
// with its whole group when dropped while it still runs.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace proc {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The process environment as name-value pairs; pairs that are not valid
// UTF-8 in name or value are left out.
EnvPairs inherited_utf8_environment();

// PATH, HOME, TMPDIR, USER, LANG, LC_ALL, LC_CTYPE and SHELL (exact names),
// in the order given; everything else is dropped.
EnvPairs hardened_spawn_env_with(const EnvPairs& pairs);

struct Command {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::string cwd;
  EnvPairs env;  // the whole environment of the child
};

class Child {
 public:
  // The error is the system's text.
  static std::expected<Child, std::string> spawn(const Command& command);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Descriptors the caller may take over (set to -1 here when taken).
  int& stdin_fd() { return in_; }
  int& stdout_fd() { return out_; }
  int& stderr_fd() { return err_; }
  // Readable once the child has exited (a pidfd); owned by the child object.
  int exit_fd() const { return pidfd_; }

  // SIGKILL to the whole group, then to the child.
  void kill_group();
  // Reaps the child, waiting for it. The wait status, or the errno text.
  std::expected<int, std::string> wait();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1;
  bool reaped_ = false;
};

}  // namespace proc
