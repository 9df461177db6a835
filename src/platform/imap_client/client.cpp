/*
 * Runs one IMAP session over a Stream: it sends one tagged command at a time and reads until the
 * completion with that tag arrives. Ordinary commands go through State::execute, which gathers the
 * untagged answers; the public call then picks out the kinds it wants, and what it sets aside goes
 * to a bounded queue of unsolicited data. State holds what lasts between commands: the parser, the
 * capabilities, that queue, the EXPUNGE history and the first fatal error, after which no further
 * command is sent. read_greeting has to come first, since it takes the next response as the
 * greeting, and a running IDLE has to be ended before another command.
 */
#include "platform/imap_client/client.h"

#include "platform/imap_client/ascii.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

namespace imap_client {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kMaxUnsolicited = 10000;
// Sets how far back expunged_since can look; a caller further behind gets no list.
constexpr std::size_t kKeptExpungeNumbers = 10000;
// Answers one command may hold until its completion; a bulk FETCH of the
// newest 500 messages needs a few per message.
constexpr std::size_t kMaxHeldAnswers = 20000;
// What a held response costs beyond its bytes (the parsed value itself).
constexpr std::size_t kResponseOverhead = 256;

using ascii::iequals;

// The explicit length of 3 makes NUL part of the searched set; a view made from the bare literal
// would end before it.
bool has_line_break(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

Error make_error(ErrorKind kind, std::string message, std::string code = {}) {
  return Error{kind, std::move(message), std::move(code)};
}

// Code UIDNEXT with arguments "12" and text "Next" gives the status word followed by " [UIDNEXT
// 12] Next"; parts that are empty leave no gap.
std::string render_status(const StatusResponse& s) {
  std::string out(status_word(s.status));
  if (!s.text.code.empty()) {
    out += " [" + s.text.code;
    if (!s.text.code_args.empty()) out += " " + s.text.code_args;
    out += "]";
  }
  if (!s.text.text.empty()) out += " " + s.text.text;
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    // The bound is tested before the multiplication, so v * 10 plus any digit still fits and
    // nothing wraps. The largest number read is 18446744073709551609.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// 4294967296 gives none; a bare cast would have made it 0.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Parentheses separate words just as spaces do, so "(\Seen \Deleted)" gives "\Seen" and
// "\Deleted". Runs of separators give no empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '(' || s[i] == ')')) ++i;
    std::size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '(' && s[i] != ')') ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// One leading backslash, as in "\Seen", is allowed and the rest has to be an atom. append relies
// on this because it writes flags into the command unquoted.
bool is_flag(std::string_view f) {
  if (!f.empty() && f.front() == '\\') f.remove_prefix(1);
  return is_atom(f);
}

// Roughly what a parsed response holds in memory.
std::size_t held_size(const Response& r) {
  // Counts the payloads that can grow large; other kinds cost the flat overhead. keep_unsolicited
  // adds this figure on entry and subtracts it on removal, so it has to come out the same for an
  // unchanged response.
  std::size_t n = kResponseOverhead;
  if (auto* f = std::get_if<Fetch>(&r)) {
    for (const auto& s : f->sections) n += s.name.size() + (s.data ? s.data->size() : 0);
  } else if (auto* o = std::get_if<OtherData>(&r)) {
    n += o->rest.size();
  } else if (auto* st = std::get_if<StatusResponse>(&r)) {
    n += st->text.text.size() + st->text.code_args.size();
  } else if (auto* sd = std::get_if<SearchData>(&r)) {
    n += sd->ids.size() * sizeof(std::uint32_t);
  }
  return n;
}

// The identifiers a sequence set names; '*' stands for any value from the
// other end of its range up.
class SetMatcher {
 public:
  // Each item becomes an inclusive range with its ends in order: "3,7:5,10:*" gives 3 to 3, 5 to
  // 7, and 10 to the largest 32-bit value.
  explicit SetMatcher(std::string_view set) {
    std::size_t i = 0;
    while (i <= set.size()) {
      std::size_t comma = set.find(',', i);
      if (comma == std::string_view::npos) comma = set.size();
      auto item = set.substr(i, comma - i);
      auto colon = item.find(':');
      auto a = value(item.substr(0, colon));
      auto b = colon == std::string_view::npos ? a : value(item.substr(colon + 1));
      ranges_.emplace_back(std::min(a, b), std::max(a, b));
      i = comma + 1;
    }
  }
  bool contains(std::uint32_t v) const {
    return std::any_of(ranges_.begin(), ranges_.end(), [&](auto& r) { return v >= r.first && v <= r.second; });
  }

 private:
  static std::uint32_t value(std::string_view s) {
    if (s == "*") return UINT32_MAX;
    // A number too large for 32 bits, or text that is no number, is taken as the top value.
    return parse_u32(s).value_or(UINT32_MAX);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
};

// Every occurrence of a credential in a server's text, masked; a server may
// quote the refused LOGIN line back.
std::string mask_secret(std::string text, std::string_view secret) {
  // An empty secret would match at every position. The quoted form is masked first, since quoting
  // may escape characters and the bare secret would then no longer match; this way its quote marks
  // go too.
  if (secret.empty()) return text;
  for (const std::string& needle : {quote(secret), std::string(secret)}) {
    // The search goes on after the three stars, so a secret such as "*" is not found again in its
    // own mask.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 3))
      text.replace(at, needle.size(), "***");
  }
  return text;
}

}  // namespace

// Checks the characters only, not the grammar: ",," passes and is left to the server. That is
// enough to keep spaces, line breaks and further command words out of the set.
bool is_sequence_set(std::string_view set) {
  if (set.empty()) return false;
  return std::all_of(set.begin(), set.end(), [](char c) { return (c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*'; });
}

struct Client::State {
  std::unique_ptr<Stream> stream;
  ResponseParser parser;
  std::uint64_t next_tag = 1;
  std::vector<std::string> capabilities;
  std::deque<Response> unsolicited;
  std::size_t unsolicited_bytes = 0;
  std::size_t held_bytes = 0;   // wire bytes of the answers to the command being read
  std::size_t held_memory = 0;  // what the answers held for it cost in memory
  // The stream gets the same deadline in set_deadline. This copy serves to tell a passed deadline
  // from an ordinary read or write time-out when the error is worded.
  std::optional<Clock::time_point> deadline;
  LowSpeedLimit low_speed;
  Clock::time_point window_start{};
  std::size_t window_bytes = 0;
  std::size_t window_responses = 0;  // whole responses read in the window
  // The latest untagged BYE, quoted in the error when the server then closes the connection.
  std::string bye_text;
  // Set by the first fatal error, or by logout; from then on check_usable refuses commands.
  std::optional<Error> broken;
  std::string idle_tag;  // set while an IDLE is running
  std::optional<std::uint32_t> selected_uid_validity;
  // Rises only in keep_unsolicited, so it counts the notices set aside there and not those a call
  // hands straight to its caller. expunged_since relies on it rising together with
  // expunged_numbers.
  std::uint64_t expunges_heard = 0;
  // The numbers of the latest EXPUNGE notices, in arrival order.
  std::deque<std::uint32_t> expunged_numbers;

  // max_command bounds three things: the wire bytes and the memory of one command's answers, and
  // the bytes of the unsolicited queue.
  ParseLimits parser_limits;

  State(std::unique_ptr<Stream> s, ParseLimits limits)
      : stream(std::move(s)), parser(limits), parser_limits(limits) {}

  // The first failure is kept, since later ones tend to follow from it. The error is handed back
  // so that a caller can mark and return it in one expression.
  Error fail(Error e) {
    if (!broken) broken = e;
    return e;
  }

  std::optional<Error> check_usable() const {
    if (!broken) return std::nullopt;
    return make_error(ErrorKind::unusable, "session unusable after an earlier failure: " + broken->message);
  }

  // The oldest are dropped first, so neither their number nor their bytes
  // can grow without bound between commands.
  void keep_unsolicited(Response r) {
    if (auto* m = std::get_if<MessageCount>(&r); m && m->kind == MessageCount::Kind::expunge) {
      ++expunges_heard;
      expunged_numbers.push_back(m->number);
      if (expunged_numbers.size() > kKeptExpungeNumbers) expunged_numbers.pop_front();
    }
    unsolicited_bytes += held_size(r);
    unsolicited.push_back(std::move(r));
    // The newest entry stays even when it alone passes the byte limit, so the loop stops at one.
    while (unsolicited.size() > 1 &&
           (unsolicited.size() > kMaxUnsolicited || unsolicited_bytes > parser_limits.max_command)) {
      // std::min keeps the unsigned count from wrapping below zero.
      unsolicited_bytes -= std::min(unsolicited_bytes, held_size(unsolicited.front()));
      unsolicited.pop_front();
    }
  }

  std::vector<Response> drain_unsolicited() {
    std::vector<Response> out(std::make_move_iterator(unsolicited.begin()), std::make_move_iterator(unsolicited.end()));
    unsolicited.clear();
    // Has to go back to 0 with the queue, or the next entries would be dropped as if the old ones
    // were still held.
    unsolicited_bytes = 0;
    return out;
  }

  bool past_deadline() const { return deadline && Clock::now() >= *deadline; }

  // One more answer held for the command; past a cap the session ends,
  // since the rest of the answer can no longer be read in step. The wire
  // bytes are capped, and so is what the held answers cost in memory (a
  // parsed answer is many times its few wire bytes). A count that follows
  // one of its kind replaces it, and the older goes to the bounded
  // unsolicited data: a command reads only the newest.
  std::expected<void, Error> hold(CommandResult& out, Response r) {
    held_bytes += parser.last_size();
    // Ends the session and frees the held answers at once. They are discarded, so execute finds
    // none to pass on to the unsolicited queue.
    auto too_much = [&](std::string text) {
      out.untagged.clear();
      out.untagged.shrink_to_fit();
      held_memory = 0;
      return std::unexpected(fail(make_error(ErrorKind::protocol, std::move(text))));
    };
    // The shift turns bytes into MiB for the message: 67108864 >> 20 is 64.
    if (held_bytes > parser_limits.max_command)
      return too_much(fmt::format("the server's answer to one command passed the limit of {} MiB",
                                  parser_limits.max_command >> 20));
    // EXISTS 10 directly followed by EXISTS 11 moves the 10 to the queue and puts the 11 in its
    // slot, so the held memory stays the same. Only the last held answer is compared: with a FETCH
    // between them both stay. EXPUNGE is left out because every notice shifts the numbering and
    // none can stand for another.
    if (auto* c = std::get_if<MessageCount>(&r); c && c->kind != MessageCount::Kind::expunge && !out.untagged.empty()) {
      if (auto* last = std::get_if<MessageCount>(&out.untagged.back()); last && last->kind == c->kind) {
        keep_unsolicited(std::move(out.untagged.back()));
        out.untagged.back() = std::move(r);
        return {};
      }
    }
    held_memory += sizeof(Response) + held_size(r);
    if (held_memory > parser_limits.max_command)
      return too_much(fmt::format("the server's answer to one command passed the limit of {} MiB",
                                  parser_limits.max_command >> 20));
    if (out.untagged.size() >= kMaxHeldAnswers)
      return too_much(fmt::format("the server sent more than {} answers to one command", kMaxHeldAnswers));
    out.untagged.push_back(std::move(r));
    return {};
  }

  // Side effects every response has, whoever reads it.
  void observe(const Response& r) {
    if (auto* c = std::get_if<CapabilityData>(&r)) {
      capabilities = c->capabilities;
    } else if (auto* st = std::get_if<StatusResponse>(&r)) {
      // A list may come inside any status response, a tagged completion included, and replaces the
      // known one whole.
      if (st->text.code == "CAPABILITY") capabilities = split_words(st->text.code_args);
      if (st->tag.empty() && st->status == Status::bye) bye_text = render_status(*st);
    }
  }

  // The next response. A non-fatal parse error is returned as such and the
  // stream goes on; a read that runs past `timeout` is fatal unless
  // `timeout_ok`, in which case it is reported as ErrorKind::timeout.
  std::expected<Response, Error> read_response(std::optional<milliseconds> timeout = std::nullopt,
                                               bool timeout_ok = false) {
    std::array<char, kReadChunk> buf;
    for (;;) {
      // The parser is asked before the stream, because one read may bring several responses. The
      // stream is read only when no whole response is left, so buffered data never waits for the
      // network.
      auto next = parser.next();
      if (!next) {
        auto e = make_error(ErrorKind::parse, "could not parse the server's response: " + next.error().render());
        // After a non-fatal error the session stays usable, and callers can go on reading until
        // their tagged completion.
        if (next.error().fatal) return std::unexpected(fail(std::move(e)));
        return std::unexpected(std::move(e));
      }
      if (*next) {
        observe(**next);
        ++window_responses;
        return std::move(**next);
      }
      // Skipped while an IDLE waits, where a silent server is normal.
      if (!timeout_ok)
        if (auto slow = too_slow()) return std::unexpected(fail(std::move(*slow)));
      auto n = stream->read_some(buf, timeout);
      if (!n) {
        bool is_timeout = n.error() == std::errc::timed_out;
        // Tested before timeout_ok, so a passed overall deadline ends the session even where an
        // ordinary time-out would be let through.
        if (is_timeout && past_deadline()) return std::unexpected(fail(deadline_error()));
        auto e = make_error(is_timeout ? ErrorKind::timeout : ErrorKind::io, "read failed: " + n.error().message());
        if (is_timeout && timeout_ok) return std::unexpected(std::move(e));
        return std::unexpected(fail(std::move(e)));
      }
      // A read of zero bytes is the end of the stream. The server's BYE text, if one came, tells
      // the user why.
      if (*n == 0) {
        std::string msg = "connection closed by the server";
        if (!bye_text.empty()) msg += " (" + bye_text + ")";
        return std::unexpected(fail(make_error(ErrorKind::closed, std::move(msg))));
      }
      parser.feed(std::string_view(buf.data(), *n));
      window_bytes += *n;
    }
  }

  // Called before a command is written, so the quiet time since the last command does not count
  // against the server.
  void start_window() {
    window_start = Clock::now();
    window_bytes = 0;
    window_responses = 0;
  }

  // The low-speed rule: a window that brings fewer bytes than the limit and
  // not one whole response gives the answer up, however far the deadline
  // is. A server that works through a long SEARCH sends a progress line now
  // and then, each one whole; a trickle that never completes a line is cut.
  // The overall deadline still bounds a server that completes tiny lines
  // for ever.
  std::optional<Error> too_slow() {
    // A zero in either field turns the rule off.
    if (low_speed.bytes == 0 || low_speed.window.count() <= 0) return std::nullopt;
    auto now = Clock::now();
    if (now - window_start < low_speed.window) return std::nullopt;
    // With 100 bytes per 10 s required, a window of 40 bytes and no whole response ends the
    // session. The same 40 bytes with one finished line start a new window instead.
    if (window_bytes < low_speed.bytes && window_responses == 0)
      return make_error(ErrorKind::timeout, fmt::format("the server sent {} bytes in {} ms, less than the {} required",
                                                        window_bytes, std::chrono::duration_cast<milliseconds>(now - window_start).count(),
                                                        low_speed.bytes));
    window_start = now;
    window_bytes = 0;
    window_responses = 0;
    return std::nullopt;
  }

  Error deadline_error() const {
    return make_error(ErrorKind::timeout, "the operation ran past its overall time limit");
  }

  // A failed write is fatal because part of the command may already have gone out, and what
  // follows would be read as its continuation.
  std::expected<void, Error> write(std::string_view bytes) {
    auto w = stream->write_all(bytes);
    if (!w) {
      bool is_timeout = w.error() == std::errc::timed_out;
      if (is_timeout && past_deadline()) return std::unexpected(fail(deadline_error()));
      return std::unexpected(
          fail(make_error(is_timeout ? ErrorKind::timeout : ErrorKind::io, "write failed: " + w.error().message())));
    }
    return {};
  }

  // Writes "<tag> <text>" (and the literal, if any) and returns the tag.
  std::expected<std::string, Error> send(std::string_view text, const std::string_view* literal, CommandResult& out) {
    if (auto e = check_usable()) return std::unexpected(*e);
    // This refusal and the next come before anything is written, so they leave the session usable
    // and use up no tag.
    if (!idle_tag.empty()) return std::unexpected(make_error(ErrorKind::protocol, "IDLE is still running"));
    if (text.empty() || has_line_break(text))
      return std::unexpected(make_error(ErrorKind::invalid_argument, "command refused: it holds a line break or NUL"));
    // Gives A1, A2 and so on. finish tells its own completion from any other by this tag.
    std::string tag = fmt::format("A{}", next_tag++);
    std::string line = tag + " " + std::string(text);
    start_window();
    if (!literal) {
      line += "\r\n";
      if (auto w = write(line); !w) return std::unexpected(w.error());
      return tag;
    }
    // With LITERAL+ a message of 5 bytes is announced as " {5+}" and follows in the same write.
    // Without it the line ends in " {5}", and the bytes have to wait until the server asks for
    // them.
    bool plus = has_capability("LITERAL+");
    line += fmt::format(" {{{}{}}}\r\n", literal->size(), plus ? "+" : "");
    if (plus) {
      line.append(*literal);
      line += "\r\n";
      if (auto w = write(line); !w) return std::unexpected(w.error());
      return tag;
    }
    if (auto w = write(line); !w) return std::unexpected(w.error());
    // A synchronising literal waits for the server's go-ahead.
    for (;;) {
      auto r = read_response();
      if (!r) {
        // An unreadable line is skipped, since the go-ahead can still follow it.
        if (r.error().kind == ErrorKind::parse && !broken) continue;
        return std::unexpected(r.error());
      }
      if (std::holds_alternative<Continuation>(*r)) break;
      // A tagged answer here means the server turned the command down before the literal. The
      // literal is then not sent, or its bytes would be read as commands.
      if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag == tag) {
        out.completion = *st;
        return std::unexpected(completion_error(*st));
      }
      // Held as answers to this command, under the same limits as those finish reads.
      if (auto h = hold(out, std::move(*r)); !h) return std::unexpected(h.error());
    }
    // The line end after the literal completes the command; it is not counted in the announced
    // size.
    std::string rest(*literal);
    rest += "\r\n";
    if (auto w = write(rest); !w) return std::unexpected(w.error());
    return tag;
  }

  // Anything but NO becomes ErrorKind::bad. The response code goes along, so a caller can act on
  // it without reading the text.
  static Error completion_error(const StatusResponse& st) {
    return make_error(st.status == Status::no ? ErrorKind::no : ErrorKind::bad, render_status(st), st.text.code);
  }

  // Reads until the tagged completion of `tag`.
  std::expected<void, Error> finish(const std::string& tag, CommandResult& out) {
    // A parse error is only remembered, and reading goes on to the tagged completion so that the
    // next command starts in step. It is still returned after an OK, because some of the answer is
    // missing; a refusal by the server takes precedence.
    std::optional<Error> parse_error;
    for (;;) {
      auto r = read_response();
      if (!r) {
        if (r.error().kind == ErrorKind::parse && !broken) {
          if (!parse_error) parse_error = r.error();
          continue;
        }
        return std::unexpected(r.error());
      }
      if (auto* st = std::get_if<StatusResponse>(&*r); st && !st->tag.empty()) {
        // With one command running at a time, a foreign tag means that commands and answers are
        // out of step, which ends the session.
        if (st->tag != tag)
          return std::unexpected(fail(make_error(ErrorKind::protocol, "answer for an unknown tag: " + st->tag)));
        out.completion = std::move(*st);
        if (out.completion.status != Status::ok) return std::unexpected(completion_error(out.completion));
        if (parse_error) return std::unexpected(*parse_error);
        return {};
      }
      if (std::holds_alternative<Continuation>(*r)) continue;  // nothing of ours is waiting for one
      if (auto h = hold(out, std::move(*r)); !h) return std::unexpected(h.error());
    }
  }

  std::expected<CommandResult, Error> execute(std::string_view text, const std::string_view* literal = nullptr) {
    CommandResult out;
    // The two counters belong to one command. Without the reset, the answers of earlier commands
    // would use up this one's limit.
    held_bytes = 0;
    held_memory = 0;
    auto tag = send(text, literal, out);
    if (!tag) {
      // Untagged data tells of the mailbox even when the command failed, so it is set aside and
      // not lost.
      for (auto& u : out.untagged) keep_unsolicited(std::move(u));
      return std::unexpected(tag.error());
    }
    auto done = finish(*tag, out);
    if (!done) {
      for (auto& u : out.untagged) keep_unsolicited(std::move(u));
      return std::unexpected(done.error());
    }
    return out;
  }

  // "<verb> <set> <rest>", the set checked first.
  std::expected<CommandResult, Error> execute_on_set(std::string_view verb, std::string_view set, std::string_view rest) {
    // Refused before anything is sent, so the session stays usable.
    if (!is_sequence_set(set))
      return std::unexpected(make_error(ErrorKind::invalid_argument, fmt::format("{} refused: bad message set", verb)));
    return execute(rest.empty() ? fmt::format("{} {}", verb, set) : fmt::format("{} {} {}", verb, set, rest));
  }

  bool has_capability(std::string_view name) const {
    return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) { return iequals(c, name); });
  }

  // FETCH answers merged per message, each message once, in the order of
  // its first answer; answers for messages not asked for and everything else
  // are kept aside. A UID FETCH keys answers by UID, so an EXPUNGE in the
  // middle cannot attach one message's items to another; answers without a
  // UID are matched through the sequence numbers, renumbered at each EXPUNGE.
  // `keep_unkeyed`: a UID-less answer that matches nothing is still its own
  // entry (a UID STORE answer from a server that leaves the UID out). A
  // plain FETCH leaves out a message whose answers name two UIDs, and the
  // messages that claim one UID: neither can be tied to its own UID.
  std::vector<Fetch> take_fetches(CommandResult& r, std::string_view set, bool by_uid, bool keep_unkeyed = false,
                                  std::string* disorder = nullptr) {
    // Works in two passes. The first goes through the answers in arrival order, merging FETCH
    // items and following the renumbering; the second checks that the UIDs fit the sequence
    // numbers.
    SetMatcher asked(set);
    std::vector<Fetch> out;
    std::vector<bool> conflicting;  // per entry of out
    // Follows each message to its present number: EXPUNGE 3 turns 5 into 4 and 3 into 0.
    std::vector<std::uint32_t> now_seq;  // per entry of out; 0 once expunged
    std::unordered_map<std::uint32_t, std::size_t> index;
    std::vector<std::uint32_t> expunged;  // in arrival order
    // A number as it is now, as it was when the command was sent.
    auto requested_number = [&](std::uint32_t seq) {
      // Undoes the notices from the newest back. After EXPUNGE 2 and then EXPUNGE 4, the message
      // now at 4 was at 6: the 4 makes it 5, the 2 makes it 6. The reverse order matters, because
      // each number is counted after the removals before it.
      for (auto e = expunged.rbegin(); e != expunged.rend(); ++e)
        if (seq >= *e) ++seq;
      return seq;
    };
    // Entries set to 0 are not found again, since sequence numbers start at 1.
    auto by_seq = [&](std::uint32_t seq) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < out.size(); ++i)
        if (now_seq[i] == seq) return i;
      return std::nullopt;
    };
    for (auto& u : r.untagged) {
      if (auto* m = std::get_if<MessageCount>(&u); m && m->kind == MessageCount::Kind::expunge) {
        // Done as the notice is met, so that the FETCH answers after it are matched in the new
        // numbering.
        for (auto& q : now_seq) {
          if (q == m->number) q = 0;
          else if (q > m->number) --q;
        }
        expunged.push_back(m->number);
        keep_unsolicited(std::move(u));
        continue;
      }
      auto* f = std::get_if<Fetch>(&u);
      if (!f) {
        keep_unsolicited(std::move(u));
        continue;
      }
      std::optional<std::size_t> at;
      // With a UID, the index finds an entry already begun, and a new UID has to be in the set.
      // Without one, the present sequence number decides.
      if (by_uid) {
        if (!f->uid) {
          at = by_seq(f->seq);
          if (!at && !keep_unkeyed) {
            keep_unsolicited(std::move(u));
            continue;
          }
        } else if (auto it = index.find(*f->uid); it != index.end()) {
          at = it->second;
        } else if (!asked.contains(*f->uid)) {
          keep_unsolicited(std::move(u));
          continue;
        }
      } else {
        at = by_seq(f->seq);
        // The set was written in the numbering at sending time, so the present number is
        // translated back before the comparison.
        if (!at && !asked.contains(requested_number(f->seq))) {
          keep_unsolicited(std::move(u));
          continue;
        }
      }
      if (at) {
        // Compared before the merge, because f is moved from there.
        if (f->uid && out[*at].uid && *f->uid != *out[*at].uid) conflicting[*at] = true;
        now_seq[*at] = f->seq;
        out[*at].merge(std::move(*f));
        continue;
      }
      // out.size() is the index the entry gets three lines below. out, now_seq and conflicting
      // grow together and have to stay the same length.
      if (by_uid && f->uid) index.emplace(*f->uid, out.size());
      now_seq.push_back(f->seq);
      conflicting.push_back(false);
      out.push_back(std::move(*f));
    }
    // UIDs rise with sequence numbers in every mailbox; an answer that says
    // otherwise ties some message to another's UID, and nothing tells which.
    auto disordered = [&](std::vector<std::pair<std::uint32_t, std::uint32_t>>& numbered) {
      // After sorting, both numbers have to rise strictly from neighbour to neighbour, so one
      // sequence number with two UIDs, or one UID at two numbers, counts as disorder too. With UID
      // 20 at 4 and UID 19 at 5 the message names UID 19 at 5, and the caller gets no entries at
      // all.
      std::sort(numbered.begin(), numbered.end());
      for (std::size_t i = 1; i < numbered.size(); ++i) {
        if (numbered[i].first > numbered[i - 1].first && numbered[i].second > numbered[i - 1].second) continue;
        if (disorder)
          *disorder = fmt::format("the server's {}FETCH answer puts UID {} at sequence number {} after UID {} at {}",
                                  by_uid ? "UID " : "", numbered[i].second, numbered[i].first,
                                  numbered[i - 1].second, numbered[i - 1].first);
        return true;
      }
      return false;
    };
    if (by_uid) {
      // Without a place for the message, as for uid_store, the entries go back unchecked and keep
      // the numbers they came with.
      if (!disorder) return out;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered;  // sequence number, UID
      for (std::size_t i = 0; i < out.size(); ++i) {
        // One message named by two UIDs in one answer.
        if (conflicting[i]) {
          *disorder = fmt::format("the server's UID FETCH answer names sequence number {} with two UIDs", now_seq[i]);
          return {};
        }
        // An expunged message no longer has a place in the order, so it takes no part in the
        // check.
        if (out[i].uid && now_seq[i] != 0) numbered.emplace_back(now_seq[i], *out[i].uid);
        // Numbered as at the answer's end (0: expunged since), so that a
        // caller can compare it with other answers across later EXPUNGEs.
        out[i].seq = now_seq[i];
      }
      if (disordered(numbered)) return {};
      return out;
    }
    // When the entries at 3 and 4 both say UID 17, its count is 2 and both are left out below.
    // Entries already marked as conflicting do not count, and an entry without a UID is kept.
    std::unordered_map<std::uint32_t, std::size_t> claims;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!conflicting[i] && out[i].uid) ++claims[*out[i].uid];
    std::vector<Fetch> tied;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> numbered;  // sequence number, UID
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (conflicting[i] || (out[i].uid && claims[*out[i].uid] != 1)) continue;
      if (out[i].uid && now_seq[i] != 0) numbered.emplace_back(now_seq[i], *out[i].uid);
      tied.push_back(std::move(out[i]));
    }
    if (disordered(numbered)) return {};
    return tied;
  }

  // The numbers stay in arrival order, each counted after the removals before it: 3, 3 means the
  // messages that were at 3 and 4.
  std::vector<std::uint32_t> take_expunged(CommandResult& r) {
    std::vector<std::uint32_t> out;
    for (auto& u : r.untagged) {
      auto* m = std::get_if<MessageCount>(&u);
      if (m && m->kind == MessageCount::Kind::expunge) out.push_back(m->number);
      else keep_unsolicited(std::move(u));
    }
    return out;
  }

  // Joins the numbers of all SEARCH answers in arrival order, neither sorted nor freed of
  // duplicates. No such answer gives an empty list, not an error.
  std::expected<std::vector<std::uint32_t>, Error> collect_search(const std::string& command) {
    auto r = execute(command);
    if (!r) return std::unexpected(r.error());
    std::vector<std::uint32_t> ids;
    for (auto& u : r->untagged) {
      if (auto* sd = std::get_if<SearchData>(&u)) ids.insert(ids.end(), sd->ids.begin(), sd->ids.end());
      else keep_unsolicited(std::move(u));
    }
    return ids;
  }

  void keep_all(CommandResult& r) {
    for (auto& u : r.untagged) keep_unsolicited(std::move(u));
  }
};

