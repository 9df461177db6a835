/*
 * Stores the Inbox Cleaner's scan as a JSON envelope around Base64 of gzip, and reads, checks and
 * removes it. A save arrives either as a finished envelope, or as a packed record that is
 * unpacked, split into lines, given back its kept bodies and compressed by several threads into a
 * staged file. Until that write ends the lines are views into the unpacked record and the kept
 * file, so both must stay alive. Requests carry tickets, compared under one lock when they reach
 * the disk, so an older request does not undo a newer one.
 */
#include "inbox_cleaner/saved_scan.h"

#include "inbox_cleaner/gzip_text.h"
#include "inbox_cleaner/kept_bodies.h"
#include "platform/kv_store/file_io.h"
#include "platform/util/url.h"
#include "spine/stored_file.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace inbox_cleaner {

namespace {

std::atomic<std::uint64_t> g_tickets{0};
// Held while the saved file is read, replaced or removed, but not while a record is compressed.
std::mutex g_disk;
std::uint64_t g_last_applied = 0;  // under g_disk

// True when a request older than one already on disk arrives.
bool stale(std::uint64_t ticket) {
  // Call with g_disk held. If ticket 2 gets the lock before ticket 1, the mark becomes 2 and
  // ticket 1 is then stale. The mark moves before the file work is tried, so a newer request that
  // fails still shuts out the older ones.
  if (ticket < g_last_applied) return true;
  g_last_applied = ticket;
  return false;
}

// The record's fixed lines are compared byte for byte, so the sender's layout and these strings
// must change together.
constexpr std::string_view kActionsOpen = ",\"actions\":[";
constexpr std::string_view kScannedOpen = "],\"scannedMessages\":[";
constexpr std::string_view kRecordClose = "]}";
constexpr std::string_view kBodyKey = ",\"body\":";
constexpr std::string_view kEnvelopeHead = R"({"encoding":"gzip","payload":")";
constexpr std::string_view kEnvelopeTail = R"("})";

// One line of the record: the JSON value and whether a comma follows it.
struct Item {
  std::string_view value;
  bool comma = false;
};

// Views into the record's text, which must outlive them.
struct RecordLines {
  std::string_view head;  // the head line without its `,"actions":[`
  std::vector<Item> actions;
  std::vector<Item> scanned;
};

// Expects the head line, one line per action, the `],"scannedMessages":[` line, one line per
// scanned message and `]}`. Only the layout and the head are checked here; append_line checks the
// items as they are written. A newline after `]}` makes an empty last line and is refused.
std::expected<RecordLines, std::string> record_lines(std::string_view record) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0;;) {
    const auto end = record.find('\n', at);
    lines.push_back(record.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  RecordLines out;
  const auto bad = [] { return std::unexpected(std::string("The saved scan's record is not laid out in lines.")); };
  if (lines.size() < 3 || !lines.front().ends_with(kActionsOpen) || lines.back() != kRecordClose) return bad();
  out.head = lines.front().substr(0, lines.front().size() - kActionsOpen.size());
  // The head was cut inside its object, so a brace closes it for the check: `{"v":1,"actions":[`
  // is tested as `{"v":1}`.
  const std::string head_object = std::string(out.head) + "}";
  if (!out.head.starts_with('{') || !nlohmann::json::accept(head_object)) return bad();
  std::vector<Item>* list = &out.actions;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    auto line = lines[i];
    if (line == kScannedOpen && list == &out.actions) {
      list = &out.scanned;
      continue;
    }
    // No JSON value ends with a comma, so one here can only be the separator. A line left empty
    // stays as an empty item, the place an ActionRef may fill.
    const bool comma = line.ends_with(',');
    if (comma) line.remove_suffix(1);
    list->push_back({line, comma});
  }
  if (list != &out.scanned) return bad();
  // The commas are written out again as they came, so each item but the last of its list must have
  // one, or the joined text would not be JSON.
  for (const auto* items : {&out.actions, &out.scanned})
    for (std::size_t i = 0; i < items->size(); ++i)
      if ((*items)[i].comma != (i + 1 < items->size())) return bad();
  return out;
}

// One line of the text written: a JSON value of the record (checked as it is
// written) with, for a scanned message, its kept body put back, or an action
// closed with the `}` its scanned message's line had after the status.
struct OutLine {
  std::string_view text;
  const KeptBody* body = nullptr;
  bool value = false;
  bool close = false;
  bool comma = false;
  bool newline = true;
  // Tells gzip_parts how to cut its runs and how much room to reserve. For `{"id":1}` with the
  // body `"hi"`, a comma and a newline it is 8 + 8 + 4 + 1 + 1 = 22, the bytes append_line adds.
  std::size_t size() const {
    return text.size() + (body ? kBodyKey.size() + body->json.size() : 0) + close + comma + newline;
  }
};

