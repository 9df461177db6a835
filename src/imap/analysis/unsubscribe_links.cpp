// Candidate unsubscribe links of a raw message and its RFC 8058 one-click URL.
#include <algorithm>
#include <array>

#include "imap/analysis.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

namespace {

constexpr std::array<string_view, 11> kUnsubscribePhrases = {
    "unsubscribe",    "opt-out",   "opt out",         "manage preferences",  "email preferences", "stop receiving",
    "remove me",      "subscription preferences", "manage subscription", "update preferences", "email settings",
};

constexpr std::size_t kContextWindow = 500;

// CR LF becomes LF; a line break followed by a space or tab becomes one space.
// With `header_only`, stops after the first empty line of the result.
std::string unfold(string_view s, bool header_only = false) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lf = s.find('\n', i);
    if (lf == npos) {
      out.append(s.substr(i));
      break;
    }
    std::size_t line_end = (lf > i && s[lf - 1] == '\r') ? lf - 1 : lf;
    out.append(s.substr(i, line_end - i));
    i = lf + 1;
    if (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      out += ' ';
      ++i;
    } else {
      out += '\n';
      if (header_only && out.size() >= 2 && out[out.size() - 2] == '\n') break;
    }
  }
  return out;
}

struct Base64Chars {
  bool member[256];
  constexpr Base64Chars() : member{} {
    for (const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="; *c; ++c)
      member[static_cast<unsigned char>(*c)] = true;
  }
};
constexpr Base64Chars kBase64Chars;

bool is_base64_char(char c) { return kBase64Chars.member[static_cast<unsigned char>(c)]; }

enum class PartEncoding { None, Base64, QuotedPrintable };

PartEncoding declared_encoding(string_view line) {
  string_view t = text::trim_start(line);
  if (!text::istarts_with(t, "content-transfer-encoding:")) return PartEncoding::None;
  std::string lower = text::ascii_lower(t);
  if (lower.find("base64") != npos) return PartEncoding::Base64;
  if (lower.find("quoted-printable") != npos) return PartEncoding::QuotedPrintable;
  return PartEncoding::None;
}

// A MIME boundary line; "-- " (a signature separator) is not one.
bool is_boundary_line(string_view line) {
  string_view t = text::trim_start(line);
  return t.size() > 2 && t.starts_with("--") && text::space_len(t, 2) == 0;
}

std::string decode_quoted_printable(string_view s) {
  std::string joined = text::replace_all(text::replace_all(s, "=\r\n", ""), "=\n", "");
  std::string bytes;
  bytes.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    char c = joined[i];
    if (c == '=' && i + 2 < joined.size() && text::hex_value(joined[i + 1]) >= 0 && text::hex_value(joined[i + 2]) >= 0) {
      bytes += static_cast<char>(text::hex_value(joined[i + 1]) * 16 + text::hex_value(joined[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::lossy_utf8(bytes);
}

// The message with the body of each part declared base64 or quoted-printable
// replaced by its decoded text, so that links inside can be found. Only
// declared parts are decoded: "=XX" in a plain part or a header is literal
// text (often a URL query) and must stay as written.
std::string decode_parts(string_view message) {
  std::vector<string_view> lines = text::split_lines(message, false);
  std::string out;
  // Decoded binary parts grow by up to half with replacement characters.
  out.reserve(message.size() + message.size() / 2 + 64);
  std::size_t i = 0;
  std::size_t next_blank = 0;  // first blank line at or after the last search start
  bool searched = false;
  while (i < lines.size()) {
    string_view line = lines[i++];
    out.append(line).append("\n");
    PartEncoding encoding = declared_encoding(line);
    if (encoding == PartEncoding::None) continue;
    // Remembered, so that many declarations without a blank line stay linear.
    if (!searched || next_blank < i) {
      next_blank = i;
      while (next_blank < lines.size() && !text::trim(lines[next_blank]).empty()) ++next_blank;
      searched = true;
    }
    std::size_t blank = next_blank;
    if (blank >= lines.size()) continue;
    for (; i <= blank; ++i) out.append(lines[i]).append("\n");
    if (encoding == PartEncoding::Base64) {
      std::string joined;
      for (; i < lines.size(); ++i) {
        string_view t = text::trim(lines[i]);
        if (t.empty() || t.starts_with("--") || !std::all_of(t.begin(), t.end(), is_base64_char)) break;
        joined.append(t);
      }
      auto decoded = text::base64_decode_strict(joined, text::Padding::Canonical);
      if (!decoded) decoded = text::base64_decode_strict(joined, text::Padding::None);
      if (decoded) {
        text::append_lossy_utf8(out, *decoded);
        out += '\n';
      }
    } else {
      std::string part;
      for (; i < lines.size() && !is_boundary_line(lines[i]); ++i) part.append(lines[i]).append("\n");
      out.append(decode_quoted_printable(part));
    }
  }
  return out;
}

// Where unsubscribe wording occurs in one lower-cased text, for window tests in log time.
class WordingIndex {
 public:
  explicit WordingIndex(string_view lower) {
    for (string_view phrase : kUnsubscribePhrases)
      for (std::size_t p = lower.find(phrase); p != npos; p = lower.find(phrase, p + 1))
        hits_.push_back({p, p + phrase.size()});
    std::sort(hits_.begin(), hits_.end());
  }
  bool any() const { return !hits_.empty(); }
  bool within(std::size_t begin, std::size_t end) const {
    auto it = std::lower_bound(hits_.begin(), hits_.end(), std::pair{begin, std::size_t{0}});
    for (; it != hits_.end() && it->first < end; ++it)
      if (it->second <= end) return true;
    return false;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> hits_;
};

std::size_t find_url_start(string_view t, std::size_t from) {
  for (std::size_t p = t.find("http", from); p != npos; p = t.find("http", p + 1))
    if (t.compare(p + 4, 3, "://") == 0 || t.compare(p + 4, 4, "s://") == 0) return p;
  return npos;
}

bool ends_url(string_view t, std::size_t i) {
  char c = t[i];
  return c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' || c == '>' || text::space_len(t, i) > 0;
}

// Adds the http(s) URLs of `t`; with `wording`, only those that have
// unsubscribe wording within 500 bytes.
void scan_urls(string_view t, std::vector<std::string>& links, std::unordered_set<std::string>& seen,
               const WordingIndex* wording) {
  if (wording && !wording->any()) return;
  std::size_t pos = 0;
  while (true) {
    std::size_t start = find_url_start(t, pos);
    if (start == npos) return;
    std::size_t end = start;
    while (end < t.size() && !ends_url(t, end)) ++end;
    pos = std::max(end, start + 8);
    if (wording) {
      std::size_t lo = text::ceil_boundary(t, start > kContextWindow ? start - kContextWindow : 0);
      std::size_t hi = text::floor_boundary(t, std::min(end + kContextWindow, t.size()));
      if (!wording->within(lo, hi)) continue;
    }
    push_url(links, seen, t.substr(start, end - start));
  }
}

// ASCII case-insensitive search for "list-unsubscribe", anchored on its "-"
// so that the scan runs at memchr speed.
std::size_t find_list_unsubscribe(string_view s, std::size_t from) {
  constexpr string_view kName = "list-unsubscribe";
  for (std::size_t dash = s.find('-', from + 4); dash != npos; dash = s.find('-', dash + 1)) {
    std::size_t start = dash - 4;
    if (start >= from && dash + 12 <= s.size() && text::iequals(s.substr(start, kName.size()), kName)) return start;
  }
  return npos;
}

// The bounds of the line around `pos` with its folded continuation lines.
std::pair<std::size_t, std::size_t> logical_line(string_view s, std::size_t pos) {
  auto starts_continuation = [&](std::size_t line_start) {
    return line_start < s.size() && (s[line_start] == ' ' || s[line_start] == '\t');
  };
  std::size_t begin = s.rfind('\n', pos);
  begin = begin == npos ? 0 : begin + 1;
  while (begin > 0 && starts_continuation(begin)) {
    std::size_t prev = begin >= 2 ? s.rfind('\n', begin - 2) : npos;
    begin = prev == npos ? 0 : prev + 1;
  }
  std::size_t end = s.find('\n', pos);
  while (end != npos && starts_continuation(end + 1)) end = s.find('\n', end + 1);
  if (end == npos) return {begin, s.size()};
  return {begin, (end > begin && s[end - 1] == '\r') ? end - 1 : end};
}

// "<a" followed by a space, a tab or a line break (CR LF on the wire).
std::size_t find_anchor(string_view lower, std::size_t from) {
  for (std::size_t p = lower.find("<a", from); p != npos; p = lower.find("<a", p + 1)) {
    char next = p + 2 < lower.size() ? lower[p + 2] : '\0';
    if (next == ' ' || next == '\t' || next == '\n' || next == '\r') return p;
  }
  return npos;
}

// The href value of an opening tag (without "<a" and ">"), as written.
std::optional<string_view> href_value(string_view tag, string_view tag_lower) {
  std::size_t k = tag_lower.find("href");
  if (k == npos) return std::nullopt;
  k += 4;
  while (k < tag.size() && tag[k] == ' ') ++k;
  if (k >= tag.size() || tag[k] != '=') return std::nullopt;
  ++k;
  while (k < tag.size() && tag[k] == ' ') ++k;
  if (k < tag.size() && (tag[k] == '"' || tag[k] == '\'')) {
    std::size_t close = tag.find(tag[k], k + 1);
    return tag.substr(k + 1, close == npos ? npos : close - k - 1);
  }
  std::size_t e = k;
  while (e < tag.size() && tag[e] != '"' && tag[e] != '\'' && tag[e] != '>' && text::space_len(tag, e) == 0) ++e;
  return tag.substr(k, e - k);
}

void scan_anchors(string_view t, string_view lower, std::vector<std::string>& links,
                  std::unordered_set<std::string>& seen) {
  text::Finder tag_end(lower, ">"), anchor_end(lower, "</a");
  std::size_t pos = 0;
  while (true) {
    std::size_t a = find_anchor(lower, pos);
    if (a == npos) return;
    std::size_t tag_start = a + 2;
    std::size_t gt = tag_end.find(tag_start);
    if (gt == npos) {
      pos = tag_start;
      continue;
    }
    std::size_t close = anchor_end.find(gt + 1);
    if (close == npos) {
      pos = gt + 1;
      continue;
    }
    if (is_unsubscribe_text(lower.substr(gt + 1, close - gt - 1))) {
      if (auto href = href_value(t.substr(tag_start, gt - tag_start), lower.substr(tag_start, gt - tag_start)))
        push_url(links, seen, *href);
    }
    pos = close + 1;
  }
}

}  // namespace

bool is_unsubscribe_text(string_view lower) {
  return std::any_of(kUnsubscribePhrases.begin(), kUnsubscribePhrases.end(),
                     [&](string_view p) { return lower.find(p) != npos; });
}

void push_url(std::vector<std::string>& links, std::unordered_set<std::string>& seen, string_view candidate) {
  string_view url = text::trim_chars(text::trim(candidate), "<>\"'(),;");
  std::size_t scheme = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (scheme == 0) return;
  string_view authority = url.substr(scheme);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  string_view host = authority.substr(authority.rfind('@') == npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host.find('.') == npos) return;
  for (char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':'))
      return;
  if (seen.emplace(url).second) links.emplace_back(url);
}

std::vector<std::string> extract_unsubscribe_links(string_view message) {
  std::vector<std::string> links;
  std::unordered_set<std::string> seen;

  // Header pass: every unfolded line that names List-Unsubscribe. Folding
  // never splits the name, so each hit is found in the raw text and only its
  // logical line is unfolded.
  std::size_t scanned_to = 0;
  for (std::size_t hit = find_list_unsubscribe(message, 0); hit != npos;
       hit = find_list_unsubscribe(message, scanned_to)) {
    auto [begin, end] = logical_line(message, hit);
    std::string line = unfold(message.substr(begin, end - begin));
    scan_urls(line, links, seen, nullptr);
    scanned_to = end;
  }

  std::string decoded = decode_parts(message);
  std::string lower = text::ascii_lower(decoded);
  WordingIndex wording(lower);
  scan_urls(decoded, links, seen, &wording);
  scan_anchors(decoded, lower, links, seen);
  return links;
}

std::optional<std::string> extract_one_click_unsubscribe_url(string_view message) {
  std::string unfolded = unfold(message, true);
  string_view block = string_view(unfolded).substr(0, unfolded.find("\n\n"));
  std::optional<std::string> list_unsubscribe;
  bool one_click = false;
  for (string_view line : text::split_lines(block, false)) {
    std::size_t colon = line.find(':');
    if (colon == npos) continue;
    std::string name = text::ascii_lower(text::trim(line.substr(0, colon)));
    string_view value = text::trim(line.substr(colon + 1));
    if (name == "list-unsubscribe")
      list_unsubscribe = std::string(value);
    else if (name == "list-unsubscribe-post" && text::iequals(text::remove_spaces(value), "List-Unsubscribe=One-Click"))
      one_click = true;
  }
  if (!one_click || !list_unsubscribe) return std::nullopt;
  string_view entries = *list_unsubscribe;
  std::size_t start = 0;
  while (start <= entries.size()) {
    std::size_t comma = entries.find(',', start);
    string_view piece = text::trim(entries.substr(start, comma == npos ? npos : comma - start));
    if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') piece = text::trim(piece.substr(1, piece.size() - 2));
    if (text::istarts_with(piece, "https://")) return std::string(piece);
    if (comma == npos) break;
    start = comma + 1;
  }
  return std::nullopt;
}

}  // namespace imap
