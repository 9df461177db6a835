#include "platform/process/core_dumps.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace proc {

std::expected<void, std::string> forbid_core_dumps() {
  // A core handler that is a pipe ignores the limit; only the dumpable flag
  // stops it. The limit is what children keep.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(std::string("prctl: ") + std::strerror(errno));
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return std::unexpected(std::string("setrlimit: ") + std::strerror(errno));
  return {};
}

}  // namespace proc