// Makes one line for each line of the record, in the same order, so line numbers in errors fit
// both. The result points into `bodies` as well as into the record; neither may change or go away
// before the text is written.
std::vector<OutLine> out_lines(const RecordLines& r, const std::vector<std::optional<KeptBody>>& bodies,
                               const std::vector<std::optional<std::string_view>>& derived) {
  std::vector<OutLine> out;
  out.reserve(r.actions.size() + r.scanned.size() + 3);
  // The view reaches past the head over the `,"actions":[` that still follows it in the record.
  out.push_back({.text = {r.head.data(), r.head.size() + kActionsOpen.size()}});
  for (std::size_t i = 0; i < r.actions.size(); ++i)
    out.push_back({.text = derived[i].value_or(r.actions[i].value), .value = true, .close = derived[i].has_value(),
                   .comma = r.actions[i].comma});
  out.push_back({.text = kScannedOpen});
  for (std::size_t i = 0; i < r.scanned.size(); ++i)
    out.push_back({.text = r.scanned[i].value, .body = bodies[i] ? &*bodies[i] : nullptr, .value = true,
                   .comma = r.scanned[i].comma});
  out.push_back({.text = kRecordClose, .newline = false});
  return out;
}

// Runs on the compressing threads, several lines at once, so it may change nothing but `out`.
std::expected<void, std::string> append_line(const OutLine& l, std::size_t at, std::string& out) {
  const std::size_t start = out.size();
  if (l.body) {
    out.append(l.text.substr(0, l.text.size() - 1));
    // An object with no members takes the key without its comma: `{}` becomes `{"body":"..."}`.
    out.append(l.text.size() > 2 ? kBodyKey : kBodyKey.substr(1)).append(l.body->json).append("}");
  } else {
    out.append(l.text);
  }
  if (l.close) out += '}';
  // A body is a JSON string as the core made it: the rest is checked.
  const std::string_view value = l.body ? l.text : std::string_view(out).substr(start);
  // Has to come before the comma and newline are added: they are not part of the value, and
  // growing `out` could leave this view pointing at freed memory. An action left empty that no ref
  // filled fails here, as empty text is no JSON value.
  if (l.value && !nlohmann::json::accept(value.begin(), value.end()))
    return std::unexpected(fmt::format("Line {} of the saved scan's record is not a JSON value.", at + 1));
  if (l.comma) out += ',';
  if (l.newline) out += '\n';
  return {};
}

// The envelope of the record's text, compressed, written to `file` while
// the later runs are still being compressed; its length.
std::expected<std::size_t, std::string> write_envelope(const std::vector<OutLine>& lines, kv::StagedFile& file) {
  constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
  std::vector<std::size_t> sizes(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) sizes[i] = lines[i].size();
  std::string text;
  text.reserve(kWriteBytes + (kWriteBytes >> 1));
  text = kEnvelopeHead;
  std::string carry;  // the last bytes of the gzip taken, fewer than three, not yet in Base64
  std::size_t size = 0;
  // The size is checked before the bytes go out, and counts the envelope's head and tail too.
  const auto write = [&]() -> std::expected<void, std::string> {
    size += text.size();
    if (size > kSavedScanMaxBytes)
      return std::unexpected(fmt::format("The saved scan is larger than {} MB.", kSavedScanMaxBytes >> 20));
    if (auto ok = file.write(text); !ok) return std::unexpected(fmt::format("Could not save the scan: {}", ok.error()));
    text.clear();
    return {};
  };
  // Base64 turns 3 bytes into 4 characters and pads only at the end, so members are joined across
  // their borders. A first member of 10 bytes encodes 9 and carries 1; a next one of 5 gives 2 to
  // complete that group, and its other 3 are encoded whole.
  const auto take = [&](std::string_view member) -> std::expected<void, std::string> {
    if (!carry.empty()) {
      const auto more = std::min(3 - carry.size(), member.size());
      carry.append(member.substr(0, more));
      member.remove_prefix(more);
      if (carry.size() < 3) return {};
      util::base64_append(text, carry);
    }
    const std::size_t whole = member.size() / 3 * 3;
    util::base64_append(text, member.substr(0, whole));
    carry.assign(member.substr(whole));
    return text.size() >= kWriteBytes ? write() : std::expected<void, std::string>{};
  };
  // Lines are appended on the worker threads, but gzip_parts calls `take` on this one, in order,
  // so `text`, `carry` and `size` need no lock.
  auto packed = gzip_parts(sizes, [&lines](std::size_t i, std::string& out) { return append_line(lines[i], i, out); }, take);
  if (!packed) return std::unexpected(packed.error());
  util::base64_append(text, carry);
  text += kEnvelopeTail;
  if (auto ok = write(); !ok) return std::unexpected(ok.error());
  return size;
}

