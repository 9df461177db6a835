/*
 * Cuts a server's byte stream into whole responses and parses each into a typed value. feed()
 * appends bytes; next() looks for line ends, steps over announced literals, and hands one complete
 * response to parse_response, or returns an empty optional until more bytes come. parse_response
 * runs a Reader over that slice, whose methods each consume one grammar element and return false
 * after recording a failure. A response that fails to parse is consumed and the stream goes on,
 * while a broken size limit is fatal and makes each later next() fail. The results own their
 * strings, so the buffer may be trimmed between calls.
 */
#include "platform/imap_client/response_parser.h"

#include "platform/imap_client/ascii.h"
#include "platform/imap_client/mailbox_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace imap_client {

namespace {

using ascii::iequals;
using ascii::upper;

// Characters that end an atom in a response. '[' is allowed inside atoms
// only where a caller asks for it (fetch item names, flags never have it).
bool atom_char(char c) {
  // Bytes from 0x80 up count as atom characters, so unquoted 8-bit text is accepted from a server.
  auto uc = static_cast<unsigned char>(c);
  if (uc <= 0x20 || uc == 0x7F) return false;
  switch (c) {
    case '(': case ')': case '{': case '"': case ']': case '[':
      return false;
    default:
      return true;
  }
}

// offset counts from the start of the framed response, not from the start of the line.
struct Fail {
  std::string message;
  std::size_t offset;
};

// Recursive descent over one framed response. Throws nothing: every reader
// returns false and records the first failure.
class Reader {
 public:
  Reader(std::string_view s, const ParseLimits& limits) : s_(s), limits_(limits) {}

  std::optional<Fail> fail;
  std::size_t pos = 0;

  // Only the first failure is kept, since it lies closest to the cause. Returning false lets a
  // reader record and leave in one statement.
  bool failed(std::string msg) {
    if (!fail) fail = Fail{std::move(msg), pos};
    return false;
  }

  // The end of the current line counts as the end, even when further lines follow after a literal.
  bool at_end() const { return pos >= s_.size() || s_[pos] == '\r' || s_[pos] == '\n'; }
  char peek() const { return pos < s_.size() ? s_[pos] : '\0'; }

  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }

  bool expect(char c) {
    if (eat(c)) return true;
    return failed(c == ' ' ? "expected a space" : fmt::format("expected '{}'", c));
  }

  // Servers differ in how many blanks they put between items.
  void skip_spaces() {
    while (peek() == ' ') ++pos;
  }

  // The rest of the current line, without its line ending.
  std::string_view rest_of_line() {
    // pos stops on the LF, past a CR, so parse_response can still check the line ending itself.
    std::size_t end = s_.find('\n', pos);
    if (end == std::string_view::npos) end = s_.size();
    std::size_t stop = end;
    if (stop > pos && s_[stop - 1] == '\r') --stop;
    auto out = s_.substr(pos, stop - pos);
    pos = end;
    return out;
  }

  // allow_brackets lets ']' through; '[' ends the atom either way, which is how msg_att finds the
  // start of a section.
  bool atom(std::string& out, bool allow_brackets = false) {
    std::size_t b = pos;
    while (pos < s_.size() && (atom_char(s_[pos]) || (allow_brackets && s_[pos] == ']'))) ++pos;
    if (pos == b) return failed("expected an atom");
    out.assign(s_.substr(b, pos - b));
    return true;
  }

  template <class T>
  bool number(T& out) {
    std::size_t b = pos;
    std::uint64_t v = 0;
    while (pos < s_.size() && s_[pos] >= '0' && s_[pos] <= '9') {
      auto d = static_cast<std::uint64_t>(s_[pos] - '0');
      // Tests before multiplying, so v cannot wrap. For 32 bits, 429496729 followed by 5 passes
      // and followed by 6 is refused. Going back to b makes the error point at the number's first
      // digit.
      if (v > (std::numeric_limits<T>::max() - d) / 10) {
        pos = b;
        return failed("number out of range");
      }
      v = v * 10 + d;
      ++pos;
    }
    if (pos == b) return failed("expected a number");
    out = static_cast<T>(v);
    return true;
  }

