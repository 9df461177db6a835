#include "inbox_cleaner/saved_scan.h"

#include "platform/util/url.h"

#include <libdeflate.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace inbox_cleaner {

namespace {

constexpr std::string_view kEnvelopeHead = R"({"encoding":"gzip","payload":")";
constexpr std::string_view kEnvelopeTail = R"("})";
constexpr std::string_view kActionsOpen = ",\"actions\":[";
constexpr std::string_view kScannedOpen = "],\"scannedMessages\":[";
constexpr std::string_view kRecordClose = "]}";

// Base64 decoded this much at a time: the actions of a scan are in the
// first few hundred kilobytes of the gzip.
constexpr std::size_t kBase64Step = std::size_t{1} << 20;
// A member of the core's gzip is about a megabyte of text; a larger one (the
// page's own older envelope is one member of the whole record) is left to
// the interface.
constexpr std::size_t kMemberLimit = std::size_t{16} << 20;

// The top-level fields of an action that the interface checks or counts,
// each with the kind of its last value (JSON.parse keeps the last one).
enum Kind : std::uint8_t { absent, null_value, yes, no, number, text, texts, other };
constexpr std::array<std::string_view, 16> kFields = {
    "accountId", "seq",        "from",      "to",       "subject",    "body",       "unsubscribeLinks", "category",
    "confidence", "matchedRuleId", "ruleAction", "ruleLabel", "markAsRead", "shouldUnsubscribe", "isRead", "listId"};
enum Field : std::size_t {
  accountId, seq, from, to, subject, body, unsubscribeLinks, category,
  confidence, matchedRuleId, ruleAction, ruleLabel, markAsRead, shouldUnsubscribe, isRead, listId
};

// The bytes that end a run of plain characters in a string.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

// One action line read for its top-level fields. Nested values are walked
// over (strings, brackets and literals in their places) without being built:
// most of an action's bytes are its decision trace, which the card does not
// need, and the core checked every line as a JSON value when it wrote it.
class ActionLine {
 public:
  explicit ActionLine(std::string_view s) : s_(s) {}

  bool read() {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return finished();
    for (;;) {
      std::string_view key;
      if (!plain_string(key)) return false;
      space();
      if (!take(':')) return false;
      space();
      std::size_t f = 0;
      while (f < kFields.size() && kFields[f] != key) ++f;
      const std::size_t value_at = at_;
      const Kind k = f == unsubscribeLinks ? text_list() : value();
      if (k == absent) return false;
      if (f == listId) list_id_ = k == text ? s_.substr(value_at + 1, at_ - value_at - 2) : std::string_view{};
      if (f < kFields.size()) kinds_[f] = k;
      space();
      if (take('}')) return finished();
      if (!take(',')) return false;
      space();
    }
  }

  // As the interface's saved message shape would take it.
  bool checked() const {
    const auto is = [&](Field f, std::initializer_list<Kind> ok) {
      for (Kind k : ok)
        if (kinds_[f] == k) return true;
      return false;
    };
    return is(accountId, {text}) && is(seq, {number}) && is(from, {text}) && is(subject, {text}) &&
           is(to, {absent, text}) && is(body, {absent, text}) && is(category, {absent, text}) &&
           is(unsubscribeLinks, {absent, texts}) && is(confidence, {absent, number}) &&
           is(matchedRuleId, {absent, null_value, text}) && is(ruleAction, {absent, null_value, text}) &&
           is(ruleLabel, {absent, null_value, text}) && is(markAsRead, {absent, yes, no}) &&
           is(shouldUnsubscribe, {absent, yes, no}) && is(listId, {absent, null_value, text});
  }

  // The card's counts: a rule action (an absent one is not null), or an
  // unread message to mark read; an unsubscribe.
  bool mail_action() const { return kinds_[ruleAction] != null_value || (kinds_[markAsRead] == yes && kinds_[isRead] == no); }
  bool unsubscribe() const { return kinds_[shouldUnsubscribe] == yes; }

