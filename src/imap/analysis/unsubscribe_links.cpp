// Candidate unsubscribe links of a raw message and its RFC 8058 one-click URL.
#include <algorithm>
#include <array>

#include "imap/analysis.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

namespace {

const text::PhraseSet kUnsubscribePhrases = {
    "unsubscribe",    "opt-out",   "opt out",         "manage preferences",  "email preferences", "stop receiving",
    "remove me",      "subscription preferences", "manage subscription", "update preferences", "email settings",
};

constexpr std::size_t kContextWindow = 500;

// CR LF becomes LF; a line break followed by a space or tab becomes one space.
// With `header_only`, stops after the first empty line of the result.
std::string unfold(string_view s, bool header_only = false) {
  std::string out;
  // The header alone is usually a small part of the message.
  if (!header_only) out.reserve(s.size());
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

PartEncoding declared_encoding(const HeaderIndex& headers) {
  std::string value = text::ascii_lower(headers.raw_value("content-transfer-encoding"));
  if (value.find("base64") != npos) return PartEncoding::Base64;
  if (value.find("quoted-printable") != npos) return PartEncoding::QuotedPrintable;
  return PartEncoding::None;
}

struct ContentType {
  std::string type;  // lower case, "" when absent
  std::string boundary;
};

ContentType content_type(const HeaderIndex& headers) {
  std::string value = headers.raw_value("content-type");
  string_view v = value;
  ContentType ct;
  std::size_t semi = v.find(';');
  ct.type = text::ascii_lower(text::trim(v.substr(0, semi)));
  std::size_t i = semi == npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    string_view name = text::trim(v.substr(name_start, i - name_start));
    if (i >= v.size() || v[i] != '=') continue;
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string param;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        param += v[i];
      }
      ++i;
    } else {
      while (i < v.size() && v[i] != ';' && v[i] != ' ' && v[i] != '\t') param += v[i++];
    }
    if (ct.boundary.empty() && text::iequals(name, "boundary")) ct.boundary = std::move(param);
  }
  return ct;
}

// Text and HTML are read; so is a part without a (valid) type, which counts
// as plain text. A calendar's links are its organiser's, not a way out of a list.
bool is_text_type(string_view type) {
  if (type.empty() || type.find('/') == npos) return true;
  if (type == "text/calendar") return false;
  if (type.starts_with("text/") || type == "application/xhtml+xml") return true;
  return type.starts_with("message/") && type != "message/rfc822" && type != "message/global";
}

// Appends the decoded text; the runs between "=" are copied whole.
void append_quoted_printable(std::string& out, string_view s) {
  std::string joined = text::replace_all(text::replace_all(s, "=\r\n", ""), "=\n", "");
  std::string bytes;
  bytes.reserve(joined.size());
  const string_view j = joined;
  for (std::size_t i = 0; i < j.size();) {
    std::size_t eq = j.find('=', i);
    if (eq == npos) {
      bytes.append(j.substr(i));
      break;
    }
    bytes.append(j.substr(i, eq - i));
    if (eq + 2 < j.size() && text::hex_value(j[eq + 1]) >= 0 && text::hex_value(j[eq + 2]) >= 0) {
      bytes += static_cast<char>(text::hex_value(j[eq + 1]) * 16 + text::hex_value(j[eq + 2]));
      i = eq + 3;
    } else {
      bytes += '=';
      i = eq + 1;
    }
  }
  text::append_lossy_utf8(out, bytes);
}

