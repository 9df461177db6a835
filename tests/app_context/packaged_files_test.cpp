/*
 * Checks the interface files packed into the program, from path lookup and decompression up to the
 * served response with its content policy. Expected values are worked out separately: file
 * contents are read from the build directory and script hashes are recomputed with OpenSSL. Tests
 * of the shipped files go through serve, which joins their table to the generated policy and a
 * counting nonce source. FakeTable packs small bodies of its own to reach fallbacks and failures
 * that the shipped table cannot show.
 */
#include "app_context/packaged_files.h"
#include "app_context/path_hash.h"
#include "tandrel_config_gen.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace app_context;
namespace fs = std::filesystem;

namespace {

// Finds a file by the two ends of its name, leaving the middle open so that tests need not fix it.
// The first match in table order wins, and an empty string means there was none.
std::string path_with(std::string_view prefix, std::string_view suffix) {
  const auto& t = packaged_table();
  for (std::size_t i = 0; i < t.file_count; ++i) {
    std::string_view p = t.files[i].path;
    if (p.starts_with(prefix) && p.ends_with(suffix)) return std::string(p);
  }
  return {};
}

// Builds a policy source from the digest. The 32 bytes become 44 base64 characters plus a
// terminating zero, which fit the 64-byte buffer; only the 44 counted by len are copied.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char b[64];
  int len = EVP_EncodeBlock(b, d, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b), len) + "'";
}

// The name must stand at the start of the policy or right after "; ", so a longer directive name
// that merely ends in it does not match. For "img-src 'self'; style-src 'self' 'x'" and style-src
// the result is "'self' 'x'". A policy without the directive gives "<missing>", which cannot be
// mistaken for real sources.
std::string directive(const std::string& csp, const std::string& name) {
  std::regex re("(^|; )" + name + " ([^;]*)");
  std::smatch m;
  return std::regex_search(csp, m, re) ? m[2].str() : std::string("<missing>");
}

// The static counter gives every call a new value, beginning with 1001, so two servings of one
// page can be told apart.
std::uint64_t counter_nonce() {
  static std::uint64_t n = 1000;
  return ++n;
}

ServedFile serve(std::string_view url) { return serve_packaged_file(url, packaged_table(), tandrel_gen::csp, counter_nonce); }

TEST(PackagedFiles, TableHoldsTheInterfaceFiles) {
  for (auto [prefix, suffix] : std::vector<std::pair<std::string, std::string>>{
           {"/index.html", ""}, {"/tray-hint.html", ""}, {"/assets/index-", ".js"}, {"/assets/boot-", ".js"},
           {"/assets/module-", ".js"},
           {"/assets/index-", ".css"}, {"/assets/logo-", ".svg"}, {"/assets/logo-horizontal-", ".svg"},
           {"/assets/imagemark-", ".svg"}, {"/imagemark.svg", ""}, {"/assets/stamp-", ".svg"},
           {"/assets/icloud-icon-", ".svg"}, {"/assets/outlook-icon-", ".svg"},
           {"/assets/briefing-orator-", ".webp"}, {"/assets/briefing-waiting-", ".webp"}})
    EXPECT_FALSE(path_with(prefix, suffix).empty()) << prefix << "*" << suffix;
}