// The interface's record from its Base64 of gzip, at most the size of a
// saved scan.
std::expected<std::string, std::string> unpacked_record(std::string_view packed_record) {
  auto packed = util::base64_decode(packed_record);
  if (!packed) return std::unexpected(std::string("The saved scan's record could not be unpacked."));
  // The length in the gzip trailer is compared with the limit before room for the text is taken.
  auto text = gunzip(*packed, kSavedScanMaxBytes);
  if (!text) return std::unexpected("The saved scan's record could not be unpacked: " + text.error());
  return text;
}

double ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::expected<void, std::string> replace_saved_scan(const spine::AppHandle& h, std::string_view text,
                                                    std::uint64_t ticket) {
  std::lock_guard lock(g_disk);
  // A stale request counts as done: the newer one's result stands.
  if (stale(ticket)) return {};
  auto done = kv::replace_file(h.path(kSavedScanFile), text, 0600);
  if (!done) return std::unexpected(fmt::format("Could not save the scan: {}", done.error()));
  return {};
}

// The envelope as write_envelope makes it, known without parsing its
// megabytes of Base64 as JSON.
bool is_own_envelope(std::string_view text) {
  // None of the characters let through is a quote or a backslash, so a match is surely one JSON
  // object with a payload that is not empty. Whether the payload unpacks is not looked at.
  const std::size_t ends = kEnvelopeHead.size() + kEnvelopeTail.size();
  if (text.size() <= ends || !text.starts_with(kEnvelopeHead) || !text.ends_with(kEnvelopeTail)) return false;
  return std::ranges::all_of(text.substr(kEnvelopeHead.size(), text.size() - ends), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
  });
}

}  // namespace

// Starts at 1, above the initial mark of 0, so the first request is not stale.
std::uint64_t next_ticket() { return ++g_tickets; }

std::expected<void, std::string> check_envelope(std::string_view text) {
  if (text.size() > kSavedScanMaxBytes)
    return std::unexpected(fmt::format("The saved scan is larger than {} MB.", kSavedScanMaxBytes >> 20));
  if (is_own_envelope(text)) return {};
  // Only the envelope's own keys matter; anything nested is dropped as it is
  // parsed, so a damaged file cannot build a deep or large value.
  const auto keep = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 1; };
  auto v = nlohmann::json::parse(text.begin(), text.end(), keep, false);
  if (v.is_discarded() || !v.is_object()) return std::unexpected(std::string("The saved scan is not a JSON object."));
  auto enc = v.find("encoding");
  if (enc == v.end() || !enc->is_string() || (*enc != "gzip" && *enc != "raw"))
    return std::unexpected(std::string("The saved scan has no known encoding."));
  auto payload = v.find("payload");
  if (payload == v.end() || !payload->is_string() || payload->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("The saved scan has no payload."));
  return {};
}

std::expected<SavedScanRead, std::string> read_saved_scan(const spine::AppHandle& h) {
  static constexpr spine::StoredFileSpec spec{
      .tag = "inbox_cleaner_scan", .what = "The Inbox Cleaner's saved scan", .max_bytes = kSavedScanMaxBytes};
  spine::StoredParser<std::string> parse =
      [](std::string_view text) -> std::expected<spine::ParsedFile<std::string>, std::string> {
    if (auto ok = check_envelope(text); !ok) return std::unexpected(ok.error());
    return spine::ParsedFile<std::string>{std::string(text), {}, {}};
  };
  const auto path = h.path(kSavedScanFile);
  std::lock_guard lock(g_disk);
  auto read = spine::read_stored_file(path, spec, parse);
  if (!read) return std::unexpected("Could not read the saved scan: " + read.error());
  SavedScanRead out;
  if (read->set_aside_to) {
    out.state = SavedScanRead::State::damaged;
    out.set_aside = h.path(*read->set_aside_to);
  } else if (!read->value.empty()) {
    // check_envelope refuses empty text, so an empty value means nothing was parsed, and `out`
    // keeps its default state.
    out.state = SavedScanRead::State::stored;
    out.text = std::move(read->value);
  }
  return out;
}

std::expected<void, std::string> write_saved_scan(const spine::AppHandle& h, std::string_view text, std::uint64_t ticket) {
  if (auto ok = check_envelope(text); !ok) return std::unexpected(ok.error());
  return replace_saved_scan(h, text, ticket);
}

