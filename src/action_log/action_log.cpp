#include "action_log/action_log.h"

#include "action_log/event_index.h"
#include "briefings/jsonl_file.h"
#include "platform/kv_store/file_io.h"
#include "spine/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace analytics {

std::mutex FILE_LOCK;
std::mutex ALIAS_LOCK;

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

std::atomic<bool> g_log_lock_broken{false};
std::size_t g_trigger = kRotateTrigger;
std::size_t g_keep = kRotateKeep;
void (*g_hook)(const char*) = nullptr;

// What the last append or rotation left, so the next append need not read
// the log: valid while the file is the same one with the same size.
struct KnownLog {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::size_t lines = 0;
};
KnownLog g_known;  // under FILE_LOCK

// Bumped by every rewrite of the log (clearing, a rotation), so a rotation
// that read the log before one knows its reading is stale.
std::uint64_t g_generation = 0;  // under FILE_LOCK

constexpr spine::StoredFileSpec kLogFile{
    .tag = "analytics", .what = "The action log", .max_bytes = briefings::jsonl::kMaxStoreFileBytes};

using briefings::jsonl::FileIdentity;
using briefings::jsonl::identity_of;

struct EventIndex {
  bool valid = false;
  std::string path;
  FileIdentity identity;
  std::vector<detail::IndexedEvent> events;
  std::vector<std::string> accounts, actions, messages;
  std::unordered_map<std::string, std::uint32_t> account_ids, action_ids, message_ids;
  // Per interned message key: the position of its latest counted event.
  std::vector<std::size_t> latest;
  bool sorted = true;
  std::optional<std::int64_t> earliest;
  std::uint64_t done_count = 0, done_sec = 0;

  static std::uint32_t intern(std::vector<std::string>& names, std::unordered_map<std::string, std::uint32_t>& ids,
                              const std::string& name) {
    auto [it, added] = ids.try_emplace(name, static_cast<std::uint32_t>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  }
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void count(const detail::IndexedEvent& e) {
    if (!earliest || e.ts < *earliest) earliest = e.ts;
    if (e.previewed || e.superseded) return;
    done_count += e.record ? 0 : 1;
    done_sec += coefficient_sec(actions[e.action]);
  }
  // A preview neither takes an action's place nor loses its own.
  void supersede(std::size_t at) {
    auto& e = events[at];
    if (e.previewed || e.message < 0) return;
    auto& last = latest[static_cast<std::size_t>(e.message)];
    if (last != kNone) {
      auto& earlier = events[last];
      earlier.superseded = true;
      done_count -= earlier.record ? 0 : 1;
      done_sec -= coefficient_sec(actions[earlier.action]);
    }
    last = at;
  }
  void add(const AnalyticsEvent& e) {
    detail::IndexedEvent entry{e.ts, intern(accounts, account_ids, e.account_id), intern(actions, action_ids, e.action),
                               e.previewed};
    if (e.message_key && !e.message_key->empty()) {
      entry.message = static_cast<std::int32_t>(intern(messages, message_ids, *e.message_key));
      entry.record = e.message_key->starts_with(kRecordKeyPrefix);
      if (latest.size() < messages.size()) latest.resize(messages.size(), kNone);
    }
    if (!events.empty() && e.ts < events.back().ts) sorted = false;
    events.push_back(entry);
    count(entry);
    supersede(events.size() - 1);
  }
  // The first `n` events left the log (a rotation). An event's successor is
  // later in the file, so what stays keeps its mark.
  void drop_front(std::size_t n) {
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(std::min(n, events.size())));
    earliest.reset();
    done_count = done_sec = 0;
    sorted = true;
    std::fill(latest.begin(), latest.end(), kNone);
    for (std::size_t i = 0; i < events.size(); ++i) {
      count(events[i]);
      if (!events[i].previewed && !events[i].superseded && events[i].message >= 0)
        latest[static_cast<std::size_t>(events[i].message)] = i;
      if (i > 0 && events[i].ts < events[i - 1].ts) sorted = false;
    }
  }
};
EventIndex g_index;  // under FILE_LOCK

