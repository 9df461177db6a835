// The release check and the install against a local release store over
// HTTPS, its files laid out and signed by the minisign tool in the test: the
// manifest's signature, rollback and freshness floors, the size caps, the
// offer and its event, the floor file; then the install into a temporary
// AppImage-like file with progress, a refused or cut-short download, a
// second install at once, and a kill in the middle of one.
#include "updater/install.h"
#include "updater/release_check.h"
#include "updater/settings.h"
#include "minisign_fixture.h"
#include "peers/standin_peer.h"
#include "platform/runtime/runtime.h"
#include "spine/events.h"
#include "spine/log.h"
#include "spine/top_hooks.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using nlohmann::json;
using updater_test::SigningKey;
using updater_test::read_text;
using updater_test::shell_quote;

namespace {

// StoreEnvironment::SetUp fills these four before the first test runs, so they are still null
// during static initialization and must not be used from there.
peers::StandinPeer* store = nullptr;
std::string* work = nullptr;  // the process's scratch folder
SigningKey* trusted = nullptr;
SigningKey* other = nullptr;

// The order in SetUp matters: the scratch folder comes first because the keys and the log home lie
// under it, and SSL_CERT_FILE can be set once the peer exists to name its CA file.
class StoreEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/tandrel-release-XXXXXX";
    work = new std::string(::mkdtemp(tmpl));
    trusted = new SigningKey(*work + "/keys/trusted");
    other = new SigningKey(*work + "/keys/other");
    store = new peers::StandinPeer("release", true);
    ::setenv("SSL_CERT_FILE", store->ca_file().c_str(), 1);
    std::filesystem::create_directories(*work + "/logs-home");
    // ReleaseStore::SetUp takes the size of the log file with the throwing form of file_size, so
    // the log has to exist before the first test starts.
    spine::init_log_file(*work + "/logs-home");
    spine::write_log_line("[test] updater_release_test");
  }
  void TearDown() override {
    // The peer goes first, so that it is no longer serving from the scratch folder when rm deletes
    // it.
    delete store;
    std::system(("rm -rf " + shell_quote(*work)).c_str());
  }
};
// Registered during static initialization, before the tests are run. gtest takes ownership of the
// environment and deletes it, so nothing here may.
const auto* const kStore = ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

// Success maps to the empty string, so one EXPECT_EQ against a message checks both that the call
// failed and how.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Blocks the calling thread until the coroutine has finished on the runtime's executor, and
// rethrows what it threw. Call it from the test thread: from a handler on that executor it could
// block the very thread the task needs.
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get();
}
void run(asio::awaitable<void> task) { asio::co_spawn(rt::runtime().executor(), std::move(task), asio::use_future).get(); }

// The temporary stream is closed at the end of its statement, so the bytes have been handed to the
// system before a caller has the file signed or served.
void write_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The sink holds a pointer to this object, so a capture has to stay where it was built until its
// destructor removes the sink. The mutex is there because events can arrive on a runtime thread
// while the test thread reads. Payloads are stored as dumped ordered_json, which keeps the key
// order and lets tests compare exact text.
class EventCapture {
 public:
  EventCapture() {
    id_ = spine::add_event_sink([this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(name, payload.dump());
    });
  }
  ~EventCapture() { spine::remove_event_sink(id_); }
  // Returns copies in order of arrival, so front and back are the first and last event of that
  // name and the result stays valid while more arrive.
  std::vector<std::string> named(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [n, p] : events_)
      if (n == name) out.push_back(p);
    return out;
  }

 private:
  int id_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One test's release store folder, data folder and settings.
class ReleaseStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is shared by all tests in the process, so each gets folders of its own: the first
    // uses store-1 and data-1, the next store-2 and data-2.
    static int n = 0;
    root_ = *work + "/store-" + std::to_string(++n);
    data_ = *work + "/data-" + std::to_string(n);
    std::filesystem::create_directories(root_ + "/bucket/releases/latest");
    std::filesystem::create_directories(data_);
    // A reset is followed by setting root again wherever it is used in these tests; keep the pair
    // together, or the store is not told which folder to serve.
    store->reset();
    store->set_state({{"root", root_}});
    updater::UpdaterSettings s;
    s.release_manifest_url = store->origin() + "/bucket/releases/latest/manifest.json";
    s.download_page_url = "https://tandrel.example/download";
    s.pubkey_b64 = trusted->pub_b64;
    // This version is itself a lower bound: with an empty floor file a manifest of 1.0.6 is
    // refused as a rollback, while 1.0.7 passes as equal.
    s.current_version = "1.0.7";
    s.build_unix_time = std::to_string(kBuilt);
    s.release_timeout = 20s;  // a stalled download fails the test in time
    updater::set_updater_settings(s);
    app_.state = &state_;
    app_.data_dir = data_;
    ::unsetenv("APPIMAGE");
    // Every test appends to the same log. Remembering its size here lets log_since_start return
    // just what came later, and tests move the mark forward before a step whose lines they want
    // alone.
    log_start_ = std::filesystem::file_size(*spine::log_file_path());
    accepted_ = 0;
    // Both hooks capture this fixture, so TearDown has to clear them before it is destroyed. The
    // restart hook merely counts, which keeps the test process running after a completed install.
    spine::top_hooks().update_check_accepted = [this] { ++accepted_; };
    spine::top_hooks().restart = [this] { ++restarts_; };
  }
  void TearDown() override {
    spine::top_hooks().update_check_accepted = nullptr;
    spine::top_hooks().restart = nullptr;
    ::unsetenv("APPIMAGE");
  }

  // The lower bound on signing times when the floor file gives none. Tests sign at small offsets
  // from the current clock, so this has to stay well in the past.
  static constexpr std::uint64_t kBuilt = 1'750'000'000;

  std::string latest(const std::string& file) const { return root_ + "/bucket/releases/latest/" + file; }
  std::string release_url(const std::string& version, const std::string& file) const {
    return store->origin() + "/bucket/releases/v" + version + "/" + file;
  }

  // Writes a file of the store and its ".sig" beside it.
  void publish(const std::string& path, const std::string& bytes, std::uint64_t signed_at, const SigningKey* key = nullptr) {
    // The file must be on disk before it is signed, since the tool signs the file at that path.
    // Overwriting it afterwards without a new signature is how the tampering cases are made.
    write_file(path, bytes);
    write_file(path + ".sig", (key ? key : trusted)->sign_b64(path, signed_at));
  }
  // The version goes in exactly as given, so callers can pass a leading "v" or a malformed one
  // such as "2.0".
  void publish_manifest(const std::string& version, std::uint64_t signed_at, const SigningKey* key = nullptr) {
    publish(latest("manifest.json"), json{{"version", version}, {"notes", "n"}}.dump(), signed_at, key);
  }
  // A release file and a feed naming it (its entry signed by the tool).
  std::string publish_release(const std::string& version, std::uint64_t feed_signed_at, std::size_t size = 300'000,
                              std::optional<std::string> url = std::nullopt) {
    std::string bytes(size, '\0');
    // Byte i is (i * 7 + length of the version) % 256, so a release of 2.0.0 starts 5, 12, 19.
    // Neighbouring bytes differ, so a lost or repeated piece of the download shows up in a
    // comparison unless its length is a multiple of 256.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + version.size()) % 256);
    std::string file = root_ + "/bucket/releases/v" + version + "/Tandrel.AppImage";
    write_file(file, bytes);
    // Two signatures are involved: this one covers the release file and travels inside the feed,
    // while publish below signs the feed as a whole. Both carry feed_signed_at.
    std::string entry_sig = trusted->sign_b64(file, feed_signed_at);
    // The feed's version has a leading "v" and the manifests' mostly do not, so an install has to
    // compare them without it. The url parameter replaces the x86_64 address alone, and no file is
    // written for the aarch64 one.
    json feed = {{"version", "v" + version},
                 {"notes", "release"},
                 {"platforms",
                  {{"linux-x86_64", {{"url", url.value_or(release_url(version, "Tandrel.AppImage"))}, {"signature", entry_sig}}},
                   {"linux-aarch64", {{"url", release_url(version, "Tandrel-arm.AppImage")}, {"signature", entry_sig}}}}}};
    publish(latest("updater.json"), feed.dump(), feed_signed_at);
    // The caller gets the bytes back to compare with the installed image.
    return bytes;
  }

  std::string log_since_start() const {
    auto text = read_text(*spine::log_file_path());
    // substr throws when the start lies past the end, hence the size check; a log that has not
    // grown gives the empty string.
    return text.size() > log_start_ ? text.substr(log_start_) : std::string();
  }
  // A missing file gives nullopt, whereas a damaged one makes json::parse throw and so fails the
  // test.
  std::optional<json> floor_file() const {
    auto t = kv::read_whole_file(data_ + "/update_floor.json");
    if (!t) return std::nullopt;
    return json::parse(*t);
  }
  std::optional<std::string> offer() {
    return state_.available_update.with([](auto& u) { return u ? std::optional(u->version) : std::nullopt; });
  }

  std::string root_, data_;
  // app_ keeps a pointer to state_, which is why the two are members together and SetUp joins them
  // for each test.
  spine::AppState state_;
  spine::AppHandle app_;
  std::uintmax_t log_start_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> restarts_{0};
};