// Belongs on lane(), after the fetch that kept the bodies. An answer with indexes in it means
// nothing was written because those bodies are not at hand; an empty one means the scan was saved
// or a newer request had already been applied.
std::expected<std::vector<std::size_t>, std::string> write_saved_record(const spine::AppHandle& h,
                                                                        std::string_view packed_record,
                                                                        const std::vector<BodyFill>& fills,
                                                                        const std::vector<ActionRef>& refs,
                                                                        std::uint64_t ticket) {
  const auto t0 = std::chrono::steady_clock::now();
  auto record = unpacked_record(packed_record);
  if (!record) return std::unexpected(record.error());
  auto lines = record_lines(*record);
  if (!lines) return std::unexpected(lines.error());
  std::vector<std::optional<KeptBody>> bodies(lines->scanned.size());
  std::vector<std::size_t> missing;
  // Owns the bytes the bodies point into, so it has to live until write_envelope returns.
  const auto kept = KeptBodies::open(h);
  for (const auto& f : fills) {
    if (f.index >= bodies.size() || bodies[f.index] || !lines->scanned[f.index].value.starts_with('{') ||
        !lines->scanned[f.index].value.ends_with('}'))
      return std::unexpected(fmt::format("The saved scan has no message {} to put a body into.", f.index));
    auto b = kept.find(f.key);
    // A body kept under the right key but with another length, say 118 units where 120 are asked
    // for, is not the one meant and counts as missing.
    if (b && b->units == f.units) bodies[f.index] = *b;
    else missing.push_back(f.index);
  }
  if (!missing.empty()) return missing;
  constexpr std::string_view kStatusKey = ",\"classificationStatus\":";
  std::vector<std::optional<std::string_view>> derived(lines->actions.size());
  for (const auto& r : refs) {
    const auto pos = r.scanned < lines->scanned.size() ? lines->scanned[r.scanned].value.rfind(kStatusKey)
                                                       : std::string_view::npos;
    if (r.action >= derived.size() || derived[r.action] || !lines->actions[r.action].value.empty() ||
        pos == std::string_view::npos)
      return std::unexpected(fmt::format("The saved scan's action {} is no scanned message's.", r.action));
    // The action is its scanned message up to the last status key:
    // `{"id":7,"classificationStatus":"x"}` gives `{"id":7`, and append_line adds the `}`. It is
    // cut from the record's line, so a body put back does not get into the action.
    derived[r.action] = lines->scanned[r.scanned].value.substr(0, pos);
  }
  const auto t1 = std::chrono::steady_clock::now();
  const auto out = out_lines(*lines, bodies, derived);
  std::size_t text_size = 0;
  for (const auto& l : out) text_size += l.size();
  const auto t2 = std::chrono::steady_clock::now();
  auto file = kv::StagedFile::create(h.path(kSavedScanFile), 0600);
  if (!file) return std::unexpected(fmt::format("Could not save the scan: {}", file.error()));
  auto size = write_envelope(out, *file);
  if (!size) return std::unexpected(size.error());
  const auto t3 = std::chrono::steady_clock::now();
  {
    // Only the commit needs the lock; the long compression before it holds up no other request.
    // The ticket is compared here, so a newer request that finished meanwhile wins.
    std::lock_guard lock(g_disk);
    if (stale(ticket)) return missing;
    if (auto ok = file->commit(); !ok) return std::unexpected(fmt::format("Could not save the scan: {}", ok.error()));
  }
  // unpack_ms also covers splitting the lines and finding the bodies, and pack_ms the writing of
  // the staged file; write_ms is just the wait for the lock and the commit.
  std::fprintf(stderr,
               "[tandrel:inbox_cleaner_scan] stage=saved messages=%zu bodies_put_back=%zu record_bytes=%zu "
               "file_bytes=%zu unpack_ms=%.0f lines_ms=%.0f pack_ms=%.0f write_ms=%.0f\n",
               bodies.size(), fills.size(), text_size, *size, ms(t0, t1), ms(t1, t2), ms(t2, t3),
               ms(t3, std::chrono::steady_clock::now()));
  return missing;
}

std::expected<void, std::string> remove_saved_scan(const spine::AppHandle& h, std::uint64_t ticket) {
  std::lock_guard lock(g_disk);
  if (stale(ticket)) return {};
  const auto path = h.path(kSavedScanFile);
  // Takes the kept bodies' own lock while g_disk is held, so nothing may take the two in the other
  // order. It runs before the removal below, whose errno it would otherwise overwrite.
  forget_bodies(h);
  // A file already gone is what was asked for, so it is no error.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("Could not remove the saved scan: {}", std::strerror(errno)));
  return {};
}

}  // namespace inbox_cleaner