TEST(PackagedFiles, EveryFileDecompressesToItsBuildOutput) {
  fs::path dist = fs::path(TANDREL_BINARY_DIR) / "ui-dist";
  const auto& t = packaged_table();
  ASSERT_GT(t.file_count, 10u);
  for (std::size_t i = 0; i < t.file_count; ++i) {
    std::string p(t.files[i].path);
    // Table paths begin with a slash, which has to go: joining an absolute path to dist would
    // discard dist altogether.
    std::ifstream in(dist / p.substr(1), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto got = find_packaged_file(p);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(*got, ss.str()) << p;
  }
  EXPECT_FALSE(find_packaged_file("/missing.js"));
  // Lookup is exact, so a path without its leading slash is not found. The fallbacks tested
  // further down belong to serving.
  EXPECT_FALSE(find_packaged_file("index.html"));
}

TEST(PackagedFiles, ScriptHashesAreTheDigestsOfTheScripts) {
  auto hashes = page_policy_hashes(packaged_table(), "/index.html");
  // Every script of the build: the entry, the analytics module and the
  // screens' chunks, which load on demand.
  std::set<std::string> expected;
  const auto& t = packaged_table();
  for (std::size_t i = 0; i < t.file_count; ++i)
    if (std::string_view(t.files[i].path).ends_with(".js"))
      expected.insert(sha256_source(*find_packaged_file(t.files[i].path)));
  EXPECT_TRUE(expected.contains(sha256_source(*find_packaged_file(path_with("/assets/index-", ".js")))));
  EXPECT_TRUE(expected.contains(sha256_source(*find_packaged_file(path_with("/assets/module-", ".js")))));
  EXPECT_TRUE(expected.contains(sha256_source(*find_packaged_file(path_with("/assets/AccountsScreen-", ".js")))));
  // The set comparison below would hide a hash listed twice, so the count is compared as well.
  EXPECT_EQ(hashes.size(), expected.size());
  std::set<std::string> got;
  for (const auto& h : hashes) {
    EXPECT_EQ(h.kind, HashKind::Script);
    // "'sha256-" is 8 characters, the base64 digest 44 and the closing quote 1, which makes 53.
    EXPECT_EQ(h.source.size(), 53u);
    got.emplace(h.source);
  }
  EXPECT_EQ(got, expected);
}

// Covers how a URL becomes a file: the empty path and unknown pages give the index, a missing
// .html is added, percent escapes are decoded in either case, and a trailing slash, query or
// fragment is dropped. The last row has a foreign scheme and gets the index although its path
// names a packed page.
TEST(PackagedFiles, ServingResolvesPathsAndFallbacks) {
  std::string css = path_with("/assets/index-", ".css");
  struct Case {
    std::string url;
    std::string expect_path;
    std::string content_type;
  } cases[] = {
      {"app://localhost/", "/index.html", "text/html"},
      {"app://localhost", "/index.html", "text/html"},
      {"app://localhost/index.html", "/index.html", "text/html"},
      {"app://localhost/no-such-page", "/index.html", "text/html"},
      {"app://localhost/tray-hint", "/tray-hint.html", "text/html"},
      {"app://localhost/tray%2Dhint.html", "/tray-hint.html", "text/html"},
      {"app://localhost/tray%2dhint.html/", "/tray-hint.html", "text/html"},
      {"app://localhost" + css + "?v=2", css, "text/css"},
      {"app://localhost" + css + "#top", css, "text/css"},
      {"app://localhost" + path_with("/assets/index-", ".js"), path_with("/assets/index-", ".js"), "text/javascript"},
      {"app://localhost/imagemark.svg", "/imagemark.svg", "image/svg+xml"},
      {"app://localhost" + path_with("/assets/briefing-orator-", ".webp"),
       path_with("/assets/briefing-orator-", ".webp"), "image/webp"},
      {"https://example.invalid/tray-hint.html", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto r = serve(c.url);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.content_type, c.content_type) << c.url;
    std::string expected = *find_packaged_file(c.expect_path);
    // Pages are filled in while being served, so their bodies are not compared byte for byte.
    // Instead no placeholder may remain, and an element id shows which page came back. Other files
    // must arrive unchanged and without a policy.
    if (c.expect_path.ends_with(".html")) {
      EXPECT_TRUE(r.csp.has_value()) << c.url;
      EXPECT_EQ(r.body.find("__TANDREL_"), std::string::npos) << c.url;
      EXPECT_EQ(r.body.size() > 0, true);
      EXPECT_NE(r.body.find(c.expect_path == "/index.html" ? "id=\"root\"" : "id=\"wrap\""), std::string::npos)
          << c.url;
    } else {
      EXPECT_FALSE(r.csp.has_value()) << c.url;
      EXPECT_EQ(r.body, expected) << c.url;
    }
  }
}

TEST(PackagedFiles, EmblemIsStoredTwiceIdentically) {
  auto a = find_packaged_file("/imagemark.svg");
  auto b = find_packaged_file(path_with("/assets/imagemark-", ".svg"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(PackagedFiles, PagePoliciesCarryNoncesAndHashes) {
  auto hashes = page_policy_hashes(packaged_table(), "/index.html");
  std::string script_expected = "'self'";
  // Hashes are appended in the order page_policy_hashes returns them, so the served policy must
  // keep that order too.
  for (const auto& h : hashes) script_expected += " " + std::string(h.source);

  auto index = serve("app://localhost/");
  EXPECT_EQ(directive(*index.csp, "style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(directive(*index.csp, "script-src"), script_expected);

  auto a = serve("app://localhost/tray-hint.html");
  auto b = serve("app://localhost/tray-hint.html");
  // The hint page carries the same script sources as the index, although the expected list was
  // built from the index page's hashes.
  EXPECT_EQ(directive(*a.csp, "script-src"), script_expected);
  // The raw string needs its own delimiter because the pattern contains a parenthesis followed by
  // a quote, which would end a plain one.
  std::regex nonce_attr(R"re(<style nonce="(\d+)")re");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_search(a.body, ma, nonce_attr));
  ASSERT_TRUE(std::regex_search(b.body, mb, nonce_attr));
  // Each serving must draw a fresh nonce, and the one in the page's style tag must be the one its
  // own policy names, or the browser would not match them.
  EXPECT_NE(ma[1].str(), mb[1].str());
  EXPECT_EQ(directive(*a.csp, "style-src"), "'self' 'unsafe-inline' 'nonce-" + ma[1].str() + "'");
  EXPECT_EQ(directive(*b.csp, "style-src"), "'self' 'unsafe-inline' 'nonce-" + mb[1].str() + "'");
  EXPECT_NE(a.body.find("Tandrel runs here even when you close it."), std::string::npos);
  // The other directives pass through unchanged.
  EXPECT_EQ(directive(*a.csp, "connect-src"), directive(tandrel_gen::csp.data(), "connect-src"));
}

// A hand-made table, for what the shipped one cannot show.
struct FakeTable {
  // The table points into files and slots, and the entries of files point into streams. These
  // vectors must therefore outlive any use of the table and must not grow once it has been built.
  std::vector<std::string> paths, streams;
  std::vector<PackedFile> files;
  std::vector<std::int32_t> slots;
  PackedTable table{};

  explicit FakeTable(std::vector<std::pair<std::string, std::string>> entries) {
    for (auto& [p, body] : entries) {
      // n goes in as the buffer's capacity and comes back as the compressed length, to which the
      // string is then cut.
      std::size_t n = BrotliEncoderMaxCompressedSize(body.size()) + 16;
      std::string out(n, '\0');
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, body.size(), reinterpret_cast<const uint8_t*>(body.data()),
                            &n, reinterpret_cast<uint8_t*>(out.data()));
      out.resize(n);
      paths.push_back(p);
      streams.push_back(out);
    }
    // Runs only after the loop above has finished, since further growth of streams could move the
    // bytes these entries point to.
    for (std::size_t i = 0; i < paths.size(); ++i)
      files.push_back({paths[i], reinterpret_cast<const unsigned char*>(streams[i].data()), streams[i].size()});
    auto index = build_path_index(paths);
    // ASSERT macros cannot be used in a constructor, so an exception is what fails the test.
    if (!index) throw std::runtime_error("no index for the fake table");
    slots = std::move(index->slots);
    table = PackedTable{files.data(), files.size(), {index->seed, slots.data(), slots.size()}, nullptr, 0, nullptr, 0,
                        {0, nullptr, 0}};
  }
};

TEST(PackagedFiles, FallbackOrderAndMissingIndex) {
  FakeTable t({{"/docs/index.html", "<!doctype html><p>docs"}, {"/guide.html", "<html>guide"},
               {"/broken.js", "x"}});
  t.streams[2] = "not brotli";  // a damaged stream counts as missing
  // Assigning to the string may move its bytes, so pointer and size are set again. The table sees
  // the change because it refers to the same entries.
  t.files[2].data = reinterpret_cast<const unsigned char*>(t.streams[2].data());
  t.files[2].size = t.streams[2].size();
  auto nonce = [] { return std::uint64_t{7}; };
  EXPECT_EQ(serve_packaged_file("app://localhost/docs", t.table, "script-src 'self'", nonce).body,
            "<!doctype html><p>docs");
  EXPECT_EQ(serve_packaged_file("app://localhost/guide", t.table, "script-src 'self'", nonce).body, "<html>guide");
  // The damaged script falls through to the index page, which this table lacks, so the answer is a
  // 500 whose message names the requested path without its slash.
  auto r = serve_packaged_file("app://localhost/broken.js", t.table, "script-src 'self'", nonce);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: broken.js");
  EXPECT_EQ(serve_packaged_file("app://localhost/", t.table, "", nonce).body, "asset not found: index.html");
}

TEST(PackagedFiles, ContentTypes) {
  struct Case {
    const char* path;
    std::string bytes;
    const char* type;
  } cases[] = {
      {"/a.svg", "<svg/>", "image/svg+xml"},
      {"/a.bin", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"/a.js", "<!doctype html>", "text/html"},
      {"/a.js", "export {}", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/a.unknown", "plain words", "text/html"},
      {"/noext", "plain words", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(PackagedFiles, WindowIconIsOpaque32x32) {
  const auto& icon = packaged_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.size, 4096u);
  // 32 by 32 pixels of four bytes make 4096; alpha is the fourth byte of each pixel, hence the
  // start at 3 and the step of 4.
  for (std::size_t i = 3; i < icon.size; i += 4) ASSERT_EQ(icon.rgba[i], 255);
}

}  // namespace

// The interface's files grow with every lazily loaded screen: the index must
// be found for far more of them than a table twice their number allows.
TEST(PackagedFiles, AnIndexIsFoundForManyPathsAndPutsEachInItsOwnSlot) {
  for (std::size_t count : {1u, 41u, 60u, 300u, 2000u}) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back("/assets/screen-" + std::to_string(i) + "-Xa9.js");
    auto index = build_path_index(paths);
    ASSERT_TRUE(index.has_value()) << count << " paths";
    std::vector<bool> seen(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Repeats the lookup by hand: the hash under the chosen seed, modulo the number of slots,
      // must lead to the path's own position. Two paths sharing a slot could not both pass.
      auto slot = index->slots[path_hash(paths[i], index->seed) % index->slots.size()];
      ASSERT_EQ(slot, static_cast<std::int32_t>(i)) << paths[i];
    }
  }
  // Equal paths hash alike under every seed, so no index can separate them and the build must give
  // up instead of searching forever.
  EXPECT_FALSE(build_path_index({"/a.js", "/a.js"}).has_value());
}
