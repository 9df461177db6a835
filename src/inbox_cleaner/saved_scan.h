// The Inbox Cleaner's saved scan: the interface's envelope text ({encoding,
// payload}) kept whole in one file of the data folder, replaced atomically.
// It never looks inside the payload (the interface checks the record's
// shape); it only refuses to store, or to hand back, something else.
// Blocking file work: call it off the GUI thread.
#pragma once
#include "spine/app_handle.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inbox_cleaner {

inline constexpr std::string_view kSavedScanFile = "inbox_cleaner_scan.json";
// A scan of many thousands of messages with their bodies, compressed, is a
// few megabytes; the uncompressed fallback ten times that.
inline constexpr std::size_t kSavedScanMaxBytes = std::size_t{96} << 20;

// What the interface's last-scan card shows of a scan: the record's head
// and the counts of its actions.
struct SavedScanCard {
  nlohmann::json head;
  std::size_t actions = 0;
  std::size_t mail_actions = 0;  // with a rule action or an unread message to mark read
  std::size_t unsubscribes = 0;
};

struct SavedScanRead {
  enum class State { absent, stored, damaged };
  State state = State::absent;
  std::string text;        // stored: the envelope as written
  std::string set_aside;   // damaged: where the file went
  std::optional<SavedScanCard> card;  // stored, when asked for and read
};

// Empty when `text` is an envelope the store keeps, else why not.
std::expected<void, std::string> check_envelope(std::string_view text);

// Absent, the stored text, or damaged (the file is moved aside so the next
// save is not refused and nothing is overwritten unseen); an error text when
// the file is there but cannot be read.
std::expected<SavedScanRead, std::string> read_saved_scan(const spine::AppHandle& h);

// The card of a gzip envelope of the interface's record lines, as
// write_envelope writes it, read from the gzip as far as the end of the
// actions, each action checked as the interface checks a saved message. None
// for any other text (a gzip member of more than 16 MB among them) or one the
// interface might read otherwise: it then reads the actions itself.
std::optional<SavedScanCard> saved_scan_card(std::string_view envelope);

// One scanned message of a record whose body the core puts back from the
// kept bodies of the latest fetch.
struct BodyFill {
  std::size_t index = 0;   // among the record's scanned messages
  std::string key;         // the interface's key of the message
  std::uint64_t units = 0; // the body's length as the interface counts it
};

// An action written as its scanned message's line up to that line's last
// `,"classificationStatus":` (the interface closes each scanned line with
// the message's status and route, which an action has not).
struct ActionRef {
  std::size_t action = 0;
  std::size_t scanned = 0;
};

// The interface's record as lines (a head line ending `,"actions":[`, one
// line per action, empty for one of `refs`, `],"scannedMessages":[`, one
// line per scanned message, `]}`), sent as Base64 of gzip; the bodies of
// `fills` put back, compressed into the gzip envelope and written as
// write_saved_scan does. When a body of `fills` is not kept
// (or kept with another length) nothing is written: the answer lists those
// fills' indices, and the interface sends their bodies itself.
std::expected<std::vector<std::size_t>, std::string> write_saved_record(const spine::AppHandle& h,
                                                                        std::string_view packed_record,
                                                                        const std::vector<BodyFill>& fills,
                                                                        const std::vector<ActionRef>& refs,
                                                                        std::uint64_t ticket);

// Writes and removals carry the order in which the interface asked for them
// (`ticket`, from next_ticket() on arrival): one that arrives at the disk
// after a later one is dropped, so the last request always wins.
std::uint64_t next_ticket();
std::expected<void, std::string> write_saved_scan(const spine::AppHandle& h, std::string_view text, std::uint64_t ticket);
std::expected<void, std::string> remove_saved_scan(const spine::AppHandle& h, std::uint64_t ticket);

}  // namespace inbox_cleaner
