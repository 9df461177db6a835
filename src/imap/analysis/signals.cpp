// Sender, address, list, body and automatic-mail signals of a raw message.
#include "imap/analysis.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

std::string extract_sender_name(string_view from) {
  std::size_t lt = from.find('<');
  if (lt != npos) {
    string_view name = text::trim(text::trim_chars(text::trim(from.substr(0, lt)), "\""));
    if (!name.empty()) return std::string(name);
  }
  std::size_t at = from.find('@');
  if (at != npos) {
    // The local part of the address; text before a "<" is a display name
    // that was empty or only quotes.
    string_view local = from.substr(0, at);
    if (std::size_t bracket = local.rfind('<'); bracket != npos) local = local.substr(bracket + 1);
    return std::string(text::trim(local));
  }
  return std::string(text::trim(from));
}

std::optional<std::string> extract_sender_email(string_view from) {
  string_view candidate = from;
  if (std::size_t lt = from.find('<'); lt != npos) {
    std::size_t gt = from.find('>', lt + 1);
    candidate = from.substr(lt + 1, gt == npos ? npos : gt - lt - 1);
  }
  std::string email = text::unicode_lower(text::trim(candidate));
  if (email.find('@') == npos) return std::nullopt;
  return email;
}

std::vector<std::string> extract_emails_from_header(string_view value) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t lt = value.find('<', pos);
    if (lt == npos) break;
    std::size_t gt = value.find('>', lt + 1);
    if (gt == npos) break;
    std::string email = text::unicode_lower(text::trim(value.substr(lt + 1, gt - lt - 1)));
    if (email.find('@') != npos) out.push_back(std::move(email));
    pos = gt + 1;
  }
  if (!out.empty()) return out;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    string_view piece = value.substr(start, comma == npos ? npos : comma - start);
    std::string email = text::unicode_lower(text::trim(piece));
    if (email.find('@') != npos && email.find(' ') == npos) out.push_back(std::move(email));
    if (comma == npos) break;
    start = comma + 1;
  }
  return out;
}

namespace {

// The lines before the first empty line (a CR before each LF removed).
std::vector<string_view> header_block_lines(string_view s) {
  std::vector<string_view> lines;
  for (string_view line : text::split_lines(s, true)) {
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::optional<std::string> extract_list_id(string_view header_text) {
  for (string_view line : header_block_lines(header_text)) {
    if (!text::istarts_with(line, "list-id:")) continue;
    string_view value = text::trim(line.substr(8));
    std::size_t lt = value.find('<'), gt = value.rfind('>');
    if (lt != npos && gt != npos && lt < gt) value = text::trim(value.substr(lt + 1, gt - lt - 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> extract_list_post_email(string_view value) {
  std::string lower = text::unicode_lower(value);
  std::size_t at = lower.find("mailto:");
  if (at == npos) return std::nullopt;
  string_view rest = string_view(lower).substr(at + 7);
  rest = rest.substr(0, rest.find('>'));
  std::string email(text::trim(rest));
  if (email.find('@') == npos) return std::nullopt;
  return email;
}

std::optional<std::string> extract_body_text(string_view message) {
  constexpr std::size_t kMaxBody = 500'000;
  std::size_t sep = message.find("\r\n\r\n");
  std::size_t sep_len = 4;
  if (sep == npos) {
    sep = message.find("\n\n");
    sep_len = 2;
  }
  if (sep == npos) return std::nullopt;
  string_view body = text::trim(message.substr(sep + sep_len));
  if (body.empty()) return std::nullopt;
  if (body.size() > kMaxBody) body = text::first_chars(body, kMaxBody);
  return text::lossy_utf8(body);
}

AutoFlags detect_auto_flags(string_view raw) {
  auto header = [&](string_view name) { return normalize_header_value(parse_header_raw(raw, name)); };
  std::string auto_submitted = header("auto-submitted");
  std::string own_auto = header("x-tandrel-auto");
  std::string precedence = text::ascii_lower(text::trim(header("precedence")));
  string_view submitted = text::trim(auto_submitted);
  AutoFlags flags;
  flags.auto_submitted =
      (!submitted.empty() && !text::iequals(submitted, "no")) || !text::trim(own_auto).empty();
  flags.bulk = precedence == "bulk" || precedence == "list" || precedence == "junk";
  return flags;
}

}  // namespace imap