  // The list an unsubscribe leaves, as the interface keys it (the text in
  // its first angle brackets, else all of it, trimmed and lower-cased): one
  // unsubscribe per list. Empty for none; nullopt where only the interface
  // can tell (escapes, letters beyond ASCII).
  std::optional<std::string> list_key() const {
    std::string_view v = list_id_;
    if (v.find('\\') != std::string_view::npos) return std::nullopt;
    for (unsigned char c : v)
      if (c >= 0x80) return std::nullopt;
    if (auto open = v.find('<'); open != std::string_view::npos) {
      auto close = v.find('>', open + 1);
      if (close != std::string_view::npos) v = v.substr(open + 1, close - open - 1);
    }
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    std::string key(v);
    for (char& c : key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
  }

 private:
  std::string_view s_;
  std::string_view list_id_;
  std::size_t at_ = 0;
  std::array<Kind, kFields.size()> kinds_{};

  bool finished() {
    space();
    return at_ == s_.size();
  }
  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  bool word(std::string_view w) {
    if (s_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  // Past a string's closing quote; no raw control character inside.
  bool skip_string() {
    if (!take('"')) return false;
    while (at_ < s_.size()) {
      while (at_ < s_.size() && !kStringStop[static_cast<unsigned char>(s_[at_])]) ++at_;
      if (at_ >= s_.size()) return false;
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\' || at_ >= s_.size()) return false;
      ++at_;
    }
    return false;
  }

  // A key as it stands: one written with escapes is left to the interface.
  bool plain_string(std::string_view& out) {
    const std::size_t start = at_ + 1;
    if (!skip_string()) return false;
    out = s_.substr(start, at_ - 1 - start);
    return out.find('\\') == std::string_view::npos;
  }

  // A JSON number, and false for one too large for the interface (Infinity).
  bool finite_number() {
    const std::size_t start = at_;
    take('-');
    if (take('0')) {
    } else if (at_ < s_.size() && s_[at_] >= '1' && s_[at_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (take('.') && !digits()) return false;
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + at_, v);
    return end == s_.data() + at_ && ec == std::errc() && std::isfinite(v);
  }
  bool digits() {
    const std::size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // A nested object or list, walked to its closing bracket.
  bool skip_nested() {
    std::size_t depth = 0;
    while (at_ < s_.size()) {
      const char c = s_[at_];
      if (c == '"') {
        if (!skip_string()) return false;
        continue;
      }
      ++at_;
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  Kind value() {
    if (at_ >= s_.size()) return absent;
    switch (s_[at_]) {
      case '"': return skip_string() ? text : absent;
      case 't': return word("true") ? yes : absent;
      case 'f': return word("false") ? no : absent;
      case 'n': return word("null") ? null_value : absent;
      case '{':
      case '[': return skip_nested() ? other : absent;
      default: return finite_number() ? number : absent;
    }
  }

  Kind text_list() {
    if (at_ >= s_.size() || s_[at_] != '[') return value();
    const std::size_t start = at_++;
    space();
    if (take(']')) return texts;
    for (;;) {
      if (at_ >= s_.size() || s_[at_] != '"') break;
      if (!skip_string()) return absent;
      space();
      if (take(']')) return texts;
      if (!take(',')) return absent;
      space();
    }
    at_ = start;
    return skip_nested() ? other : absent;
  }
};

// The record's text a line at a time as the gzip members of the payload are
// unpacked, a member at a time, the Base64 decoded as far as they need.
class RecordText {
 public:
  explicit RecordText(std::string_view base64) : base64_(base64) {}

  // The next line, false at the end of the text or when it does not unpack.
  bool next(std::string_view& line) {
    for (;;) {
      const auto nl = text_.find('\n', line_at_);
      if (nl != std::string::npos) {
        line = std::string_view(text_).substr(line_at_, nl - line_at_);
        line_at_ = nl + 1;
        return true;
      }
      if (!unpack_member()) return false;
    }
  }

 private:
  std::string_view base64_;
  std::string packed_;
  std::size_t packed_at_ = 0;
  std::string text_;
  std::size_t line_at_ = 0;
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d_{
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor};

  bool more_packed() {
    if (base64_.empty()) return false;
    const std::size_t step = std::min(base64_.size(), kBase64Step);
    const auto part = base64_.substr(0, step);
    // Padding only at the end, and nothing outside the alphabet.
    const bool last = step == base64_.size();
    const bool plain = std::ranges::all_of(part, [last](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             (c == '=' && last);
    });
    if (!plain) return false;
    auto bytes = util::base64_decode(part);
    if (!bytes) return false;
    base64_.remove_prefix(step);
    packed_.erase(0, packed_at_);
    packed_at_ = 0;
    packed_.append(*bytes);
    return true;
  }

  // The next member's text after what is left of the last one.
  bool unpack_member() {
    if (!d_) return false;
    text_.erase(0, line_at_);
    line_at_ = 0;
    if (packed_at_ == packed_.size() && !more_packed()) return false;
    const std::size_t keep = text_.size();
    for (std::size_t room = std::size_t{2} << 20;;) {
      std::size_t in = 0, out = 0;
      auto r = LIBDEFLATE_BAD_DATA;
      text_.resize_and_overwrite(keep + room, [&](char* p, std::size_t) {
        r = libdeflate_gzip_decompress_ex(d_.get(), packed_.data() + packed_at_, packed_.size() - packed_at_, p + keep,
                                          room, &in, &out);
        return keep + (r == LIBDEFLATE_SUCCESS ? out : 0);
      });
      if (r == LIBDEFLATE_SUCCESS) {
        packed_at_ += in;
        return true;
      }
      if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        if (room >= kMemberLimit) return false;
        room *= 2;
      } else if (!more_packed()) {
        // Not a member, or one cut off where the Base64 ends.
        return false;
      }
    }
  }
};

}  // namespace

std::optional<SavedScanCard> saved_scan_card(std::string_view envelope) {
  if (envelope.size() <= kEnvelopeHead.size() + kEnvelopeTail.size() || !envelope.starts_with(kEnvelopeHead) ||
      !envelope.ends_with(kEnvelopeTail))
    return std::nullopt;
  const auto base64 = envelope.substr(kEnvelopeHead.size(), envelope.size() - kEnvelopeHead.size() - kEnvelopeTail.size());
  // Whole groups of four, as the interface reads it a piece at a time.
  if (base64.size() % 4 != 0) return std::nullopt;
  RecordText record(base64);
  std::string_view line;
  if (!record.next(line) || !line.starts_with('{') || !line.ends_with(kActionsOpen)) return std::nullopt;
  SavedScanCard card;
  std::set<std::string> lists;
  card.head = nlohmann::json::parse(std::string(line.substr(0, line.size() - kActionsOpen.size())) + "}", nullptr, false);
  if (!card.head.is_object()) return std::nullopt;
  while (record.next(line)) {
    if (line == kScannedOpen) return card;
    if (line == kRecordClose) return std::nullopt;
    if (line.ends_with(',')) line.remove_suffix(1);
    // A byte-order mark is white space to some readers, not to the interface's.
    if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    ActionLine a(line);
    if (!a.read() || !a.checked()) return std::nullopt;
    ++card.actions;
    card.mail_actions += a.mail_action();
    if (!a.unsubscribe()) continue;
    const auto list = a.list_key();
    if (!list) return std::nullopt;
    if (list->empty() || lists.insert(*list).second) ++card.unsubscribes;
  }
  return std::nullopt;
}

}  // namespace inbox_cleaner
