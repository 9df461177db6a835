#include "spine/log.h"
#include "send/records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

TEST(SendReplyResponse, OptionalKeysLeftOut) {
  EXPECT_EQ(send::to_json({.success = true, .providerMessageId = {}, .reason = {}}).dump(), R"({"success":true})");
  EXPECT_EQ(send::to_json({.success = false, .providerMessageId = std::nullopt, .reason = "no account"}).dump(),
            R"({"success":false,"reason":"no account"})");
  EXPECT_EQ(send::to_json({.success = true, .providerMessageId = "m1", .reason = "r"}).dump(),
            R"({"success":true,"providerMessageId":"m1","reason":"r"})");
}

TEST(ServiceAnswers, GmailSendId) {
  EXPECT_EQ(send::read_send_resp(R"({"id":"abc","threadId":"t"})")->id, "abc");
  EXPECT_EQ(send::read_send_resp(R"({"id":null})")->id, std::nullopt);
  EXPECT_EQ(send::read_send_resp(R"({"labelIds":[]})")->id, std::nullopt);
  EXPECT_FALSE(send::read_send_resp(R"({"id":5})").has_value());
  EXPECT_FALSE(send::read_send_resp("not json").has_value());
}

TEST(ServiceAnswers, OutlookDraftIdRequired) {
  EXPECT_EQ(send::read_draft(R"({"id":"AAMk","subject":"x"})")->id, "AAMk");
  auto missing = send::read_draft(R"({"subject":"x"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "missing field `id`");
  EXPECT_FALSE(send::read_draft(R"({"id":null})").has_value());
  EXPECT_FALSE(send::read_draft("[]").has_value());
}

TEST(LogSend, OneLineInTheDiagnosticLog) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "send-log";
  std::filesystem::remove_all(dir);
  spine::init_log_file(dir.string());
  send::log_send("reserve", "acc-1", "recipient accepted");
  std::ifstream in(dir / "logs" / "tandrel.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str().ends_with(" [tandrel:send] stage=reserve account=acc-1 recipient accepted\n")) << text.str();
}

}  // namespace
