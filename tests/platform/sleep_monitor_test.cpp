/*
 * These tests run a sleep monitor against a private message bus that stands in for the system bus.
 * The fixture starts that bus through a peer script, points the process at it by an environment
 * variable, and hands out extra connections that play logind or an unrelated client. Signals go
 * from those connections through the bus to the monitor, whose callback runs only while the test
 * iterates the default main context. The variable therefore has to be set before the monitor
 * starts, and a counter is worth reading only after spinning.
 */
#include "platform/resume/sleep_monitor.h"

#include "../app/temp_dir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cctype>
#include <cstdlib>

namespace resume {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

const std::string kPeer = std::string(TANDREL_SOURCE_DIR) + "/tests/peers/private_bus.sh";

class SleepMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system((kPeer + " start " + dir_.path()).c_str()), 0);
    // The address goes into the environment verbatim, so trailing whitespace such as a final
    // newline is stripped first.
    address_ = read_file(dir_.file("bus.address"));
    while (!address_.empty() && std::isspace(static_cast<unsigned char>(address_.back()))) address_.pop_back();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    // Closing does not drop the reference, so each connection needs both calls, and they come
    // while the bus is still up.
    for (GDBusConnection* c : connections_) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    std::system((kPeer + " stop " + dir_.path()).c_str());
  }

  // Opens a new private connection each time, so every call yields a client with its own unique
  // bus name. The fixture keeps the reference; callers must not unref it.
  GDBusConnection* connect() {
    GError* error = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_NE(c, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    connections_.push_back(c);
    return c;
  }

  static void own_login1(GDBusConnection* c) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  }

  // destination nullptr: a broadcast.
  static void send_prepare_for_sleep(GDBusConnection* c, const char* destination, bool sleeping) {
    // Emitting only queues the message; the flush below writes it out.
    ASSERT_TRUE(g_dbus_connection_emit_signal(c, destination, "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "PrepareForSleep",
                                              g_variant_new("(b)", sleeping), nullptr));
    g_dbus_connection_flush_sync(c, nullptr, nullptr);
    // A round trip through the bus: what this connection sent is routed.
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  // The count is taken by reference because the callback raises it during these iterations.
  // Reaching the deadline is no failure here, so callers must check the count themselves.
  static void spin(const int& count, int want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count < want && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);  // anything that would follow
  }

  TempDir dir_;
  std::string address_;
  std::vector<GDBusConnection*> connections_;
};

TEST_F(SleepMonitorTest, OnlyTheEndOfASleepFromLogindCounts) {
  int resumed = 0;
  auto monitor = SleepMonitor::start([&] { ++resumed; });
  ASSERT_TRUE(monitor) << monitor.error();

  GDBusConnection* logind = connect();
  own_login1(logind);
  send_prepare_for_sleep(logind, nullptr, true);
  send_prepare_for_sleep(logind, nullptr, false);
  spin(resumed, 1);
  EXPECT_EQ(resumed, 1);

  // The monitor's own connection is the process's shared system-bus one.
  GDBusConnection* mine = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  ASSERT_NE(mine, nullptr);
  // Copied into a string because the name belongs to the connection, which is released next.
  const std::string my_name = g_dbus_connection_get_unique_name(mine);
  g_object_unref(mine);
  GDBusConnection* other = connect();
  // The two foreign signals, one broadcast and one addressed, are routed before the genuine one.
  // If both were counted, the total would be 4 instead of 2.
  send_prepare_for_sleep(other, nullptr, false);
  send_prepare_for_sleep(other, my_name.c_str(), false);
  send_prepare_for_sleep(logind, nullptr, false);
  spin(resumed, 2);
  EXPECT_EQ(resumed, 2) << "a client that does not own the logind name is not heard";
}

TEST(SleepMonitor, NoSystemBusIsAnError) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tandrel-bus", 1);
  EXPECT_FALSE(SleepMonitor::start([] {}));
}

}  // namespace
}  // namespace resume
