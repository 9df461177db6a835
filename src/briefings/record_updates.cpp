// The three later changes of a record: its action status, the outcome of
// the planned action, and the model's extraction. Each appends a changed copy
// of the record; none rewrites the file.
#include "briefings/record_store.h"

#include <algorithm>
#include <functional>

namespace briefings {

namespace {

// Yes lets an update that finds no record still run the rotation check; No leaves the file alone
// in that case.
enum class RotateWhenMissing { No, Yes };

// Find, change and append under FILE_LOCK; a file that cannot be read
// gets nothing written.
std::expected<bool, std::string> update_record(const spine::AppHandle& app, const std::string& id,
                                               RotateWhenMissing rotate_when_missing,
                                               const std::function<void(BriefingRecord&)>& change) {
  auto path = briefings_path(app);
  if (!path) return std::unexpected(path.error());
  // Held from the search through the append and the rotation, so another update under the same
  // lock cannot slip in between and have its fields undone by a copy made from the older record.
  std::lock_guard lock(FILE_LOCK);
  auto found = find_record_locked(*path, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    if (rotate_when_missing == RotateWhenMissing::Yes) rotate_if_needed(app, *path);
    // Not an error: the caller learns that no record with this id was found. Failures of the path,
    // the search or the append come back as error text instead.
    return false;
  }
  BriefingRecord changed = std::move(**found);
  change(changed);
  if (auto r = append_record_locked(*path, changed); !r) return std::unexpected(r.error());
  rotate_if_needed(app, *path);
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Control characters, zero-width marks and direction marks. Tab and line breaks fall in this range
// too, so whitespace has to be collapsed before this filter runs, or the words around a line break
// would join.
bool is_removed(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x200B && c <= 0x200D) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

// The texts come from JSON and are valid UTF-8; a stray byte is kept as
// U+FFFD rather than failing the update.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a character. For E2 80 A6
    // the length is 3, the mask 0x0F leaves 2, and the two 6-bit steps give 0x80 and then 0x2026.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is consumed one byte at a time: its lead and each
    // leftover continuation byte become a U+FFFD of their own.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Counted in code points, not bytes, so the encoded text can be longer than 300 bytes.
constexpr std::size_t kEvidenceLimit = 300;

}  // namespace

std::string sanitize_evidence_text(std::string_view text) {
  std::u32string collapsed;
  bool in_run = false;
  for (char32_t c : decode(text)) {
    bool space = is_white_space(c);
    if (space && !in_run) collapsed.push_back(U' ');
    if (!space) collapsed.push_back(c);
    in_run = space;
  }
  std::u32string kept;
  for (char32_t c : collapsed)
    if (!is_removed(c)) kept.push_back(c);
  // Trimming comes after the removal because dropping a zero-width mark at either end can expose a
  // space behind it.
  auto first = std::find_if(kept.begin(), kept.end(), [](char32_t c) { return !is_white_space(c); });
  auto last = std::find_if(kept.rbegin(), kept.rend(), [](char32_t c) { return !is_white_space(c); }).base();
  // If only whitespace is left, `first` is the end and `last` the beginning, so the range is
  // tested before it is copied.
  std::u32string trimmed = first < last ? std::u32string(first, last) : std::u32string();
  if (trimmed.size() > kEvidenceLimit) {
    // 301 characters become 299 plus the ellipsis, exactly 300 again; a text of 300 passes
    // unchanged.
    trimmed.resize(kEvidenceLimit - 1);
    trimmed.push_back(U'\u2026');
  }
  return encode(trimmed);
}

// The limit applies to the joined text, so beside a long existing text it is the new note that
// gets cut: 295 characters, the separator and a note of 10 make 308, and the 299 kept hold one
// character of the note.
std::string append_evidence_note(const std::optional<std::string>& existing, const std::string& note) {
  std::string text = existing && !existing->empty() ? *existing + " | " + note : note;
  return sanitize_evidence_text(text);
}

std::expected<bool, std::string> set_action_status(const spine::AppHandle& app, const std::string& id,
                                                   BriefingActionStatus status, std::optional<std::int64_t> at) {
  return update_record(app, id, RotateWhenMissing::No, [&](BriefingRecord& r) {
    // Both fields are written together, so an empty `at` also clears an earlier resolution time.
    r.action_status = status;
    r.resolved_at = at;
  });
}

std::expected<bool, std::string> apply_briefing_outcome(const spine::AppHandle& app, const std::string& id,
                                                        const BriefingOutcome& outcome) {
  return update_record(app, id, RotateWhenMissing::Yes, [&](BriefingRecord& r) {
    // Only this kind leaves `unsubscribed` as it was; the others turn the record back to allowed,
    // with no action taken and no unsubscribe.
    if (outcome.kind == OutcomeKind::FellBackToTrash) {
      r.disposition = "filtered";
      r.action_taken = "trashed";
      if (outcome.note) r.evidence = append_evidence_note(r.evidence, *outcome.note);
      return;
    }
    r.disposition = "allowed";
    r.action_taken.reset();
    r.unsubscribed = false;
    r.evidence = append_evidence_note(r.evidence, outcome.note.value_or(""));
  });
}

std::expected<bool, std::string> apply_briefing_extraction(const spine::AppHandle& app, const std::string& id,
                                                           const BriefingExtractionFields& f) {
  return update_record(app, id, RotateWhenMissing::Yes, [&](BriefingRecord& r) {
    // Absent optional fields overwrite as well, so an earlier summary, evidence or deadline does
    // not survive beside the new extraction.
    r.needs_action = f.needs_action;
    r.action_summary = f.action_summary;
    r.action_type = f.action_type;
    r.importance = f.importance;
    r.action_evidence = f.action_evidence;
    r.deadline = f.deadline;
    r.analysis_source = "llm";
    // When no action is needed the stored status stays, so a completed or dismissed record keeps
    // it.
    if (f.needs_action) r.action_status = BriefingActionStatus::Open;
  });
}

}  // namespace briefings