Client::Client(std::unique_ptr<Stream> stream, ParseLimits limits)
    : s_(std::make_unique<State>(std::move(stream), limits)) {}
// Defaulted here, where State is a complete type, as the unique_ptr to it needs. A moved-from
// Client has no State, so it can only be assigned to or destroyed.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<StatusResponse, Error> Client::read_greeting() {
  if (auto e = s_->check_usable()) return std::unexpected(*e);
  s_->start_window();
  auto r = s_->read_response();
  if (!r) return std::unexpected(r.error());
  auto* st = std::get_if<StatusResponse>(&*r);
  // Any untagged status passes, a BYE included, so the caller has to look at the status before it
  // logs in. Anything else is fatal.
  if (!st || !st->tag.empty())
    return std::unexpected(s_->fail(make_error(ErrorKind::protocol, "the server's first line is not a greeting")));
  return *st;
}

std::expected<void, Error> Client::login(std::string_view user, std::string_view password) {
  // Checked here because a quoted string cannot carry these characters.
  if (has_line_break(user) || has_line_break(password))
    return std::unexpected(
        make_error(ErrorKind::invalid_argument, "LOGIN refused: the user name or password holds a line break or NUL"));
  auto r = s_->execute("LOGIN " + quote(user) + " " + quote(password));
  if (!r) {
    Error e = r.error();
    e.message = mask_secret(std::move(e.message), password);
    // The stored error needs the mask as well, since check_usable repeats its text for every later
    // command.
    if (s_->broken) s_->broken->message = mask_secret(std::move(s_->broken->message), password);
    return std::unexpected(std::move(e));
  }
  s_->keep_all(*r);
  return {};
}

