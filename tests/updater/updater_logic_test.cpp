// The self-updater's decisions with no network: signatures made by the
// minisign tool, versions, the rollback and freshness rules, the trusted
// comment's time stamp and the feed's cross-check against the manifest.
#include "updater/install.h"
#include "updater/minisign.h"
#include "updater/release_check.h"
#include "updater/version.h"
#include "minisign_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

using updater_test::SigningKey;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/tandrel-updater-XXXXXX";
  return ::mkdtemp(tmpl);
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Replaces one line (0-based) of a Base64 minisign file.
std::string with_line(const std::string& b64, int index, const std::string& line) {
  std::string text = *util::base64_decode(b64);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  lines[index] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return util::base64_encode(out);
}

class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(temp_dir());
    trusted_ = new SigningKey(*dir_ + "/trusted");
    other_ = new SigningKey(*dir_ + "/other");
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete other_;
    std::system(("rm -rf " + updater_test::shell_quote(*dir_)).c_str());
    delete dir_;
  }
  static std::string* dir_;
  static SigningKey* trusted_;
  static SigningKey* other_;
};
std::string* Signatures::dir_ = nullptr;
SigningKey* Signatures::trusted_ = nullptr;
SigningKey* Signatures::other_ = nullptr;

TEST_F(Signatures, AcceptsOnlyTheTrustedKeysPrehashedSignatureOverTheExactBytes) {
  const std::string manifest = R"({"version":"2.0.0"})";
  std::string path = *dir_ + "/manifest.json";
  write_file(path, manifest);
  std::string good = trusted_->sign_b64(path, 1'700'000'000);
  ASSERT_EQ(updater::verify_manifest_signature(manifest, good, trusted_->pub_b64).value_or(0), 1'700'000'000u);
  // White space around both Base64 texts is not part of them.
  EXPECT_TRUE(updater::verify_manifest_signature(manifest, "\n " + good + "\n", " " + trusted_->pub_b64 + "\n"));

  std::string signature_line = *util::base64_decode(good);
  signature_line = signature_line.substr(signature_line.find('\n') + 1);
  signature_line = signature_line.substr(0, signature_line.find('\n'));
  std::string flipped = signature_line;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';

  struct Case {
    const char* name;
    std::string bytes, sig, key;
    std::string error_starts;
  };
  std::vector<Case> cases = {
      {"one byte changed", R"({"version":"2.0.1"})", good, trusted_->pub_b64, "signature verification failed: the signature does not match"},
      {"one byte added", manifest + " ", good, trusted_->pub_b64, "signature verification failed: the signature does not match"},
      {"signature bits changed", manifest, with_line(good, 1, flipped), trusted_->pub_b64, "signature verification failed"},
      {"signed by another key", manifest, other_->sign_b64(path, 1'700'000'000), trusted_->pub_b64,
       "signature verification failed: signed by key"},
      {"trusted comment changed after signing", manifest, with_line(good, 2, "trusted comment: timestamp:1900000000"),
       trusted_->pub_b64, "signature verification failed: the global signature does not match the trusted comment"},
      {"legacy mode", manifest, trusted_->sign_b64(path, 1'700'000'000, true), trusted_->pub_b64,
       "signature verification failed: legacy"},
      {"signature not Base64", manifest, "%%%not base64%%%", trusted_->pub_b64, "signature base64 decode failed: "},
      {"signature not UTF-8", manifest, util::base64_encode("\xff\xfe"), trusted_->pub_b64, "signature is not valid utf8: "},
      {"signature file cut short", manifest, util::base64_encode("untrusted comment: x\n"), trusted_->pub_b64,
       "signature decode failed: "},
      {"key not Base64", manifest, good, "!!", "pubkey base64 decode failed: "},
      {"key not a key file", manifest, good, util::base64_encode("hello\n"), "pubkey decode failed: "},
  };
  for (const auto& c : cases) {
    auto r = updater::verify_manifest_signature(c.bytes, c.sig, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_starts)) << c.name << ": " << r.error();
  }
}

TEST_F(Signatures, StreamedDigestVerifiesALargeFileAsTheToolSignedIt) {
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  std::string path = *dir_ + "/release.AppImage";
  write_file(path, bytes);
  auto key = updater::parse_minisign_key(*util::base64_decode(trusted_->pub_b64));
  auto sig = updater::parse_minisign_signature(trusted_->sign_file(path, "timestamp:5"));
  ASSERT_TRUE(key && sig);
  updater::Blake2b512 h;
  for (std::size_t at = 0; at < bytes.size(); at += 65'536) h.update(std::string_view(bytes).substr(at, 65'536));
  EXPECT_TRUE(updater::verify_prehashed(*key, *sig, h.finish()));
  updater::Blake2b512 short_by_one;
  short_by_one.update(std::string_view(bytes).substr(0, bytes.size() - 1));
  EXPECT_FALSE(updater::verify_prehashed(*key, *sig, short_by_one.finish()));
}

TEST(TrustedComment, TimestampField) {
  struct Case {
    std::string comment;
    std::optional<std::uint64_t> at;
    std::string error;
  };
  std::vector<Case> cases = {
      {"timestamp:1700000000\tfile:manifest.json", 1'700'000'000u, ""},
      {"file:manifest.json\ttimestamp:+42", 42u, ""},
      {"timestamp:", std::nullopt,
       "trusted comment timestamp \"\" is not a valid unix timestamp: cannot parse integer from empty string"},
      {"timestamp:-5", std::nullopt, "trusted comment timestamp \"-5\" is not a valid unix timestamp: invalid digit found in string"},
      {"timestamp: 5", std::nullopt, "trusted comment timestamp \" 5\" is not a valid unix timestamp: invalid digit found in string"},
      {"timestamp:18446744073709551616", std::nullopt,
       "trusted comment timestamp \"18446744073709551616\" is not a valid unix timestamp: number too large to fit in target type"},
      {"file:x\ttime:5", std::nullopt, "trusted comment has no timestamp field: \"file:x\\ttime:5\""},
      // The first field that starts so decides, even when a later one is good.
      {"timestamp:x\ttimestamp:5", std::nullopt,
       "trusted comment timestamp \"x\" is not a valid unix timestamp: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = updater::trusted_comment_timestamp(c.comment);
    if (c.at) {
      EXPECT_EQ(r.value_or(0), *c.at) << c.comment;
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error(), c.error) << c.comment;
    }
  }
}

TEST(Versions, StrictSemanticVersionsWithBuildMetadataOrder) {
  struct Case {
    const char* candidate;
    const char* baseline;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.8", "1.0.7", true},      {"1.0.7", "1.0.7", false},       {"v2.0.0", "1.9.9", true},
      {"vv1.2.0", "1.1.0", true},    {" 1.10.0 ", "1.9.0", true},     {"2.0.0", "2.0.0-beta.1", true},
      {"2.0.0-beta.1", "2.0.0", false}, {"2.0.0-beta.11", "2.0.0-beta.2", true}, {"2.0.0-beta", "2.0.0-1", true},
      {"2.0.0-alpha.1", "2.0.0-alpha", true}, {"2.0.0+build.10", "2.0.0+build.5", true},
      {"2.0.0+build.5", "2.0.0+build.10", false}, {"2.0.0+1", "2.0.0", true}, {"2.0.0+a", "2.0.0+9", true},
      {"2.0.0+01", "2.0.0+1", true}, {"2.0.0+1.x", "2.0.0+1", true},
      // Anything that does not parse is never newer, nor older.
      {"2.0", "1.0.0", false},       {"02.0.0", "1.0.0", false},      {"1.0.0", "2.0", false},
      {"2.0.0-01", "1.0.0", false},  {"V2.0.0", "1.0.0", false},     {"2.0.0.0", "1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(updater::version_is_newer(c.candidate, c.baseline), c.newer) << c.candidate << " vs " << c.baseline;
  EXPECT_EQ(updater::normalize_version("  vv1.2.0\n"), "1.2.0");
}

TEST(Floors, RollbackFreshnessAndTheFutureClamp) {
  using updater::manifest_rollback_reason;
  EXPECT_EQ(manifest_rollback_reason("1.0.6", std::nullopt, "1.0.7").value_or(""),
            "manifest rollback rejected: advertised 1.0.6, floor 1.0.7");
  EXPECT_EQ(manifest_rollback_reason("2.0.0-beta.1", "2.0.0", "1.0.7").value_or(""),
            "manifest rollback rejected: advertised 2.0.0-beta.1, floor 2.0.0");
  EXPECT_EQ(manifest_rollback_reason("2.0.0+build.5", "2.0.0+build.10", "1.0.7").value_or(""),
            "manifest rollback rejected: advertised 2.0.0+build.5, floor 2.0.0+build.10");
  EXPECT_EQ(manifest_rollback_reason("2.0", std::nullopt, "1.0.7").value_or(""),
            "manifest rollback rejected: advertised 2.0 is not valid semver");
  EXPECT_FALSE(manifest_rollback_reason("1.0.7", "1.0.7", "1.0.7"));
  EXPECT_FALSE(manifest_rollback_reason("2.0.0", "1.5.0", "1.0.7"));

  using updater::manifest_freshness_reason;
  EXPECT_FALSE(manifest_freshness_reason(1000, 1000, 1000));
  EXPECT_EQ(manifest_freshness_reason(999, 1000, std::nullopt).value_or(""), "manifest freshness rejected: signed 999, floor 1000");
  EXPECT_EQ(manifest_freshness_reason(999, 10, 1000).value_or(""), "manifest freshness rejected: signed 999, build 1000");
  EXPECT_FALSE(manifest_freshness_reason(5, std::nullopt, std::nullopt));

  EXPECT_EQ(updater::clamp_future_timestamp("floor", 1300, 1000), std::optional<std::uint64_t>(1300));
  EXPECT_EQ(updater::clamp_future_timestamp("floor", 1301, 1000), std::nullopt);
  EXPECT_EQ(updater::clamp_future_timestamp("build", UINT64_MAX, UINT64_MAX - 10), std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(updater::parse_unix_seconds("+17"), std::optional<std::uint64_t>(17));
  EXPECT_EQ(updater::parse_unix_seconds("18446744073709551616"), std::nullopt);
  EXPECT_EQ(updater::parse_unix_seconds(""), std::nullopt);
}

TEST(CrossCheck, FeedMustMatchTheManifestAndStayInItsReleaseFolder) {
  const std::string prefix = "https://store.example/bucket/releases/v1.2.3/";
  struct Case {
    const char* name;
    std::string feed_version;
    std::vector<std::string> urls;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"in the folder", "1.2.3", {prefix + "Tandrel_1.2.3_amd64.AppImage", prefix + "Tandrel.app.tar.gz"}, ""},
      {"leading v", "v1.2.3", {prefix + "a"}, ""},
      {"no urls", "1.2.3", {}, ""},
      {"default port and host case", "1.2.3", {"https://STORE.example:443/bucket/releases/v1.2.3/a"}, ""},
      {"build metadata differs", "1.2.3+1", {prefix + "a"},
       "updater.json tampering: version 1.2.3+1 does not match signed manifest version 1.2.3"},
      {"older folder", "1.2.3", {prefix + "a", "https://store.example/bucket/releases/v1.2.2/a"},
       "updater.json tampering: url https://store.example/bucket/releases/v1.2.2/a is not under the pinned prefix " + prefix},
      {"latest folder", "1.2.3", {"https://store.example/bucket/releases/latest/a"},
       "updater.json tampering: url https://store.example/bucket/releases/latest/a is not under the pinned prefix " + prefix},
      {"dot segments climb out", "1.2.3", {prefix + "../v1.2.2/a"},
       "updater.json tampering: url " + prefix + "../v1.2.2/a is not under the pinned prefix " + prefix},
      {"encoded dot segments climb out", "1.2.3", {prefix + "%2e%2E/v1.2.2/a"},
       "updater.json tampering: url " + prefix + "%2e%2E/v1.2.2/a is not under the pinned prefix " + prefix},
      {"a folder that only starts the same", "1.2.3", {"https://store.example/bucket/releases/v1.2.3-evil/a"},
       "updater.json tampering: url https://store.example/bucket/releases/v1.2.3-evil/a is not under the pinned prefix " + prefix},
      {"another host", "1.2.3", {"https://store.example.evil/bucket/releases/v1.2.3/a"},
       "updater.json tampering: url https://store.example.evil/bucket/releases/v1.2.3/a is not under the pinned prefix " + prefix},
      {"plain http", "1.2.3", {"http://store.example/bucket/releases/v1.2.3/a"},
       "updater.json tampering: url http://store.example/bucket/releases/v1.2.3/a is not under the pinned prefix " + prefix},
      {"not a url", "1.2.3", {"releases/v1.2.3/a"},
       "updater.json tampering: url releases/v1.2.3/a failed to parse: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto why = updater::updater_cross_check(c.feed_version, "1.2.3", c.urls, prefix);
    EXPECT_EQ(why.value_or(""), c.error) << c.name;
  }
  EXPECT_EQ(updater::updater_cross_check("1.2.3", "1.2.3", {}, "::").value_or(""),
            "updater.json tampering: pinned prefix :: failed to parse: relative URL without a base");
}

}  // namespace
