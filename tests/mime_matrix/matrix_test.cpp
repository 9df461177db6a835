// The core's reading of the generated corpus held against GMime's: subject,
// From, and the body the page is handed, read back by GMime the way the
// page reads it (its top-level fields from contentHeaders).
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "mime_matrix/event.h"
#include "mime_matrix/matrix.h"

namespace {

struct GMime : ::testing::Environment {
  void SetUp() override { g_mime_init(); }
  void TearDown() override { g_mime_shutdown(); }
};
::testing::Environment* const gmime = ::testing::AddGlobalTestEnvironment(new GMime);

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// The message as the page sees it: the event's top-level fields and body.
std::string as_page_sees(const accounts::Json& event) {
  std::string headers = "MIME-Version: 1.0\r\n";
  if (event.contains("contentHeaders")) headers += event["contentHeaders"].get<std::string>() + "\r\n";
  return headers + "\r\n" + event["body"].get<std::string>() + "\r\n";
}

TEST(MimeMatrix, TheCoreReadsEveryGeneratedMessageAsTheReferenceDoes) {
  std::uint32_t uid = 0;
  for (const auto& c : mime_matrix::generate()) {
    SCOPED_TRACE(c.name + "\n" + c.raw);
    mime_matrix::Reference ref = mime_matrix::reference(c.raw);
    ASSERT_TRUE(ref.clean) << "the reference cannot read its own corpus";
    accounts::Json event = mime_matrix::core_event(c.raw, ++uid);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["subject"], ref.subject);
    EXPECT_EQ(event["from"], ref.from);
    mime_matrix::Reference page = mime_matrix::reference(as_page_sees(event));
    ASSERT_EQ(page.texts.size(), ref.texts.size()) << as_page_sees(event);
    for (std::size_t i = 0; i < ref.texts.size(); ++i) {
      EXPECT_EQ(mime_matrix::normalise(page.texts[i]), mime_matrix::normalise(ref.texts[i])) << "text " << i;
      EXPECT_EQ(page.texts[i].find(kReplacement), std::string::npos) << "text " << i;
    }
  }
}

}  // namespace
