/*
 * Compares the configuration record built in code with the JSON document text, and checks the
 * rules that its parts must pass. The document is parsed afresh and read by key, so a value
 * changed on one side alone shows up as a mismatch. Further tests feed good and bad development
 * URLs, versions and updater endpoints to the builders and validators, take the release key apart,
 * and check version ordering.
 */
#include "app_context/app_context.h"
#include "app_context/config_record.h"
#include "platform/util/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace app_context;

namespace {

nlohmann::json document() { return nlohmann::json::parse(config_document_text()); }

TEST(ConfigRecord, AgreesWithTheDocumentText) {
  auto rec = build_config_record();
  ASSERT_TRUE(rec) << rec.error();
  auto doc = document();
  EXPECT_EQ(rec->product_name, doc["productName"]);
  EXPECT_EQ(rec->version, doc["version"]);
  EXPECT_EQ(rec->identifier, doc["identifier"]);
  EXPECT_EQ(rec->identifier, "com.hollisbrae.tandrel");
  const auto& w = doc["app"]["windows"][0];
  ASSERT_EQ(doc["app"]["windows"].size(), 1u);
  EXPECT_EQ(rec->main_window.label, w["label"]);
  EXPECT_EQ(rec->main_window.title, w["title"]);
  // Ties the window title to the product name, so changing one without the other fails here.
  EXPECT_EQ(rec->main_window.title, rec->product_name);
  EXPECT_EQ(rec->main_window.width, 920u);
  EXPECT_EQ(rec->main_window.height, 760u);
  EXPECT_EQ(rec->main_window.min_width, 800u);
  EXPECT_EQ(rec->main_window.min_height, 560u);
  EXPECT_FALSE(rec->main_window.center);
  EXPECT_TRUE(rec->main_window.drag_drop_enabled);
  EXPECT_EQ(rec->main_window.url, "index.html");
  EXPECT_EQ(rec->security.csp, doc["app"]["security"]["csp"]);
  EXPECT_EQ(rec->updater.pubkey, doc["plugins"]["updater"]["pubkey"]);
  // Converting to a typed vector makes the comparison cover the number and order of the endpoints
  // as well as their text.
  EXPECT_EQ(rec->updater.endpoints, doc["plugins"]["updater"]["endpoints"].get<std::vector<std::string>>());
  EXPECT_EQ(rec->updater.windows_install_mode, "passive");
  EXPECT_EQ(rec->bundle_icons.front(), "icons/32x32.png");
  EXPECT_EQ(rec->bundle_icons.size(), 5u);
  EXPECT_EQ(rec->dev_url.path, "/");
  EXPECT_EQ(rec->dev_url.scheme, "http");
  EXPECT_EQ(rec->dev_url.port, 1420);
}

TEST(ConfigRecord, ContentPolicyHasTheTenDirectivesInOrder) {
  auto rec = build_config_record();
  ASSERT_TRUE(rec);
  std::vector<std::string> names;
  std::string csp = rec->security.csp;
  // Splits the policy at each "; " and keeps the word before the first space. With "default-src
  // 'self'; script-src", end is 18, the name kept is "default-src", and start moves to 20, just
  // past the separator. The last directive has no separator after it, so the loop leaves by the
  // break.
  for (std::size_t start = 0; start < csp.size();) {
    auto end = csp.find("; ", start);
    auto part = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(part.substr(0, part.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "font-src",
                                             "connect-src", "object-src", "base-uri", "frame-ancestors",
                                             "form-action"}));
  EXPECT_NE(csp.find("http://127.0.0.1:11434"), std::string::npos);
  // The closing semicolon in the search text makes sure that nothing follows 'unsafe-inline' in
  // this directive.
  EXPECT_NE(csp.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

// A version needs exactly three numbers without leading zeros, though a pre-release and build
// suffix may follow. The URL must parse, name a host and keep its port within 65535, which 99999
// exceeds.
TEST(ConfigRecord, BadInputsFailTheBuild) {
  struct Case {
    const char* dev_url;
    const char* version;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:1420", "1.0.7", true},
      {"http://127.0.0.1:1420", "1.0", false},
      {"http://127.0.0.1:1420", "1.0.7.1", false},
      {"http://127.0.0.1:1420", "01.0.7", false},
      {"http://127.0.0.1:1420", "1.0.7-beta.1+build", true},
      {"not a url", "1.0.7", false},
      {"http://", "1.0.7", false},
      {"http://127.0.0.1:99999", "1.0.7", false},
  };
  for (const auto& c : cases) {
    auto ctx = build_application_context({c.dev_url, c.version});
    EXPECT_EQ(ctx.has_value(), c.ok) << c.dev_url << " " << c.version;
  }
}

TEST(ConfigRecord, ReleaseKeyIsAMinisignPublicKeyFile) {
  auto key = manifest_pubkey_b64();
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 152u);
  auto decoded = util::base64_decode(*key);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->starts_with("untrusted comment: "));
  auto nl = decoded->find('\n');
  ASSERT_NE(nl, std::string::npos);
  // Takes the second line alone: its length is the position of the second newline, less that of
  // the first, less one. Without a second newline the length is huge and substr stops at the end
  // of the text.
  auto key_line = decoded->substr(nl + 1, decoded->find('\n', nl + 1) - nl - 1);
  auto raw = util::base64_decode(key_line);
  ASSERT_TRUE(raw);
  // A minisign public key is a 2-byte algorithm mark, an 8-byte key id and a 32-byte Ed25519 key:
  // 42 bytes.
  EXPECT_EQ(raw->size(), 42u);
  EXPECT_EQ(raw->substr(0, 2), "Ed");
}

TEST(ConfigRecord, UpdaterEndpointsMustUseHttps) {
  UpdaterConfig cfg;
  cfg.endpoints = {"https://updates.tandrel.invalid/updater.json"};
  EXPECT_TRUE(validate_updater_config(cfg));
  cfg.endpoints = {"http://updates.tandrel.invalid/updater.json"};
  EXPECT_FALSE(validate_updater_config(cfg));
  // The flag lifts only the https requirement: the plain http endpoint now passes, while the
  // unparsable one below is still refused.
  cfg.dangerous_insecure_transport = true;
  EXPECT_TRUE(validate_updater_config(cfg));
  cfg.endpoints = {"::::"};
  EXPECT_FALSE(validate_updater_config(cfg));
  auto shipped = build_config_record();
  ASSERT_TRUE(shipped);
  EXPECT_TRUE(validate_updater_config(shipped->updater));
}

// Numbers compare as numbers, so 1.0.7 sorts before 1.0.10 and pre-release 2 before 10. A
// pre-release sorts before its release, and build metadata after the plus sign does not count. The
// expected results are exactly -1, 0 and 1, not merely a sign.
TEST(SemVer, OrdersByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  } cases[] = {
      {"1.0.7", "1.0.7", 0},        {"1.0.7", "1.0.10", -1},        {"2.0.0", "1.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-10", -1},  {"1.0.0-beta", "1.0.0-alpha", 1}, {"1.0.0+a", "1.0.0+b", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.cmp) << c.a << " vs " << c.b;
  }
}

}  // namespace
