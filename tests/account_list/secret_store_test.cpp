// The Secret Service client against gnome-keyring-daemon, cross-checked with
// secret-tool so that entries are addressed the way other clients see them.
#include "keyring_env.h"

#include <cstdio>

namespace {

using accounts_test::KeyringEnvironment;

// Registered while statics are initialised, before the tests run. gtest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// Returns what the command printed. A command that cannot start yields an empty text and the exit
// status is ignored, so a failure shows only through the comparison made by the caller.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

secret_store::Entry open(const std::string& user) {
  auto e = secret_store::Entry::open("org.example.client-test", user);
  EXPECT_TRUE(e.has_value()) << e.error();
  return std::move(*e);
}

TEST(SecretStoreClient, StoresReadsReplacesAndDeletes) {
  auto e = open("round-trip");
  (void)e.delete_credential();

  auto missing = e.get_password();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().no_entry);

  ASSERT_TRUE(e.set_password("first"));
  // Replaces the first value under the same key, and carries multi-byte text and quotes that must
  // come back unchanged.
  ASSERT_TRUE(e.set_password("second \xE2\x9C\x93 {\"json\":1}"));
  EXPECT_EQ(e.get_password().value(), "second \xE2\x9C\x93 {\"json\":1}");
  EXPECT_EQ(run("secret-tool lookup service org.example.client-test username round-trip"),
            "second \xE2\x9C\x93 {\"json\":1}");

  ASSERT_TRUE(e.delete_credential());
  // A second delete is not a silent success: it reports no_entry, just as reading a missing entry
  // does.
  auto again = e.delete_credential();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().no_entry);
  EXPECT_TRUE(open("round-trip").get_password().error().no_entry);
}

TEST(SecretStoreClient, EntriesAreKeyedByServiceAndUser) {
  auto a = open("user-a");
  auto b = open("user-b");
  auto other = secret_store::Entry::open("org.example.other-service", "user-a").value();
  ASSERT_TRUE(a.set_password("secret-a"));
  ASSERT_TRUE(b.set_password("secret-b"));
  EXPECT_TRUE(other.get_password().error().no_entry);

  // The tool must hit the very item the client wrote, or b would still read secret-b below. printf
  // adds no newline, so the value can be compared exactly.
  run("printf written-by-tool | secret-tool store --label=t service org.example.client-test username user-b");
  EXPECT_EQ(a.get_password().value(), "secret-a");
  EXPECT_EQ(b.get_password().value(), "written-by-tool");
  ASSERT_TRUE(a.delete_credential());
  EXPECT_EQ(b.get_password().value(), "written-by-tool");
  ASSERT_TRUE(b.delete_credential());
}

TEST(SecretStoreClient, NoServiceOnTheBusFailsToOpen) {
  KeyringEnvironment::peer().stop_keyring();
  secret_store::disconnect();
  auto e = secret_store::Entry::open("org.example.client-test", "x");
  // The service comes back before the first ASSERT, because a failed ASSERT leaves the function
  // and later tests would find no service.
  KeyringEnvironment::peer().start_keyring();
  secret_store::disconnect();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("org.freedesktop.secrets"), std::string::npos) << e.error();
  EXPECT_TRUE(open("x").get_password().error().no_entry);
}

}  // namespace
