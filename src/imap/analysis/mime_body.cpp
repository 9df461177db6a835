// The body as the page reads it. The page undoes transfer encodings and
// charsets itself; what it cannot do is read 8-bit text that crossed as
// UTF-8 with its bytes replaced, or a charset the web reads as nothing, so
// those parts are read here, once, from the raw bytes, and say utf-8 from
// then on. Everything else stays byte for byte as it came, and only text
// parts are looked at: an attachment's bytes are passed over.
#include <algorithm>
#include <array>

#include "imap/analysis.h"
#include "imap/analysis/charsets.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

namespace {

using text::is_ascii;

// Deeper nesting than any mailer writes is left as it is.
constexpr int kMaxDepth = 16;

// The body handed to the page: at most this many characters, and bytes.
constexpr std::size_t kMaxBodyChars = 500'000;
constexpr std::size_t kMaxBodyBytes = 1'000'000;

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct ContentType {
  std::string type;  // "text/plain", lower case; empty when the field is absent or unreadable
  std::optional<std::string> charset;
  std::string boundary;
};

// The parameters outside quoted strings, quotes and escapes resolved.
ContentType parse_content_type(string_view value) {
  ContentType ct;
  std::size_t semi = value.find(';');
  ct.type = text::ascii_lower(text::trim(value.substr(0, semi)));
  std::size_t i = semi;
  while (i != npos && i < value.size()) {
    ++i;  // past ';'
    std::size_t eq = value.find('=', i);
    if (eq == npos) break;
    std::string name = text::ascii_lower(text::trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && is_lwsp(value[j])) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      // A token ends at white space (a comment may follow), as the page reads it.
      string_view token = value.substr(j, i == npos ? npos : i - j);
      v = std::string(token.substr(0, token.find_first_of(" \t\r\n")));
    }
    if (name == "charset" && !ct.charset) ct.charset = v;
    if (name == "boundary" && ct.boundary.empty()) ct.boundary = v;
  }
  return ct;
}

bool identity_encoding(string_view cte) {
  std::string e = text::ascii_lower(text::trim(cte));
  return e != "quoted-printable" && e != "base64";
}

// The field with its charset parameter saying utf-8, added when it has none.
std::string with_utf8_charset(string_view field) {
  const std::size_t n = field.size();
  bool quoted = false;
  for (std::size_t i = field.find(':'); i != npos && i < n; ++i) {
    char c = field[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (c != ';') continue;
    std::size_t k = i + 1;
    while (k < n && is_lwsp(field[k])) ++k;
    if (!text::istarts_with(field.substr(k), "charset")) continue;
    k += 7;
    while (k < n && (field[k] == ' ' || field[k] == '\t')) ++k;
    if (k >= n || field[k] != '=') continue;
    ++k;
    while (k < n && is_lwsp(field[k])) ++k;
    std::size_t end = k;
    if (end < n && field[end] == '"') {
      for (++end; end < n && field[end] != '"'; ++end)
        if (field[end] == '\\') ++end;
      end = std::min(end + 1, n);
    } else {
      while (end < n && field[end] != ';' && field[end] != '(' && !is_lwsp(field[end])) ++end;
    }
    return std::string(field.substr(0, k)) + "utf-8" + std::string(field.substr(end));
  }
  string_view kept = field;
  while (!kept.empty() && is_lwsp(kept.back())) kept.remove_suffix(1);
  return std::string(kept) + (kept.ends_with(';') ? " charset=utf-8" : "; charset=utf-8");
}

// What a piece of text is read as, so that the core finds the header block
// where the page finds it: a part of a multipart, or a message (inside a
// message/rfc822 part, or a whole file), whose first lines are its header.
enum class Shape { kPart, kMessage };

enum class Needed { kContentType, kMime };

bool needed_field(string_view line, Needed needed) {
  std::size_t colon = line.find(':');
  if (colon == npos) return false;
  string_view name = line.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (needed == Needed::kContentType) return text::ascii_lower(name) == "content-type";
  if (text::ascii_lower(name) == "mime-version") return true;
  if (!text::istarts_with(name, "content-")) return false;
  return std::all_of(name.begin() + 8, name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; });
}