TEST_F(ReleaseStore, ANewerSignedManifestBecomesTheOfferOnceAndAdvancesTheFloor) {
  EventCapture events;
  std::uint64_t now = updater::unix_now();
  // The manifest says "v2.0.0", but the offer, the event and the floor file are all expected to
  // say "2.0.0". APPIMAGE was unset in SetUp, hence can_install=false.
  publish_manifest("v2.0.0", now - 60);
  run(updater::check_for_update(app_));
  EXPECT_EQ(offer(), std::optional<std::string>("2.0.0"));
  EXPECT_EQ(events.named("update:available"), std::vector<std::string>{R"({"version":"2.0.0","can_install":false})"});
  EXPECT_NE(log_since_start().find("[tandrel:update] stage=available current=1.0.7 latest=2.0.0 can_install=false"),
            std::string::npos);
  // Pins the file's exact layout, two-space indent and no final newline, and that the stored time
  // is the manifest's signing time and not the time of the check.
  EXPECT_EQ(read_text(data_ + "/update_floor.json"),
            "{\n  \"verified_version\": \"2.0.0\",\n  \"verified_timestamp\": " + std::to_string(now - 60) + "\n}");
  EXPECT_EQ(accepted_, 1);
  EXPECT_EQ(state_.latest_manifest_signed_at.with([](auto& t) { return t; }), std::optional<std::uint64_t>(now - 60));

  // The same version again only refreshes can_install.
  ::setenv("APPIMAGE", (*work + "/none.AppImage").c_str(), 1);
  // No file exists at the path just put in APPIMAGE, so can_install turns true from the variable
  // alone.
  run(updater::check_for_update(app_));
  EXPECT_EQ(events.named("update:available").size(), 1u);
  EXPECT_TRUE(state_.available_update.with([](auto& u) { return u->can_install; }));
  EXPECT_EQ(updater::available_update_json(app_).dump(), R"({"version":"2.0.0","can_install":true})");
}