std::expected<std::vector<std::string>, Error> Client::capability() {
  auto r = s_->execute("CAPABILITY");
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> caps;
  // Tells a missing answer from an empty list. The session's own list was already updated by
  // observe.
  bool seen = false;
  for (auto& u : r->untagged) {
    if (auto* c = std::get_if<CapabilityData>(&u)) {
      caps = c->capabilities;
      seen = true;
    } else {
      s_->keep_unsolicited(std::move(u));
    }
  }
  if (!seen) return std::unexpected(make_error(ErrorKind::protocol, "CAPABILITY answered without a capability list"));
  return caps;
}

std::expected<std::vector<ListData>, Error> Client::list(std::string_view reference, std::string_view pattern) {
  // Names travel in IMAP's modified UTF-7, which the two arguments are put into before they are
  // quoted.
  auto ref = encode_mutf7(reference);
  auto pat = encode_mutf7(pattern);
  if (!ref || !pat) return std::unexpected(make_error(ErrorKind::invalid_argument, "LIST refused: not valid UTF-8"));
  auto r = s_->execute("LIST " + quote(*ref) + " " + quote(*pat));
  if (!r) return std::unexpected(r.error());
  std::vector<ListData> out;
  for (auto& u : r->untagged) {
    if (auto* l = std::get_if<ListData>(&u); l && !l->lsub) out.push_back(std::move(*l));
    else s_->keep_unsolicited(std::move(u));
  }
  return out;
}

