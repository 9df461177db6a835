// The submission record without a network: reading the argument, every
// field check in its order, the identifier forms, the configured address and
// the request body.
#include "feedback/feedback.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// The smallest record that passes: both optional keys are absent and the 22-character message lies
// within the length limits. Cases patch this record, so a refusal comes from the patch. Changing a
// value here shifts the ground under nearly every test below.
json base_submission() {
  return json{{"category", "bug"}, {"message", "The app crashed twice."}, {"allowContact", false}, {"diagnosticsConsent", false}};
}

// All five keys are needed for the record to parse. The inner braces around the provider names
// build JSON arrays, even around the single "ollama", because a list whose elements are not key
// and value pairs does not become an object.
json diagnostics() {
  return json{{"schemaVersion", 1},
              {"appVersion", "0.9.1"},
              {"platform", "linux"},
              {"emailProviders", {"gmail", "icloud"}},
              {"aiProviders", {"ollama"}}};
}

// The base arrives by value, so patching never touches the caller's record. merge_patch merges
// nested objects key by key, replaces arrays whole, and removes a key whose patch value is null
// instead of storing the null.
json with(json v, const json& patch) {
  v.merge_patch(patch);
  return v;
}

// The count is of pieces, not bytes, which lets the length cases tell the two apart: 5000 times a
// two-byte character gives 10,000 bytes but still 5,000 characters.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// An address of exactly `bytes` bytes.
std::string address_of(std::size_t bytes) {
  // The domain takes 12 bytes, so address_of(254) is 242 letters plus the domain. The argument
  // must be at least 12, because the subtraction below is unsigned and would wrap round to a huge
  // length.
  std::string domain = "@example.com";
  return std::string(bytes - domain.size(), 'a') + domain;
}

// These texts are compared whole, so a change of wording in the validator has to be made here too.
// One text can stand for several faults: kAddress covers an address that is absent, too long or
// malformed.
constexpr const char* kType = "Choose a valid feedback type.";
constexpr const char* kLength = "Feedback must be between 10 and 5,000 characters.";
constexpr const char* kPermission = "An email address requires follow-up permission.";
constexpr const char* kAddress = "Enter a valid email address for follow-up.";
constexpr const char* kMissing = "Technical information was selected but is missing.";
constexpr const char* kConsent = "Technical information requires explicit permission.";
constexpr const char* kUnsupported = "Technical information contains an unsupported value.";

// Folds both stages into one string that a case table can compare. The "parse: " prefix keeps a
// record refused while reading apart from one refused by a field check, so neither can pass for
// the other.
std::string check(const json& v) {
  auto s = feedback::submission_from_json(v);
  if (!s) return "parse: " + s.error();
  auto r = feedback::validate_submission(*s);
  if (r) return "ok";
  // Every refusal by a field check must carry this code and must not invite a retry. EXPECT is
  // used because the fatal ASSERT macros cannot return from a function that yields a string, and
  // the message is still wanted afterwards.
  EXPECT_EQ(r.error().code, "validation_error");
  EXPECT_FALSE(r.error().retryable);
  return r.error().message;
}