  // Records no failure when it does not match, so callers can go on to try a string or list. The
  // character after must end the atom: "NILS" is not NIL.
  bool nil() {
    if (pos + 3 <= s_.size() && iequals(s_.substr(pos, 3), "NIL") &&
        (pos + 3 == s_.size() || !atom_char(s_[pos + 3]))) {
      pos += 3;
      return true;
    }
    return false;
  }

  bool quoted(std::string& out) {
    if (!expect('"')) return false;
    out.clear();
    while (pos < s_.size()) {
      char c = s_[pos++];
      if (c == '"') return true;
      if (c == '\r' || c == '\n') {
        --pos;
        return failed("line ends inside a quoted string");
      }
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // string.
      if (c == '\\') {
        if (pos >= s_.size()) break;
        c = s_[pos++];
      }
      out += c;
    }
    return failed("unterminated quoted string");
  }

  // Reads "{n}", "{n+}" or "~{n}", the line end, then exactly n bytes, which may themselves hold
  // line ends, quotes or brackets.
  bool literal(std::string& out) {
    eat('~');
    if (!expect('{')) return false;
    std::size_t n = 0;
    if (!number(n)) return false;
    eat('+');
    if (!expect('}')) return false;
    eat('\r');
    if (!expect('\n')) return false;
    if (n > limits_.max_literal) return failed("literal larger than the limit");
    // Compares with the bytes left rather than adding n to pos, which could overflow for a large
    // n.
    if (s_.size() - pos < n) return failed("literal runs past the response");
    out.assign(s_.substr(pos, n));
    pos += n;
    return true;
  }

  bool string(std::string& out) {
    char c = peek();
    if (c == '"') return quoted(out);
    if (c == '{' || c == '~') return literal(out);
    return failed("expected a string");
  }

  bool nstring(std::optional<std::string>& out) {
    if (nil()) {
      out.reset();
      return true;
    }
    std::string v;
    if (!string(v)) return false;
    out = std::move(v);
    return true;
  }

  // Mailbox names come in this form; an unquoted one may contain ']'.
  bool astring(std::string& out) {
    char c = peek();
    if (c == '"' || c == '{' || c == '~') return string(out);
    return atom(out, true);
  }

  bool flag(std::string& out) {
    std::size_t b = pos;
    eat('\\');
    if (eat('*')) {
      out = "\\*";
      return true;
    }
    std::string a;
    if (!atom(a)) return false;
    // Copied from b so that the leading backslash stays part of the flag, as in "\Seen".
    out.assign(s_.substr(b, pos - b));
    return true;
  }

  bool flag_list(std::vector<std::string>& out) {
    if (!expect('(')) return false;
    out.clear();
    skip_spaces();
    while (!eat(')')) {
      if (at_end()) return failed("unterminated flag list");
      std::string f;
      if (!flag(f)) return false;
      out.push_back(std::move(f));
      skip_spaces();
    }
    return true;
  }

  // Any value, read and thrown away: NIL, number, atom, string, list.
  bool skip_value(int depth = 0) {
    // The recursion follows the nesting the server sends, so this limit is what bounds the stack.
    if (depth > limits_.max_depth) return failed("lists nested too deeply");
    char c = peek();
    if (c == '(') {
      ++pos;
      skip_spaces();
      while (!eat(')')) {
        if (at_end()) return failed("unterminated list");
        if (!skip_value(depth + 1)) return false;
        skip_spaces();
      }
      return true;
    }
    std::string tmp;
    if (c == '"' || c == '{' || c == '~') return string(tmp);
    if (c == '[') return bracket(tmp);
    std::size_t b = pos;
    while (pos < s_.size() && (atom_char(s_[pos]) || s_[pos] == '[')) {
      if (s_[pos] == '[') {
        if (!bracket(tmp)) return false;
      } else {
        ++pos;
      }
    }
    if (pos == b) return failed("expected a value");
    return true;
  }