// Whether the page takes `block` (lines up to a blank line) for a header
// block: every line a field or a fold, one of them a field `needed` names.
bool header_like(string_view block, Needed needed) {
  if (block.ends_with('\n')) block.remove_suffix(block.ends_with("\r\n") ? 2 : 1);
  bool found = false;
  for (std::size_t pos = 0; pos <= block.size();) {
    std::size_t lf = block.find('\n', pos);
    string_view line = block.substr(pos, lf == npos ? npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
      std::size_t i = 0;
      auto alnum = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
      if (line.empty() || !alnum(line[0])) return false;
      while (i < line.size() && (alnum(line[i]) || line[i] == '_' || line[i] == '.' || line[i] == '-')) ++i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size() || line[i] != ':') return false;
      found = found || needed_field(line, needed);
    }
    if (lf == npos) break;
    pos = lf + 1;
  }
  return found;
}

// Where the page ends a header block inside a message: at the first line
// that is empty, or white space alone before a line that is neither a field
// nor a fold, with its line break (`sep` its length).
struct Block {
  std::size_t end = npos, sep = 0;
};

Block page_block(string_view s) {
  if (s.starts_with("\n") || s.starts_with("\r\n")) return {0, s[0] == '\n' ? 1u : 2u};
  for (std::size_t nl = s.find('\n'); nl != npos; nl = s.find('\n', nl + 1)) {
    std::size_t i = nl + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == '\r') ++i;
    if (i < s.size() && s[i] == '\n' && (i == nl + 1 || (i == nl + 2 && s[nl + 1] == '\r') || blank_line_ends_block(s, i + 1)))
      return {nl + 1, i + 1 - (nl + 1)};
  }
  return {};
}

// One line of a multipart body that is a delimiter of `boundary`: where it
// starts and whether it closes the multipart; npos when none follows `from`.
struct Delimiter {
  std::size_t start = npos, next = npos;  // the line, and where the line after it starts
  bool close = false;
};

Delimiter find_delimiter(string_view body, string_view dash_boundary, std::size_t from) {
  // The first byte of a delimiter is rare in encoded attachments: memchr
  // leaps over them faster than memmem.
  for (std::size_t at = from; (at = body.find(dash_boundary, at)) != npos; ++at) {
    if (at != 0 && body[at - 1] != '\n') continue;
    std::size_t i = at + dash_boundary.size();
    Delimiter d{at, npos, false};
    if (body.compare(i, 2, "--") == 0) {
      d.close = true;
      i += 2;
    }
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r')) ++i;
    if (i < body.size() && body[i] != '\n') continue;  // a longer boundary that starts alike
    d.next = i < body.size() ? i + 1 : body.size();
    return d;
  }
  return {};
}

// The changes the page needs, as replacements of pieces of the source, in
// source order: a body nothing needs changing in is handed on as it lies,
// and only text parts are ever looked at byte by byte.
struct Walk {
  string_view src;
  // The message's header block and body, where the charset of raw 8-bit
  // header bytes is looked for, only when some are not UTF-8.
  const HeaderIndex* top = nullptr;
  string_view top_body;
  // Output bytes past which nothing is read: the answer is cut before them.
  std::size_t cap = npos;
  // Whether each text part is cut to what the page keeps of a body.
  bool cut_parts = false;
  struct Edit {
    std::size_t at, len;
    std::string text;
  };
  std::vector<Edit> edits;
  std::ptrdiff_t growth = 0;
  std::size_t stop_at = npos;  // the source is cut here

  std::size_t at(string_view piece) const { return static_cast<std::size_t>(piece.data() - src.data()); }
  void replace(string_view piece, std::string text) {
    growth += static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(piece.size());
    edits.push_back({at(piece), piece.size(), std::move(text)});
  }
  bool stopped() const { return stop_at != npos; }
  string_view header_encoding() {
    if (!encoding_) encoding_ = top ? raw_header_encoding(*top, top_body) : "windows-1252";
    return *encoding_;
  }
  std::optional<string_view> encoding_;
  // Output bytes left before the cap for what starts at `piece`; npos: no cap.
  std::size_t room(string_view piece) const {
    if (cap == npos) return npos;
    std::ptrdiff_t out = static_cast<std::ptrdiff_t>(at(piece)) + growth;
    return out >= static_cast<std::ptrdiff_t>(cap) ? 0 : cap - static_cast<std::size_t>(out);
  }
  std::string build() const {
    std::string out;
    std::size_t end = std::min(stop_at, src.size()), pos = 0;
    out.reserve(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(end) + growth)));
    for (const Edit& e : edits) {
      if (e.at >= end) break;
      out.append(src.substr(pos, e.at - pos)).append(e.text);
      pos = e.at + e.len;
    }
    if (pos < end) out.append(src.substr(pos, end - pos));
    return out;
  }
};