// Most cases break one rule. Two break a pair to show which check wins: category "praise" with
// message "short" reports the category, and an address without permission reports that before the
// missing technical information.
TEST(FeedbackValidation, EveryFieldIsCheckedInItsOrder) {
  // Not valid by itself: permission without an address is refused with kAddress. The address cases
  // add contactEmail to it, so that the permission check is already met and the form of the
  // address decides.
  json contact = with(base_submission(), {{"allowContact", true}});
  // Consent and information have to come together. Either one alone is refused, with kMissing when
  // only the flag is set and kConsent when only the information is there.
  json consented = with(base_submission(), {{"diagnosticsConsent", true}, {"diagnostics", diagnostics()}});
  // Patches the information first and then puts it into the consented record, so consent is in
  // place and the values themselves are judged. A provider list in the patch replaces the default
  // list and does not add to it.
  auto diag = [&](const json& patch) { return with(consented, {{"diagnostics", with(diagnostics(), patch)}}); };
  // Limits apply after trimming. Two Unicode spaces, nine digits and a line separator make 12
  // characters but count as 9 and are refused. Messages are measured in characters, so 5,000
  // four-byte ones (20,000 bytes) pass, while addresses are measured in bytes: 254 pass, even with
  // a space on either side, and 255 do not.
  struct Case {
    const char* name;
    json submission;
    std::string expected;
  } cases[] = {
      {"plain", base_submission(), "ok"},
      {"category feature", with(base_submission(), {{"category", "feature"}}), "ok"},
      {"category general", with(base_submission(), {{"category", "general"}}), "ok"},
      {"category other", with(base_submission(), {{"category", "other"}}), "ok"},
      {"category case", with(base_submission(), {{"category", "Bug"}}), kType},
      {"category untrimmed", with(base_submission(), {{"category", " bug"}}), kType},
      {"category empty", with(base_submission(), {{"category", ""}}), kType},
      {"category before message", with(base_submission(), {{"category", "praise"}, {"message", "short"}}), kType},
      {"9 characters", with(base_submission(), {{"message", "123456789"}}), kLength},
      {"9 characters in spaces", with(base_submission(), {{"message", "   123456789   "}}), kLength},
      {"10 characters in spaces", with(base_submission(), {{"message", "   1234567890   "}}), "ok"},
      {"unicode spaces trimmed", with(base_submission(), {{"message", "\u3000\u00a0123456789\u2028"}}), kLength},
      {"only spaces", with(base_submission(), {{"message", repeat(" ", 40)}}), kLength},
      {"5,000 two-byte characters", with(base_submission(), {{"message", repeat("\u00e9", 5000)}}), "ok"},
      {"5,000 four-byte characters", with(base_submission(), {{"message", repeat("\U0001F600", 5000)}}), "ok"},
      {"5,001 characters", with(base_submission(), {{"message", repeat("\u00e9", 5001)}}), kLength},
      {"10 multi-byte characters", with(base_submission(), {{"message", repeat("\u20ac", 10)}}), "ok"},
      {"address without permission", with(base_submission(), {{"contactEmail", "a@b.c"}}), kPermission},
      {"empty address without permission", with(base_submission(), {{"contactEmail", ""}}), kPermission},
      {"null address is none", with(base_submission(), {{"contactEmail", nullptr}}), "ok"},
      {"permission without address", contact, kAddress},
      {"permission with empty address", with(contact, {{"contactEmail", ""}}), kAddress},
      {"shortest address", with(contact, {{"contactEmail", "a@b.c"}}), "ok"},
      {"address in spaces", with(contact, {{"contactEmail", "  a@b.c\t"}}), "ok"},
      {"254 bytes", with(contact, {{"contactEmail", address_of(254)}}), "ok"},
      {"254 bytes in spaces", with(contact, {{"contactEmail", " " + address_of(254) + " "}}), "ok"},
      {"255 bytes", with(contact, {{"contactEmail", address_of(255)}}), kAddress},
      {"begins with its at sign", with(contact, {{"contactEmail", "@example.com"}}), kAddress},
      {"no at sign", with(contact, {{"contactEmail", "user.example.com"}}), kAddress},
      {"no full stop after the at sign", with(contact, {{"contactEmail", "first.last@example"}}), kAddress},
      {"full stop right after the at sign", with(contact, {{"contactEmail", "user@.example.com"}}), kAddress},
      {"ends with a full stop", with(contact, {{"contactEmail", "user@example.com."}}), kAddress},
      {"holds a space", with(contact, {{"contactEmail", "us er@example.com"}}), kAddress},
      {"holds a no-break space", with(contact, {{"contactEmail", "user@exa\u00a0mple.com"}}), kAddress},
      {"further at signs", with(contact, {{"contactEmail", "a@b@c.d"}}), "ok"},
      {"permission before technical information",
       with(base_submission(), {{"contactEmail", "a@b.c"}, {"diagnosticsConsent", true}}), kPermission},
      {"consent without information", with(base_submission(), {{"diagnosticsConsent", true}}), kMissing},
      {"information without consent", with(base_submission(), {{"diagnostics", diagnostics()}}), kConsent},
      {"information with consent", consented, "ok"},
      {"schema version 2", diag({{"schemaVersion", 2}}), kUnsupported},
      {"schema version 0", diag({{"schemaVersion", 0}}), kUnsupported},
      {"blank app version", diag({{"appVersion", " \t "}}), kUnsupported},
      {"app version in spaces", diag({{"appVersion", " 1.0 "}}), "ok"},
      {"platform macos", diag({{"platform", "macos"}}), "ok"},
      {"platform windows", diag({{"platform", "windows"}}), "ok"},
      {"platform case", diag({{"platform", "Linux"}}), kUnsupported},
      {"no providers", diag({{"emailProviders", json::array()}, {"aiProviders", json::array()}}), "ok"},
      {"all four mail providers", diag({{"emailProviders", {"imap", "icloud", "outlook", "gmail"}}}), "ok"},
      {"mail provider twice", diag({{"emailProviders", {"gmail", "gmail"}}}), kUnsupported},
      {"five mail providers", diag({{"emailProviders", {"gmail", "outlook", "icloud", "imap", "gmail"}}}), kUnsupported},
      {"unknown mail provider", diag({{"emailProviders", {"yahoo"}}}), kUnsupported},
      {"all four model providers", diag({{"aiProviders", {"anthropic", "openai", "ollama", "gemini"}}}), "ok"},
      {"model provider case", diag({{"aiProviders", {"OpenAI"}}}), kUnsupported},
      {"model provider twice", diag({{"aiProviders", {"gemini", "gemini"}}}), kUnsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.submission), c.expected) << c.name;
}