  // "[...]" with nested brackets and quoted strings inside; out gets the
  // text between the outer brackets.
  bool bracket(std::string& out) {
    if (!expect('[')) return false;
    std::size_t b = pos;
    // Tracks depth and quotes so that an inner ']' does not end the text: [A [B] "]"] yields A [B]
    // "]". A line end stops the search, because a bracketed text never spans lines here.
    int depth = 1;
    bool in_quote = false;
    while (pos < s_.size()) {
      char c = s_[pos];
      if (c == '\r' || c == '\n') break;
      ++pos;
      if (in_quote) {
        // Steps over the escaped character, so that \" does not close the quote.
        if (c == '\\') ++pos;
        else if (c == '"') in_quote = false;
      } else if (c == '"') {
        in_quote = true;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']' && --depth == 0) {
        out.assign(s_.substr(b, pos - 1 - b));
        return true;
      }
    }
    return failed("unterminated '['");
  }

  // Cannot fail. "[uidnext 4392] Predicted" gives code "UIDNEXT", code_args "4392" and text
  // "Predicted".
  bool resp_text(RespText& out) {
    skip_spaces();
    if (peek() == '[') {
      // Needed to reread the same bytes as text. The recorded failure has to go as well, since
      // failed() would keep it and a later error would carry the wrong message.
      std::size_t save = pos;
      std::string inside;
      if (bracket(inside)) {
        std::size_t sp = inside.find(' ');
        out.code = upper(inside.substr(0, sp));
        if (sp != std::string::npos) out.code_args = inside.substr(sp + 1);
        skip_spaces();
      } else {
        // "[" with no "]" is plain text.
        fail.reset();
        pos = save;
      }
    }
    out.text.assign(rest_of_line());
    return true;
  }

  bool address(Address& a) {
    if (!expect('(')) return false;
    skip_spaces();
    if (!nstring(a.name)) return false;
    skip_spaces();
    if (!nstring(a.adl)) return false;
    skip_spaces();
    if (!nstring(a.mailbox)) return false;
    skip_spaces();
    if (!nstring(a.host)) return false;
    skip_spaces();
    return expect(')');
  }

  bool address_list(std::optional<std::vector<Address>>& out) {
    if (nil()) {
      out.reset();
      return true;
    }
    if (!expect('(')) return false;
    // An empty list "()" yields a present but empty vector, unlike NIL, which leaves the field
    // absent.
    out.emplace();
    skip_spaces();
    while (!eat(')')) {
      if (at_end()) return failed("unterminated address list");
      Address a;
      if (!address(a)) return false;
      out->push_back(std::move(a));
      skip_spaces();
    }
    return true;
  }

  bool envelope(Envelope& e) {
    if (!expect('(')) return false;
    auto sp = [&] {
      skip_spaces();
      return true;
    };
    // The fields are positional, so this order is the format itself. && keeps the evaluation left
    // to right and stops at the first failure; sp returns true only to fit into the chain.
    bool ok = sp() && nstring(e.date) && sp() && nstring(e.subject) && sp() && address_list(e.from) && sp() &&
              address_list(e.sender) && sp() && address_list(e.reply_to) && sp() && address_list(e.to) && sp() &&
              address_list(e.cc) && sp() && address_list(e.bcc) && sp() && nstring(e.in_reply_to) && sp() &&
              nstring(e.message_id) && sp();
    return ok && expect(')');
  }