std::expected<void, Error> Client::create(const MailboxName& mailbox) {
  auto r = s_->execute("CREATE " + mailbox.wire());
  if (!r) return std::unexpected(r.error());
  s_->keep_all(*r);
  return {};
}

std::expected<Mailbox, Error> Client::select(const MailboxName& mailbox) {
  auto r = s_->execute("SELECT " + mailbox.wire());
  if (!r) return std::unexpected(r.error());
  Mailbox m;
  for (auto& u : r->untagged) {
    if (auto* f = std::get_if<FlagsData>(&u)) {
      m.flags = std::move(f->flags);
    } else if (auto* c = std::get_if<MessageCount>(&u)) {
      // Only the newest count matters; a later answer overwrites an earlier one.
      if (c->kind == MessageCount::Kind::exists) m.exists = c->number;
      else if (c->kind == MessageCount::Kind::recent) m.recent = c->number;
    } else if (auto* st = std::get_if<StatusResponse>(&u); st && st->status == Status::ok) {
      const auto& code = st->text.code;
      // A number that cannot be read leaves the field without a value and does not fail the
      // SELECT.
      if (code == "UIDVALIDITY") m.uid_validity = parse_u32(st->text.code_args);
      else if (code == "UIDNEXT") m.uid_next = parse_u32(st->text.code_args);
      else if (code == "UNSEEN") m.unseen = parse_u32(st->text.code_args);
      else if (code == "HIGHESTMODSEQ") m.highest_modseq = parse_u64(st->text.code_args);
      else if (code == "PERMANENTFLAGS") m.permanent_flags = split_words(st->text.code_args);
    }
  }
  // The access mode is in the code of the tagged completion, not in the untagged answers read
  // above.
  m.read_only = r->completion.text.code == "READ-ONLY";
  // Becomes empty when the server gave no UIDVALIDITY, so the value of an earlier mailbox does not
  // linger.
  s_->selected_uid_validity = m.uid_validity;
  return m;
}

