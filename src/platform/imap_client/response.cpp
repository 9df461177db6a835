/*
 * Gives the parsed response types their lookups and turns a server's date text into Unix time. The
 * Fetch getters all go through section(), which compares the exact upper-cased names the parser
 * stores, and merge() folds a later answer for the same message into an earlier one.
 * parse_internal_date checks the fixed layout first, then counts days with days_from_civil.
 */
#include "platform/imap_client/response.h"

#include "platform/imap_client/ascii.h"

#include <algorithm>
#include <array>

namespace imap_client {

namespace {

using ascii::iequals;

bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string_view status_word(Status s) {
  switch (s) {
    case Status::ok: return "OK";
    case Status::no: return "NO";
    case Status::bad: return "BAD";
    case Status::preauth: return "PREAUTH";
    case Status::bye: return "BYE";
  }
  return "?";
}

// Partial sections (with an origin) and NIL ones are passed over, so a result is a whole section.
// The pointer leads into sections and does not survive a change to that vector.
const std::string* Fetch::section(std::string_view name) const {
  for (const auto& s : sections)
    if (s.name == name && !s.origin && s.data) return &*s.data;
  return nullptr;
}

const std::string* Fetch::header() const {
  if (auto* h = section("BODY[HEADER]")) return h;
  return section("RFC822.HEADER");
}

const std::string* Fetch::text() const {
  if (auto* t = section("BODY[TEXT]")) return t;
  return section("RFC822.TEXT");
}

const std::string* Fetch::body() const {
  if (auto* b = section("BODY[]")) return b;
  return section("RFC822");
}

bool Fetch::has_flag(std::string_view flag) const {
  if (!flags) return false;
  return std::any_of(flags->begin(), flags->end(), [&](const std::string& f) { return iequals(f, flag); });
}

// An item missing from later keeps its old value, and seq is left alone. Sections are appended, so
// section() still finds an earlier one of the same name first.
void Fetch::merge(Fetch&& later) {
  if (later.uid) uid = later.uid;
  if (later.flags) flags = std::move(later.flags);
  if (later.internal_date) internal_date = std::move(later.internal_date);
  if (later.rfc822_size) rfc822_size = later.rfc822_size;
  if (later.modseq) modseq = later.modseq;
  if (later.envelope) envelope = std::move(later.envelope);
  for (auto& s : later.sections) sections.push_back(std::move(s));
}

// Years are counted from March, which puts the leap day last, in eras of 400 years or 146097 days.
// 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080; 584388 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<std::int64_t> parse_internal_date(std::string_view t) {
  // "dd-Mon-yyyy hh:mm:ss +zzzz", the day possibly " d" or "d".
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  auto dash1 = t.find('-');
  if (dash1 == std::string_view::npos || t.size() < dash1 + 1 + 3 + 1 + 4 + 1 + 8 + 1 + 5) return std::nullopt;
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0, zone = 0;
  if (!digits(t.substr(0, dash1), day)) return std::nullopt;
  auto rest = t.substr(dash1 + 1);
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (iequals(rest.substr(0, 3), months[i])) month = i + 1;
  // The exact length is tested first, so the fixed positions that follow lie inside rest.
  if (!month || rest.size() != 3 + 1 + 4 + 1 + 8 + 1 + 5 || rest[3] != '-' || rest[8] != ' ' || rest[11] != ':' ||
      rest[14] != ':' || rest[17] != ' ')
    return std::nullopt;
  if (!digits(rest.substr(4, 4), year) || !digits(rest.substr(9, 2), hh) || !digits(rest.substr(12, 2), mm) ||
      !digits(rest.substr(15, 2), ss) || !digits(rest.substr(19, 4), zone))
    return std::nullopt;
  char sign = rest[18];
  if ((sign != '+' && sign != '-') || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  // The zone is hhmm, not a count of minutes: 0700 is 420. Local time minus offset is UTC, so
  // 02:44:25 -0700 becomes 09:44:25.
  int offset_min = (zone / 100) * 60 + zone % 100;
  if (sign == '-') offset_min = -offset_min;
  std::int64_t secs = days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss -
                      static_cast<std::int64_t>(offset_min) * 60;
  return secs * 1000;
}

}  // namespace imap_client
