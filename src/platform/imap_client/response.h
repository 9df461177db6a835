// What an IMAP server sends back, as typed values: status lines,
// continuations and the untagged data the client's commands consume.
// Strings hold the bytes as sent (quoted strings unescaped, literals whole).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace imap_client {

enum class Status { ok, no, bad, preauth, bye };

std::string_view status_word(Status s);

struct RespText {
  std::string code;       // upper-cased word inside "[...]", empty when none
  std::string code_args;  // what follows the word inside the brackets, as sent
  std::string text;       // human-readable rest of the line
};

// "tag OK ..." or "* BYE ..." (tag empty when untagged).
struct StatusResponse {
  std::string tag;
  Status status = Status::ok;
  RespText text;
};

struct Continuation {
  std::string text;
};

struct CapabilityData {
  std::vector<std::string> capabilities;  // as sent
};

struct ListData {
  bool lsub = false;
  std::vector<std::string> flags;
  std::optional<char> delimiter;  // absent for NIL
  std::string raw_name;           // as sent (modified UTF-7 when the server uses it)
  std::string name;               // decoded to UTF-8; the raw name when it does not decode
};

struct SearchData {
  std::vector<std::uint32_t> ids;
};

struct FlagsData {
  std::vector<std::string> flags;
};

// "* n EXISTS", "* n RECENT", "* n EXPUNGE".
struct MessageCount {
  enum class Kind { exists, recent, expunge } kind = Kind::exists;
  std::uint32_t number = 0;
};

struct Address {
  std::optional<std::string> name;
  std::optional<std::string> adl;
  std::optional<std::string> mailbox;
  std::optional<std::string> host;
};

struct Envelope {
  std::optional<std::string> date;
  std::optional<std::string> subject;
  std::optional<std::vector<Address>> from, sender, reply_to, to, cc, bcc;  // absent for NIL
  std::optional<std::string> in_reply_to;
  std::optional<std::string> message_id;
};

struct BodySection {
  std::string name;  // "BODY[TEXT]", "BODY[HEADER]", "RFC822", "BINARY[1]" ... upper-cased, origin removed
  std::optional<std::uint32_t> origin;
  std::optional<std::string> data;  // absent for NIL
};

struct Fetch {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;  // as sent, e.g. "17-Jul-1996 02:44:25 -0700"
  std::optional<std::uint64_t> rfc822_size;
  std::optional<std::uint64_t> modseq;
  std::optional<Envelope> envelope;
  std::vector<BodySection> sections;

  // BODY[HEADER] or RFC822.HEADER; BODY[TEXT] or RFC822.TEXT; BODY[] or RFC822.
  const std::string* header() const;
  const std::string* text() const;
  const std::string* body() const;
  const std::string* section(std::string_view name) const;
  bool has_flag(std::string_view flag) const;  // ignoring ASCII case
  // Takes items of a later answer for the same message.
  void merge(Fetch&& later);
};

// Untagged data the client does not interpret ("* ENABLED ...", "* ID ...").
struct OtherData {
  std::string keyword;  // upper-cased
  std::string rest;     // the rest of the response, as sent
};

using Response = std::variant<StatusResponse, Continuation, CapabilityData, ListData, SearchData, FlagsData,
                              MessageCount, Fetch, OtherData>;

// What SELECT reports about a mailbox.
struct Mailbox {
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> unseen;
  std::optional<std::uint64_t> highest_modseq;
  std::vector<std::string> flags;
  std::vector<std::string> permanent_flags;
  bool read_only = false;
};

// "dd-Mon-yyyy hh:mm:ss +zzzz" (day may be space-padded) as Unix milliseconds.
std::optional<std::int64_t> parse_internal_date(std::string_view text);

// Days since 1970-01-01 for a proleptic Gregorian date (month 1-12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace imap_client
