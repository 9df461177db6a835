// The briefing record of one decided message, the two update arguments, and
// their JSON forms. Keys are written in a fixed order; an absent optional key
// is left out, never written as null.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace briefings {

using OrderedJson = nlohmann::ordered_json;

enum class BriefingActionStatus { Open, Completed, Dismissed };
std::string_view to_string(BriefingActionStatus s);

// The version that stores `actionStatus`; every read raises older records to it.
inline constexpr std::uint32_t kCurrentSchemaVersion = 2;

struct BriefingRecord {
  std::string id;
  std::int64_t ts = 0;
  std::string account_id;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::string from;
  std::string subject;
  std::string disposition;
  std::optional<std::string> action_taken;
  bool unsubscribed = false;
  std::optional<std::string> category;
  std::optional<double> confidence;
  std::optional<std::string> matched_rule_id;
  std::optional<bool> needs_action;
  std::optional<std::string> action_summary;
  std::optional<std::string> action_type;
  std::optional<std::string> deadline;
  std::optional<std::string> importance;
  std::optional<std::string> evidence;
  std::optional<std::string> action_evidence;
  std::string analysis_source;
  std::optional<BriefingActionStatus> action_status;
  std::optional<std::int64_t> resolved_at;
  std::uint32_t schema_version = 1;

  bool operator==(const BriefingRecord&) const = default;
};

void to_json(OrderedJson& j, const BriefingRecord& r);
// The reader's error text names the key ("missing field `from`").
std::expected<BriefingRecord, std::string> record_from_json(const nlohmann::json& j);

enum class OutcomeKind { Failed, Skipped, LeftInPlace, FellBackToTrash };

struct BriefingOutcome {
  OutcomeKind kind = OutcomeKind::Failed;
  std::optional<std::string> note;  // required except for FellBackToTrash
};
std::expected<BriefingOutcome, std::string> outcome_from_json(const nlohmann::json& j);

struct BriefingExtractionFields {
  bool needs_action = false;
  std::optional<std::string> action_summary;
  std::string action_type;
  std::string importance;
  std::optional<std::string> action_evidence;
  std::optional<std::string> deadline;
};
std::expected<BriefingExtractionFields, std::string> extraction_fields_from_json(const nlohmann::json& j);

// Compact JSON, keys in record order; the writer's error text on failure.
std::expected<std::string, std::string> serialize_compact(const OrderedJson& j);

// Parses one whole line as one JSON value; rejects trailing text, invalid
// UTF-8 and a key repeated within one object.
std::expected<nlohmann::json, std::string> parse_line(std::string_view line);

// Field readers shared by the record and checkpoint codecs. Each answers
// false when the value has the wrong type or is out of range.
namespace field {
bool read(const nlohmann::json& v, std::string& out);
bool read(const nlohmann::json& v, std::int64_t& out);
bool read(const nlohmann::json& v, std::uint32_t& out);
bool read(const nlohmann::json& v, bool& out);
bool read(const nlohmann::json& v, double& out);
bool read(const nlohmann::json& v, std::vector<std::string>& out);
std::string invalid_type(const std::string& key, const nlohmann::json& v);
}  // namespace field

}  // namespace briefings
