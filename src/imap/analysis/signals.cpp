// Sender, address, list, body and automatic-mail signals of a raw message.
#include "imap/analysis.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

// Tries sources in falling order of preference: text before '<', the first comment, the local part
// of the address, and finally the whole trimmed value. The result can still be empty, for instance
// for an empty header.
std::string extract_sender_name(string_view from) {
  std::size_t lt = from.find('<');
  if (lt != npos) {
    // The outer trim exposes the quotes, and the second one removes spaces that were inside them:
    // `" Ann " <a@x>` gives Ann.
    string_view name = text::trim(text::trim_chars(text::trim(from.substr(0, lt)), "\""));
    if (!name.empty()) return std::string(name);
  }
  // The old "address (Name)" form: with no other name, the comment is the name.
  std::string comment;
  std::string uncommented = text::strip_comments_outside_quotes(from, &comment);
  string_view rest = lt == npos ? string_view(uncommented) : from;
  std::size_t at = rest.find('@');
  if (at != npos) {
    if (string_view name = text::trim(comment); !name.empty()) return std::string(name);
    // The local part of the address; text before a "<" is a display name
    // that was empty or only quotes.
    string_view local = rest.substr(0, at);
    if (std::size_t bracket = local.rfind('<'); bracket != npos) local = local.substr(bracket + 1);
    return std::string(text::trim(local));
  }
  return std::string(text::trim(from));
}

// Takes what is between the first '<' and the next '>', or up to the end when the '>' is missing.
// The '@' is the only check made, so the result is not a validated address.
std::optional<std::string> extract_sender_email(string_view from) {
  std::string uncommented;
  string_view candidate = from;
  if (std::size_t lt = from.find('<'); lt != npos) {
    std::size_t gt = from.find('>', lt + 1);
    candidate = from.substr(lt + 1, gt == npos ? npos : gt - lt - 1);
  } else {
    // "address (Name)": the comment is no part of the address.
    uncommented = text::strip_comments_outside_quotes(from);
    candidate = uncommented;
  }
  std::string email = text::unicode_lower(text::trim(candidate));
  if (email.find('@') == npos) return std::nullopt;
  return email;
}

// Bracketed addresses take precedence: the comma split runs only when no bracket pair held an '@'.
// So "a@x, B <b@x>" yields just b@x, while "a@x, b@x" yields both. Repeats are kept.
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
  // The bound includes size() because a trailing comma leaves start there; substr then gives an
  // empty piece and the loop ends.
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

std::optional<std::string> extract_list_id(string_view header_text) {
  // Unfolded: the description often fills the first line and the id the next.
  std::string raw = HeaderIndex(header_text).raw_value("list-id");
  string_view value = text::trim(raw);
  std::size_t lt = value.find('<'), gt = value.rfind('>');
  // Without a well-ordered bracket pair the whole trimmed value serves as the id.
  if (lt != npos && gt != npos && lt < gt) value = text::trim(value.substr(lt + 1, gt - lt - 1));
  if (value.empty()) return std::nullopt;
  return text::lossy_utf8(value);
}

bool has_list_unsubscribe(string_view header_text) {
  for (std::size_t pos = 0; pos <= header_text.size();) {
    std::size_t lf = header_text.find('\n', pos);
    string_view line = header_text.substr(pos, lf == npos ? npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first empty line ends the headers, so body text cannot match.
    if (line.empty()) break;
    if (text::istarts_with(line, "list-unsubscribe:")) {
      // 17 is the length of "list-unsubscribe:".
      if (!text::trim(line.substr(17)).empty()) return true;
      // The value may start on the folded line that follows.
      std::size_t next = lf == npos ? npos : lf + 1;
      // When there is no next line, next is npos and fails the size test, so nothing is read out
      // of range.
      if (next < header_text.size() && (header_text[next] == ' ' || header_text[next] == '\t')) return true;
    }
    if (lf == npos) break;
    pos = lf + 1;
  }
  return false;
}

std::optional<std::string> extract_list_post_email(string_view value) {
  std::string lower = text::unicode_lower(value);
  std::size_t at = lower.find("mailto:");
  if (at == npos) return std::nullopt;
  // Skips the 7 bytes of "mailto:"; the address then runs to '>' or, without one, to the end of
  // the value.
  string_view rest = string_view(lower).substr(at + 7);
  rest = rest.substr(0, rest.find('>'));
  std::string email(text::trim(rest));
  if (email.find('@') == npos) return std::nullopt;
  return email;
}

std::optional<string_view> body_text_view(string_view message) {
  std::size_t size = header_block_size(message);
  if (size == npos) return std::nullopt;
  return body_text_of(message.substr(size));
}

// Returns a view into the argument, so the message buffer must outlive the result. Blank text
// gives nullopt rather than an empty view.
std::optional<string_view> body_text_of(string_view rest) {
  constexpr std::size_t kMaxBody = 500'000;
  // The bytes are capped too: half a million characters of CJK text are
  // one and a half megabytes on the way to the page.
  constexpr std::size_t kMaxBodyBytes = 1'000'000;
  string_view body = text::trim(rest);
  if (body.empty()) return std::nullopt;
  // A text has at least as many bytes as characters, so a body within kMaxBody bytes needs no
  // counting. The byte cap still matters after this step: 400,000 three-byte characters pass the
  // character cap, but their 1,200,000 bytes are then cut to 999,999, the last whole character
  // below the limit.
  if (body.size() > kMaxBody) body = text::first_chars(body, kMaxBody);
  if (body.size() > kMaxBodyBytes) body = body.substr(0, text::floor_boundary(body, kMaxBodyBytes));
  return body;
}

std::optional<std::string> extract_body_text(string_view message) {
  PageBody p = page_body(message);
  if (p.body.empty()) return std::nullopt;
  return std::move(p.body);
}

AutoFlags detect_auto_flags(const HeaderIndex& headers) {
  std::string auto_submitted = headers.decoded("auto-submitted");
  std::string own_auto = headers.decoded("x-tandrel-auto");
  std::string precedence = text::ascii_lower(text::trim(headers.decoded("precedence")));
  string_view submitted = text::trim(auto_submitted);
  AutoFlags flags;
  // Any value other than "no" counts as automatic, and so does any non-blank value of the second
  // header.
  flags.auto_submitted =
      (!submitted.empty() && !text::iequals(submitted, "no")) || !text::trim(own_auto).empty();
  flags.bulk = precedence == "bulk" || precedence == "list" || precedence == "junk";
  return flags;
}

AutoFlags detect_auto_flags(string_view raw) { return detect_auto_flags(HeaderIndex(raw)); }

}  // namespace imap