// The rotation's own thread; one at a time.
std::mutex g_rotation_lock;
std::condition_variable g_rotation_done;
bool g_rotating = false;  // under g_rotation_lock

// Marks the log lock broken when an exception leaves the scope holding it.
class BreakOnThrow {
 public:
  BreakOnThrow() : uncaught_(std::uncaught_exceptions()) {}
  ~BreakOnThrow() {
    if (std::uncaught_exceptions() > uncaught_) g_log_lock_broken = true;
  }
  BreakOnThrow(const BreakOnThrow&) = delete;
  BreakOnThrow& operator=(const BreakOnThrow&) = delete;

 private:
  int uncaught_;
};

void step(const char* name) {
  if (g_hook) g_hook(name);
}

std::expected<std::string, std::string> dir_file(const spine::AppHandle& app, const char* name, bool create) {
  if (app.data_dir.empty()) return std::unexpected("no app data dir");
  if (create) briefings::jsonl::ensure_private_dir(app.data_dir);
  return app.path(name);
}

bool same_file(const KnownLog& k, const std::string& path, const struct stat& st) {
  return k.size >= 0 && k.path == path && k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size;
}

void remember(const std::string& path, std::size_t lines) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    g_known = {};
    return;
  }
  g_known = {path, st.st_dev, st.st_ino, st.st_size, lines};
}

// Lines of the log as the rotation sees them: every line, whatever its bytes,
// so nothing after a damaged line is lost. Offsets of each line's start.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    auto lf = text.find('\n', pos);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return starts;
}

void fsync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<std::string, std::string> read_range(const std::string& path, off_t from, off_t to) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  out.resize(static_cast<std::size_t>(to - from));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

std::size_t count_lines_in(std::string_view text) {
  std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

std::size_t readable_events_in(std::string_view text);

// On the rotation's thread. The oldest lines are appended to the overflow
// file and made durable first; only then is the log replaced by its newest
// lines (temporary file and rename). A failure or a kill at any point leaves
// each line in the log, in the overflow file, or in both; never in neither.
// The log is read and its newest lines written without the lock; appends
// wait only for the short last step, which adds what they wrote meanwhile.
void rotate(const std::string& log, const std::string& overflow) {
  FileIdentity seen;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(FILE_LOCK);
    seen = identity_of(log);
    generation = g_generation;
  }
  if (!seen.exists) return;
  auto text = read_range(log, 0, seen.size);
  if (!text) return;
  auto starts = line_starts(*text);
  if (starts.size() <= g_trigger) return;
  std::size_t move = starts.size() - g_keep;
  std::string_view all = *text;
  std::string_view head = all.substr(0, starts[move]);
  std::string_view tail = all.substr(starts[move]);
  std::size_t moved_events = readable_events_in(head);
  auto staged = kv::StagedFile::create(log, 0600);
  if (!staged || !staged->write(tail)) {
    spine::write_log_line("analytics.jsonl: rotation stopped, the new log could not be written");
    return;
  }
  // Flushed now, so the flush at the commit under the lock has little left.
  if (int fd = ::open(staged->temp_path().c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)::fdatasync(fd);
    ::close(fd);
  }
  step("log read");

  std::lock_guard lock(FILE_LOCK);
  if (g_log_lock_broken) return;
  FileIdentity now = identity_of(log);
  if (generation != g_generation || !now.exists || now.dev != seen.dev || now.ino != seen.ino || now.size < seen.size)
    return;  // cleared or replaced meanwhile: the next append looks again
  auto added = read_range(log, seen.size, now.size);
  if (!added) return;
  std::string rest = std::move(*added);
  std::string_view written = rest.empty() ? tail : std::string_view(rest);
  if (!written.empty() && written.back() != '\n') rest.push_back('\n');
  if (!rest.empty() && !staged->write(rest)) return;

  struct stat before{};
  bool existed = ::stat(overflow.c_str(), &before) == 0;
  head.remove_suffix(1);  // append_line adds the line feed back
  if (auto r = briefings::jsonl::append_line(overflow, head); !r) {
    spine::write_log_line(fmt::format("analytics.jsonl: rotation stopped, overflow not written: {}", r.error()));
    return;
  }
  fsync_path(overflow);
  step("overflow written");
  if (auto r = staged->commit(); !r) {
    // The log still holds the moved lines: take them out of the overflow again.
    if (existed) (void)::truncate(overflow.c_str(), before.st_size);
    else ::unlink(overflow.c_str());
    spine::write_log_line(fmt::format("analytics.jsonl: rotation stopped, log not rewritten: {}", r.error()));
    return;
  }
  ::chmod(log.c_str(), 0600);
  step("log replaced");
  ++g_generation;
  std::size_t lines = g_keep + count_lines_in(rest);
  remember(log, lines);
  if (g_index.valid && g_index.path == log && g_index.identity == now) {
    g_index.drop_front(moved_events);
    g_index.identity = identity_of(log);
  } else {
    g_index = {};
  }
}