void walk_part(Walk& w, string_view part, int depth, bool digest_child, Shape shape);

void walk_multipart(Walk& w, string_view body, string_view boundary, bool digest, int depth) {
  const std::string dash = "--" + std::string(boundary);
  Delimiter d = find_delimiter(body, dash, 0);
  while (d.start != npos && !d.close && !w.stopped()) {
    Delimiter next = find_delimiter(body, dash, d.next);
    // The line break before a delimiter belongs to the delimiter.
    std::size_t end = next.start == npos ? body.size() : next.start;
    if (next.start != npos && end > d.next && body[end - 1] == '\n') {
      --end;
      if (end > d.next && body[end - 1] == '\r') --end;
    }
    walk_part(w, body.substr(d.next, end - d.next), depth + 1, digest, Shape::kPart);
    d = next;
  }
}

// What the page must be told about an entity whose body was read here.
enum class Rewrite { kNone, kCharset, kCharsetAndEncoding };

std::string base64_bytes(string_view body) {
  std::string out;
  out.reserve(body.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : body) {
    int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (c == '=') break;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) out += static_cast<char>(bits >> 4);
  if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

std::string quoted_printable_bytes(string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '=' && i + 1 < body.size() && (body[i + 1] == '\n' || body[i + 1] == '\r')) {
      i += body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n' ? 2 : 1;
    } else if (c == '=' && i + 2 < body.size() && text::hex_value(body[i + 1]) >= 0 && text::hex_value(body[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_value(body[i + 1]) * 16 + text::hex_value(body[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Raw 8-bit bytes inside quoted-printable written as the escapes they stand
// for: the page reads the part's bytes before its charset, and a raw byte
// would not survive the way there.
std::string escaped_8bit(string_view body) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(body.size() + 64);
  for (char c : body) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += '=';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

// The text of a text part's bytes: valid UTF-8 with non-ASCII bytes is UTF-8
// whatever a legacy label says; a byte order mark counts where the label is
// Unicode or absent, or where the bytes after it agree with it.
std::string read_text(string_view bytes, std::optional<string_view> encoding) {
  const bool unicode_label = !encoding || *encoding == "utf-8" || encoding->starts_with("utf-16");
  if (bytes.starts_with("\xEF\xBB\xBF") && (unicode_label || text::is_valid_utf8(bytes)))
    return utf8_or_windows_1252(bytes.substr(3));
  if ((bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) && unicode_label)
    return decode_in_encoding(bytes, "utf-16le", true);
  if (!encoding) return decode_in_encoding(bytes, fallback_encoding(bytes));
  if (*encoding == "utf-8") return utf8_or_windows_1252(bytes);
  if (!encoding->starts_with("utf-16") && !is_ascii(bytes) && text::is_valid_utf8(bytes)) return std::string(bytes);
  return decode_in_encoding(bytes, *encoding);
}

// The first `room` output bytes' worth of `bytes` (npos: all of it) and
// whether that is all of it: no character takes more than eight bytes.
std::pair<string_view, bool> readable_prefix(string_view bytes, std::size_t room) {
  if (room == npos || room >= bytes.size() / 8 + 16) return {bytes, true};
  return {bytes.substr(0, room * 8 + 16), false};
}

// The start of an encoded `body` of at least `max` bytes, to the end of a
// line so that no escape or base64 group is split; all of it when shorter.
string_view encoded_prefix(string_view body, std::size_t max) {
  if (max >= body.size()) return body;
  std::size_t lf = body.find('\n', max);
  return lf == npos ? body : body.substr(0, lf + 1);
}

// `piece` without a UTF-8 character its cut split at the end, so that UTF-8
// cut anywhere still reads as UTF-8 and not in a legacy label.
string_view whole_utf8_chars(string_view piece) {
  std::size_t j = piece.size();
  while (j > 0 && piece.size() - j < 3 && (static_cast<unsigned char>(piece[j - 1]) & 0xC0) == 0x80) --j;
  if (j > 0 && (static_cast<unsigned char>(piece[j - 1]) & 0xC0) == 0xC0) return piece.substr(0, j - 1);
  return piece;
}

// Appends nothing: records what the page must read differently in the
// entity's body, and says what its header must now say.
Rewrite walk_entity(Walk& w, string_view ct_value, string_view cte, string_view body, int depth, bool digest_child) {
  ContentType ct = parse_content_type(ct_value);
  if (ct.type.empty() || ct.type.find('/') == npos) ct.type = digest_child ? "message/rfc822" : "text/plain";
  if (depth > kMaxDepth) return Rewrite::kNone;
  if (ct.type.starts_with("multipart/") && !ct.boundary.empty()) {
    walk_multipart(w, body, ct.boundary, ct.type == "multipart/digest", depth);
    return Rewrite::kNone;
  }
  const std::string encoding_name = text::ascii_lower(text::trim(cte));
  const bool identity = encoding_name != "quoted-printable" && encoding_name != "base64";
  if ((ct.type == "message/rfc822" || ct.type == "message/global") && identity) {
    walk_part(w, body, depth + 1, false, Shape::kMessage);
    return Rewrite::kNone;
  }
  if (!ct.type.starts_with("text/")) return Rewrite::kNone;
  std::optional<string_view> encoding;
  if (ct.charset) encoding = readable_encoding(*ct.charset);
  if (encoding == "replacement") encoding.reset();
  const bool web_reads_nothing = encoding && encoding != charset_encoding(*ct.charset);
  const std::size_t room = w.room(body);
  if (room == 0) {
    w.stop_at = w.at(body);
    return Rewrite::kNone;
  }
  // Charsets the page cannot read are read here whatever the transfer
  // encoding, and reach it as 8-bit UTF-8.
  if (web_reads_nothing) {
    std::string bytes = encoding_name == "base64"             ? base64_bytes(body)
                        : encoding_name == "quoted-printable" ? quoted_printable_bytes(body)
                                                              : std::string(body);
    auto [piece, whole] = readable_prefix(bytes, room);
    w.replace(body, decode_in_encoding(piece, *encoding));
    if (!whole) w.stop_at = w.at(body) + body.size();
    return identity ? Rewrite::kCharset : Rewrite::kCharsetAndEncoding;
  }
  if (!identity) {
    // An encoded part is cut where the page would stop reading it: a kept
    // character is at most four bytes, base64 takes 4 for 3 of them and
    // quoted-printable 3 for 1. Escaping never shrinks, so `room` bytes of
    // source fill `room` bytes of answer.
    const std::size_t encoded_max = encoding_name == "base64" ? kMaxBodyChars * 6 : kMaxBodyChars * 12;
    string_view kept = encoded_prefix(body, std::min(room, w.cut_parts ? encoded_max : npos));
    const bool cut = kept.size() < body.size();
    if (encoding_name == "quoted-printable" && !is_ascii(kept)) {
      w.replace(body, escaped_8bit(kept));
      if (cut && !w.cut_parts) w.stop_at = w.at(body) + body.size();
    } else if (cut && w.cut_parts) {
      w.replace(body, std::string(kept));
    }
    return Rewrite::kNone;
  }
  // A UTF-16 text's bytes are mostly ASCII: it is read whatever they look like.
  const bool utf16 = encoding && encoding->starts_with("utf-16");
  if (!utf16 && is_ascii(body)) {
    if (!w.cut_parts || body.size() <= kMaxBodyChars) return Rewrite::kNone;
    w.replace(body, std::string(body.substr(0, kMaxBodyChars)));
    return Rewrite::kNone;
  }
  if (encoding == "utf-8" && !utf16 && !body.starts_with("\xEF\xBB\xBF") && text::is_valid_utf8(body)) {
    if (w.cut_parts && body.size() > kMaxBodyChars) w.replace(body, std::string(text::first_chars(body, kMaxBodyChars)));
    return Rewrite::kNone;
  }
  auto [piece, whole] = readable_prefix(body, w.cut_parts ? std::min(room, kMaxBodyChars * 4) : room);
  if (!whole && !utf16) piece = whole_utf8_chars(piece);
  std::string decoded = read_text(piece, encoding);
  if (w.cut_parts && decoded.size() > kMaxBodyChars) decoded.resize(text::first_chars(decoded, kMaxBodyChars).size());
  w.replace(body, std::move(decoded));
  if (!whole && !w.cut_parts) w.stop_at = w.at(body) + body.size();
  return Rewrite::kCharset;
}

// A header block's raw 8-bit bytes as text: UTF-8 where they are UTF-8,
// otherwise in the message's charset.
std::string header_text(string_view block, string_view encoding) {
  std::string out;
  out.reserve(block.size() + 32);
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t lf = block.find('\n', pos);
    std::size_t end = lf == npos ? block.size() : lf + 1;
    string_view line = block.substr(pos, end - pos);
    if (text::is_valid_utf8(line)) out.append(line);
    else out += decode_in_encoding(line, encoding);
    pos = end;
  }
  return out;
}

std::string with_8bit_encoding(string_view field) {
  std::size_t colon = field.find(':');
  return std::string(field.substr(0, colon + 1)) + " 8bit";
}

void walk_part(Walk& w, string_view part, int depth, bool digest_child, Shape shape) {
  if (w.stopped()) return;
  // Text whose first lines are no header block is all body: its lines are
  // neither left unread nor given a field the page would show as text.
  if (shape == Shape::kPart && (part.starts_with("\n") || part.starts_with("\r\n"))) {
    // Some mailers leave a blank line before a part's header block.
    const std::size_t lead = part[0] == '\n' ? 1 : 2;
    string_view rest = part.substr(lead);
    string_view block = rest.substr(0, page_block(rest).end);
    if (block.size() < 16384 && header_like(block, Needed::kContentType)) {
      walk_part(w, rest, depth, digest_child, Shape::kMessage);
      return;
    }
  } else if (shape == Shape::kPart) {
    string_view block = part.substr(0, page_block(part).end);
    if (block.size() >= 65536 || !header_like(block, Needed::kMime)) {
      walk_entity(w, "", "", part, depth, digest_child);
      return;
    }
  }
  // A line of white space ends a header block as an empty line does, at
  // the top as in a part.
  Block b = page_block(part);
  std::size_t block_end = b.end, sep = b.sep;
  if (block_end == npos && depth == 0) {
    // The top's block may end on an empty line without a break of its own.
    block_end = HeaderIndex(part).block_end();
    sep = block_end == npos ? 0 : part.size() - block_end;
  }
  if (block_end == npos) {  // headers only
    if (!text::is_valid_utf8(part)) w.replace(part, header_text(part, w.header_encoding()));
    return;
  }
  const string_view block = part.substr(0, block_end);
  const HeaderIndex headers(block);
  const std::size_t edits_before = w.edits.size();
  Rewrite rewrite = walk_entity(w, headers.raw_value("content-type"), headers.raw_value("content-transfer-encoding"),
                                part.substr(block_end + sep), depth, digest_child);
  auto field = headers.raw_field("content-type");
  // Below the top no field is added: a text without a charset reads as
  // UTF-8 anyway, and the page would take a block that gained a
  // Content-Type (a digest's message) for another part.
  std::string rewritten;
  if (rewrite == Rewrite::kNone || (!field && depth > 0)) {
    if (text::is_valid_utf8(block)) return;
    rewritten = header_text(block, w.header_encoding());
  } else {
    // Fields replaced from the last to the first, so that offsets hold.
    auto offset = [&](string_view f) { return static_cast<std::size_t>(f.data() - block.data()); };
    std::vector<Walk::Edit> fields;
    if (field) fields.push_back({offset(*field), field->size(), with_utf8_charset(*field)});
    else fields.push_back({block.size(), 0, std::string("Content-Type: text/plain; charset=utf-8") + (sep == 2 ? "\r\n" : "\n")});
    if (auto cte = headers.raw_field("content-transfer-encoding"); cte && rewrite == Rewrite::kCharsetAndEncoding)
      fields.push_back({offset(*cte), cte->size(), with_8bit_encoding(*cte)});
    std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
    rewritten = block;
    for (const auto& f : fields) rewritten.replace(f.at, f.len, f.text);
    if (!text::is_valid_utf8(rewritten)) rewritten = header_text(rewritten, w.header_encoding());
  }
  // The header block's edit goes before its body's.
  w.growth += static_cast<std::ptrdiff_t>(rewritten.size()) - static_cast<std::ptrdiff_t>(block.size());
  w.edits.insert(w.edits.begin() + static_cast<std::ptrdiff_t>(edits_before), {w.at(block), block.size(), std::move(rewritten)});
}

}  // namespace

string_view raw_header_encoding(const HeaderIndex& headers, string_view body) {
  auto usable = [](std::optional<string_view> e) { return e && *e != "utf-8" && ascii_compatible_encoding(*e); };
  ContentType ct = parse_content_type(headers.raw_value("content-type"));
  if (ct.charset) {
    auto e = readable_encoding(*ct.charset);
    return usable(e) ? *e : "windows-1252";
  }
  // A multipart's first part that names a charset, within its first lines:
  // one pass over them, each line looked into only when it can say it.
  string_view window = body.substr(0, 65536);
  for (std::size_t pos = 0; pos < window.size();) {
    std::size_t lf = window.find('\n', pos);
    string_view l = window.substr(pos, lf == npos ? npos : lf - pos);
    pos = lf == npos ? window.size() : lf + 1;
    if (!text::istarts_with(text::trim_start(l), "content-type") && !(l.starts_with(" ") || l.starts_with("\t"))) continue;
    std::size_t at = text::ifind(l, "charset=");
    if (at == npos) continue;
    string_view v = window.substr(static_cast<std::size_t>(l.data() - window.data()) + at + 8);
    if (v.starts_with("\"")) v.remove_prefix(1);
    v = v.substr(0, v.find_first_of("\"; \t\r\n"));
    auto e = readable_encoding(v);
    return usable(e) ? *e : "windows-1252";
  }
  return "windows-1252";
}

PageBody page_body(string_view header, string_view rest) { return page_body(header, rest, false); }

PageBody page_body(string_view header, string_view rest, bool rest_is_utf8) {
  HeaderIndex headers(header);
  PageBody p;
  // Only the kept start of the body is read: leading white space and then
  // the bytes the cut keeps at most.
  std::size_t lead = 0;
  while (lead < rest.size() && is_lwsp(rest[lead])) ++lead;
  Walk w{rest, &headers, rest, lead + kMaxBodyBytes + 8};
  Rewrite rewrite = walk_entity(w, headers.raw_value("content-type"), headers.raw_value("content-transfer-encoding"),
                                rest, 0, false);
  std::string built;
  string_view text = rest;
  if (!w.edits.empty() || w.stopped()) {
    built = w.build();
    text = built;
    rest_is_utf8 = false;
  }
  if (auto body = body_text_of(text)) p.body = rest_is_utf8 ? std::string(*body) : text::lossy_utf8(*body);

  std::array<std::optional<string_view>, 3> fields = {headers.raw_field("content-type"),
                                                       headers.raw_field("content-transfer-encoding"),
                                                       headers.raw_field("content-disposition")};
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a.has_value() && !b.has_value();
    return a->data() < b->data();
  });
  std::string joined;
  if (rewrite != Rewrite::kNone && !headers.raw_field("content-type")) joined = "Content-Type: text/plain; charset=utf-8";
  for (const auto& f : fields) {
    if (!f) continue;
    if (!joined.empty()) joined += "\r\n";
    if (rewrite != Rewrite::kNone && text::istarts_with(*f, "content-type"))
      joined += with_utf8_charset(*f);
    else if (rewrite == Rewrite::kCharsetAndEncoding && text::istarts_with(*f, "content-transfer-encoding"))
      joined += with_8bit_encoding(*f);
    else
      joined.append(*f);
  }
  if (!joined.empty()) p.content_headers = header_text(joined, w.header_encoding());
  return p;
}

std::string page_message(string_view message) {
  const HeaderIndex headers(message);
  const std::size_t block_end = headers.block_end();
  Walk w{message, &headers, block_end == npos ? string_view() : message.substr(block_end)};
  w.cut_parts = true;
  walk_part(w, message, 0, false, Shape::kMessage);
  std::string out = w.edits.empty() ? std::string(message) : w.build();
  return text::is_valid_utf8(out) ? out : text::lossy_utf8(out);
}

std::size_t header_block_size(string_view message) {
  Block b = page_block(message);
  return b.end == npos ? npos : b.end + b.sep;
}

PageBody page_body(string_view message) {
  // A line of white space ends the header block as an empty line does.
  std::size_t size = header_block_size(message);
  if (size == npos) return page_body(message, string_view());
  return page_body(message.substr(0, size), message.substr(size));
}

}  // namespace imap