  // Reads name and value pairs in whatever order the server sends them. A repeated single item
  // overwrites the earlier one, while sections add up.
  bool msg_att(Fetch& f) {
    if (!expect('(')) return false;
    skip_spaces();
    while (!eat(')')) {
      if (at_end()) return failed("unterminated FETCH item list");
      std::string name;
      if (!atom(name)) return false;
      name = upper(name);
      bool has_section = false;
      std::string section;
      if (peek() == '[') {
        if (!bracket(section)) return false;
        has_section = true;
      }
      std::optional<std::uint32_t> origin;
      // "body[text]<0>" is stored as name "BODY[TEXT]" with origin 0, which lets Fetch::section
      // tell a partial answer from a whole one.
      if (has_section && eat('<')) {
        std::uint32_t o = 0;
        if (!number(o) || !expect('>')) return false;
        origin = o;
      }
      skip_spaces();
      if (has_section || name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
        // BINARY.SIZE has a section but a number as its value, so it must be kept away from
        // nstring; the number is dropped.
        if (name == "BINARY.SIZE") {
          std::uint64_t ignored = 0;
          if (!number(ignored)) return false;
        } else {
          BodySection b;
          b.name = has_section ? name + "[" + upper(section) + "]" : name;
          b.origin = origin;
          if (!nstring(b.data)) return false;
          f.sections.push_back(std::move(b));
        }
      } else if (name == "UID") {
        std::uint32_t uid = 0;
        if (!number(uid)) return false;
        f.uid = uid;
      } else if (name == "FLAGS") {
        std::vector<std::string> flags;
        if (!flag_list(flags)) return false;
        f.flags = std::move(flags);
      } else if (name == "INTERNALDATE") {
        std::optional<std::string> d;
        if (!nstring(d)) return false;
        f.internal_date = std::move(d);
      } else if (name == "RFC822.SIZE") {
        std::uint64_t n = 0;
        if (!number(n)) return false;
        f.rfc822_size = n;
      } else if (name == "MODSEQ") {
        std::uint64_t n = 0;
        if (!expect('(') || !number(n) || !expect(')')) return false;
        f.modseq = n;
      } else if (name == "ENVELOPE") {
        Envelope e;
        if (!envelope(e)) return false;
        f.envelope = std::move(e);
      } else {
        // Unknown items still have to be read to find the next name. BODYSTRUCTURE, and BODY
        // without a section, end up here.
        if (!skip_value()) return false;
      }
      skip_spaces();
    }
    return true;
  }

  std::string_view text() const { return s_; }

 private:
  std::string_view s_;
  // A reference: the limits, like the bytes behind s_, must outlive the Reader.
  const ParseLimits& limits_;
};

std::optional<Status> status_of(std::string_view word) {
  if (iequals(word, "OK")) return Status::ok;
  if (iequals(word, "NO")) return Status::no;
  if (iequals(word, "BAD")) return Status::bad;
  if (iequals(word, "PREAUTH")) return Status::preauth;
  if (iequals(word, "BYE")) return Status::bye;
  return std::nullopt;
}