void start_rotation(const std::string& log, const std::string& overflow) {
  {
    std::lock_guard lock(g_rotation_lock);
    if (g_rotating) return;  // the one running reads the log as it is then
    g_rotating = true;
  }
  std::thread([log, overflow] {
    try {
      rotate(log, overflow);
    } catch (const std::exception& e) {
      std::lock_guard lock(FILE_LOCK);
      g_known = {};
      g_index = {};
      spine::write_log_line(fmt::format("analytics.jsonl: rotation stopped: {}", e.what()));
    }
    std::lock_guard lock(g_rotation_lock);
    g_rotating = false;
    g_rotation_done.notify_all();
  }).detach();
}

bool valid_utf8(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
    if (n == 0 || c > 0xF4 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    unsigned char c1 = byte(i + 1);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return false;
    i += n + 1;
  }
  return true;
}

bool number(std::string_view t, std::optional<double>& out) {
  double d = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  out = d;
  return true;
}

// The lines this module writes are flat objects of plain strings, numbers
// and booleans; reading them without building a document keeps a query over
// a million lines fast. Anything unusual (escapes, nesting, odd numbers)
// answers nothing and goes to the full parser.
struct FlatValue {
  enum Kind { String, Integer, Float, Bool, Null } kind;
  std::string_view text;
};

class FlatReader {
 public:
  explicit FlatReader(std::string_view s) : s_(s) {}

  template <class OnField>
  bool read(OnField on_field) {
    ws();
    if (!eat('{')) return false;
    ws();
    if (peek() == '}') return false;
    for (;;) {
      ws();
      std::string_view key;
      if (!string(key)) return false;
      ws();
      if (!eat(':')) return false;
      ws();
      FlatValue v{FlatValue::Null, {}};
      if (!value(v)) return false;
      on_field(key, v);
      ws();
      if (eat(',')) continue;
      if (!eat('}')) return false;
      ws();
      return pos_ == s_.size();
    }
  }

