// Finding one header in a raw header block and turning its value into text.
#include <algorithm>
#include <cctype>

#include "imap/analysis.h"
#include "imap/analysis/charsets.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

using std::string_view;
constexpr auto npos = string_view::npos;

namespace {

// One header line at `pos`, without its CR LF, and where the next line starts
// (npos after the last line).
std::pair<string_view, std::size_t> line_at(string_view raw, std::size_t pos) {
  std::size_t lf = raw.find('\n', pos);
  string_view line = raw.substr(pos, lf == npos ? npos : lf - pos);
  if (lf != npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, lf == npos ? npos : lf + 1};
}

bool blank(string_view line) { return line.find_first_not_of(" \t") == npos; }

// Whether the line after `line` (starting at `next`) still belongs to the
// field: a fold, or a blank line that is itself a fold.
bool ends_field(string_view raw, string_view cont, std::size_t after) {
  if (cont.empty()) return true;
  if (blank(cont)) return blank_line_ends_block(raw, after);
  return cont[0] != ' ' && cont[0] != '\t';
}

}  // namespace

bool blank_line_ends_block(string_view raw, std::size_t next) {
  if (next == npos || next >= raw.size()) return true;
  char first = raw[next];
  if (first == ' ' || first == '\t') return false;
  // A field name as mailers write them, with the ":" right after it, the
  // same shape the page takes: a body's "Prix : 249" or a quoted-printable
  // "=1B$B...:" line is no field.
  auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (!alnum(first)) return true;
  std::size_t i = next;
  while (i < raw.size() && (alnum(raw[i]) || raw[i] == '_' || raw[i] == '.' || raw[i] == '-')) ++i;
  return !(i < raw.size() && raw[i] == ':');
}

std::string raw_field_value(string_view raw, std::size_t line_start, std::size_t name_len) {
  auto [line, next] = line_at(raw, line_start);
  std::string value(text::trim(line.substr(name_len + 1)));
  while (next != npos && next <= raw.size()) {
    auto [cont, after] = line_at(raw, next);
    if (ends_field(raw, cont, after)) break;
    if (blank(cont)) {
      next = after;
      continue;
    }
    if (!value.empty()) value += ' ';
    value += text::trim(cont);
    next = after;
  }
  return value;
}

HeaderIndex::HeaderIndex(string_view raw) : raw_(raw) {
  std::size_t pos = 0;
  while (pos <= raw.size()) {
    auto [line, next] = line_at(raw, pos);
    // The first empty line ends the header block: a body line must never
    // answer for a header the message lacks. A line of white space ends it
    // too, as mailers that write one mean it to, unless a field or a fold
    // follows: then it is a fold some mailer left empty.
    if (line.empty() || (blank(line) && blank_line_ends_block(raw, next))) {
      block_end_ = pos;
      body_ = raw.substr(pos);
      break;
    }
    if (line[0] != ' ' && line[0] != '\t')
      if (std::size_t colon = line.find(':'); colon != npos) fields_.push_back({line.substr(0, colon), pos});
    if (next == npos) break;
    pos = next;
  }
}

std::string HeaderIndex::raw_value(string_view name) const {
  for (const Field& f : fields_)
    if (text::iequals(f.name, name)) return raw_field_value(raw_, f.line_start, f.name.size());
  return {};
}

std::optional<string_view> HeaderIndex::raw_field(string_view name) const {
  for (const Field& f : fields_) {
    if (!text::iequals(f.name, name)) continue;
    auto [line, next] = line_at(raw_, f.line_start);
    std::size_t end = f.line_start + line.size();
    while (next != npos && next < raw_.size()) {
      auto [cont, after] = line_at(raw_, next);
      if (ends_field(raw_, cont, after)) break;
      end = next + cont.size();
      next = after;
    }
    return raw_.substr(f.line_start, end - f.line_start);
  }
  return std::nullopt;
}

std::string HeaderIndex::decoded(string_view name) const {
  std::string raw = raw_value(name);
  if (text::is_valid_utf8(raw)) return normalize_header_value(raw);
  if (!encoding_) encoding_ = raw_header_encoding(*this, body_);
  return normalize_header_value(raw, *encoding_);
}

std::string parse_header_raw(string_view raw, string_view name) {
  return text::lossy_utf8(HeaderIndex(raw).raw_value(name));
}

std::string decode_header(string_view raw, string_view name) { return HeaderIndex(raw).decoded(name); }

