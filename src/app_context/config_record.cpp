/*
 * Turns the generated constants into the configuration record and the package details, with
 * helpers for versions, the updater and the data directory. build_config_record copies the
 * constants, parses the development URL and checks the version text; build_package_info parses the
 * same version and keeps the parsed form. manifest_pubkey_b64 reads the JSON document instead of
 * the record. Failures travel as error strings in std::expected.
 */
#include "app_context/config_record.h"

#include "tandrel_config_gen.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>

namespace app_context {

namespace {

// Takes decimal digits only, over the whole text and without a leading zero: 0 and 10 pass, while
// 01, 1a and empty text fail. A value too large for 64 bits fails as well, because from_chares
// reports it as out of range.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::unexpected("invalid number");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected("invalid number");
  return v;
}

// Each part between dots must be non-empty and hold only letters, digits or hyphens: rc.1 passes,
// rc..1 and a trailing dot fail.
bool valid_identifiers(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build text is cut off before the hyphen is looked for, because it may hold one itself:
  // 1.2.3+a-b has the build a-b and no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = core.substr(plus + 1);
    if (!valid_identifiers(v.build)) return std::unexpected("invalid semantic version: " + std::string(text));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = core.substr(dash + 1);
    if (!valid_identifiers(v.pre)) return std::unexpected("invalid semantic version: " + std::string(text));
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.', start);
    if ((i < 2) == (dot == std::string_view::npos)) return std::unexpected("invalid semantic version: " + std::string(text));
    auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
    if (!n) return std::unexpected("invalid semantic version: " + std::string(text));
    *parts[i] = *n;
    // After the third number dot is npos and this wraps to 0, but the loop ends before start is
    // read again.
    start = dot + 1;
  }
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // With equal numbers, a version without a pre-release ranks above one that has it, so 1.0.0
  // comes after 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    auto dx = x.find('.'), dy = y.find('.');
    auto px = x.substr(0, dx), py = y.substr(0, dy);
    auto nx = parse_number(px), ny = parse_number(py);
    int c = 0;
    // Two numbers compare by value, so rc.2 comes before rc.10, which plain text order would
    // reverse. A number ranks below text, and two texts compare by bytes.
    if (nx && ny) c = *nx == *ny ? 0 : (*nx < *ny ? -1 : 1);
    else if (nx) c = -1;
    else if (ny) c = 1;
    else c = px == py ? 0 : (px < py ? -1 : 1);
    if (c != 0) return c;
    // Every part so far was equal, so the text that ends first ranks lower: alpha comes before
    // alpha.1.
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return (dx == std::string_view::npos) == (dy == std::string_view::npos) ? 0 : (dx == std::string_view::npos ? -1 : 1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

ConfigInputs shipped_config_inputs() { return {tandrel_gen::dev_url, tandrel_gen::version}; }

std::string_view config_document_text() { return tandrel_gen::config_json; }

std::expected<ConfigRecord, std::string> build_config_record(const ConfigInputs& in) {
  namespace g = tandrel_gen;
  ConfigRecord r;
  r.product_name = g::product_name;
  r.version = in.version;
  r.identifier = g::identifier;

  WindowConfig& w = r.main_window;
  w.label = g::window_label;
  w.url = "index.html";
  w.title = g::window_title;
  w.width = g::window_width;
  w.height = g::window_height;
  w.min_width = g::window_min_width;
  w.min_height = g::window_min_height;
  w.center = g::window_center;
  w.drag_drop_enabled = g::window_drag_drop;

  r.security.csp = g::csp;
  r.macos_private_api = g::macos_private_api;

  auto dev = util::parse_url(in.dev_url);
  if (!dev) return std::unexpected("invalid development URL " + std::string(in.dev_url) + ": " + dev.error());
  r.dev_url = *dev;
  r.frontend_dist = g::frontend_dist;
  for (auto icon : g::bundle_icons) r.bundle_icons.emplace_back(icon);

  r.updater.pubkey = g::updater_pubkey;
  for (auto e : g::updater_endpoints) r.updater.endpoints.emplace_back(e);
  r.updater.windows_install_mode = g::updater_install_mode;

  // The record keeps the version as text; the parse only makes a malformed one fail the build.
  if (auto v = parse_semver(in.version); !v) return std::unexpected(v.error());
  return r;
}

std::expected<PackageInfo, std::string> build_package_info(const ConfigInputs& in) {
  auto v = parse_semver(in.version);
  if (!v) return std::unexpected(v.error());
  return PackageInfo{std::string(tandrel_gen::product_name), *v, "you",
                     "A desktop mail assistant built on a web-view application shell", "tandrel-app"};
}

std::expected<std::string, std::string> manifest_pubkey_b64() {
  // The last argument turns parse exceptions off, so bad text shows up as a discarded value.
  auto doc = nlohmann::json::parse(tandrel_gen::config_json, nullptr, false);
  if (doc.is_discarded()) return std::unexpected("configuration document is not JSON");
  // A missing key gives the null default, which then fails the string test below.
  auto p = doc.value("/plugins/updater/pubkey"_json_pointer, nlohmann::json());
  if (!p.is_string()) return std::unexpected("plugins.updater.pubkey is not a string");
  return p.get<std::string>();
}

std::expected<void, std::string> validate_updater_config(const UpdaterConfig& cfg) {
  // Stops at the first endpoint that fails. An empty list passes, and the insecure flag lifts only
  // the scheme test, not the URL parse.
  for (const auto& e : cfg.endpoints) {
    auto u = util::parse_url(e);
    if (!u) return std::unexpected("updater endpoint is not a URL: " + e);
    if (!cfg.dangerous_insecure_transport && u->scheme != "https")
      return std::unexpected("updater endpoint must use HTTPS: " + e);
  }
  return {};
}

std::string app_data_dir(std::string_view identifier) {
  std::string base;
  // A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask. With HOME
  // set to /home/u and the identifier x, the answer is then /home/u/.local/share/x.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home ? home : "") + "/.local/share";
  }
  return base + "/" + std::string(identifier);
}

}  // namespace app_context
