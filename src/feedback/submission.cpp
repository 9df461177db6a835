// The submission record: reading it from the command's argument, checking
// every field, and the request body built from it.
#include "feedback/feedback.h"

#include "platform/util/unicode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace feedback {

namespace {

constexpr std::array<std::string_view, 6> kSubmissionKeys = {"category",           "message",    "allowContact",
                                                             "contactEmail",       "diagnosticsConsent", "diagnostics"};
constexpr std::array<std::string_view, 5> kDiagnosticsKeys = {"schemaVersion", "appVersion", "platform", "emailProviders",
                                                              "aiProviders"};
constexpr std::array<std::string_view, 4> kCategories = {"bug", "feature", "general", "other"};
constexpr std::array<std::string_view, 3> kPlatforms = {"windows", "macos", "linux"};
constexpr std::array<std::string_view, 4> kEmailProviders = {"gmail", "outlook", "icloud", "imap"};
constexpr std::array<std::string_view, 4> kAiProviders = {"anthropic", "openai", "ollama", "gemini"};

// Both bounds are inclusive and apply to the trimmed message, in characters.
constexpr std::size_t kMinMessageChars = 10;
constexpr std::size_t kMaxMessageChars = 5'000;
// Measured in bytes, so a non-ASCII letter in UTF-8 uses up more than one of the 254.
constexpr std::size_t kMaxAddressBytes = 254;

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// Signed and unsigned integers share the default branch. Scalars carry their value, so the number
// 7 reads "integer `7`"; lists and maps are named without their contents.
std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    default: return "integer `" + v.dump() + "`";
  }
}

std::string type_error(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}

// Stops at the first key outside the list and names it together with all the accepted keys. An
// empty object passes here; missing fields are reported later by the required_ readers.
template <std::size_t N>
std::expected<void, std::string> known_keys_only(const nlohmann::json& object, const std::array<std::string_view, N>& keys) {
  for (const auto& [key, value] : object.items()) {
    if (one_of(key, keys)) continue;
    std::string expected;
    for (auto k : keys) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", k);
    return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", key, expected));
  }
  return {};
}

// The pointer leads into the object, so it must not outlive it. A key holding null still gives a
// non-null pointer, which lets callers tell "missing" from "present but null".
const nlohmann::json* field(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A null is present but is no string, so it fails with "invalid type: null, expected a string" and
// not as a missing field.
std::expected<std::string, std::string> required_text(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_string()) return std::unexpected(type_error(*v, "a string"));
  return v->get<std::string>();
}

std::expected<bool, std::string> required_bool(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_boolean()) return std::unexpected(type_error(*v, "a boolean"));
  return v->get<bool>();
}