// The criteria go out as given, so quoting is up to the caller; send refuses line breaks and NUL.
std::expected<std::vector<std::uint32_t>, Error> Client::search(std::string_view criteria) {
  return s_->collect_search("SEARCH " + std::string(criteria));
}

std::expected<std::vector<std::uint32_t>, Error> Client::uid_search(std::string_view criteria) {
  return s_->collect_search("UID SEARCH " + std::string(criteria));
}

std::expected<std::vector<Fetch>, Error> Client::fetch(std::string_view set, std::string_view items) {
  auto r = s_->execute_on_set("FETCH", set, items);
  if (!r) return std::unexpected(r.error());
  std::string disorder;
  auto fetches = s_->take_fetches(*r, set, false, false, &disorder);
  // A fault of this answer, not of the session.
  if (!disorder.empty()) return std::unexpected(make_error(ErrorKind::protocol, std::move(disorder)));
  return fetches;
}

std::expected<std::vector<Fetch>, Error> Client::uid_fetch(std::string_view set, std::string_view items) {
  auto r = s_->execute_on_set("UID FETCH", set, items);
  if (!r) return std::unexpected(r.error());
  std::string disorder;
  auto fetches = s_->take_fetches(*r, set, true, false, &disorder);
  if (!disorder.empty()) return std::unexpected(make_error(ErrorKind::protocol, std::move(disorder)));
  return fetches;
}

