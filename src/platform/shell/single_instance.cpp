/*
 * Uses an exclusive file lock to decide whether this process is the first one, and a Unix socket
 * through which a later launch asks the first to show itself. The lock alone settles who is first;
 * the socket only carries the request. acquire comes before listen: the loser of the lock writes
 * "show" to the socket and gets no guard, while the winner keeps the descriptor open and then
 * serves the socket from the main loop.
 */
#include "platform/shell/single_instance.h"

#include "platform/kv_store/file_io.h"
#include "platform/runtime/runtime.h"

#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace shell {

struct SingleInstance::Impl {
  // Stays open as long as the guard lives, because closing it gives up the lock.
  int lock_fd = -1;
  std::string socket_path;
  GSocketService* service = nullptr;
  std::function<void()> on_show;
};

namespace {

// A failed connect waits 100 ms, so 40 failures take at least 4 seconds. Once a connection is made
// there is no further try, even if the write fails.
bool ask_running_instance(const std::string& socket_path) {
  // The first instance may still be starting: try for a few seconds.
  for (int attempt = 0; attempt < 40; ++attempt) {
    GSocketClient* client = g_socket_client_new();
    GSocketAddress* addr = g_unix_socket_address_new(socket_path.c_str());
    GSocketConnection* conn = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(addr), nullptr, nullptr);
    g_object_unref(addr);
    g_object_unref(client);
    if (conn) {
      GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
      gboolean ok = g_output_stream_write_all(out, "show\n", 5, nullptr, nullptr, nullptr);
      g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
      g_object_unref(conn);
      return ok;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

gboolean on_incoming(GSocketService*, GSocketConnection* conn, GObject*, gpointer data) {
  auto* impl = static_cast<SingleInstance::Impl*>(data);
  char buf[16] = {};
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(conn));
  gssize n = g_input_stream_read(in, buf, sizeof buf - 1, nullptr, nullptr);
  if (n >= 4 && std::string_view(buf, 4) == "show" && impl->on_show) rt::guard("single-instance", impl->on_show);
  return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const std::string& data_dir) {
  if (auto made = kv::make_private_dirs(data_dir); !made) return std::unexpected(made.error());
  auto impl = std::make_unique<Impl>();
  std::string lock_path = data_dir + "/instance.lock";
  impl->socket_path = data_dir + "/instance.sock";
  // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold the
  // lock after this process ends.
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (impl->lock_fd < 0) return std::unexpected("cannot open " + lock_path + ": " + std::strerror(errno));
  while (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // Impl has no destructor, so the descriptor is closed by hand, and errno is saved first
    // because close may change it.
    int err = errno;
    ::close(impl->lock_fd);
    if (err != EWOULDBLOCK) return std::unexpected("cannot lock " + lock_path + ": " + std::strerror(err));
    ask_running_instance(impl->socket_path);
    return std::unique_ptr<SingleInstance>();
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (impl_->service) {
    g_socket_service_stop(impl_->service);
    g_object_unref(impl_->service);
    ::unlink(impl_->socket_path.c_str());
  }
  // The lock goes last: a successor can take it only once the old socket file is gone, so the
  // unlink above cannot remove the successor's new socket.
  if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

void SingleInstance::listen(std::function<void()> on_show) {
  impl_->on_show = std::move(on_show);
  // A socket path longer than the address field allows is skipped: the lock
  // still keeps a second instance out.
  if (impl_->socket_path.size() >= 100) return;
  ::unlink(impl_->socket_path.c_str());
  // A socket file left by a crashed run would make the bind fail, hence the unlink; holding the
  // lock means that no running instance is serving it.
  impl_->service = g_socket_service_new();
  GSocketAddress* addr = g_unix_socket_address_new(impl_->socket_path.c_str());
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(impl_->service), addr, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(addr);
  // The service stays set here, so the destructor still stops and releases it.
  if (!ok) return;
  ::chmod(impl_->socket_path.c_str(), 0600);
  g_signal_connect(impl_->service, "incoming", G_CALLBACK(on_incoming), impl_.get());
  g_socket_service_start(impl_->service);
}

}  // namespace shell