// One item that is not a string fails the whole list; an empty array is fine and gives an empty
// vector.
std::expected<std::vector<std::string>, std::string> required_texts(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!v->is_array()) return std::unexpected(type_error(*v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(type_error(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<std::uint8_t, std::string> required_u8(const nlohmann::json& object, std::string_view key) {
  const auto* v = field(object, key);
  if (!v) return std::unexpected(fmt::format("missing field `{}`", key));
  // True for signed and unsigned integers alike, but not for floats: 1.0 is refused although its
  // value is whole.
  if (!v->is_number_integer()) return std::unexpected(type_error(*v, "u8"));
  // An unsigned value is compared as 64-bit unsigned, because reading a huge one as signed could
  // turn it negative. 256 fails in the first branch, -1 in the second, and what passes fits the
  // cast below.
  if (v->is_number_unsigned() ? v->get<std::uint64_t>() > 255 : v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 255)
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", v->dump()));
  return static_cast<std::uint8_t>(v->get<std::uint64_t>());
}

// Checks shape and types only; whether the values are supported is decided in validate_submission.
// Unknown keys are looked for first, then the fields are read in a fixed order, so input with
// several mistakes reports just the first one found.
std::expected<FeedbackDiagnostics, std::string> diagnostics_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(type_error(v, "struct FeedbackDiagnostics"));
  if (auto k = known_keys_only(v, kDiagnosticsKeys); !k) return std::unexpected(k.error());
  FeedbackDiagnostics d;
  auto schema = required_u8(v, "schemaVersion");
  if (!schema) return std::unexpected(schema.error());
  auto app_version = required_text(v, "appVersion");
  if (!app_version) return std::unexpected(app_version.error());
  auto platform = required_text(v, "platform");
  if (!platform) return std::unexpected(platform.error());
  auto email = required_texts(v, "emailProviders");
  if (!email) return std::unexpected(email.error());
  auto ai = required_texts(v, "aiProviders");
  if (!ai) return std::unexpected(ai.error());
  d.schema_version = *schema;
  d.app_version = std::move(*app_version);
  d.platform = std::move(*platform);
  d.email_providers = std::move(*email);
  d.ai_providers = std::move(*ai);
  return d;
}

// Not retryable, since sending the same input again would fail the same check.
FeedbackApiError invalid_field(std::string message) { return command_error("validation_error", std::move(message), false); }

bool valid_address(std::string_view raw) {
  std::string_view address = util::trim_white_space(raw);
  if (address.size() > kMaxAddressBytes || util::has_white_space(address)) return false;
  auto at = address.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view domain = address.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.') && !address.ends_with('.');
}

// The cast matters: a negative char passed to isxdigit is undefined behaviour.
bool hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The JSON library finds this overload by argument type, which is what lets api_request assign the
// diagnostics straight into the body. The keys are the same ones diagnostics_from_json accepts, so
// both must change together.
void to_json(Json& j, const FeedbackDiagnostics& d) {
  j = Json{{"schemaVersion", d.schema_version},
           {"appVersion", d.app_version},
           {"platform", d.platform},
           {"emailProviders", d.email_providers},
           {"aiProviders", d.ai_providers}};
}

void to_json(Json& j, const FeedbackApiError& e) {
  j = Json{{"code", e.code}, {"message", e.message}, {"retryable", e.retryable}};
}

void to_json(Json& j, const FeedbackSubmitSuccess& s) { j = Json{{"id", s.id}}; }

FeedbackApiError command_error(std::string code, std::string message, bool retryable) {
  return FeedbackApiError{std::move(code), std::move(message), retryable};
}

// Turns the command's argument into a submission, or into the text of the first mismatch. Only
// structure is judged here: a one-letter message or an unknown category still gets through and is
// refused by validate_submission.
std::expected<FeedbackSubmission, std::string> submission_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(type_error(v, "struct FeedbackSubmission"));
  if (auto k = known_keys_only(v, kSubmissionKeys); !k) return std::unexpected(k.error());
  FeedbackSubmission s;
  auto category = required_text(v, "category");
  if (!category) return std::unexpected(category.error());
  auto message = required_text(v, "message");
  if (!message) return std::unexpected(message.error());
  auto allow = required_bool(v, "allowContact");
  if (!allow) return std::unexpected(allow.error());
  // Optional: a missing key and an explicit null both leave contact_email unset. An empty string
  // is kept as an address, and validation then refuses it whether or not contact is allowed.
  if (const auto* email = field(v, "contactEmail"); email && !email->is_null()) {
    if (!email->is_string()) return std::unexpected(type_error(*email, "a string"));
    s.contact_email = email->get<std::string>();
  }
  auto consent = required_bool(v, "diagnosticsConsent");
  if (!consent) return std::unexpected(consent.error());
  // Optional in the same way as the address, but when present it must be complete, since its own
  // reader requires every field.
  if (const auto* diagnostics = field(v, "diagnostics"); diagnostics && !diagnostics->is_null()) {
    auto d = diagnostics_from_json(*diagnostics);
    if (!d) return std::unexpected(d.error());
    s.diagnostics = std::move(*d);
  }
  s.category = std::move(*category);
  s.message = std::move(*message);
  s.allow_contact = *allow;
  s.diagnostics_consent = *consent;
  return s;
}

bool all_unique_and_allowed(const std::vector<std::string>& list, const std::array<std::string_view, 4>& allowed) {
  // More entries than allowed values must contain a repeat or a stranger, so this is a cheap early
  // exit. An empty list is accepted.
  if (list.size() > allowed.size()) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!one_of(list[i], allowed)) return false;
    // Looks for the entry among those before it; reaching position i means none was found. For
    // {"gmail", "gmail"} at i = 1 the search stops at 0, so the list is refused.
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) != list.begin() + static_cast<std::ptrdiff_t>(i))
      return false;
  }
  return true;
}

