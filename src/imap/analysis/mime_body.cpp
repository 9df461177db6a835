// The body as the page reads it. The page undoes transfer encodings and
// charsets itself; the one thing it cannot do is read 8-bit text that
// crossed as UTF-8 with its bytes replaced, so those parts are read here,
// once, from the raw bytes, and say utf-8 from then on. Everything else
// stays byte for byte as it came.
#include <algorithm>
#include <array>
#include <cstring>

#include "imap/analysis.h"
#include "imap/analysis/charsets.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

namespace {

// Deeper nesting than any mailer writes is left as it is.
constexpr int kMaxDepth = 16;

// Every fetched body passes here whole, attachments and all: 64 bytes a
// step keeps the look at memory speed.
bool is_ascii(string_view s) {
  const char* p = s.data();
  std::size_t n = s.size(), i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t w[8];
    std::memcpy(w, p + i, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) & 0x8080808080808080ull) return false;
  }
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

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

void transcode_part(string_view part, int depth, bool digest_child, Shape shape, std::string& out);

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
// that is empty or white space alone, with its line break (`sep` its
// length). A header block ends at a line of spaces as at an empty one.
struct Block {
  std::size_t end = npos, sep = 0;
};

Block page_block(string_view s) {
  if (s.starts_with("\n") || s.starts_with("\r\n")) return {0, s[0] == '\n' ? 1u : 2u};
  for (std::size_t nl = s.find('\n'); nl != npos; nl = s.find('\n', nl + 1)) {
    std::size_t i = nl + 1;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == '\r') ++i;
    if (i < s.size() && s[i] == '\n') return {nl + 1, i + 1 - (nl + 1)};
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
  for (std::size_t at = from; (at = text::find(body, dash_boundary, at)) != npos; ++at) {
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

void transcode_multipart(string_view body, string_view boundary, bool digest, int depth, std::string& out) {
  const std::string dash = "--" + std::string(boundary);
  std::size_t cursor = 0;
  Delimiter d = find_delimiter(body, dash, 0);
  while (d.start != npos && !d.close) {
    out.append(body.substr(cursor, d.next - cursor));
    Delimiter next = find_delimiter(body, dash, d.next);
    // The line break before a delimiter belongs to the delimiter.
    std::size_t end = next.start == npos ? body.size() : next.start;
    if (next.start != npos && end > d.next && body[end - 1] == '\n') {
      --end;
      if (end > d.next && body[end - 1] == '\r') --end;
    }
    transcode_part(body.substr(d.next, end - d.next), depth + 1, digest, Shape::kPart, out);
    cursor = end;
    d = next;
  }
  out.append(body.substr(cursor));
}

// Appends the entity's body with its text parts read; true when the entity
// is a text part now in UTF-8 whose own Content-Type must say so.
bool transcode_entity(string_view ct_value, string_view cte, string_view body, int depth, bool digest_child,
                      std::string& out) {
  ContentType ct = parse_content_type(ct_value);
  if (ct.type.empty() || ct.type.find('/') == npos) ct.type = digest_child ? "message/rfc822" : "text/plain";
  if (is_ascii(body) || depth > kMaxDepth) {
    out.append(body);
    return false;
  }
  if (ct.type.starts_with("multipart/") && !ct.boundary.empty()) {
    transcode_multipart(body, ct.boundary, ct.type == "multipart/digest", depth, out);
    return false;
  }
  if (!identity_encoding(cte)) {
    out.append(body);
    return false;
  }
  if (ct.type == "message/rfc822" || ct.type == "message/global") {
    transcode_part(body, depth + 1, false, Shape::kMessage, out);
    return false;
  }
  if (!ct.type.starts_with("text/")) {
    out.append(body);
    return false;
  }
  std::optional<string_view> encoding;
  if (ct.charset) encoding = charset_encoding(ct.charset->substr(0, ct.charset->find('*')));
  if (encoding == "utf-8" && !body.starts_with("\xFF\xFE") && !body.starts_with("\xFE\xFF")) {
    out.append(body);
    return false;
  }
  out += decode_in_encoding(body, encoding ? *encoding : fallback_encoding(body), true);
  return true;
}

void transcode_part(string_view part, int depth, bool digest_child, Shape shape, std::string& out) {
  if (is_ascii(part)) {
    out.append(part);
    return;
  }
  // Text whose first lines are no header block is all body: its lines are
  // neither left unread nor given a field the page would show as text.
  if (shape == Shape::kPart && (part.starts_with("\n") || part.starts_with("\r\n"))) {
    // Some mailers leave a blank line before a part's header block.
    const std::size_t lead = part[0] == '\n' ? 1 : 2;
    string_view rest = part.substr(lead);
    string_view block = rest.substr(0, page_block(rest).end);
    if (block.size() < 16384 && header_like(block, Needed::kContentType)) {
      out.append(part.substr(0, lead));
      transcode_part(rest, depth, digest_child, Shape::kMessage, out);
      return;
    }
  } else if (shape == Shape::kPart) {
    string_view block = part.substr(0, page_block(part).end);
    if (block.size() >= 65536 || !header_like(block, Needed::kMime)) {
      transcode_entity("", "", part, depth, digest_child, out);
      return;
    }
  }
  std::size_t block_end, sep;
  if (depth > 0) {
    Block b = page_block(part);
    block_end = b.end;
    sep = b.sep;
  } else {
    block_end = HeaderIndex(part).block_end();
    // The empty line's own break; none when the part ends on it.
    sep = block_end == npos                              ? 0
          : part.compare(block_end, 2, "\r\n") == 0      ? 2
                                                         : std::min<std::size_t>(1, part.size() - block_end);
  }
  if (block_end == npos) {  // headers only
    out.append(part);
    return;
  }
  const HeaderIndex headers(part.substr(0, block_end));
  std::string body;
  bool rewrite = transcode_entity(headers.raw_value("content-type"), headers.raw_value("content-transfer-encoding"),
                                  part.substr(block_end + sep), depth, digest_child, body);
  auto field = headers.raw_field("content-type");
  // Below the top no field is added: a text without a charset reads as
  // UTF-8 anyway, and the page would take a block that gained a
  // Content-Type (a digest's message) for another part.
  if (!rewrite || (!field && depth > 0)) {
    out.append(part.substr(0, block_end + sep));
  } else if (field) {
    std::size_t at = static_cast<std::size_t>(field->data() - part.data());
    out.append(part.substr(0, at)).append(with_utf8_charset(*field));
    out.append(part.substr(at + field->size(), block_end + sep - at - field->size()));
  } else {
    const char* eol = sep == 2 ? "\r\n" : "\n";
    out.append(part.substr(0, block_end)).append("Content-Type: text/plain; charset=utf-8").append(eol);
    out.append(part.substr(block_end, sep));
  }
  out.append(body);
}

}  // namespace

PageBody page_body(string_view header, string_view rest) {
  HeaderIndex headers(header);
  PageBody p;
  std::string transcoded;
  bool rewrite = false;
  string_view text = rest;
  const bool ascii = is_ascii(rest);
  if (!ascii) {
    rewrite = transcode_entity(headers.raw_value("content-type"), headers.raw_value("content-transfer-encoding"), rest,
                               0, false, transcoded);
    text = transcoded;
  }
  if (auto body = body_text_of(text)) p.body = ascii ? std::string(*body) : text::lossy_utf8(*body);

  std::array<std::optional<string_view>, 3> fields = {headers.raw_field("content-type"),
                                                       headers.raw_field("content-transfer-encoding"),
                                                       headers.raw_field("content-disposition")};
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
    if (!a || !b) return a.has_value() && !b.has_value();
    return a->data() < b->data();
  });
  std::string joined;
  if (rewrite && !headers.raw_field("content-type")) joined = "Content-Type: text/plain; charset=utf-8";
  for (const auto& f : fields) {
    if (!f) continue;
    if (!joined.empty()) joined += "\r\n";
    if (rewrite && text::istarts_with(*f, "content-type"))
      joined += with_utf8_charset(*f);
    else
      joined.append(*f);
  }
  if (!joined.empty()) p.content_headers = text::lossy_utf8(joined);
  return p;
}

std::string page_message(string_view message) {
  std::string out;
  transcode_part(message, 0, false, Shape::kMessage, out);
  return text::is_valid_utf8(out) ? out : text::lossy_utf8(out);
}

PageBody page_body(string_view message) {
  std::size_t sep = message.find("\r\n\r\n");
  std::size_t sep_len = 4;
  if (sep == npos) {
    sep = message.find("\n\n");
    sep_len = 2;
  }
  if (sep == npos) return page_body(message, string_view());
  return page_body(message.substr(0, sep + sep_len), message.substr(sep + sep_len));
}

}  // namespace imap
