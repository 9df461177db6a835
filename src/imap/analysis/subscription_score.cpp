// How much a raw message looks like subscription mail, as one signed score.
#include <algorithm>
#include <array>

#include "imap/analysis.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

namespace {

// Commercial bulk-mail services as they name themselves in X-Mailer / User-Agent.
constexpr std::array<string_view, 14> kSendingSoftware = {
    "mailchimp", "sendgrid",   "constant contact", "campaign monitor", "mailgun",  "sendinblue", "brevo",
    "klaviyo",   "hubspot",    "marketo",          "mailjet",          "postmark", "sparkpost",  "exacttarget",
};

// Bounce-handling domains of the same services, as they appear in Return-Path.
constexpr std::array<string_view, 12> kReturnPathDomains = {
    "mcsv.net",         "mcdlv.net",      "rsgsv.net",      "mandrillapp.com", "sendgrid.net",    "mailgun.org",
    "amazonses.com",    "sparkpostmail.com", "createsend.com", "exacttarget.com", "sendinblue.com", "mailjet.com",
};

// The wording that lowers the score, in three groups: security, transactional
// and sensitive mail, in that order.
const text::PhraseSet kWording = {
    // security
    "verification code", "login attempt", "suspicious activity", "password reset", " mfa ", " 2fa ",
    "one-time code", "one-time password", "two-factor", "authenticate your", "confirm your identity",
    // transactional
    "receipt", "invoice", "order confirmation", "shipping update", "tracking number", "your order", "order #",
    "order number", "payment confirmation", "purchase confirmation",
    // sensitive
    "patient portal", "lab results", "court notice", "bank statement", "tax document", "account statement",
    "medical record", "prescription",
};
constexpr std::size_t kTransactionalFrom = 11, kSensitiveFrom = 21;
enum Worded : unsigned { kSecurity = 1, kTransactional = 2, kSensitive = 4, kAllWorded = 7 };

// Which groups of kWording occur in `hay`, added to `found`.
void add_worded(string_view hay, unsigned& found) {
  if (found == kAllWorded) return;
  kWording.each(hay, [&](std::size_t k, std::size_t) {
    found |= k >= kSensitiveFrom ? kSensitive : k >= kTransactionalFrom ? kTransactional : kSecurity;
    return found != kAllWorded;
  });
}

constexpr std::size_t kBodyWindow = 5000;

template <std::size_t N>
bool contains_any(string_view hay, const std::array<string_view, N>& needles) {
  for (string_view n : needles)
    if (text::find(hay, n) != npos) return true;
  return false;
}

// Value of the first line starting with `name`; no unfolding, and a longer
// header name with the same beginning answers when its line comes first.
std::string get_header(string_view block, string_view name) {
  for (std::size_t pos = 0; pos <= block.size();) {
    std::size_t lf = block.find('\n', pos);
    string_view line = block.substr(pos, lf == npos ? npos : lf - pos);
    if (lf != npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf == npos ? block.size() + 1 : lf + 1;
    if (!line.starts_with(name)) continue;
    string_view rest = line.substr(name.size());
    while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
    return std::string(text::trim(rest));
  }
  return {};
}

}  // namespace

int score_subscription(string_view message) {
  std::size_t sep = message.find("\r\n\r\n");
  if (sep == npos) sep = message.find("\n\n");
  std::string block = sep == npos ? std::string() : text::unicode_lower(message.substr(0, sep));

  // Lower-casing can shrink a character to a third of its bytes, so four
  // windows of the original always cover one window of lower-cased text.
  std::size_t body_start = sep == npos ? 0 : sep;
  string_view body_source = message.substr(body_start);
  // An ASCII window lower-cases byte for byte: no need to read further.
  string_view window = body_source.substr(0, kBodyWindow);
  bool ascii = std::all_of(window.begin(), window.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string body;
  if (ascii) {
    body = text::ascii_lower(window);
  } else {
    body = text::unicode_lower(body_source.substr(0, text::floor_boundary(body_source, 4 * kBodyWindow)));
    body.resize(text::floor_boundary(body, kBodyWindow));
  }

  int score = 0;
  if (!get_header(block, "list-unsubscribe").empty()) score += 50;
  if (!get_header(block, "list-id").empty()) score += 40;
  std::string precedence = get_header(block, "precedence");
  if (precedence == "bulk" || precedence == "list" || precedence == "junk") score += 30;
  if (!get_header(block, "feedback-id").empty()) score += 20;
  std::string auto_submitted = get_header(block, "auto-submitted");
  if (auto_submitted.find("auto-generated") != npos || auto_submitted.find("auto-replied") != npos) score += 10;
  std::string mailer = get_header(block, "x-mailer");
  if (mailer.empty()) mailer = get_header(block, "user-agent");
  if (contains_any(mailer, kSendingSoftware)) score += 10;
  if (contains_any(get_header(block, "return-path"), kReturnPathDomains)) score += 20;

  std::string subject = get_header(block, "subject");
  unsigned worded = 0;
  add_worded(subject, worded);
  add_worded(body, worded);
  if (worded & kSecurity) score -= 100;
  if (worded & kTransactional) score -= 60;
  if (worded & kSensitive) score -= 80;
  return score;
}

}  // namespace imap