// Expects pos just past "* ". A leading digit means the number comes before the keyword, as in "*
// 12 EXISTS"; otherwise the keyword comes first and picks the branch.
std::expected<Response, Fail> parse_untagged(Reader& r) {
  // Dereferences r.fail, so it may be called only after a reader has returned false or failed()
  // has run.
  auto bad = [&]() -> std::expected<Response, Fail> { return std::unexpected(*r.fail); };
  if (r.peek() >= '0' && r.peek() <= '9') {
    std::uint32_t n = 0;
    std::string word;
    if (!r.number(n) || !r.expect(' ') || !r.atom(word)) return bad();
    std::string kw = upper(word);
    if (kw == "EXISTS") return MessageCount{MessageCount::Kind::exists, n};
    if (kw == "RECENT") return MessageCount{MessageCount::Kind::recent, n};
    if (kw == "EXPUNGE") return MessageCount{MessageCount::Kind::expunge, n};
    if (kw == "FETCH") {
      Fetch f;
      f.seq = n;
      r.skip_spaces();
      if (!r.msg_att(f)) return bad();
      return f;
    }
    r.skip_spaces();
    // The number is put back in front, so "* 7 FOO bar" gives keyword "FOO" and rest "7 bar".
    return OtherData{kw, fmt::format("{} {}", n, r.rest_of_line())};
  }
  std::string word;
  if (!r.atom(word)) return bad();
  std::string kw = upper(word);
  if (auto st = status_of(kw)) {
    StatusResponse resp;
    resp.status = *st;
    r.resp_text(resp.text);
    return resp;
  }
  if (kw == "CAPABILITY") {
    CapabilityData c;
    r.skip_spaces();
    // Each pass consumes at least one byte or fails, so the loop ends.
    while (!r.at_end()) {
      std::string cap;
      if (!r.atom(cap, true)) return bad();
      c.capabilities.push_back(std::move(cap));
      r.skip_spaces();
    }
    return c;
  }
  if (kw == "LIST" || kw == "LSUB") {
    ListData l;
    l.lsub = kw == "LSUB";
    r.skip_spaces();
    if (!r.flag_list(l.flags) || !r.expect(' ')) return bad();
    if (!r.nil()) {
      std::string d;
      if (!r.quoted(d)) return bad();
      // The size is taken after unescaping, so a backslash delimiter, sent as two characters
      // between the quotes, passes as one.
      if (d.size() != 1) {
        r.failed("hierarchy delimiter is not one character");
        return bad();
      }
      l.delimiter = d[0];
    }
    if (!r.expect(' ') || !r.astring(l.raw_name)) return bad();
    // Extended LIST data after the name is not used.
    r.rest_of_line();
    // A name that is not modified UTF-7, for example one sent as plain UTF-8, is kept as sent.
    // raw_name stays untouched in both cases.
    auto decoded = decode_mutf7(l.raw_name);
    l.name = decoded ? std::move(*decoded) : l.raw_name;
    return l;
  }
  if (kw == "SEARCH") {
    SearchData s;
    r.skip_spaces();
    while (!r.at_end()) {
      if (r.peek() == '(') {  // "(MODSEQ n)" after the numbers
        if (!r.skip_value()) return bad();
      } else {
        std::uint32_t id = 0;
        if (!r.number(id)) return bad();
        s.ids.push_back(id);
      }
      r.skip_spaces();
    }
    return s;
  }
  if (kw == "FLAGS") {
    FlagsData f;
    r.skip_spaces();
    if (!r.flag_list(f.flags)) return bad();
    return f;
  }
  r.skip_spaces();
  // The rest may hold literals: keep it whole, up to the end of the response.
  std::size_t b = r.pos;
  std::string_view all = r.text();
  std::size_t e = all.size();
  while (e > b && (all[e - 1] == '\n' || all[e - 1] == '\r')) --e;
  // Marks everything as read, or parse_response would take the lines after a literal for
  // unexpected data.
  r.pos = all.size();
  return OtherData{kw, std::string(all.substr(b, e - b))};
}

// Returns the line around offset, at most 120 bytes before it and 80 from it on, with control
// characters made visible: a CR shows as \x0d. The offset must not exceed the size of s.
std::string shorten_line(std::string_view s, std::size_t offset) {
  std::size_t b = s.rfind('\n', offset == 0 ? 0 : offset - 1);
  b = (b == std::string_view::npos || offset == 0) ? 0 : b + 1;
  if (b > offset) b = 0;
  std::size_t e = s.find('\n', offset);
  if (e == std::string_view::npos) e = s.size();
  // Keep the part around the offset when the line is long.
  if (offset - b > 120) b = offset - 120;
  if (e - offset > 80) e = offset + 80;
  std::string out;
  for (char c : s.substr(b, e - b)) {
    auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7F) out += fmt::format("\\x{:02x}", uc);
    else out += c;
  }
  return out;
}

ParseError make_error(std::string_view bytes, Fail f, bool fatal) {
  ParseError e;
  e.message = std::move(f.message);
  e.offset = f.offset;
  // Clamped because an offset can lie past the end: bracket() steps over the byte after a
  // backslash even when there is none.
  e.line = shorten_line(bytes, std::min(f.offset, bytes.size()));
  e.fatal = fatal;
  return e;
}

