/*
 * Turns logind's sleep signal into a callback on wake-up. start() takes a reference to the system
 * bus, subscribes with the Impl as callback data and hands that same Impl to the returned monitor.
 * The signal handler reaches on_resumed through it until the monitor is destroyed.
 */
#include "platform/resume/sleep_monitor.h"

#include <gio/gio.h>

namespace resume {

struct SleepMonitor::Impl {
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  std::function<void()> on_resumed;
};

namespace {

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
  // g_variant_get needs a value that fits its format, so a signal with another signature is
  // dropped here.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  // True announces the coming sleep and is ignored; false follows the wake-up.
  if (!going_to_sleep) static_cast<SleepMonitor::Impl*>(data)->on_resumed();
}

}  // namespace

SleepMonitor::SleepMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SleepMonitor::~SleepMonitor() {
  // Unsubscribing needs the connection, so it precedes the unref; the subscription also holds a
  // raw pointer to this Impl.
  if (impl_->subscription) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->subscription);
  if (impl_->bus) g_object_unref(impl_->bus);
}

std::expected<std::unique_ptr<SleepMonitor>, std::string> SleepMonitor::start(std::function<void()> on_resumed) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no system bus";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  auto impl = std::make_unique<Impl>();
  impl->bus = bus;
  impl->on_resumed = std::move(on_resumed);
  // A well-known sender name makes the bus deliver only its owner's signals.
  impl->subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, impl.get(), nullptr);
  return std::unique_ptr<SleepMonitor>(new SleepMonitor(std::move(impl)));
}

}  // namespace resume
