/*
 * Checks the JSON form of a send reply and the one-line log entry for a send, by comparing exact
 * text.
 */
#include "spine/log.h"
#include "send/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(SendReplyResponse, OptionalKeysLeftOut) {
  // Text is compared, so key order counts too: success comes first, which alphabetical sorting
  // would not give.
  EXPECT_EQ(send::to_json({.success = true, .providerMessageId = {}, .reason = {}}).dump(), R"({"success":true})");
  EXPECT_EQ(send::to_json({.success = false, .providerMessageId = std::nullopt, .reason = "no account"}).dump(),
            R"({"success":false,"reason":"no account"})");
  EXPECT_EQ(send::to_json({.success = true, .providerMessageId = "m1", .reason = "r"}).dump(),
            R"({"success":true,"providerMessageId":"m1","reason":"r"})");
}

TEST(LogSend, OneLineInTheDiagnosticLog) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "send-log";
  std::filesystem::remove_all(dir);
  // Only a process's first init_log_file call sets the path, so the file read below depends on no
  // earlier call.
  spine::init_log_file(dir.string());
  send::log_send("reserve", "acc-1", "recipient accepted");
  std::ifstream in(dir / "logs" / "tandrel.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().ends_with(" [tandrel:send] stage=reserve account=acc-1 recipient accepted\n")) << text.str();
}

}  // namespace