std::expected<std::vector<Fetch>, Error> Client::uid_store(std::string_view set, std::string_view query) {
  auto r = s_->execute_on_set("UID STORE", set, query);
  if (!r) return std::unexpected(r.error());
  // Passes no place for a disorder message, so the order check is skipped, and answers without a
  // UID come back as entries of their own.
  return s_->take_fetches(*r, set, true, true);
}

std::expected<void, Error> Client::uid_copy(std::string_view set, const MailboxName& mailbox) {
  auto r = s_->execute_on_set("UID COPY", set, mailbox.wire());
  if (!r) return std::unexpected(r.error());
  s_->keep_all(*r);
  return {};
}

std::expected<void, Error> Client::uid_move(std::string_view set, const MailboxName& mailbox) {
  auto r = s_->execute_on_set("UID MOVE", set, mailbox.wire());
  if (!r) return std::unexpected(r.error());
  // The server reports moved messages with EXPUNGE notices; keep_all puts them in the queue, where
  // they count in expunges_heard.
  s_->keep_all(*r);
  return {};
}

std::expected<std::vector<std::uint32_t>, Error> Client::expunge() {
  auto r = s_->execute("EXPUNGE");
  if (!r) return std::unexpected(r.error());
  return s_->take_expunged(*r);
}

std::expected<std::vector<std::uint32_t>, Error> Client::uid_expunge(std::string_view set) {
  auto r = s_->execute_on_set("UID EXPUNGE", set, {});
  if (!r) return std::unexpected(r.error());
  return s_->take_expunged(*r);
}