 private:
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  bool digits() {
    std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > from;
  }
  bool string(std::string_view& out) {
    if (!eat('"')) return false;
    std::size_t from = pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\\' || c < 0x20) return false;
      ++pos_;
    }
    if (pos_ == s_.size()) return false;
    out = s_.substr(from, pos_ - from);
    ++pos_;
    return valid_utf8(out);
  }
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  bool value(FlatValue& v) {
    char c = peek();
    if (c == '"') {
      v.kind = FlatValue::String;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = FlatValue::Bool;
      v.text = c == 't' ? "true" : "false";
      return word(v.text);
    }
    if (c == 'n') {
      v.kind = FlatValue::Null;
      return word("null");
    }
    std::size_t from = pos_;
    eat('-');
    if (eat('0')) {
      if (peek() >= '0' && peek() <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    v.kind = FlatValue::Integer;
    if (eat('.')) {
      if (!digits()) return false;
      v.kind = FlatValue::Float;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
      v.kind = FlatValue::Float;
    }
    v.text = s_.substr(from, pos_ - from);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// nullopt: not a flat line, to be read by the full parser.
// Fills `e` (whose strings keep their capacity from the line before).
std::optional<std::expected<void, std::string>> parse_flat(std::string_view line, AnalyticsEvent& e) {
  e.matched_rule_id.reset();
  e.category.reset();
  e.confidence.reset();
  e.activity_item_id.reset();
  e.message_key.reset();
  e.previewed = false;
  bool has_id = false, has_ts = false, has_account = false, has_action = false, bad = false, unsure = false;
  auto opt_text = [&](const FlatValue& v, std::optional<std::string>& out) {
    if (v.kind == FlatValue::Null) out.reset();
    else if (v.kind == FlatValue::String) out.emplace().assign(v.text);
    else bad = true;
  };
  auto text = [&](const FlatValue& v, std::string& out, bool& has) {
    has = v.kind == FlatValue::String;
    if (has) out.assign(v.text);
  };
  FlatReader reader(line);
  bool flat = reader.read([&](std::string_view key, const FlatValue& v) {
    if (key == "id") text(v, e.id, has_id);
    else if (key == "accountId") text(v, e.account_id, has_account);
    else if (key == "action") text(v, e.action, has_action);
    else if (key == "ts") {
      has_ts = v.kind == FlatValue::Integer;
      if (has_ts) {
        auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), e.ts);
        if (ec != std::errc()) unsure = true;  // beyond 64 bits: the full parser decides
      }
    } else if (key == "matchedRuleId") opt_text(v, e.matched_rule_id);
    else if (key == "category") opt_text(v, e.category);
    else if (key == "activityItemId") opt_text(v, e.activity_item_id);
    else if (key == "messageKey") opt_text(v, e.message_key);
    else if (key == "confidence") {
      if (v.kind == FlatValue::Null) e.confidence.reset();
      else if (v.kind == FlatValue::Integer || v.kind == FlatValue::Float) unsure |= !number(v.text, e.confidence);
      else bad = true;
    } else if (key == "previewed") {
      if (v.kind == FlatValue::Bool) e.previewed = v.text == "true";
      else if (v.kind == FlatValue::Null) e.previewed = false;
      else bad = true;
    }
  });
  if (!flat || unsure) return std::nullopt;
  if (!has_id) return std::unexpected("missing field `id`");
  if (!has_ts) return std::unexpected("missing field `ts`");
  if (!has_account) return std::unexpected("missing field `accountId`");
  if (!has_action) return std::unexpected("missing field `action`");
  if (bad) return std::unexpected("a field of the wrong type");
  return std::expected<void, std::string>{};
}

std::optional<std::string> opt_string(const nlohmann::json& doc, const char* key, bool& bad) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::string event_line(const AnalyticsEvent& e) {
  OrderedJson o;
  o["id"] = e.id;
  o["ts"] = e.ts;
  o["accountId"] = e.account_id;
  o["action"] = e.action;
  if (e.matched_rule_id) o["matchedRuleId"] = *e.matched_rule_id;
  if (e.category) o["category"] = *e.category;
  if (e.confidence) o["confidence"] = *e.confidence;
  if (e.activity_item_id) o["activityItemId"] = *e.activity_item_id;
  if (e.message_key) o["messageKey"] = *e.message_key;
  if (e.previewed) o["previewed"] = true;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
std::expected<AnalyticsEvent, std::string> parse_full(std::string_view line);
}

std::expected<AnalyticsEvent, std::string> parse_event_line(std::string_view line) {
  AnalyticsEvent e;
  if (auto flat = parse_flat(line, e)) {
    if (!*flat) return std::unexpected(flat->error());
    return e;
  }
  return parse_full(line);
}

namespace {

std::expected<AnalyticsEvent, std::string> parse_full(std::string_view line) {
  auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("not JSON");
  if (!doc.is_object()) return std::unexpected("not an object");
  AnalyticsEvent e;
  auto text = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("id", e.id)) return std::unexpected("missing field `id`");
  auto ts = doc.find("ts");
  if (ts == doc.end() || !(ts->is_number_integer())) return std::unexpected("missing field `ts`");
  if (ts->is_number_unsigned() && ts->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected("`ts` out of range");
  e.ts = ts->get<std::int64_t>();
  if (!text("accountId", e.account_id)) return std::unexpected("missing field `accountId`");
  if (!text("action", e.action)) return std::unexpected("missing field `action`");
  bool bad = false;
  e.matched_rule_id = opt_string(doc, "matchedRuleId", bad);
  e.category = opt_string(doc, "category", bad);
  e.activity_item_id = opt_string(doc, "activityItemId", bad);
  e.message_key = opt_string(doc, "messageKey", bad);
  if (auto c = doc.find("confidence"); c != doc.end() && !c->is_null()) {
    if (!c->is_number()) bad = true;
    else e.confidence = c->get<double>();
  }
  if (auto p = doc.find("previewed"); p != doc.end() && !p->is_null()) {
    if (!p->is_boolean()) bad = true;
    else e.previewed = p->get<bool>();
  }
  if (bad) return std::unexpected("a field of the wrong type");
  return e;
}

}  // namespace

std::expected<std::string, std::string> analytics_path(const spine::AppHandle& app) {
  return dir_file(app, "analytics.jsonl", true);
}
std::expected<std::string, std::string> rotated_path(const spine::AppHandle& app) {
  return dir_file(app, "analytics.1.jsonl", false);
}
std::expected<std::string, std::string> account_aliases_path(const spine::AppHandle& app) {
  return dir_file(app, "account_aliases.json", true);
}

namespace {

// Runs `body` (log path, overflow path) under FILE_LOCK, unless the lock is
// marked broken.
template <class Body>
std::expected<void, std::string> under_log_lock(const spine::AppHandle& app, Body body) {
  auto log = analytics_path(app);
  if (!log) return std::unexpected(log.error());
  std::lock_guard lock(FILE_LOCK);
  if (g_log_lock_broken) return std::unexpected(kPoisoned);
  BreakOnThrow guard;
  return body(*log, *rotated_path(app));
}

std::expected<void, std::string> append_event(const std::string& log, const std::string& overflow,
                                              const AnalyticsEvent& event) {
  struct stat st{};
  bool exists = ::stat(log.c_str(), &st) == 0;
  std::size_t lines = 0;
  if (exists && same_file(g_known, log, st)) {
    lines = g_known.lines;
  } else if (exists) {
    // Tried again as a read is: one refused open must not lose the line.
    auto counted = briefings::jsonl::count_lines(log);
    for (int attempt = 1; !counted && attempt < kv::kStoredReadAttempts; ++attempt) counted = briefings::jsonl::count_lines(log);
    if (!counted) return std::unexpected(std::string(std::strerror(counted.error())));
    lines = *counted;
  }
  bool indexed = g_index.valid && g_index.path == log && g_index.identity == identity_of(log);
  // A last line cut short is ended first and keeps its count.
  if (auto r = briefings::jsonl::append_line(log, event_line(event)); !r) {
    g_known = {};
    g_index = {};
    return r;
  }
  remember(log, lines + 1);
  if (indexed) {
    g_index.add(event);
    g_index.identity = identity_of(log);
  }
  // The line is in; whatever the rotation meets stays out of the answer.
  if (lines + 1 > g_trigger) start_rotation(log, overflow);
  return {};
}

}  // namespace

std::expected<void, std::string> record_analytics_event(const spine::AppHandle& app, const AnalyticsEvent& event) {
  return under_log_lock(app, [&](const std::string& log, const std::string& overflow) {
    return append_event(log, overflow, event);
  });
}

std::expected<void, std::string> for_each_event(const spine::AppHandle& app,
                                               const std::function<void(const AnalyticsEvent&)>& visit) {
  auto log = analytics_path(app);
  if (!log) return std::unexpected(log.error());
  AnalyticsEvent event;
  briefings::jsonl::Skipped skipped;
  auto read = briefings::jsonl::scan_lines(*log, kLogFile, [&](std::string_view line, briefings::jsonl::Span, bool) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    if (auto flat = parse_flat(line, event)) {
      if (*flat) visit(event);
      else skipped.add(flat->error());
      return;
    }
    if (auto full = parse_full(line)) visit(*full);
    else skipped.add(full.error());
  });
  if (!read) return std::unexpected(read.error());
  briefings::jsonl::report_unreadable(*log, kLogFile, skipped);
  return {};
}