TEST_F(ReleaseStore, EveryRefusalLeavesOfferFloorAndClockAsTheyWere) {
  std::uint64_t now = updater::unix_now();
  // Starting point for the cases: an offer of 1.5.0 and a floor of 1.5.0 signed at now - 1000. A
  // 2.0.0 manifest signed at now would pass both bounds, so each case breaks one thing.
  state_.available_update.with([](auto& u) { u = spine::AvailableUpdate{"1.5.0", "", "", false}; });
  write_file(data_ + "/update_floor.json", json{{"verified_version", "1.5.0"}, {"verified_timestamp", now - 1000}}.dump(2));
  const std::string floor_before = read_text(data_ + "/update_floor.json");

  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Text expected right after the "[tandrel:update] " tag. Where the tail varies, as with a key
    // id or a parser message, it stops early.
    std::string log;
  };
  std::vector<Case> cases = {
      {"signed by another key", [&] { publish_manifest("2.0.0", now, other); },
       "stage=verify status=error err=signature verification failed: signed by key"},
      {"manifest changed after signing",
       [&] {
         publish_manifest("2.0.0", now);
         write_file(latest("manifest.json"), R"({"version":"9.0.0"})");
       },
       "stage=verify status=error err=signature verification failed: the signature does not match the data"},
      {"trusted comment rewritten",
       [&] {
         // Signed at now - 5000, which is older than the floor's now - 1000. The rewritten comment
         // claims now and would get past the freshness check, so it is the global signature that
         // has to stop it.
         publish_manifest("2.0.0", now - 5000);
         std::string sig = *util::base64_decode(read_text(latest("manifest.json.sig")));
         // Replaces the field from "timestamp:" up to the tab that ends it and leaves the rest of
         // the signature file alone. The signature over the data therefore still matches, and just
         // the one over the trusted comment breaks.
         auto at = sig.find("timestamp:");
         sig.replace(at, sig.find('\t', at) - at, "timestamp:" + std::to_string(now));
         write_file(latest("manifest.json.sig"), util::base64_encode(sig));
       },
       "stage=verify status=error err=signature verification failed: the global signature does not match the trusted comment"},
      {"no timestamp in the trusted comment",
       [&] {
         // Both signatures are valid here, made over a comment without the field, so the refusal
         // comes from the missing time and not from the cryptography.
         write_file(latest("manifest.json"), R"({"version":"2.0.0"})");
         write_file(latest("manifest.json.sig"),
                    util::base64_encode(trusted->sign_file(latest("manifest.json"), "file:manifest.json")));
       },
       "stage=verify status=error err=trusted comment has no timestamp field: \"file:manifest.json\""},
      {"older than the floor (rollback)", [&] { publish_manifest("1.4.0", now); },
       "stage=rollback status=error err=manifest rollback rejected: advertised 1.4.0, floor 1.5.0"},
      {"older than the running version", [&] {
         // With the floor emptied the running version 1.0.7 becomes the bound. Left in place, the
         // file's 1.5.0 would be the floor named in the message.
         write_file(data_ + "/update_floor.json", "{}");
         publish_manifest("1.0.6", now);
       },
       "stage=rollback status=error err=manifest rollback rejected: advertised 1.0.6, floor 1.0.7"},
      {"not semver", [&] { publish_manifest("2.0", now); },
       "stage=rollback status=error err=manifest rollback rejected: advertised 2.0 is not valid semver"},
      {"signed before the floor time (freeze)", [&] { publish_manifest("2.0.0", now - 1001); },
       "stage=freshness status=error err=manifest freshness rejected: signed " + std::to_string(now - 1001) + ", floor " +
           std::to_string(now - 1000)},
      {"signed before the build", [&] {
         // Emptying the floor leaves the build time as the bound on freshness. Version 2.0.0
         // passes the rollback check first, so the check does reach the signing time.
         write_file(data_ + "/update_floor.json", "{}");
         publish_manifest("2.0.0", kBuilt - 1);
       },
       "stage=freshness status=error err=manifest freshness rejected: signed " + std::to_string(kBuilt - 1) + ", build " +
           std::to_string(kBuilt)},
      {"not JSON", [&] { publish(latest("manifest.json"), "version=2.0.0", now); }, "stage=parse status=error err="},
      {"manifest missing", [&] { std::filesystem::remove(latest("manifest.json")); },
       "stage=fetch status=error err=HTTP status 404 Not Found"},
      // The page of a redirect is not taken for the manifest or its signature.
      {"manifest redirected", [&] {
         // A good manifest and signature are in place, so the redirect answer alone causes the
         // refusal.
         publish_manifest("2.0.0", now);
         store->fault({{"path", "/bucket/releases/latest/manifest.json"}, {"status", 302},
                       {"location", store->origin() + "/elsewhere/manifest.json"}, {"body", "<a href=\"/elsewhere\">Found</a>"}});
       },
       "stage=fetch status=error err=the release store redirected (HTTP status 302 Found)"},
      {"signature redirected", [&] {
         // The manifest itself arrives normally and its signature is fetched next, so this failure
         // is logged under verify and not under fetch.
         publish_manifest("2.0.0", now);
         store->fault({{"path", "/bucket/releases/latest/manifest.json.sig"}, {"status", 307},
                       {"location", store->origin() + "/elsewhere/manifest.json.sig"}});
       },
       "stage=verify status=error err=the release store redirected (HTTP status 307 Temporary Redirect)"},
      {"signature missing", [&] {
         publish_manifest("2.0.0", now);
         std::filesystem::remove(latest("manifest.json.sig"));
       },
       "stage=verify status=error err=HTTP status 404 Not Found"},
  };
  for (const auto& c : cases) {
    // Undoes the cases that emptied the floor file. The other files of the store carry over from
    // case to case, so an arrange step has to write what it depends on.
    write_file(data_ + "/update_floor.json", floor_before);
    log_start_ = std::filesystem::file_size(*spine::log_file_path());
    c.arrange();
    // Read after arrange, because a case may have replaced the floor; the check has to leave this
    // text untouched, not floor_before.
    std::string floor_now = read_text(data_ + "/update_floor.json");
    run(updater::check_for_update(app_));
    EXPECT_NE(log_since_start().find("[tandrel:update] " + c.log), std::string::npos) << c.name << "\n" << log_since_start();
    EXPECT_EQ(offer(), std::optional<std::string>("1.5.0")) << c.name;
    EXPECT_EQ(read_text(data_ + "/update_floor.json"), floor_now) << c.name;
    // The count is not reset between cases, so one wrongly accepted manifest also fails the cases
    // after it.
    EXPECT_EQ(accepted_, 0) << c.name;
    EXPECT_FALSE(state_.latest_manifest_signed_at.with([](auto& t) { return t; })) << c.name;
  }
}