// The decoded text parts of a message, one after the other.
struct TextParts {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

void end_line(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// A text part's body after its transfer decoding. Base64 is read as far as
// its lines stay in the alphabet; what follows in the part is taken as written.
void append_text_part(string_view body, PartEncoding encoding, TextParts& parts) {
  std::string& out = parts.text;
  const std::size_t start = out.size();
  if (encoding == PartEncoding::QuotedPrintable) {
    append_quoted_printable(out, body);
  } else if (encoding == PartEncoding::Base64) {
    std::string joined;
    std::size_t pos = 0;
    while (pos < body.size()) {
      std::size_t lf = body.find('\n', pos);
      string_view t = text::trim(body.substr(pos, lf == npos ? npos : lf - pos));
      if (t.empty() && joined.empty()) {
        pos = lf == npos ? body.size() : lf + 1;
        continue;
      }
      if (t.empty() || t.starts_with("--") || !std::all_of(t.begin(), t.end(), is_base64_char)) break;
      joined.append(t);
      pos = lf == npos ? body.size() : lf + 1;
    }
    auto decoded = text::base64_decode_strict(joined, text::Padding::Canonical);
    if (!decoded) decoded = text::base64_decode_strict(joined, text::Padding::None);
    if (decoded) {
      text::append_lossy_utf8(out, *decoded);
      out += '\n';
    }
    out.append(body.substr(pos));
  } else {
    out.append(body);
  }
  end_line(out);
  parts.ranges.emplace_back(start, out.size());
}

constexpr int kMaxDepth = 32;

void collect_text(string_view entity, int depth, TextParts& out, bool digest_child = false);

// The parts between the delimiter lines of `boundary`; false when there is none.
bool collect_multipart(string_view body, const std::string& boundary, int depth, TextParts& out, bool digest) {
  const std::string delimiter = "--" + boundary;
  std::size_t part_start = npos;
  bool found = false;
  for (std::size_t hit = body.find(delimiter); hit != npos; hit = body.find(delimiter, hit + 1)) {
    if (hit != 0 && body[hit - 1] != '\n') continue;
    std::size_t after = hit + delimiter.size();
    bool close = body.compare(after, 2, "--") == 0;
    std::size_t eol = body.find('\n', after);
    std::size_t line_end = eol == npos ? body.size() : eol;
    string_view tail = body.substr(after + (close ? 2 : 0), line_end - std::min(line_end, after + (close ? 2 : 0)));
    if (tail.find_first_not_of(" \t\r") != npos) continue;  // a longer boundary that begins the same
    found = true;
    if (part_start != npos) {
      // The line break before a delimiter belongs to the delimiter.
      std::size_t end = hit;
      if (end > part_start && body[end - 1] == '\n') --end;
      if (end > part_start && body[end - 1] == '\r') --end;
      collect_text(body.substr(part_start, end - part_start), depth + 1, out, digest);
    }
    if (close) return true;
    part_start = eol == npos ? body.size() : eol + 1;
  }
  if (part_start != npos) collect_text(body.substr(part_start), depth + 1, out, digest);
  return found;
}

// The decoded text of every text part of an entity given as its header index
// and its body, in order.
void collect_entity(const HeaderIndex& headers, string_view body, int depth, TextParts& out, bool digest_child = false) {
  ContentType ct = content_type(headers);
  // A digest's part without a type is a message.
  if (digest_child && ct.type.empty()) return;
  if (depth < kMaxDepth) {
    if (ct.type.starts_with("multipart/") && !ct.boundary.empty() && collect_multipart(body, ct.boundary, depth, out, ct.type == "multipart/digest"))
      return;
  }
  // An attached message or file is not this message's own text: a forwarded
  // newsletter's links are its list's.
  if (ct.type == "message/rfc822" || ct.type == "message/global") return;
  if (depth > 0 && text::istarts_with(text::trim(headers.raw_value("content-disposition")), "attachment")) return;
  // A multipart without a usable boundary is read as text, as it stands.
  if (!is_text_type(ct.type) && !ct.type.starts_with("multipart/")) return;
  append_text_part(body, declared_encoding(headers), out);
}

// The same for `entity` (a header block, then its body).
void collect_text(string_view entity, int depth, TextParts& out, bool digest_child) {
  HeaderIndex headers(entity);
  if (headers.block_end() == npos) return;
  std::size_t lf = entity.find('\n', headers.block_end());
  string_view body = lf == npos ? string_view() : entity.substr(lf + 1);
  collect_entity(headers, body, depth, out, digest_child);
}

// Where unsubscribe wording occurs in one lower-cased text, for window tests in log time.
class WordingIndex {
 public:
  explicit WordingIndex(string_view lower) {
    const auto& phrases = kUnsubscribePhrases.phrases();
    kUnsubscribePhrases.each(lower, [&](std::size_t k, std::size_t p) {
      hits_.push_back({p, p + phrases[k].size()});
      return true;
    });
    // By position already, as within's search needs.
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
  for (std::size_t p = text::find(t, "http", from); p != npos; p = text::find(t, "http", p + 1))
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
  for (std::size_t p = text::find(lower, "<a", from); p != npos; p = text::find(lower, "<a", p + 1)) {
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

bool is_unsubscribe_text(string_view lower) { return kUnsubscribePhrases.any(lower); }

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

namespace {

// Every unfolded line of `s` that names List-Unsubscribe. Folding never
// splits the name, so each hit is found in the raw text and only its logical
// line is unfolded.
void scan_list_unsubscribe_lines(string_view s, std::vector<std::string>& links, std::unordered_set<std::string>& seen) {
  std::size_t scanned_to = 0;
  for (std::size_t hit = find_list_unsubscribe(s, 0); hit != npos; hit = find_list_unsubscribe(s, scanned_to)) {
    auto [begin, end] = logical_line(s, hit);
    std::string line = unfold(s.substr(begin, end - begin));
    scan_urls(line, links, seen, nullptr);
    scanned_to = end;
  }
}

// The body passes read the text parts only (headers belong to the header
// pass), each part on its own: wording in one part says nothing of a URL in
// another.
void scan_text_parts(const TextParts& parts, std::vector<std::string>& links, std::unordered_set<std::string>& seen) {
  const std::string lower = text::ascii_lower(parts.text);
  std::vector<string_view> texts, lowers;
  for (auto [b, e] : parts.ranges) {
    texts.push_back(string_view(parts.text).substr(b, e - b));
    lowers.push_back(string_view(lower).substr(b, e - b));
  }
  for (std::size_t k = 0; k < texts.size(); ++k) {
    WordingIndex wording(lowers[k]);
    scan_urls(texts[k], links, seen, &wording);
  }
  for (std::size_t k = 0; k < texts.size(); ++k) scan_anchors(texts[k], lowers[k], links, seen);
}

}  // namespace

// A List-Unsubscribe line counts in the header block and in the message's
// own text parts (a forward quoting a newsletter's headers); never in an
// attached message or a calendar, which are someone else's.
std::vector<std::string> extract_unsubscribe_links(string_view message) {
  const HeaderIndex headers(message);
  const std::size_t end = headers.block_end();
  string_view header = message.substr(0, end);
  string_view body;
  if (end != npos) {
    std::size_t lf = message.find('\n', end);
    body = lf == npos ? string_view() : message.substr(lf + 1);
  }
  return extract_unsubscribe_links(headers, header, body);
}

std::vector<std::string> extract_unsubscribe_links(const HeaderIndex& headers, string_view header, string_view body) {
  std::vector<std::string> links;
  std::unordered_set<std::string> seen;
  scan_list_unsubscribe_lines(header, links, seen);
  TextParts parts;
  collect_entity(headers, body, 0, parts);
  for (auto [b, e] : parts.ranges) scan_list_unsubscribe_lines(string_view(parts.text).substr(b, e - b), links, seen);
  scan_text_parts(parts, links, seen);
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
