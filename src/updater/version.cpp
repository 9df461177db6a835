/*
 * Decides whether one release version ranks above another. Both strings are normalised and
 * strictly parsed, with a leading-zero check added to the shared semantic-version parser.
 * Precedence decides first, and build metadata only breaks a tie. A string that fails to parse
 * makes the comparison false instead of raising an error.
 */
#include "updater/version.h"

#include "app_context/config_record.h"

#include <optional>

namespace updater {

namespace {

// Build metadata: absent below present; field by field, numeric below
// alphanumeric, numbers by value then by fewer digits, text in ASCII order,
// a longer list above its own prefix.
int compare_build(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  auto numeric = [](std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; };
  while (true) {
    auto da = a.find('.'), db = b.find('.');
    std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    int c = 0;
    bool na = numeric(pa), nb = numeric(pb);
    if (na && nb) {
      auto strip = [](std::string_view s) {
        while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
        return s;
      };
      // With the zeros stripped, the longer run of digits is the larger number, so nothing is
      // converted and no length can overflow: "10" beats "9", and "007" ranks above "7" on its
      // digit count alone.
      auto sa = strip(pa), sb = strip(pb);
      if (sa.size() != sb.size()) c = sa.size() < sb.size() ? -1 : 1;
      else if (sa != sb) c = sa < sb ? -1 : 1;
      else if (pa.size() != pb.size()) c = pa.size() < pb.size() ? -1 : 1;
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else if (pa != pb) {
      c = pa < pb ? -1 : 1;
    }
    if (c != 0) return c;
    bool ea = da == std::string_view::npos, eb = db == std::string_view::npos;
    // All fields so far are equal, so the list that ends first ranks lower: "5" is below "5.1".
    if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

std::optional<app_context::SemVer> parse(std::string_view text) {
  auto v = app_context::parse_semver(normalize_version(text));
  if (!v) return std::nullopt;
  // Numeric pre-release identifiers carry no leading zeros either.
  std::string_view pre = v->pre;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    // Refuses "rc.01" but accepts "rc.0", and "rc.0a", which is not numeric.
    if (id.size() > 1 && id[0] == '0' && id.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return *v;
}

}  // namespace

std::string normalize_version(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  while (text.starts_with('v')) text.remove_prefix(1);
  return std::string(text);
}

bool is_valid_version(std::string_view text) { return parse(text).has_value(); }

bool version_is_newer(std::string_view candidate, std::string_view baseline) {
  auto c = parse(candidate), b = parse(baseline);
  if (!c || !b) return false;
  int order = app_context::compare_semver(*c, *b);
  if (order == 0) order = compare_build(c->build, b->build);
  return order > 0;
}

}  // namespace updater