namespace {

std::size_t readable_events_in(std::string_view text) {
  std::size_t n = 0;
  AnalyticsEvent event;
  std::size_t from = 0;
  while (from < text.size()) {
    auto lf = text.find('\n', from);
    std::string_view line = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
    from = lf == std::string_view::npos ? text.size() : lf + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    if (auto flat = parse_flat(line, event)) n += flat->has_value();
    else n += parse_full(line).has_value();
  }
  return n;
}

// Under FILE_LOCK: the index of the log as it is now. A failed read leaves
// no index, so the next use reads the log again.
std::expected<void, std::string> ensure_index(const spine::AppHandle& app, const std::string& log) {
  FileIdentity now = identity_of(log);
  if (g_index.valid && g_index.path == log && g_index.identity == now) return {};
  g_index = {};
  EventIndex fresh;
  fresh.path = log;
  fresh.identity = now;
  if (now.exists)
    if (auto read = for_each_event(app, [&](const AnalyticsEvent& e) { fresh.add(e); }); !read)
      return std::unexpected(read.error());
  // A file that changed while it was read is read again at the next use.
  fresh.valid = true;
  g_index = std::move(fresh);
  return {};
}

}  // namespace

void detail::with_event_index(const spine::AppHandle& app, const std::function<void(const detail::EventIndexView&)>& use) {
  static const std::vector<detail::IndexedEvent> no_events;
  static const std::vector<std::string> no_names;
  auto log = analytics_path(app);
  if (!log) {
    use({no_events, no_names, no_names, true, std::nullopt, 0, 0});
    return;
  }
  std::lock_guard lock(FILE_LOCK);
  // The page is told of a log that cannot be read; until it reads, nothing is counted.
  if (!ensure_index(app, *log)) {
    use({no_events, no_names, no_names, true, std::nullopt, 0, 0});
    return;
  }
  use({g_index.events, g_index.accounts, g_index.actions, g_index.sorted, g_index.earliest, g_index.done_count,
       g_index.done_sec});
}