std::expected<AppendResult, Error> Client::append(const MailboxName& mailbox, std::string_view message,
                                                  std::span<const std::string> flags,
                                                  std::optional<std::string_view> internal_date) {
  std::string text = "APPEND " + mailbox.wire();
  if (!flags.empty()) {
    text += " (";
    for (std::size_t i = 0; i < flags.size(); ++i) {
      // One bad flag refuses the whole call before anything is sent.
      if (!is_flag(flags[i])) return std::unexpected(make_error(ErrorKind::invalid_argument, "APPEND refused: bad flag"));
      if (i) text += ' ';
      text += flags[i];
    }
    text += ')';
  }
  if (internal_date) {
    // Checked first, so that a malformed date is refused here and not by the server after the
    // upload.
    if (!parse_internal_date(*internal_date))
      return std::unexpected(make_error(ErrorKind::invalid_argument, "APPEND refused: bad date"));
    text += " " + quote(*internal_date);
  }
  // The message goes as a literal, so it may hold line breaks and NULs that the command text may
  // not.
  auto r = s_->execute(text, &message);
  if (!r) return std::unexpected(r.error());
  s_->keep_all(*r);
  AppendResult out;
  // Code arguments "77 1204" give UIDVALIDITY 77 and UID 1204. Without the code, or with another
  // number of words, the append still succeeds and no UID is reported.
  if (r->completion.text.code == "APPENDUID") {
    auto words = split_words(r->completion.text.code_args);
    if (words.size() == 2) {
      out.uid_validity = parse_u32(words[0]);
      out.uid = parse_u32(words[1]);
    }
  }
  return out;
}