// The rules run in order and the first one broken supplies the message. Address and contact
// permission must come together, and so must diagnostics and their consent: either both or
// neither.
std::expected<void, FeedbackApiError> validate_submission(const FeedbackSubmission& s) {
  if (!one_of(s.category, kCategories)) return std::unexpected(invalid_field("Choose a valid feedback type."));
  // Trimmed before counting, so padding cannot reach the minimum: "  hi  " counts as 2. This is
  // also the text api_request sends.
  std::size_t chars = util::count_chars(util::trim_white_space(s.message));
  if (chars < kMinMessageChars || chars > kMaxMessageChars)
    return std::unexpected(invalid_field("Feedback must be between 10 and 5,000 characters."));
  if (s.contact_email && !s.allow_contact)
    return std::unexpected(invalid_field("An email address requires follow-up permission."));
  if (s.allow_contact && (!s.contact_email || !valid_address(*s.contact_email)))
    return std::unexpected(invalid_field("Enter a valid email address for follow-up."));
  if (!s.diagnostics && s.diagnostics_consent)
    return std::unexpected(invalid_field("Technical information was selected but is missing."));
  if (s.diagnostics && !s.diagnostics_consent)
    return std::unexpected(invalid_field("Technical information requires explicit permission."));
  if (s.diagnostics) {
    const auto& d = *s.diagnostics;
    // Any schema version from 0 to 255 survives the reading step, but only 1 is supported here.
    // The platform and both provider lists must match the tables above exactly, including case.
    if (d.schema_version != 1 || util::trim_white_space(d.app_version).empty() || !one_of(d.platform, kPlatforms) ||
        !all_unique_and_allowed(d.email_providers, kEmailProviders) || !all_unique_and_allowed(d.ai_providers, kAiProviders))
      return std::unexpected(invalid_field("Technical information contains an unsupported value."));
  }
  return {};
}

// Accepts four spellings: 32 bare hex digits, the 36-character dashed form, that form in braces
// (38), and that form after "urn:uuid:" (9 + 36 = 45). Wrappers are stripped first, so the later
// checks see 32 or 36 characters; any other length is refused.
bool is_uuid_v4(std::string_view text) {
  std::string_view s = text;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == kUrn.size() + 36 && ascii_iequals(s.substr(0, kUrn.size()), kUrn)) s.remove_prefix(kUrn.size());
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  // Without dashes the version digit is at index 12, after 8 + 4 digits. In the dashed form two
  // dashes precede it, which moves it to 14.
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex_digit) && s[12] == '4';
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dash positions of the 8-4-4-4-12 grouping; every other position must be a hex digit.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return s[14] == '4';
}

// Checks nothing itself, so the submission should have passed validate_submission first. Message
// and address go out trimmed, and an unset address or diagnostics leaves its key out of the body
// instead of sending null.
Json api_request(const FeedbackSubmission& s) {
  Json body;
  body["source"] = "app";
  body["category"] = s.category;
  body["message"] = std::string(util::trim_white_space(s.message));
  body["followUpRequested"] = s.allow_contact;
  if (s.contact_email) body["email"] = std::string(util::trim_white_space(*s.contact_email));
  body["diagnosticsConsent"] = s.diagnostics_consent;
  if (s.diagnostics) body["diagnostics"] = *s.diagnostics;
  return body;
}

}  // namespace feedback