void wait_for_rotation() {
  std::unique_lock lock(g_rotation_lock);
  g_rotation_done.wait(lock, [] { return !g_rotating; });
}

std::vector<AnalyticsEvent> read_all_events(const spine::AppHandle& app) {
  std::vector<AnalyticsEvent> out;
  (void)for_each_event(app, [&](const AnalyticsEvent& e) { out.push_back(e); });
  return out;
}

std::expected<void, std::string> clear_analytics(const spine::AppHandle& app) {
  return under_log_lock(app, [](const std::string& log, const std::string& overflow) -> std::expected<void, std::string> {
    if (std::filesystem::exists(log) && ::truncate(log.c_str(), 0) != 0)
      return std::unexpected(std::string(std::strerror(errno)));
    ::unlink(overflow.c_str());
    remember(log, 0);
    ++g_generation;
    g_index = {};
    return {};
  });
}

void set_rotation_limits_for_tests(std::size_t trigger, std::size_t keep) {
  std::lock_guard lock(FILE_LOCK);
  g_trigger = trigger;
  g_keep = keep;
}

void set_rotation_hook_for_tests(void (*hook)(const char*)) { g_hook = hook; }

void reset_for_tests() {
  wait_for_rotation();
  std::lock_guard lock(FILE_LOCK);
  g_known = {};
  g_index = {};
  g_log_lock_broken = false;
  g_trigger = kRotateTrigger;
  g_keep = kRotateKeep;
  g_hook = nullptr;
}

}  // namespace analytics
