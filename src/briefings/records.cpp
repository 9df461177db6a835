/*
 * Converts briefing records to JSON with a fixed key order and checks JSON input field by field on
 * the way back. A line of text goes through parse_line to a JSON value, and the *_from_json
 * readers turn such a value into a struct or into an error text that names the offending key. They
 * share the typed readers in `field`, which answer only true or false, so the caller words the
 * error. For writing, to_json builds the ordered object and serialize_compact turns it into one
 * line. Nothing here keeps state between calls.
 */
#include "briefings/records.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

namespace briefings {

using nlohmann::json;

std::string_view to_string(BriefingActionStatus s) {
  switch (s) {
    case BriefingActionStatus::Open: return "open";
    case BriefingActionStatus::Completed: return "completed";
    case BriefingActionStatus::Dismissed: return "dismissed";
  }
  // Reached only by a value outside the enum, for example one made by a cast.
  return "open";
}

namespace field {

bool read(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// The library also counts unsigned values as integers, so they are tested first:
// 9223372036854775808 is refused here instead of wrapping to a negative number. A float such as
// 5.0 is refused too, even though it is whole.
bool read(const json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

// Goes through the 64-bit reader so that the range can be checked before narrowing: 4294967295
// passes, while 4294967296 and -1 fail and leave `out` unchanged.
bool read(const json& v, std::uint32_t& out) {
  std::int64_t n = 0;
  if (!read(v, n) || n < 0 || n > 0xFFFFFFFFll) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool read(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Whole numbers are accepted as well, so a confidence written as 1 reads as 1.0.
bool read(const json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool read(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  // Collected aside, so one item of the wrong type fails the whole read without leaving `out` half
  // filled.
  std::vector<std::string> list;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return true;
}

// Names the JSON type only. A value of the right type but out of range gets the same text, so a
// `uid` of -1 reports "invalid type: number for field `uid`".
std::string invalid_type(const std::string& key, const json& v) {
  return fmt::format("invalid type: {} for field `{}`", v.type_name(), key);
}

}  // namespace field

namespace {

// Null and an absent key both end as an empty optional. On a wrong type `out` keeps its old value,
// since the read goes into a local first.
template <class T>
bool read_opt(const json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!field::read(v, value)) return false;
  out = std::move(value);
  return true;
}

// False covers both a value that is not a string and an unknown word; record_from_json tells the
// two apart when it words the error. The words must stay the same as those to_string writes, or
// stored records stop loading.
bool read_status(const json& v, std::optional<BriefingActionStatus>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "open") out = BriefingActionStatus::Open;
  else if (s == "completed") out = BriefingActionStatus::Completed;
  else if (s == "dismissed") out = BriefingActionStatus::Dismissed;
  else return false;
  return true;
}

template <class T>
void put_opt(OrderedJson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

}  // namespace

// OrderedJson keeps insertion order, so the sequence of these statements is the key order in the
// written line; moving one changes the output.
void to_json(OrderedJson& j, const BriefingRecord& r) {
  j = OrderedJson::object();
  j["id"] = r.id;
  j["ts"] = r.ts;
  j["accountId"] = r.account_id;
  put_opt(j, "messageId", r.message_id);
  put_opt(j, "threadId", r.thread_id);
  put_opt(j, "uid", r.uid);
  put_opt(j, "uidValidity", r.uid_validity);
  j["from"] = r.from;
  j["subject"] = r.subject;
  j["disposition"] = r.disposition;
  put_opt(j, "actionTaken", r.action_taken);
  j["unsubscribed"] = r.unsubscribed;
  put_opt(j, "category", r.category);
  put_opt(j, "confidence", r.confidence);
  put_opt(j, "matchedRuleId", r.matched_rule_id);
  put_opt(j, "needsAction", r.needs_action);
  put_opt(j, "actionSummary", r.action_summary);
  put_opt(j, "actionType", r.action_type);
  put_opt(j, "deadline", r.deadline);
  put_opt(j, "importance", r.importance);
  put_opt(j, "evidence", r.evidence);
  put_opt(j, "actionEvidence", r.action_evidence);
  j["analysisSource"] = r.analysis_source;
  // Written as its word. Passing the enum through put_opt would store its number, which
  // read_status refuses.
  if (r.action_status) j["actionStatus"] = std::string(to_string(*r.action_status));
  put_opt(j, "resolvedAt", r.resolved_at);
  j["schemaVersion"] = r.schema_version;
}

// Unknown keys are skipped, because `ok` stays true when no branch matches. The plain json object
// iterates in sorted key order, so with several bad values the alphabetically first key is
// reported, and a bad value is reported before a missing key.
std::expected<BriefingRecord, std::string> record_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct BriefingRecord");
  BriefingRecord r;
  bool has_id = false, has_ts = false, has_account = false, has_from = false, has_subject = false,
       has_disposition = false, has_source = false, has_version = false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    // The chained assignment marks the key as present only if its value was readable. Null does
    // not count as absent for a required key: it fails as a wrong type.
    if (key == "id") ok = has_id = field::read(v, r.id);
    else if (key == "ts") ok = has_ts = field::read(v, r.ts);
    else if (key == "accountId") ok = has_account = field::read(v, r.account_id);
    else if (key == "messageId") ok = read_opt(v, r.message_id);
    else if (key == "threadId") ok = read_opt(v, r.thread_id);
    else if (key == "uid") ok = read_opt(v, r.uid);
    else if (key == "uidValidity") ok = read_opt(v, r.uid_validity);
    else if (key == "from") ok = has_from = field::read(v, r.from);
    else if (key == "subject") ok = has_subject = field::read(v, r.subject);
    else if (key == "disposition") ok = has_disposition = field::read(v, r.disposition);
    else if (key == "actionTaken") ok = read_opt(v, r.action_taken);
    else if (key == "unsubscribed") ok = v.is_null() || field::read(v, r.unsubscribed);  // null: absent
    else if (key == "category") ok = read_opt(v, r.category);
    else if (key == "confidence") ok = read_opt(v, r.confidence);
    else if (key == "matchedRuleId") ok = read_opt(v, r.matched_rule_id);
    else if (key == "needsAction") ok = read_opt(v, r.needs_action);
    else if (key == "actionSummary") ok = read_opt(v, r.action_summary);
    else if (key == "actionType") ok = read_opt(v, r.action_type);
    else if (key == "deadline") ok = read_opt(v, r.deadline);
    else if (key == "importance") ok = read_opt(v, r.importance);
    else if (key == "evidence") ok = read_opt(v, r.evidence);
    else if (key == "actionEvidence") ok = read_opt(v, r.action_evidence);
    else if (key == "analysisSource") ok = has_source = field::read(v, r.analysis_source);
    else if (key == "actionStatus") ok = read_status(v, r.action_status);
    else if (key == "resolvedAt") ok = read_opt(v, r.resolved_at);
    else if (key == "schemaVersion") ok = has_version = field::read(v, r.schema_version);
    if (!ok) {
      // Only an unknown word gets here as a string; a status of another type falls through to the
      // general message.
      if (key == "actionStatus" && v.is_string())
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `open`, `completed`, `dismissed`",
                                           v.get<std::string>()));
      return std::unexpected(field::invalid_type(key, v));
    }
  }
  // Checked in this order, so an empty object reports `id` first.
  const std::pair<bool, const char*> required[] = {
      {has_id, "id"},         {has_ts, "ts"},           {has_account, "accountId"},
      {has_from, "from"},     {has_subject, "subject"}, {has_disposition, "disposition"},
      {has_source, "analysisSource"}, {has_version, "schemaVersion"}};
  for (const auto& [present, key] : required)
    if (!present) return std::unexpected(fmt::format("missing field `{}`", key));
  return r;
}

std::expected<BriefingOutcome, std::string> outcome_from_json(const json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected BriefingOutcome");
  if (!j.contains("kind")) return std::unexpected("missing field `kind`");
  const auto& kind = j.at("kind");
  if (!kind.is_string()) return std::unexpected(field::invalid_type("kind", kind));
  const auto& k = kind.get_ref<const std::string&>();
  BriefingOutcome out;
  if (k == "failed") out.kind = OutcomeKind::Failed;
  else if (k == "skipped") out.kind = OutcomeKind::Skipped;
  else if (k == "leftInPlace") out.kind = OutcomeKind::LeftInPlace;
  else if (k == "fellBackToTrash") out.kind = OutcomeKind::FellBackToTrash;
  else
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `failed`, `skipped`, `leftInPlace`, `fellBackToTrash`", k));
  // A null note counts as absent: {"kind":"skipped","note":null} fails with the missing-field
  // text, while {"kind":"fellBackToTrash"} is accepted without a note.
  bool note_required = out.kind != OutcomeKind::FellBackToTrash;
  if (j.contains("note") && !j.at("note").is_null()) {
    std::string note;
    if (!field::read(j.at("note"), note)) return std::unexpected(field::invalid_type("note", j.at("note")));
    out.note = std::move(note);
  } else if (note_required) {
    return std::unexpected("missing field `note`");
  }
  return out;
}

// Follows the same scheme as record_from_json: unknown keys are ignored, null clears an optional
// field, and the three required keys are checked after the loop, so a wrong type is reported
// before a missing key.
std::expected<BriefingExtractionFields, std::string> extraction_fields_from_json(const json& j) {
  if (!j.is_object())
    return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct BriefingExtractionFields");
  BriefingExtractionFields f;
  bool has_needs = false, has_type = false, has_importance = false;
  for (const auto& [key, v] : j.items()) {
    bool ok = true;
    if (key == "needsAction") ok = has_needs = field::read(v, f.needs_action);
    else if (key == "actionSummary") ok = read_opt(v, f.action_summary);
    else if (key == "actionType") ok = has_type = field::read(v, f.action_type);
    else if (key == "importance") ok = has_importance = field::read(v, f.importance);
    else if (key == "actionEvidence") ok = read_opt(v, f.action_evidence);
    else if (key == "deadline") ok = read_opt(v, f.deadline);
    if (!ok) return std::unexpected(field::invalid_type(key, v));
  }
  if (!has_needs) return std::unexpected("missing field `needsAction`");
  if (!has_type) return std::unexpected("missing field `actionType`");
  if (!has_importance) return std::unexpected("missing field `importance`");
  return f;
}

std::expected<std::string, std::string> serialize_compact(const OrderedJson& j) {
  try {
    // An indent of -1 puts everything on one line, and line breaks inside strings are escaped, so
    // the output can serve as one line of a file. The strict handler makes invalid UTF-8 throw
    // instead of being replaced, which the catch turns into the error result.
    return j.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
  } catch (const OrderedJson::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<json, std::string> parse_line(std::string_view line) {
  // The parser keeps one value of a repeated key, so repeats are caught while
  // parsing: one key set per open container.
  std::vector<std::set<std::string>> keys;
  // Grows and shrinks together with `keys`. Arrays push an entry too, so that each end event pops
  // the one its own start pushed.
  std::vector<bool> is_object;
  bool duplicate = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        is_object.push_back(true);
        break;
      case json::parse_event_t::array_start:
        keys.emplace_back();
        is_object.push_back(false);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        keys.pop_back();
        is_object.pop_back();
        break;
      case json::parse_event_t::key:
        // insert reports false for a key already in the set of the innermost object. {"a":1,"a":2}
        // is caught, while {"a":1,"b":{"a":2}} passes because the inner object has its own set.
        if (!keys.empty() && is_object.back() && !keys.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      case json::parse_event_t::value:
        break;
    }
    // Returning false would make the parser discard the element; the callback only watches.
    return true;
  };
  try {
    json doc = json::parse(line.begin(), line.end(), watch);
    // Tested after the parse has finished, so a syntax error anywhere in the line is reported in
    // preference to a repeated key.
    if (duplicate) return std::unexpected("duplicate field");
    return doc;
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace briefings