// The first line of a response whose rest is resp-text: "+ ...",
// "* OK|NO|BAD|BYE|PREAUTH ..." and "<tag> OK|NO|BAD ...".
bool is_text_line(std::string_view line) {
  // next() asks this to decide whether a trailing "{n}" is text or a literal, so it has to agree
  // with parse_response on what a status line is. "* 3 FETCH ..." is not one, as "3" is no status
  // word.
  if (line.starts_with('+')) return true;
  std::size_t i = 0;
  bool untagged = line.starts_with('*');
  if (untagged) {
    i = 1;
  } else {
    while (i < line.size() && atom_char(line[i])) ++i;
    if (i == 0) return false;
  }
  if (i >= line.size() || line[i] != ' ') return false;
  while (i < line.size() && line[i] == ' ') ++i;
  std::size_t b = i;
  while (i < line.size() && line[i] != ' ' && line[i] != '[') ++i;
  auto st = status_of(line.substr(b, i - b));
  if (!st) return false;
  // PREAUTH and BYE are status words only in untagged lines, as in parse_response.
  return untagged || (*st != Status::preauth && *st != Status::bye);
}

}  // namespace

std::string ParseError::render() const {
  return fmt::format("{} at byte {} of the response: \"{}\"", message, offset, line);
}

// bytes must hold exactly one response, literals included; its line ending may be missing. Errors
// are not fatal, because the caller has already found where the response ends.
std::expected<Response, ParseError> parse_response(std::string_view bytes, const ParseLimits& limits) {
  Reader r(bytes, limits);
  // Run at once, so that each early return passes through the single conversion to ParseError
  // below.
  auto out = [&]() -> std::expected<Response, Fail> {
    if (r.eat('+')) {
      r.eat(' ');
      return Continuation{std::string(r.rest_of_line())};
    }
    if (r.eat('*')) {
      if (!r.expect(' ')) return std::unexpected(*r.fail);
      r.skip_spaces();
      return parse_untagged(r);
    }
    std::string tag;
    if (!r.atom(tag, true) || !r.expect(' ')) return std::unexpected(*r.fail);
    std::string word;
    if (!r.atom(word)) return std::unexpected(*r.fail);
    auto st = status_of(word);
    if (!st || *st == Status::preauth || *st == Status::bye) {
      // Moves back over the word so that the error points at it and not behind it.
      r.pos -= word.size();
      r.failed("expected OK, NO or BAD after the tag");
      return std::unexpected(*r.fail);
    }
    StatusResponse resp;
    resp.tag = std::move(tag);
    resp.status = *st;
    r.resp_text(resp.text);
    return resp;
  }();
  if (!out) return std::unexpected(make_error(bytes, std::move(out.error()), false));
  // Only the line ending may follow.
  r.skip_spaces();
  r.eat('\r');
  if (r.pos < bytes.size() && !r.eat('\n')) {
    r.failed("unexpected data after the response");
    return std::unexpected(make_error(bytes, *r.fail, false));
  }
  // Bytes after the line ending would belong to another response, so they are refused too.
  if (r.pos != bytes.size()) {
    r.failed("unexpected data after the response");
    return std::unexpected(make_error(bytes, *r.fail, false));
  }
  return std::move(*out);
}

ResponseParser::ResponseParser(ParseLimits limits) : limits_(limits) {}

void ResponseParser::feed(std::string_view bytes) {
  // Read bytes are dropped only when nothing unread is left or when they reach 1 MiB, so that
  // small responses do not each shift the whole buffer.
  if (start_ > 0 && (start_ == buffer_.size() || start_ >= (1u << 20))) {
    // A kept session idles for hours after one large message: the room that
    // message took goes back once it has been read.
    if (start_ == buffer_.size() && buffer_.capacity() > (1u << 20)) buffer_ = std::string();
    else buffer_.erase(0, start_);
    // The three positions are offsets into buffer_ and must move together whenever its front is
    // cut.
    scan_ -= start_;
    line_start_ -= start_;
    start_ = 0;
  }
  buffer_.append(bytes);
}