TEST_F(ReleaseStore, SizeCapsHoldWithAndWithoutADeclaredLength) {
  std::uint64_t now = updater::unix_now();
  // A manifest of exactly the cap is read whole; one byte more is refused.
  const std::string head = R"({"version":"2.0.0","pad":")", tail = R"("})";
  // The padding takes what head and tail leave: 26 and 2 bytes out of 262144, so 262116 x's. The
  // result is still valid JSON with a version, so the whole check can accept it.
  std::string body = head + std::string(updater::kManifestCap - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), updater::kManifestCap);
  publish(latest("manifest.json"), body, now);
  // Unchunked, the answer declares its length and can be judged from the header; chunked, the
  // bytes have to be counted as they come. The loop ends with chunked on, so the check after it
  // also reads its manifest without a declared length.
  for (bool chunked : {false, true}) {
    store->set_state({{"chunked", chunked}});
    auto exact = run(updater::fetch_capped(updater::updater_settings().release_manifest_url, updater::kManifestCap));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), updater::kManifestCap);
  }
  run(updater::check_for_update(app_));
  EXPECT_EQ(offer(), std::optional<std::string>("2.0.0"));

  // One trailing space makes 262145 bytes and keeps the JSON valid and properly signed, so size is
  // the sole ground for refusal.
  publish(latest("manifest.json"), body + " ", now);
  store->set_state({{"chunked", false}});
  auto declared = run(updater::fetch_capped(updater::updater_settings().release_manifest_url, updater::kManifestCap));
  EXPECT_EQ(error_of(declared), "content-length 262145 exceeds cap of 262144 bytes");
  store->set_state({{"chunked", true}});
  auto streamed = run(updater::fetch_capped(updater::updater_settings().release_manifest_url, updater::kManifestCap));
  ASSERT_FALSE(streamed);
  // The number in the message depends on how much had arrived when the cap was passed, so just the
  // text around it is compared.
  EXPECT_TRUE(streamed.error().starts_with("body of ")) << streamed.error();
  EXPECT_TRUE(streamed.error().ends_with(" bytes exceeds cap of 262144 bytes")) << streamed.error();

  // A signature above its own cap is refused before it is read.
  publish(latest("manifest.json"), body, now);
  // publish has just put back a manifest of exactly the cap, so the check gets past it and reaches
  // this signature of 8193 bytes, one above its cap.
  write_file(latest("manifest.json.sig"), std::string(updater::kSignatureCap + 1, 'A'));
  store->set_state({{"chunked", false}});
  log_start_ = std::filesystem::file_size(*spine::log_file_path());
  run(updater::check_for_update(app_));
  EXPECT_NE(log_since_start().find("stage=verify status=error err=content-length 8193 exceeds cap of 8192 bytes"),
            std::string::npos);
}

