#include "send/icloud.h"
#include "send/mime.h"
#include "send/settings.h"
#include "smtp_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class IcloudTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_dir_ = new std::string(peers::make_test_ca(peers::make_temp_dir("tandrel-send-ca"))); }
  static void TearDownTestSuite() { std::filesystem::remove_all(*ca_dir_); }

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", (*ca_dir_ + "/ca.pem").c_str(), 1);
    smtp_ = std::make_unique<peers::SmtpPeer>(
        peers::SmtpPeer::Options{.ca_dir = *ca_dir_, .starttls = true, .user = "me@icloud.com", .password = "app-pass"});
    auto s = send::send_settings();
    s.smtp_host = "127.0.0.1";
    s.smtp_port = smtp_->port();
    send::set_send_settings(s);
  }
  void TearDown() override { send::set_send_settings({}); }

  static std::string reply() {
    auto m = send::build_mime({.from = "me@icloud.com",
                               .to = "bob@example.com",
                               .subject = "Re: hello",
                               .body = "Thanks!",
                               .in_reply_to = "<orig@example.com>",
                               .message_id = send::message_id_for("me@icloud.com"),
                               .date = send::rfc2822_date(send::now_epoch_secs())});
    return *m;
  }

  static inline std::string* ca_dir_ = nullptr;
  std::unique_ptr<peers::SmtpPeer> smtp_;
};

TEST_F(IcloudTransportTest, DeliversTheBuiltMessageWithItsEnvelope) {
  const std::string message = reply();
  auto r = send::send_icloud_blocking("me@icloud.com", "app-pass", message, "me@icloud.com", "bob@example.com");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto got = smtp_->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, message);
  EXPECT_EQ(got[0].meta["mail_from"], "me@icloud.com");
  EXPECT_EQ(got[0].meta["rcpt_tos"], nlohmann::json::array({"bob@example.com"}));
  EXPECT_EQ(got[0].meta["auth_user"], "me@icloud.com");
  EXPECT_EQ(got[0].meta["tls"], true);
}

TEST_F(IcloudTransportTest, BadAddressesFailBeforeAnyConnection) {
  struct Case {
    std::string from, to, error;
  };
  const Case cases[] = {
      {"me@icloud.com", "bob.example.com", "Invalid recipient address 'bob.example.com': missing '@'"},
      {"me@icloud.com", "bob@example.com\r\nRCPT TO:<eve@example.com>",
       "Invalid recipient address 'bob@example.com\r\nRCPT TO:<eve@example.com>': white space or a control character "
       "in the address"},
      {"Me <me@icloud.com>", "bob@example.com",
       "Invalid from address 'Me <me@icloud.com>': white space or a control character in the address"},
  };
  for (const auto& c : cases) {
    auto r = send::send_icloud_blocking("me@icloud.com", "app-pass", reply(), c.from, c.to);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(smtp_->auth_log(), "");
  EXPECT_TRUE(smtp_->messages().empty());
}

TEST_F(IcloudTransportTest, WrongPasswordFailsAtSmtp) {
  auto r = send::send_icloud_blocking("me@icloud.com", "wrong", reply(), "me@icloud.com", "bob@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), StartsWith("SMTP send: Login denied"));
  EXPECT_TRUE(smtp_->messages().empty());
}

TEST_F(IcloudTransportTest, BadServerSettingIsASetupError) {
  auto s = send::send_settings();
  s.smtp_host = "smtp.example.com/x";
  send::set_send_settings(s);
  auto r = send::send_icloud_blocking("me@icloud.com", "app-pass", reply(), "me@icloud.com", "bob@example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "SMTP relay setup: invalid SMTP server name 'smtp.example.com/x'");
}

}  // namespace