namespace {

struct EncodedWord {
  string_view charset;
  std::string bytes;
  std::size_t end;  // just after the closing "?="
};

// The three delimiters of "=?charset?encoding?text?=" starting at `i`.
struct Delimiters {
  std::size_t q1, q2, q3;
};

std::optional<Delimiters> find_delimiters(string_view s, std::size_t i, text::Finder& closing) {
  std::size_t q1 = s.find('?', i + 2);
  if (q1 == npos) return std::nullopt;
  std::size_t q2 = s.find('?', q1 + 1);
  if (q2 == npos) return std::nullopt;
  std::size_t q3 = closing.find(q2 + 1);
  if (q3 == npos) return std::nullopt;
  return Delimiters{q1, q2, q3};
}

std::string decode_q(string_view t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < t.size() && text::hex_value(t[i + 1]) >= 0 && text::hex_value(t[i + 2]) >= 0) {
      out += static_cast<char>(text::hex_value(t[i + 1]) * 16 + text::hex_value(t[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<EncodedWord> read_encoded_word(string_view s, std::size_t i, text::Finder& closing) {
  auto d = find_delimiters(s, i, closing);
  if (!d) return std::nullopt;
  string_view encoding = s.substr(d->q1 + 1, d->q2 - d->q1 - 1);
  string_view payload = s.substr(d->q2 + 1, d->q3 - d->q2 - 1);
  if (encoding.size() != 1) return std::nullopt;
  EncodedWord word{s.substr(i + 2, d->q1 - i - 2), {}, d->q3 + 2};
  char e = encoding[0];
  if (e == 'Q' || e == 'q') {
    word.bytes = decode_q(payload);
  } else if (e == 'B' || e == 'b') {
    auto bytes = text::base64_decode_strict(payload, text::Padding::Canonical);
    if (!bytes) return std::nullopt;
    word.bytes = std::move(*bytes);
  } else {
    return std::nullopt;
  }
  return word;
}

}  // namespace

std::string decode_bytes_with_charset(string_view bytes, string_view charset) {
  auto encoding = readable_encoding(charset);
  if (!encoding || *encoding == "replacement") return decode_in_encoding(bytes, fallback_encoding(bytes));
  return decode_in_encoding(bytes, *encoding);
}

std::string normalize_header_value(string_view raw_value) { return normalize_header_value(raw_value, "windows-1252"); }

std::string normalize_header_value(string_view raw_value, string_view raw_encoding) {
  // Encoded words are decoded from the raw bytes: older mailers write 8-bit
  // bytes of the word's charset straight into its text. Only the ordinary
  // text between words is read as UTF-8.
  string_view s = raw_value;
  text::Finder closing(s, "?=");
  std::string out;
  out.reserve(s.size());
  bool last_was_word = false;
  // Adjacent words of one charset are decoded together: senders split a
  // multi-byte character across two words.
  std::string pending;
  std::string pending_charset;
  bool has_pending = false;
  std::size_t plain_start = 0, plain_end = 0;  // ordinary bytes not yet copied
  // Raw 8-bit bytes: UTF-8 where they are UTF-8, else the message's charset.
  auto flush_plain = [&] {
    if (plain_end > plain_start) {
      string_view run = s.substr(plain_start, plain_end - plain_start);
      if (text::is_valid_utf8(run)) out.append(run);
      else out += decode_in_encoding(run, raw_encoding);
    }
    plain_start = plain_end;
  };
  auto flush = [&] {
    if (has_pending) out += decode_bytes_with_charset(pending, pending_charset);
    pending.clear();
    has_pending = false;
  };
  auto plain_char = [&](std::size_t i) {
    if (plain_end != i) {
      flush_plain();
      plain_start = i;
    }
    plain_end = i + 1;
  };
  auto put_space = [&] {
    flush_plain();
    if (!out.empty() && out.back() != ' ') out += ' ';
  };

  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "=?") == 0) {
      if (auto word = read_encoded_word(s, i, closing)) {
        flush_plain();
        std::string charset = text::ascii_lower(text::trim(word->charset));
        // Only a stateless charset's words join: each word of a stateful
        // one starts and ends in its initial state.
        auto encoding = readable_encoding(charset);
        bool joins = !(encoding && stateful_encoding(*encoding));
        if (!(joins && last_was_word && has_pending && charset == pending_charset)) {
          flush();
          pending_charset = std::move(charset);
          has_pending = true;
        }
        pending += word->bytes;
        last_was_word = true;
        i = word->end;
        continue;
      }
    }
    if (std::size_t n = text::space_len(s, i)) {
      std::size_t j = i + n;
      while ((n = text::space_len(s, j)) > 0) j += n;
      i = j;
      if (last_was_word && s.compare(i, 2, "=?") == 0) continue;
      flush();
      put_space();
      last_was_word = false;
      continue;
    }
    if (has_pending) {
      flush_plain();
      flush();
    }
    plain_char(i++);
    last_was_word = false;
  }
  flush_plain();
  flush();
  // A NUL is a control byte like the line breaks: it must not reach the page.
  std::replace(out.begin(), out.end(), '\0', ' ');
  return text::collapse_spaces(out);
}

std::string strip_encoded_words(string_view s) {
  text::Finder closing(s, "?=");
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "=?") == 0) {
      if (auto d = find_delimiters(s, i, closing)) {
        i = d->q3 + 2;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string strip_comments(string_view s) {
  std::string out;
  out.reserve(s.size());
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth == 0) {
      if (c == '(')
        depth = 1;
      else
        out += c;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) break;
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return out;
}

std::string strip_quoted_strings(string_view s) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!quoted) {
      if (c == '"')
        quoted = true;
      else
        out += c;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) break;
      ++i;
    } else if (c == '"') {
      quoted = false;
    }
  }
  return out;
}

}  // namespace imap