std::expected<void, Error> Client::idle_start() {
  // Does not go through execute, because the tagged completion of IDLE comes only after DONE. The
  // scratch result is only there for send's signature: without a literal nothing is put into it.
  CommandResult scratch;
  auto tag = s_->send("IDLE", nullptr, scratch);
  if (!tag) return std::unexpected(tag.error());
  for (;;) {
    auto r = s_->read_response();
    if (!r) {
      if (r.error().kind == ErrorKind::parse && !s_->broken) continue;
      return std::unexpected(r.error());
    }
    if (std::holds_alternative<Continuation>(*r)) {
      // Set only at the server's go-ahead. From here send refuses other commands until idle_done,
      // or the server itself, ends the IDLE.
      s_->idle_tag = *tag;
      return {};
    }
    if (auto* st = std::get_if<StatusResponse>(&*r); st && st->tag == *tag) {
      // An OK before the go-ahead is no refusal, but the caller still has no IDLE running. The
      // session stays usable.
      if (st->status == Status::ok)
        return std::unexpected(make_error(ErrorKind::protocol, "IDLE ended before it began: " + render_status(*st)));
      return std::unexpected(State::completion_error(*st));
    }
    s_->keep_unsolicited(std::move(*r));
  }
}

std::expected<IdleWake, Error> Client::idle_wait(milliseconds max_wait) {
  if (auto e = s_->check_usable()) return std::unexpected(*e);
  if (s_->idle_tag.empty()) return std::unexpected(make_error(ErrorKind::protocol, "no IDLE is running"));
  IdleWake wake;
  // Fixed before the loop, so skipped lines do not prolong the wait. A max_wait of 0 returns
  // timed_out without looking at responses already buffered.
  auto deadline = Clock::now() + max_wait;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      wake.timed_out = true;
      return wake;
    }
    auto r = s_->read_response(left, true);
    if (!r) {
      if (r.error().kind == ErrorKind::timeout) {
        wake.timed_out = true;
        return wake;
      }
      if (r.error().kind == ErrorKind::parse && !s_->broken) continue;
      return std::unexpected(r.error());
    }
    if (auto* st = std::get_if<StatusResponse>(&*r)) {
      // A bare "Still here" is a keep-alive and would wake the caller for nothing.
      if (st->tag.empty() && st->status == Status::ok && st->text.code.empty() && iequals(st->text.text, "Still here"))
        continue;
      if (st->tag == s_->idle_tag) s_->idle_tag.clear();  // the server ended the IDLE itself
    }
    // Hands back one response per call; others that came in the same read stay in the parser for
    // the next call.
    wake.responses.push_back(std::move(*r));
    return wake;
  }
}

std::expected<void, Error> Client::idle_done() {
  if (auto e = s_->check_usable()) return std::unexpected(*e);
  // Nothing to end, or the server already did; a DONE now would be read as a command.
  if (s_->idle_tag.empty()) return {};
  std::string tag = std::exchange(s_->idle_tag, {});
  if (auto w = s_->write("DONE\r\n"); !w) return std::unexpected(w.error());
  CommandResult out;
  // Does what execute does for other commands, since finish is called directly here.
  s_->held_bytes = 0;
  s_->held_memory = 0;
  s_->start_window();
  auto done = s_->finish(tag, out);
  // Set aside before the result is looked at, so notices that came before a failure are kept too.
  s_->keep_all(out);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<std::vector<Response>, Error> Client::noop() {
  auto r = s_->execute("NOOP");
  if (!r) return std::unexpected(r.error());
  // Drained after the command, so counts that hold moved to the queue meanwhile are included. The
  // queued entries come before the rest of this command's answers.
  std::vector<Response> out = s_->drain_unsolicited();
  for (auto& u : r->untagged) out.push_back(std::move(u));
  return out;
}

std::expected<void, Error> Client::logout() {
  auto r = s_->execute("LOGOUT");
  if (!r) return std::unexpected(r.error());
  // Marked as broken on success too, so that later commands are refused here and not written to a
  // connection the server is closing.
  s_->broken = make_error(ErrorKind::closed, "logged out");
  return {};
}

// The untagged answers go to the caller as they are and not into the queue; observe has still seen
// them.
std::expected<CommandResult, Error> Client::run_command(std::string_view text) { return s_->execute(text); }

std::vector<Response> Client::take_unsolicited() { return s_->drain_unsolicited(); }

void Client::set_low_speed_limit(LowSpeedLimit limit) { s_->low_speed = limit; }

void Client::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  s_->deadline = deadline;
  s_->stream->set_deadline(deadline);
}

// Refers to the live list, which changes when a later response brings a new one.
const std::vector<std::string>& Client::known_capabilities() const { return s_->capabilities; }

bool Client::has_known_capability(std::string_view name) const { return s_->has_capability(name); }

bool Client::usable() const { return !s_->broken; }

std::optional<std::uint32_t> Client::selected_uid_validity() const { return s_->selected_uid_validity; }

std::uint64_t Client::expunges_heard() const { return s_->expunges_heard; }

std::optional<std::vector<std::uint32_t>> Client::expunged_since(std::uint64_t heard) const {
  const std::uint64_t kept = s_->expunged_numbers.size();
  // With 8 heard in all and heard at 5, the last 3 numbers are returned; when both are equal the
  // list is empty. There is no answer for a count from the future, or when some of the numbers
  // asked for have been dropped, since a list with a gap would shift messages wrongly.
  if (heard > s_->expunges_heard || s_->expunges_heard - heard > kept) return std::nullopt;
  return std::vector<std::uint32_t>(s_->expunged_numbers.end() - static_cast<std::ptrdiff_t>(s_->expunges_heard - heard),
                                    s_->expunged_numbers.end());
}

}  // namespace imap_client