TEST(FeedbackValidation, ProviderListsAreUniqueAllowedAndAtMostFour) {
  // Placeholder names keep this test independent of the real provider lists. With four allowed
  // names and no repeats, a fifth entry has to be a repeat or unknown, so the bound of four
  // follows from the other two rules.
  std::array<std::string_view, 4> allowed = {"a", "b", "c", "d"};
  struct Case {
    // Entries are matched exactly, with no trimming or case folding: "A" and "a " are refused
    // although "a" is allowed. An empty list passes.
    std::vector<std::string> list;
    bool expected;
  } cases[] = {
      {{}, true},
      {{"d"}, true},
      {{"a", "b", "c", "d"}, true},
      {{"a", "b", "c", "d", "a"}, false},
      {{"a", "a"}, false},
      {{"b", "c", "b"}, false},
      {{"e"}, false},
      {{"A"}, false},
      {{"a "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::all_unique_and_allowed(c.list, allowed), c.expected) << json(c.list).dump();
}

// A record that does not match is refused before any check runs, with the
// reason the dispatcher's error carries.
TEST(FeedbackValidation, TheArgumentMustMatchTheRecord) {
  struct Case {
    const char* name;
    json value;
    // Written without the "parse: " prefix, which the loop adds. The schema version must fit 0 to
    // 255 to be read at all, so 256 and -1 fail here, while 0 and 2 are read and only refused
    // later by the field check. With several keys missing, the first in record order is named, as
    // with `appVersion`.
    std::string expected;
  } cases[] = {
      {"unknown key", with(base_submission(), {{"extra", 1}}),
       "unknown field `extra`, expected one of `category`, `message`, `allowContact`, `contactEmail`, `diagnosticsConsent`, "
       "`diagnostics`"},
      {"unknown key in the information", with(base_submission(), {{"diagnostics", with(diagnostics(), {{"os", "x"}})}}),
       "unknown field `os`, expected one of `schemaVersion`, `appVersion`, `platform`, `emailProviders`, `aiProviders`"},
      {"missing category", json{{"message", "0123456789"}, {"allowContact", false}, {"diagnosticsConsent", false}},
       "missing field `category`"},
      {"missing consent", json{{"category", "bug"}, {"message", "0123456789"}, {"allowContact", false}},
       "missing field `diagnosticsConsent`"},
      {"missing information key", with(base_submission(), {{"diagnostics", json{{"schemaVersion", 1}}}}),
       "missing field `appVersion`"},
      {"message not text", with(base_submission(), {{"message", 3}}), "invalid type: integer `3`, expected a string"},
      {"permission not a flag", with(base_submission(), {{"allowContact", "yes"}}),
       "invalid type: string \"yes\", expected a boolean"},
      {"address not text", with(base_submission(), {{"contactEmail", true}}),
       "invalid type: boolean `true`, expected a string"},
      {"schema version 256", with(base_submission(), {{"diagnostics", with(diagnostics(), {{"schemaVersion", 256}})}}),
       "invalid value: integer `256`, expected u8"},
      {"schema version -1", with(base_submission(), {{"diagnostics", with(diagnostics(), {{"schemaVersion", -1}})}}),
       "invalid value: integer `-1`, expected u8"},
      {"providers not a list", with(base_submission(), {{"diagnostics", with(diagnostics(), {{"aiProviders", "openai"}})}}),
       "invalid type: string \"openai\", expected a sequence"},
      {"information not a record", with(base_submission(), {{"diagnostics", "none"}}),
       "invalid type: string \"none\", expected struct FeedbackDiagnostics"},
      {"not a record", json::array(), "invalid type: sequence, expected struct FeedbackSubmission"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.value), "parse: " + c.expected) << c.name;
  // Null stands for absent in both optional keys.
  auto s = feedback::submission_from_json(with(base_submission(), {{"contactEmail", nullptr}, {"diagnostics", nullptr}}));
  // Fatal on purpose: the lines below look into the record, which is undefined when the result
  // holds an error.
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->contact_email);
  EXPECT_FALSE(s->diagnostics);
}

// The version is the first digit of the third group, so 41d3 passes and 11d3 does not. Braces and
// the urn:uuid: prefix are accepted only around the hyphenated form, and letter case is ignored.
// Hyphen positions count as well as length: the case with a hyphen moved to the end still has 36
// characters and is refused.
TEST(FeedbackValidation, TheIdentifierIsAVersion4UuidInAnyUsualForm) {
  struct Case {
    const char* key;
    bool expected;
  } cases[] = {
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true},
      {"3f2504e04f8941d39a0c0305e82c3301", true},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", true},
      {"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"URN:UUID:3f2504e0-4f89-41d3-9a0c-0305e82c3301", true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},  // version 1
      {"3f2504e04f8911d39a0c0305e82c3301", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33011", false},
      {"3f2504e0-4f8941d3-9a0c-0305e82c3301-", false},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330g", false},
      {"{3f2504e04f8941d39a0c0305e82c3301}", false},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301", false},
      {"urn:uuid:3f2504e04f8941d39a0c0305e82c3301", false},
      {" 3f2504e0-4f89-41d3-9a0c-0305e82c3301", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::is_uuid_v4(c.key), c.expected) << c.key;
}

// The path must equal /api/feedback exactly, so a trailing slash, another case, a leading segment,
// a fragment or even a bare question mark is refused. An empty host and port 99999, beyond the
// 65535 limit, fail too.
TEST(FeedbackValidation, TheConfiguredAddressIsHttpsAtTheFeedbackPath) {
  struct Case {
    const char* url;
    // Serves as both verdict and expected value. The token address is the configured one with
    // "-token" added to its path, and an explicit port such as 8443 is kept.
    const char* token;  // nullptr: refused
  } cases[] = {
      {"https://feedback.example/api/feedback", "https://feedback.example/api/feedback-token"},
      {"https://feedback.example:8443/api/feedback", "https://feedback.example:8443/api/feedback-token"},
      {"https://203.0.113.9/api/feedback", "https://203.0.113.9/api/feedback-token"},
      {"http://feedback.example/api/feedback", nullptr},
      {"ftp://feedback.example/api/feedback", nullptr},
      {"https://feedback.example/api/feedback/", nullptr},
      {"https://feedback.example/api/Feedback", nullptr},
      {"https://feedback.example/v2/api/feedback", nullptr},
      {"https://feedback.example", nullptr},
      {"https://feedback.example/api/feedback?x=1", nullptr},
      {"https://feedback.example/api/feedback?", nullptr},
      {"https://feedback.example/api/feedback#top", nullptr},
      {"https:///api/feedback", nullptr},
      {"https://feedback.example:99999/api/feedback", nullptr},
      {" https://feedback.example/api/feedback", nullptr},
      {"feedback.example/api/feedback", nullptr},
      {"", nullptr},
  };
  // The settings are shared by the whole process, so a copy is taken before the loop overwrites
  // them and is put back after it.
  auto saved = feedback::feedback_settings();
  for (const auto& c : cases) {
    feedback::set_feedback_settings({c.url});
    auto url = feedback::validated_feedback_api_url();
    if (!c.token) {
      ASSERT_FALSE(url) << c.url;
      // Compares the complete error, including its retryable flag, so every kind of bad address
      // gives the same answer and the text does not reveal which rule failed.
      EXPECT_EQ(url.error(), feedback::command_error("configuration_error", "Feedback is not configured correctly.", false))
          << c.url;
      continue;
    }
    ASSERT_TRUE(url) << c.url;
    // An accepted address comes back unchanged, with no normalising.
    EXPECT_EQ(*url, c.url);
    auto token = feedback::token_url(*url);
    ASSERT_TRUE(token) << c.url;
    EXPECT_EQ(*token, c.token);
  }
  feedback::set_feedback_settings(saved);
  // token_url checks the path for itself and does not rely on its caller having validated the
  // address first.
  EXPECT_FALSE(feedback::token_url("https://feedback.example/api/other"));
}

TEST(FeedbackRequest, TheBodyKeepsItsKeyOrderAndTrimsOnlyTheFreeTexts) {
  // Spaces surround three values to show which are trimmed: the message and the address lose them,
  // while the app version is sent as " 0.9.1 ".
  json full = with(base_submission(), {{"message", "  It froze when I opened Settings.\n"},
                                       {"allowContact", true},
                                       {"contactEmail", " me@example.org "},
                                       {"diagnosticsConsent", true},
                                       {"diagnostics", with(diagnostics(), {{"appVersion", " 0.9.1 "}})}});
  auto s = feedback::submission_from_json(full);
  ASSERT_TRUE(s) << s.error();
  // Comparing the dumped text is what pins the key order, since comparing JSON objects would
  // ignore it. A plain nlohmann::json sorts its keys and would begin with category, so the body
  // has to be built in a type that keeps insertion order. allowContact leaves as followUpRequested
  // and contactEmail as email.
  EXPECT_EQ(feedback::api_request(*s).dump(),
            R"({"source":"app","category":"bug","message":"It froze when I opened Settings.","followUpRequested":true,)"
            R"("email":"me@example.org","diagnosticsConsent":true,"diagnostics":{"schemaVersion":1,"appVersion":" 0.9.1 ",)"
            R"("platform":"linux","emailProviders":["gmail","icloud"],"aiProviders":["ollama"]}})");
  auto bare = feedback::submission_from_json(with(base_submission(), {{"category", "other"}}));
  ASSERT_TRUE(bare) << bare.error();
  // Absent optional values drop their keys from the body instead of sending null, while the two
  // flags are sent even when false.
  EXPECT_EQ(feedback::api_request(*bare).dump(),
            R"({"source":"app","category":"other","message":"The app crashed twice.","followUpRequested":false,"diagnosticsConsent":false})");
}

}  // namespace