TEST_F(ReleaseStore, FloorFileEdgesAndTheFutureClamp) {
  std::uint64_t now = updater::unix_now();
  // A damaged floor counts as none, is kept aside, and the next manifest writes a new one.
  write_file(data_ + "/update_floor.json", "{\"verified_version\": \"3.0");
  // The damaged floor above mentions 3.0; had it counted, 2.0.0 would be refused as a rollback.
  publish_manifest("2.0.0", now + 100'000);
  run(updater::check_for_update(app_));
  EXPECT_EQ(offer(), std::optional<std::string>("2.0.0"));
  auto floor = floor_file();
  ASSERT_TRUE(floor);
  EXPECT_EQ((*floor)["verified_version"], "2.0.0");
  // Signed far ahead of the clock: the floor holds at most now + 300.
  std::uint64_t stored = (*floor)["verified_timestamp"].get<std::uint64_t>();
  // The clamp uses the clock at the time of the check, which lies between now and the present
  // moment, so the stored value is tested against a range and not one number.
  EXPECT_GE(stored, now + 300);
  EXPECT_LE(stored, updater::unix_now() + 300);
  // The copy's name ends in a suffix this test does not know, so the folder is searched by prefix.
  bool set_aside = false;
  for (auto& e : std::filesystem::directory_iterator(data_))
    set_aside |= e.path().filename().string().starts_with("update_floor.json.bad-");
  EXPECT_TRUE(set_aside);

  // A floor time more than 300 s ahead is ignored with a warning; the
  // equal version passes, advances the floor and withdraws the offer.
  write_file(data_ + "/update_floor.json", json{{"verified_version", "1.0.7"}, {"verified_timestamp", now + 5000}}.dump());
  // Were the floor of now + 5000 honoured, this signing time of now - 10 would be refused. Instead
  // the stored time moves back to now - 10, and the offer of 2.0.0 from the first half goes away.
  publish_manifest("1.0.7", now - 10);
  log_start_ = std::filesystem::file_size(*spine::log_file_path());
  run(updater::check_for_update(app_));
  EXPECT_NE(log_since_start().find("stage=freshness status=warn err=floor timestamp in the future, ignored"), std::string::npos);
  EXPECT_EQ(offer(), std::nullopt);
  EXPECT_EQ((*floor_file())["verified_timestamp"].get<std::uint64_t>(), now - 10);
}

class Install : public ReleaseStore {
 protected:
  void SetUp() override {
    ReleaseStore::SetUp();
    // Each test has a folder of its own for the image, because several count the files beside it
    // to find what an install left behind.
    image_ = *work + "/apps-" + std::to_string(++count_) + "/Tandrel.AppImage";
    write_file(image_, "old program");
    ::chmod(image_.c_str(), 0755);
    ::setenv("APPIMAGE", image_.c_str(), 1);
  }
  // A check that leaves the offer of `version`, signed `manifest_at`.
  void offer_version(const std::string& version, std::uint64_t manifest_at) {
    publish_manifest(version, manifest_at);
    run(updater::check_for_update(app_));
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on
    // without the offer.
    ASSERT_EQ(offer(), std::optional<std::string>(version));
  }
  // Returns the empty string on success and the error text otherwise, so a refusal can be compared
  // directly.
  std::string install() {
    auto r = run(updater::install_update(app_));
    return r ? "" : r.error();
  }
  std::string image_ ;
  static inline int count_ = 0;
};

TEST_F(Install, ReplacesTheImageWithTheVerifiedReleaseAndReportsProgress) {
  EventCapture events;
  std::uint64_t now = updater::unix_now();
  // The offer has to come before the install, since this check also records the manifest's signing
  // time, now - 100, against which the feed's age is measured. A feed from now - 400 is exactly
  // 300 s older and still passes.
  offer_version("2.0.0", now - 100);
  std::string release = publish_release("2.0.0", now - 400);  // 300 s before the manifest is still fresh
  EXPECT_EQ(install(), "");
  EXPECT_EQ(read_text(image_), release);
  struct stat st{};
  ::stat(image_.c_str(), &st);
  // The new image must come out executable like the old one, which the fixture set to 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(restarts_, 1);
  auto progress = events.named("update:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), R"({"downloaded":300000,"total":300000})");
  // Starting from 0 with a strict comparison also rules out a first event that reports nothing
  // downloaded, as well as repeated values.
  std::uint64_t last = 0;
  for (auto& p : progress) {
    auto v = json::parse(p)["downloaded"].get<std::uint64_t>();
    EXPECT_GT(v, last);
    last = v;
  }
  auto log = log_since_start();
  EXPECT_NE(log.find("[tandrel:update] stage=install begin version=2.0.0"), std::string::npos);
  EXPECT_NE(log.find("[tandrel:update] stage=install status=complete relaunching"), std::string::npos);
  std::size_t leftovers = 0;
  // Adds one for each entry that is not the image, so a staged download left in the folder would
  // be counted.
  for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(image_).parent_path())) leftovers += e.path() != image_;
  EXPECT_EQ(leftovers, 0u);

  // Without a declared length the total is null.
  store->set_state({{"chunked", true}});
  // A second capture starts empty and so sees just the second install. That install can run
  // because the restart hook let the process, and with it the offer, live on.
  EventCapture chunked;
  EXPECT_EQ(install(), "");
  EXPECT_EQ(chunked.named("update:progress").back(), R"({"downloaded":300000,"total":null})");
}