// Call it again after each response, since one feed() may complete several. An empty optional
// means more bytes are needed; the positions are kept, so the next call resumes where this one
// stopped.
std::expected<std::optional<Response>, ParseError> ResponseParser::next() {
  if (failed_) return std::unexpected(ParseError{"the response stream was already broken", 0, {}, true});
  auto fatal = [&](std::string msg) -> std::expected<std::optional<Response>, ParseError> {
    // After a broken limit the start of the next response is unknown, so the parser stays failed
    // for good.
    failed_ = true;
    std::string_view cur(buffer_.data() + line_start_, std::min<std::size_t>(buffer_.size() - line_start_, 200));
    return std::unexpected(make_error(cur, Fail{std::move(msg), 0}, true));
  };
  if (scan_ < start_) scan_ = line_start_ = start_;
  for (;;) {
    // Literal bytes are counted and never searched for line ends. If n is 100 and 30 have arrived,
    // 70 stay in literal_left_ for the next call.
    if (literal_left_ > 0) {
      std::size_t take = std::min(literal_left_, buffer_.size() - scan_);
      scan_ += take;
      literal_left_ -= take;
      if (literal_left_ > 0) return std::nullopt;
      // The text after a literal starts a new line count, so max_line does not include literal
      // bytes.
      line_start_ = scan_;
    }
    const char* base = buffer_.data();
    const void* nl = scan_ < buffer_.size() ? std::memchr(base + scan_, '\n', buffer_.size() - scan_) : nullptr;
    if (!nl) {
      // These bytes hold no LF, so the next call need not search them again. Checking the limits
      // on an unfinished line keeps a server that never ends it from filling the buffer.
      scan_ = buffer_.size();
      if (scan_ - line_start_ > limits_.max_line) return fatal("line longer than the limit");
      if (scan_ - start_ > limits_.max_response) return fatal("response larger than the limit");
      return std::nullopt;
    }
    std::size_t p = static_cast<const char*>(nl) - base;
    if (p - line_start_ > limits_.max_line) return fatal("line longer than the limit");
    // A line that ends in "{n}", "{n+}" or "~{n}" announces n literal bytes,
    // except in a status line or a continuation, whose text runs to the line
    // end and can hold no literal ("NO Old Sent {5}" is plain text).
    std::size_t e = p;
    if (e > line_start_ && base[e - 1] == '\r') --e;
    bool is_literal = false;
    std::size_t n = 0;
    // Only the first line can be a status line; a line that follows a literal continues a data
    // response.
    bool text_line = line_start_ == start_ && is_text_line(std::string_view(base + line_start_, e - line_start_));
    if (!text_line && e > line_start_ && base[e - 1] == '}') {
      // Walks back from '}' over an optional '+' and the digits to '{'. For "{12+}" this leaves k
      // on the 1 and digits_end on the '+', so n becomes 12.
      std::size_t k = e - 1;
      if (k > line_start_ && base[k - 1] == '+') --k;
      std::size_t digits_end = k;
      while (k > line_start_ && base[k - 1] >= '0' && base[k - 1] <= '9') --k;
      if (k < digits_end && k > line_start_ && base[k - 1] == '{') {
        is_literal = true;
        // Nineteen digits always fit into 64 bits and twenty may not, so the length is checked
        // before n is built.
        if (digits_end - k > 19) return fatal("literal larger than the limit");
        for (std::size_t i = k; i < digits_end; ++i) n = n * 10 + static_cast<std::size_t>(base[i] - '0');
      }
    }
    scan_ = p + 1;
    if (is_literal) {
      if (n > limits_.max_literal) return fatal("literal larger than the limit");
      // Tested on the announced size, before any of the literal has been buffered.
      if (scan_ - start_ + n > limits_.max_response) return fatal("response larger than the limit");
      literal_left_ = n;
      line_start_ = scan_;
      continue;
    }
    std::string_view bytes(base + start_, scan_ - start_);
    last_size_ = bytes.size();
    auto parsed = parse_response(bytes, limits_);
    // Moved on before the result is looked at, so a response that does not parse is skipped and
    // the next call starts at the one after it.
    start_ = scan_;
    line_start_ = scan_;
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return std::optional<Response>(std::move(*parsed));
  }
}

}  // namespace imap_client
