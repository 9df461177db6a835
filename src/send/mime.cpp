/*
 * Assembles the reply as one string with CR LF line ends. Header values are checked first, then
 * the body goes in twice, as plain text and as escaped HTML, both in base64 and both ending in the
 * footer. The other helpers prepare values for the headers: message ids, dates, bracketed ids and
 * bare addresses. The web page and the fallback domain are read from the send settings when they
 * are needed.
 */
#include "send/mime.h"

#include "platform/util/url.h"
#include "send/logo.h"
#include "send/settings.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

namespace send {

namespace {

constexpr std::string_view footer_lead = "Sent automatically on my behalf by Tandrel. ";

// Unicode White_Space beyond ASCII, in UTF-8.
constexpr std::string_view wide_spaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the white-space character that ends `t` (0 if none).
std::size_t trailing_space_len(std::string_view t) {
  if (!t.empty() && ascii_space(t.back())) return 1;
  // Whole sequences are compared, so a letter is not cut in half: "à" is C3 A0 and keeps its A0,
  // because only C2 A0 counts as a space.
  for (auto w : wide_spaces)
    if (t.ends_with(w)) return w.size();
  return 0;
}

std::size_t leading_space_len(std::string_view t) {
  if (!t.empty() && ascii_space(t.front())) return 1;
  for (auto w : wide_spaces)
    if (t.starts_with(w)) return w.size();
  return 0;
}

std::string_view trim_end(std::string_view t) {
  while (std::size_t n = trailing_space_len(t)) t.remove_suffix(n);
  return t;
}

std::string_view trim(std::string_view t) {
  while (std::size_t n = leading_space_len(t)) t.remove_prefix(n);
  return trim_end(t);
}

std::string footer_sentence() {
  return fmt::format("{}Smarter inbox triage at {}", footer_lead, send_settings().product_web_page);
}

bool needs_encoded_word(std::string_view subject) {
  for (unsigned char c : subject)
    if (c >= 0x80 || c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string base64_wrapped(std::string_view bytes) { return wrap76(util::base64_encode(bytes)); }

}  // namespace


// The length 3 is spelled out because a view made from the bare literal would stop at the NUL and
// let that byte through.
bool has_crlf_or_nul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// 77 characters give a line of 76, CR LF and a line of 1; substr shortens the last piece by
// itself.
std::string wrap76(std::string_view base64) {
  std::string out;
  out.reserve(base64.size() + base64.size() / 76 * 2);
  for (std::size_t i = 0; i < base64.size(); i += 76) {
    if (i) out += "\r\n";
    out += base64.substr(i, 76);
  }
  return out;
}

std::string html_body(std::string_view body) {
  std::string escaped;
  // Works on one character at a time, so the ampersand of an inserted entity is not escaped again.
  // Quotes stay as they are, since the text stands between tags, where pre-wrap keeps its line
  // breaks.
  for (char c : trim_end(body)) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return fmt::format(
      "<!DOCTYPE html><html><body style=\"margin:0;font-family:-apple-system,Segoe UI,Roboto,Helvetica,Arial,"
      "sans-serif;color:#1a1a1a;\"><div style=\"font-size:15px;line-height:1.5;white-space:pre-wrap;\">{}</div>"
      "<div style=\"margin-top:24px;padding-top:16px;border-top:1px solid #eee;\"><img src=\"cid:{}\" "
      "alt=\"Tandrel\" width=\"160\" style=\"display:block;width:160px;height:auto;border:0;\"><div "
      "style=\"margin-top:8px;font-size:12px;color:#8a8a8a;\">{}<a href=\"{}\" "
      "style=\"color:#db2777;text-decoration:none;\">Smarter inbox triage</a>.</div></div></body></html>",
      escaped, logo_content_id, footer_lead, send_settings().product_web_page);
}

std::expected<std::string, std::string> build_mime(const MimeInput& in) {
  const std::pair<std::string_view, const std::string*> headers[] = {
      {"from", &in.from}, {"to", &in.to}, {"subject", &in.subject}, {"message_id", &in.message_id}, {"date", &in.date}};
  for (const auto& [name, value] : headers)
    if (has_crlf_or_nul(*value))
      return std::unexpected(fmt::format("Refusing to build message: '{}' contains a CR, LF, or NUL byte", name));
  // References repeats the same value, so this one check covers both headers.
  if (in.in_reply_to && has_crlf_or_nul(*in.in_reply_to))
    return std::unexpected(
        std::string("Refusing to build message: 'in_reply_to'/'references' contains a CR, LF, or NUL byte"));

  // One id serves both boundaries; the prefixes keep them apart. Base64 has no hyphen, so no
  // encoded body line can look like a boundary line.
  const std::string u = util::uuid_v4(false);
  const std::string alt = "alt_" + u;
  const std::string rel = "rel_" + u;

  std::string plain = std::string(trim_end(in.body)) + "\n\n" + footer_sentence();
  // Base64 keeps control and non-ASCII bytes out of the header line: "é" is sent as
  // =?utf-8?B?w6k=?=.
  std::string subject = needs_encoded_word(in.subject)
                            ? "=?utf-8?B?" + util::base64_encode(in.subject) + "?="
                            : in.subject;

  std::string m;
  auto line = [&m](std::string_view a, std::string_view b = {}) {
    m += a;
    m += b;
    m += "\r\n";
  };
  line("From: ", in.from);
  line("To: ", in.to);
  line("Subject: ", subject);
  line("Date: ", in.date);
  line("Message-ID: ", in.message_id);
  if (in.in_reply_to) {
    line("In-Reply-To: ", *in.in_reply_to);
    line("References: ", *in.in_reply_to);
  }
  line("Auto-Submitted: auto-replied");
  line("Precedence: bulk");
  line("X-Tandrel-Auto: 1");
  line("MIME-Version: 1.0");
  line("Content-Type: multipart/alternative; boundary=\"" + alt + "\"");
  line("");
  line("--", alt);
  line("Content-Type: text/plain; charset=\"utf-8\"");
  line("Content-Transfer-Encoding: base64");
  line("");
  line(base64_wrapped(plain));
  line("");
  // Mail programs prefer the last alternative they can show, so the HTML comes after the plain
  // text.
  line("--", alt);
  line("Content-Type: multipart/related; boundary=\"" + rel + "\"");
  line("");
  line("--", rel);
  line("Content-Type: text/html; charset=\"utf-8\"");
  line("Content-Transfer-Encoding: base64");
  line("");
  line(base64_wrapped(html_body(in.body)));
  line("");
  line("--", rel);
  line("Content-Type: image/png");
  line("Content-Transfer-Encoding: base64");
  // The id must equal the one behind "cid:" in the HTML, or the image is not found.
  line(fmt::format("Content-ID: <{}>", logo_content_id));
  line(fmt::format("Content-Disposition: inline; filename=\"{}\"", logo_file_name));
  line("");
  line(base64_wrapped(logo_png()));
  line("");
  line("--" + rel + "--");
  line("");
  line("--" + alt + "--");
  return m;
}

// Expects a bare address: all after the last @ is taken as the domain, a closing angle bracket
// included.
std::string message_id_for(std::string_view sender) {
  auto at = sender.rfind('@');
  std::string domain =
      at == sender.npos ? send_settings().fallback_message_id_domain : std::string(sender.substr(at + 1));
  return fmt::format("<{}@{}>", util::uuid_v4(true), domain);
}

// Empty or blank input gives "<>", which a caller has to treat as no id.
std::string bracket_id(std::string_view id) {
  std::string_view t = trim(id);
  if (!t.empty() && t.front() == '<' && t.back() == '>') return std::string(t);
  return fmt::format("<{}>", t);
}

std::string rfc2822_date(std::uint64_t epoch_secs) {
  // The list starts at Thursday because day 0, 1 January 1970, was one; 86400 seconds are day 1
  // and give "Fri, 02 Jan 1970 00:00:00 +0000".
  static constexpr std::string_view days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::uint64_t day_count = epoch_secs / 86400;
  const std::uint64_t secs = epoch_secs % 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{static_cast<long>(day_count)}}};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", days[day_count % 7], unsigned(ymd.day()),
                     months[unsigned(ymd.month()) - 1], int(ymd.year()), secs / 3600, secs / 60 % 60, secs % 60);
}

std::uint64_t now_epoch_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A negative count cast to unsigned would become a huge number and a far-off date.
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

std::string extract_email(std::string_view address) {
  std::string_view t = trim(address);
  auto lt = t.rfind('<');
  auto gt = t.rfind('>');
  // In "Team <x>" the brackets stand at 5 and 7, so one character from 6 is taken; without an
  // ordered pair the whole trimmed text is returned.
  if (lt != t.npos && gt != t.npos && lt < gt) return std::string(trim(t.substr(lt + 1, gt - lt - 1)));
  return std::string(t);
}

}  // namespace send