TEST_F(Install, RefusalsLeaveTheOldProgramAndTheOffer) {
  std::uint64_t now = updater::unix_now();
  // Made once for all cases: every refusal has to leave the offer standing, or the next case would
  // fail with no_update_available.
  offer_version("2.0.0", now - 100);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // starts so
    std::string stage;
  };
  // The first case signs the feed at now - 401, which is 301 s before the manifest's now - 100 and
  // one second beyond the slack; the success test covers exactly 300.
  std::vector<Case> cases = {
      {"feed signed too long before the manifest", [&] { publish_release("2.0.0", now - 401); },
       "updater.json stale: signed " + std::to_string(now - 401) + ", manifest " + std::to_string(now - 100) +
           " (beyond 300s slack)",
       "install_feed_verify"},
      {"feed names an older folder",
       [&] { publish_release("2.0.0", now, 1000, store->origin() + "/bucket/releases/v1.9.0/Tandrel.AppImage"); },
       "updater.json tampering: url " + store->origin() + "/bucket/releases/v1.9.0/Tandrel.AppImage is not under the pinned prefix",
       "install_feed_verify"},
      {"feed of another version", [&] {
         // This feed has a good signature and a fresh time, so the comparison with the offered
         // version has to refuse it.
         publish_release("2.0.1", now);
       },
       "updater.json tampering: version 2.0.1 does not match signed manifest version 2.0.0", "install_feed_verify"},
      {"feed signed by another key",
       [&] {
         publish_release("2.0.0", now);
         // The same feed text is signed again by the other key, so its content is right and the
         // key alone is wrong.
         publish(latest("updater.json"), read_text(latest("updater.json")), now, other);
       },
       "signature verification failed: signed by key", "install_feed_verify"},
      {"feed missing", [&] { std::filesystem::remove(latest("updater.json")); }, "HTTP status 404 Not Found", "install_feed_fetch"},
      {"release file swapped after signing",
       [&] {
         publish_release("2.0.0", now);
         // The replacement has the same 300000 bytes in length, so a comparison of sizes could not
         // notice it; the entry's signature has to.
         write_file(root_ + "/bucket/releases/v2.0.0/Tandrel.AppImage", std::string(300'000, 'x'));
       },
       "release signature verification failed: the signature does not match the data", "install"},
      {"release file missing",
       [&] {
         publish_release("2.0.0", now);
         std::filesystem::remove(root_ + "/bucket/releases/v2.0.0/Tandrel.AppImage");
       },
       "download failed: HTTP status 404 Not Found", "install"},
      {"download cut short",
       [&] {
         publish_release("2.0.0", now);
         // Just the prefix "download failed: " is expected, because the rest is the transport's
         // own wording.
         store->fault({{"path", "/bucket/releases/v2.0.0/Tandrel.AppImage"}, {"stall", "truncate"}});
       },
       "download failed: ", "install"},
      {"release declares more than the cap and stalls",
       [&] {
         publish_release("2.0.0", now);
         // The declared length is 3 * 2^30 = 3221225472, above the cap of 2^31 = 2147483648. No
         // body follows the headers, so the refusal has to come from the header and not from
         // counting bytes.
         store->fault({{"path", "/bucket/releases/v2.0.0/Tandrel.AppImage"},
                       {"stall", "headers-only"},
                       {"declaredLength", std::uint64_t{3} << 30}});
       },
       "download refused: content-length 3221225472 exceeds cap of 2147483648 bytes", "install"},
  };
  for (const auto& c : cases) {
    // Clears the fault of the previous case, so a truncated or stalled download does not spill
    // into the next one.
    store->reset();
    store->set_state({{"root", root_}});
    log_start_ = std::filesystem::file_size(*spine::log_file_path());
    c.arrange();
    auto err = install();
    EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    EXPECT_NE(log_since_start().find("[tandrel:update] stage=" + c.stage + " status=error err=" + c.error), std::string::npos)
        << c.name << "\n" << log_since_start();
    EXPECT_EQ(read_text(image_), "old program") << c.name;
    EXPECT_EQ(offer(), std::optional<std::string>("2.0.0")) << c.name;
    EXPECT_EQ(restarts_, 0) << c.name;
    std::size_t files = 0;
    // Unlike the leftover counts elsewhere, this one includes the image itself, hence the expected
    // 1.
    for (auto& entry : std::filesystem::directory_iterator(std::filesystem::path(image_).parent_path())) files += entry.exists();
    EXPECT_EQ(files, 1u) << c.name;
  }
}

TEST_F(Install, WithoutAnAppImageNothingIsFetchedAndOneInstallRunsAtATime) {
  std::uint64_t now = updater::unix_now();
  offer_version("2.0.0", now - 100);
  publish_release("2.0.0", now, 2'000'000);
  ::unsetenv("APPIMAGE");
  // Drops the requests made by the check in offer_version, so that the empty list below shows the
  // refused install contacted nothing.
  store->reset();
  store->set_state({{"root", root_}});
  EXPECT_EQ(install(), "in_app_install_unsupported");
  EXPECT_TRUE(store->requests().empty());
  // Such a program sends the user to the download page instead.
  std::vector<std::string> opened;
  // The first call succeeds and the second reports an error, so one hook covers both outcomes. It
  // takes url by value, which keeps the string in the coroutine's own frame.
  spine::top_hooks().open_in_default_browser = [&opened](std::string url) -> asio::awaitable<std::expected<void, std::string>> {
    opened.push_back(url);
    if (opened.size() > 1) co_return std::unexpected(std::string("no browser answered"));
    co_return std::expected<void, std::string>{};
  };
  EXPECT_TRUE(run(updater::open_update_download_page()));
  EXPECT_EQ(error_of(run(updater::open_update_download_page())), "no browser answered");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://tandrel.example/download", "https://tandrel.example/download"}));
  // The hook refers to the local vector opened and must not outlive this test.
  spine::top_hooks().open_in_default_browser = nullptr;

  ::setenv("APPIMAGE", image_.c_str(), 1);
  // Holding the feed's answer keeps the first install in its middle for as long as the test needs.
  store->fault({{"path", "/bucket/releases/latest/updater.json"}, {"hold", "feed"}});
  auto first = asio::co_spawn(rt::runtime().executor(), updater::install_update(app_), asio::use_future);
  // Waits up to 200 * 10 ms = 2 s for the first install's request to arrive. Without this the
  // second call could start first and the refusal would hit the wrong one.
  for (int i = 0; i < 200 && store->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(install(), "install_in_progress");
  store->release("feed");
  auto r = first.get();
  EXPECT_TRUE(r) << error_of(r);
  EXPECT_EQ(restarts_, 1);

  state_.available_update.with([](auto& u) { u.reset(); });
  EXPECT_EQ(install(), "no_update_available");
  updater::UpdaterSettings s = updater::updater_settings();
  // The offer is still missing at this point, so the expected error also fixes the order: the
  // configuration is checked before the offer.
  s.release_manifest_url.clear();
  updater::set_updater_settings(s);
  EXPECT_EQ(install(), "updates_not_configured");
}

// The child half of the kill test: an install that waits, held by the store.
TEST_F(Install, DISABLED_ChildInstall) {
  // The DISABLED_ prefix keeps this out of a normal run, and this guard covers a run that enables
  // disabled tests by hand without the parent's variables.
  if (!std::getenv("TANDREL_INSTALL_CHILD")) GTEST_SKIP();
  updater::UpdaterSettings s = updater::updater_settings();
  // The child has gone through the same fixture with a store and keys of its own. The manifest
  // address, public key and image path are therefore replaced by the parent's, so that it
  // downloads from the parent's store and writes beside the parent's image.
  s.release_manifest_url = std::getenv("TANDREL_INSTALL_CHILD_MANIFEST");
  s.pubkey_b64 = std::getenv("TANDREL_INSTALL_CHILD_PUBKEY");
  updater::set_updater_settings(s);
  ::setenv("APPIMAGE", std::getenv("TANDREL_INSTALL_CHILD"), 1);
  // The offer is set directly, without a check, so the install is the first thing the child asks
  // of the parent's store.
  state_.available_update.with([](auto& u) { u = spine::AvailableUpdate{"2.0.0", "", "", true}; });
  (void)install();
}

TEST_F(Install, AKillDuringTheDownloadLeavesTheOldProgramRunnable) {
  std::uint64_t now = updater::unix_now();
  std::string release = publish_release("2.0.0", now, 4'000'000);
  const std::string file_path = "/bucket/releases/v2.0.0/Tandrel.AppImage";
  // Set before the child exists, so its download meets the stall from the start and cannot
  // complete before the kill.
  store->fault({{"path", file_path}, {"stall", "after-headers"}});
  // Everything the child needs is built before the fork: it only execs.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("TANDREL_INSTALL_CHILD=" + image_);
  env_text.push_back("TANDREL_INSTALL_CHILD_MANIFEST=" + updater::updater_settings().release_manifest_url);
  env_text.push_back("TANDREL_INSTALL_CHILD_PUBKEY=" + trusted->pub_b64);
  // The pointers are taken after the last push_back, because growing env_text may move its strings
  // and leave earlier pointers dangling. The same holds for argv, and execve needs both lists to
  // end in a null pointer.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link is resolved here, in the parent, so the child runs this same test binary without
  // having to build a path.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> args_text = {"updater_release_test", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=Install.DISABLED_ChildInstall"};
  std::vector<char*> argv;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Other threads exist in this process, and fork copies just the calling one. A lock another
  // thread held, such as the allocator's, would stay locked in the child, so it may do nothing but
  // exec or _exit.
  pid_t child = ::fork();
  if (child == 0) {
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Wait until part of the release sits beside the image, then kill.
  auto dir = std::filesystem::path(image_).parent_path();
  bool staged = false;
  // Allows 1000 waits of 20 ms, about 20 s, since the child first has to start up and build its
  // own store. An empty file does not count: some bytes must have been written for the kill to
  // land in the middle.
  for (int i = 0; i < 1000 && !staged; ++i) {
    for (auto& e : std::filesystem::directory_iterator(dir))
      staged |= e.path() != image_ && std::filesystem::file_size(e.path()) > 0;
    if (!staged) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(staged);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // True just when a signal ended the child; had it finished or failed by itself, the checks below
  // would prove nothing. waitpid has also reaped it by now, so the folder no longer changes.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read_text(image_), "old program");
  struct stat st{};
  ::stat(image_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The next install clears what the killed one left and completes.
  store->reset();
  store->set_state({{"root", root_}});
  // This process has run no check so far in this test, so it needs an offer before it can install.
  // The manifest and the feed are both signed at now, well within the slack.
  offer_version("2.0.0", now);
  EXPECT_EQ(install(), "");
  EXPECT_EQ(read_text(image_), release);
  std::size_t files = 0;
  // The folder is the one the killed child wrote into, so zero here means its partial file is gone
  // too, along with anything this install staged.
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.path() != image_;
  EXPECT_EQ(files, 0u);
}

}  // namespace
