// The saved scan through the command the interface calls: one private file
// in the data folder, replaced atomically, read back as absent, stored or
// damaged (set aside), and a failed read reported as an error; the record
// saved with the bodies the core kept from the latest fetch put back.
#include "app/commands.h"
#include "inbox_cleaner/gzip_text.h"
#include "inbox_cleaner/kept_bodies.h"
#include "inbox_cleaner/saved_scan.h"
#include "platform/util/url.h"

#include "../app/temp_dir.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <zlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using app::json;

// Well formed enough for a save to accept. The tests store it and compare it as exact text, and
// none of them unpacks its payload.
const std::string kEnvelope = R"({"encoding":"gzip","payload":"H4sIAAAAAAAAA6tWKs7PTVWyUkrOzy1ITM7NTSxS0lHKS8xNBQBHvWvDGAAAAA=="})";

// Each test gets its own folder, state and dispatcher, so nothing stored by one test is seen by
// the next. The order of the members matters: `h` is built from the address of `state` and the
// path of `dir`, so both must be declared before it, and `dir`, being first, is destroyed last.
struct SavedScan : ::testing::Test {
  testing_support::TempDir dir;
  spine::AppState state;
  spine::AppHandle h{&state, nullptr, dir.path()};
  app::Dispatcher d;
  SavedScan() { app::register_inbox_cleaner_commands(d); }

  std::string file() const { return h.path(inbox_cleaner::kSavedScanFile); }

  // Turns the callback style of the dispatcher into a plain call. The lambda refers to `answer` in
  // this stack frame, so the wait on the future is also what keeps the promise alive until the
  // callback has run.
  app::CommandResult call(json args) {
    std::promise<app::CommandResult> answer;
    EXPECT_TRUE(d.dispatch(h, "inbox_cleaner_saved_scan", args, [&](const app::CommandResult& r) { answer.set_value(r); }));
    return answer.get_future().get();
  }
  json read() {
    // For reads that must succeed. The result is dumped and parsed again to turn the command's
    // ordered JSON into the plain `json` the expectations are written in.
    auto r = call({{"op", "read"}});
    EXPECT_TRUE(r) << (r ? "" : r.error().dump());
    return r ? json::parse(r->dump()) : json();
  }
  // Writes the bytes straight to the saved file, past the checks of a save, so a test can plant
  // contents that a save would refuse. The stream is a temporary, closed at the end of the
  // statement, so the bytes are in the file before the next command runs.
  void put(const std::string& bytes) { std::ofstream(file(), std::ios::binary) << bytes; }
  // Counts every entry in the data folder, whatever its name, so a temporary file shows up without
  // the test having to know what it is called.
  std::size_t files() const { return std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()); }
};

TEST_F(SavedScan, SavesReadsBackAndRemovesOnePrivateFile) {
  EXPECT_EQ(read(), json({{"state", "absent"}}));
  ASSERT_TRUE(call({{"op", "save"}, {"text", kEnvelope}}));
  EXPECT_EQ(read(), json({{"state", "stored"}, {"text", kEnvelope}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files(), 1u);  // no temporary file left beside it
  const std::string raw = R"({"encoding":"raw","payload":"{\"actions\":[]}"})";
  ASSERT_TRUE(call({{"op", "save"}, {"text", raw}}));
  EXPECT_EQ(read()["text"], raw);
  ASSERT_TRUE(call({{"op", "remove"}}));
  EXPECT_EQ(read(), json({{"state", "absent"}}));
  EXPECT_TRUE(call({{"op", "remove"}})) << "removing nothing is no failure";
}

TEST_F(SavedScan, ALongScanIsReadBackAPieceAtATime) {
  // 2,621,443 letters and 32 characters of envelope make 2,621,475 bytes, about two and a half
  // times the first piece of 1,048,576, so further pieces have to be asked for. The letters are
  // not gzip data, and the save still takes them: saving a `text` checks the form of the envelope,
  // not what its payload unpacks to.
  const std::string big = R"({"encoding":"gzip","payload":")" + std::string((std::size_t{5} << 19) + 3, 'A') + R"("})";
  ASSERT_TRUE(call({{"op", "save"}, {"text", big}}));
  auto first = call({{"op", "read"}, {"inPieces", true}});
  ASSERT_TRUE(first);
  const auto id = (*first)["readId"];
  EXPECT_EQ((*first)["size"], big.size());
  std::string text = (*first)["text"];
  EXPECT_EQ(text.size(), std::size_t{1} << 20);
  while (text.size() < big.size()) {
    // `from` is the number of bytes received so far, so the pieces join without gap or overlap;
    // the second request here asks from 1,048,576.
    auto piece = call({{"op", "read_piece"}, {"readId", id}, {"from", text.size()}});
    ASSERT_TRUE(piece) << piece.error().dump();
    text += (*piece)["text"].get<std::string>();
  }
  EXPECT_EQ(text, big);
  // Handing over the last piece ends the read, so its id is refused even for an offset that was
  // valid before.
  EXPECT_FALSE(call({{"op", "read_piece"}, {"readId", id}, {"from", 0}})) << "the read has ended";
  ASSERT_TRUE(call({{"op", "read"}, {"inPieces", true}}));
  EXPECT_FALSE(call({{"op", "read_piece"}, {"readId", id}, {"from", 0}})) << "a later read replaced it";
  EXPECT_EQ(read()["text"], big) << "a read not in pieces is whole";
}

TEST_F(SavedScan, RefusesToStoreAnythingButAnEnvelopeAndKeepsTheOldScan) {
  ASSERT_TRUE(call({{"op", "save"}, {"text", kEnvelope}}));
  // The refusals cover text that is no JSON, JSON that is no object, an unknown encoding, a
  // payload that is absent, empty or a number, and a bare quote that ends the payload string
  // early. The old scan is read back after each one, so a refusal that had already touched the
  // file would show.
  for (const char* bad : {"not json", "[1,2]", R"({"encoding":"zip","payload":"x"})", R"({"encoding":"gzip"})",
                          R"({"encoding":"raw","payload":""})", R"({"encoding":"gzip","payload":7})",
                          R"({"encoding":"gzip","payload":"QU"JD"})", R"({"encoding":"gzip","payload":""})"}) {
    auto r = call({{"op", "save"}, {"text", bad}});
    EXPECT_FALSE(r) << bad;
    EXPECT_EQ(read()["text"], kEnvelope) << bad;
  }
  // Malformed requests, with no text, an unknown operation or an operation that is no string, are
  // answered with an error through the same callback; the dispatch itself still succeeds.
  EXPECT_FALSE(call({{"op", "save"}}));
  EXPECT_FALSE(call({{"op", "tidy"}}));
  EXPECT_FALSE(call({{"op", 3}}));
}

TEST_F(SavedScan, ADamagedFileIsSetAsideNotOverwrittenUnseen) {
  // The first 40 characters of the envelope end ten characters into the payload, with the string
  // still open. The nested case is 100,000 brackets deep, which the check must get through without
  // exhausting the stack. An empty file counts as damaged, not as absent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut short", kEnvelope.substr(0, 40)},
      {"another program's JSON", R"({"actions":[]})"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    put(bytes);
    auto r = read();
    EXPECT_EQ(r["state"], "damaged") << name;
    // The answer names where the damaged file went. The checks that follow need the same bytes at
    // that path and nothing left at the original one, which is why the next read says absent.
    const std::string aside = r.value("setAside", "");
    ASSERT_TRUE(fs::exists(aside)) << name;
    std::ifstream in(aside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes) << name;
    EXPECT_FALSE(fs::exists(file())) << name;
    EXPECT_EQ(read(), json({{"state", "absent"}})) << name;
    // Clears the file that was set aside, so the next case starts without it.
    fs::remove(aside);
  }
  // What stands at the path need not be a regular file to be reported as damaged.
  fs::create_directory(file());
  EXPECT_EQ(read()["state"], "damaged") << "a folder in its place";
}

TEST_F(SavedScan, AFileThatCannotBeReadIsAnErrorNotAnAbsentScan) {
  // The data folder's place is taken by a file: the path cannot be opened.
  std::ofstream(dir.file("data")) << "x";
  // Opening a path that runs through a regular file fails with "not a directory" rather than "no
  // such file". Only the latter may be taken to mean that no scan was saved, otherwise an
  // unreadable scan would look like none at all.
  spine::AppHandle broken{&state, nullptr, dir.file("data")};
  std::promise<app::CommandResult> answer;
  ASSERT_TRUE(d.dispatch(broken, "inbox_cleaner_saved_scan", json{{"op", "read"}}, [&](const app::CommandResult& r) { answer.set_value(r); }));
  auto r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().get<std::string>().find("Could not read the saved scan"), std::string::npos);
}

// Tickets are drawn when a request is made and compared when it reaches the disk. A request with a
// ticket older than the last one applied changes nothing but still reports success, since a newer
// request has already settled the outcome. The second half shows that a removal counts too: after
// it, the older write must not bring the scan back.
TEST_F(SavedScan, AnOlderRequestReachingTheDiskLastIsDropped) {
  const auto older = inbox_cleaner::next_ticket();
  const auto newer = inbox_cleaner::next_ticket();
  ASSERT_TRUE(inbox_cleaner::write_saved_scan(h, kEnvelope, newer));
  ASSERT_TRUE(inbox_cleaner::remove_saved_scan(h, older));
  EXPECT_EQ(read()["text"], kEnvelope);
  const auto later = inbox_cleaner::next_ticket();
  ASSERT_TRUE(inbox_cleaner::remove_saved_scan(h, later));
  ASSERT_TRUE(inbox_cleaner::write_saved_scan(h, kEnvelope, older));
  EXPECT_EQ(read(), json({{"state", "absent"}}));
}

// A message as a provider's fetch answers it.
accounts::InboxMessage fetched(std::string account, std::optional<std::uint32_t> uid, std::optional<std::string> id,
                               std::string body) {
  accounts::InboxMessage m;
  m.account_id = std::move(account);
  // A message without a uid gets the sequence number 1, which is where the key "s:seq:1" in a
  // later test comes from.
  m.seq = uid.value_or(1);
  m.uid = uid;
  // The validity goes with the uid, and both are part of the key a body is found by: account "a"
  // with uid 41 gives "a:uid:77:41". A message with an id instead gives a key such as
  // "o:id:AAMkAGI2TG93AAA=".
  if (uid) m.uid_validity = 77;
  m.message_id = std::move(id);
  m.body = std::move(body);
  return m;
}

// The interface's record lines of scanned messages without bodies, and no actions
// but one (whose body is its own).
std::string record_of(std::size_t messages) {
  // The line breaks are part of the format, not decoration: the head ends with the opening of the
  // actions, each action and each message has a line of its own, and the separators between the
  // arrays stand alone. The core puts bodies in by line, so a record laid out otherwise is
  // refused.
  std::string r = R"({"days":7,"scannedAt":"2026-12-01T00:00:00.000Z","actions":[)";
  r += "\n" R"({"accountId":"a","seq":1,"body":"an action's own"})";
  r += "\n" R"(],"scannedMessages":[)";
  // The comma belongs to the end of a message's line, and the last message has none: two messages
  // give `{"seq":0},` and `{"seq":1}`.
  for (std::size_t i = 0; i < messages; ++i) r += fmt::format("\n{{\"seq\":{}}}{}", i, i + 1 < messages ? "," : "");
  return r + "\n]}";
}

// gzip through zlib itself, as any reader of the file would: every member
// of the file one after another.
std::string zlib_gzip(const std::string& text) {
  z_stream z{};
  // 15 is the window size in bits, and adding 16 asks zlib for a gzip header and trailer instead
  // of its own format.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream and gives the most the result can take, so the
  // single call with Z_FINISH below must reach the end of the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zlib_gunzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string text;
  // The end of a member with input left over means another member follows, so the stream is reset
  // and carries on from the same input position. Input that stops inside a member makes inflate
  // return a buffer error once it can make no progress, which lands in the failure branch instead
  // of looping for ever.
  for (int rc = Z_OK;;) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    text.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END && z.avail_in == 0) break;
    if (rc == Z_STREAM_END) rc = inflateReset(&z);  // the next member
    if (rc != Z_OK) {
      ADD_FAILURE() << "not gzip: " << rc;
      break;
    }
  }
  inflateEnd(&z);
  return text;
}

// The record as the interface sends it: Base64 of gzip.
std::string packed(const std::string& record) { return util::base64_encode(zlib_gzip(record)); }

// The stored envelope unpacked.
json record_in(const std::string& envelope) {
  // A payload that is not Base64 is recorded as a failure and then unpacked as an empty string,
  // which adds a second failure and makes the parse throw, so the test cannot go on with a made-up
  // record.
  auto payload = util::base64_decode(json::parse(envelope).at("payload").get<std::string>());
  EXPECT_TRUE(payload);
  return json::parse(zlib_gunzip(payload ? *payload : std::string()));
}

// The members as gzip_parts hands them over, joined.
std::expected<std::string, std::string> gzip_whole(std::span<const std::size_t> sizes, const inbox_cleaner::AppendPart& append,
                                                   std::size_t min_run) {
  std::string out;
  // Members are appended in the order they are handed over, so a wrong order would show as garbled
  // text when the result is unpacked. A refusal comes back as the error text.
  auto done = inbox_cleaner::gzip_parts(sizes, append, [&](std::string_view member) -> std::expected<void, std::string> {
    out += member;
    return {};
  }, min_run);
  if (!done) return std::unexpected(done.error());
  return out;
}

TEST(GzipParts, RunsMadeAtOnceReadBackWholeByAnyReader) {
  std::vector<std::string> parts;
  for (int i = 0; i < 500; ++i) parts.push_back(fmt::format("line {} {}\n", i, std::string(i * 7 % 300, 'a' + i % 26)));
  std::vector<std::size_t> sizes;
  std::string whole;
  for (const auto& p : parts) sizes.push_back(p.size()), whole += p;
  const auto append = [&](std::size_t i, std::string& out) -> std::expected<void, std::string> {
    out += parts[i];
    return {};
  };
  // The first threshold is far above the whole text, the second needs at least four of these lines
  // to be reached, and the third is passed by any single line. How the text is divided must not
  // change what a reader gets back.
  for (std::size_t min_run : {std::size_t{1} << 30, std::size_t{1000}, std::size_t{1}}) {
    auto packed = gzip_whole(sizes, append, min_run);
    ASSERT_TRUE(packed) << min_run;
    EXPECT_EQ(zlib_gunzip(*packed), whole) << min_run;
  }
  const std::string one = zlib_gzip(whole);
  // The limit is inclusive: a text of exactly the allowed length is returned, and one byte less of
  // allowance refuses it.
  EXPECT_EQ(inbox_cleaner::gunzip(one, whole.size()), whole);
  EXPECT_FALSE(inbox_cleaner::gunzip(one, whole.size() - 1)) << "longer than allowed";
  // The gzip trailer is 8 bytes, so taking 9 also cuts into the compressed data.
  EXPECT_FALSE(inbox_cleaner::gunzip(one.substr(0, one.size() - 9), whole.size())) << "cut short";
  // The limit leaves room for both copies, so the refusal is due to the second member and not to
  // the length. Unlike `zlib_gunzip` above, this function takes exactly one member.
  EXPECT_FALSE(inbox_cleaner::gunzip(one + one, 2 * whole.size())) << "something after the member";
  auto refused = gzip_whole(sizes, [&](std::size_t i, std::string& out) -> std::expected<void, std::string> {
    // The failing part lies well inside the list, with runs before and after it. Its message must
    // come through unchanged, whichever run it fell into.
    if (i == 321) return std::unexpected(std::string("part 321 is bad"));
    return append(i, out);
  }, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "part 321 is bad");
  // A member the taker refuses ends it: nothing after it is taken.
  std::size_t taken = 0;
  auto stopped = inbox_cleaner::gzip_parts(sizes, append, [&](std::string_view) -> std::expected<void, std::string> {
    if (++taken == 3) return std::unexpected(std::string("the disk is full"));
    return {};
  }, 1000);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the disk is full");
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(inbox_cleaner::gunzip(zlib_gzip(""), 0), "");
}

// Saves a record in the way that leaves the bodies out. Each fill is a triple of the index of a
// scanned message, the key of its body and the length of that body as the page knows it. A null
// answer means the record was stored; otherwise the answer lists the indexes whose bodies the page
// must send itself.
struct SavedRecord : SavedScan {
  json save(const std::string& record, const json& fills) {
    auto r = call({{"op", "save"}, {"record", packed(record)}, {"fills", fills}});
    EXPECT_TRUE(r) << (r ? "" : r.error().dump());
    return r ? json::parse(r->dump()) : json();
  }
  void keep(std::vector<accounts::InboxMessage> list) { app::keep_scan_bodies(h, std::move(list)); }
};

TEST_F(SavedRecord, TheBodiesOfTheFetchArePutBackByTheProvidersIdentity) {
  // CRLF, quotes, a control character, a character beyond the BMP and bytes
  // that are not UTF-8 (sent to the page as U+FFFD).
  const std::string imap = "--b\r\nContent-Type: text/plain\r\n\r\n\"Hi\" \x01 \xF0\x9F\x93\xAC caf\xC3\xA9 \xFF\xFE\r\n--b--";
  const std::string graph = std::string(300000, 'Q') + "\r\n";
  keep({fetched("a", 41, std::nullopt, imap), fetched("o", std::nullopt, "AAMkAGI2TG93AAA=", graph),
        fetched("s", std::nullopt, std::nullopt, "known only by its sequence number")});
  // The same body as the page holds it. Lengths are compared in UTF-16 units, not bytes: the 60
  // bytes above become 57 units, because the four-byte character takes two, the two-byte é takes
  // one, and each invalid byte becomes one U+FFFD.
  const std::u16string imap16 = u"--b\r\nContent-Type: text/plain\r\n\r\n\"Hi\" \x01 \U0001F4EC caf\u00e9 \uFFFD\uFFFD\r\n--b--";
  // The third fill has the right length, 33, but its key is a sequence number. The core does not
  // put a body back by such a key, so index 2 comes back as missing.
  const json fills = json::array({json::array({0, "a:uid:77:41", imap16.size()}), json::array({1, "o:id:AAMkAGI2TG93AAA=", graph.size()}),
                                  json::array({2, "s:seq:1", 33})});
  EXPECT_EQ(save(record_of(3), fills), json({{"state", "missing"}, {"missing", {2}}}));
  EXPECT_FALSE(fs::exists(file())) << "nothing is written while a body is missing";

  // The page sends that one body itself.
  std::string record = record_of(3);
  record.replace(record.find(R"({"seq":2})"), 9, R"({"seq":2,"body":"sent by the page"})");
  // The fills need not cover every message: this one leaves out index 2, whose line already
  // carries a body.
  EXPECT_EQ(save(record, json::array({fills[0], fills[1]})), json(nullptr));
  const auto r = record_in(read()["text"].get<std::string>());
  EXPECT_EQ(r["days"], 7);
  EXPECT_EQ(r["actions"][0]["body"], "an action's own");
  ASSERT_EQ(r["scannedMessages"].size(), 3u);
  // The two invalid bytes are stored as two replacement characters, so the file holds the text the
  // page showed rather than the raw bytes of the fetch.
  EXPECT_EQ(r["scannedMessages"][0], json({{"seq", 0}, {"body", "--b\r\nContent-Type: text/plain\r\n\r\n\"Hi\" \x01 \xF0\x9F\x93\xAC caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\r\n--b--"}}));
  EXPECT_EQ(r["scannedMessages"][1]["body"], graph);
  EXPECT_EQ(r["scannedMessages"][2]["body"], "sent by the page");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files(), 2u) << "the saved scan and the kept bodies, no temporary file";
}

TEST_F(SavedRecord, OnlyTheLatestFetchesBodiesOfTheRightLengthArePutBack) {
  keep({fetched("a", 1, std::nullopt, "first scan")});
  keep({fetched("a", 2, std::nullopt, "second scan"), fetched("a", 3, std::nullopt, "twice"),
        fetched("a", 3, std::nullopt, "twice, another body")});
  // Fills 1 and 2 name the same body, "second scan", which has 11 characters. The fill that claims
  // 12 is missing and the one that claims 11 is not, so a key alone is not enough.
  const json fills = json::array({json::array({0, "a:uid:77:1", 10}), json::array({1, "a:uid:77:2", 12}),
                                  json::array({2, "a:uid:77:2", 11}), json::array({3, "a:uid:77:3", 5})});
  // The first scan's body is gone, a length that differs is not the page's
  // body, and a key fetched twice names no one message.
  EXPECT_EQ(save(record_of(4), fills), json({{"state", "missing"}, {"missing", {0, 1, 3}}}));
  EXPECT_EQ(save(record_of(4), json::array({fills[2]})), json(nullptr));
  EXPECT_EQ(record_in(read()["text"].get<std::string>())["scannedMessages"][2]["body"], "second scan");
  // Removing the saved scan forgets them.
  ASSERT_TRUE(call({{"op", "remove"}}));
  EXPECT_EQ(save(record_of(4), json::array({fills[2]})), json({{"state", "missing"}, {"missing", {2}}}));
}

// A scan fetched one account at a time keeps every account's bodies; the
// next scan's first fetch starts afresh.
TEST_F(SavedRecord, AFetchThatContinuesAScanAddsToTheBodiesOfTheFetchBefore) {
  keep({fetched("a", 1, std::nullopt, "first account")});
  // The last argument marks a fetch that continues the scan. Here "a" with uid 1 comes again with
  // another body, and the first one stays: length 13 is found, and length 5, for "again", is
  // missing. This differs from a key that occurs twice within one fetch, where neither body is
  // used.
  app::keep_scan_bodies(h, {fetched("b", 2, std::nullopt, "second account"), fetched("a", 1, std::nullopt, "again")}, true);
  app::keep_scan_bodies(h, {fetched("c", 3, std::nullopt, "third account")}, true);
  const json fills = json::array({json::array({0, "a:uid:77:1", 13}), json::array({1, "b:uid:77:2", 14}),
                                  json::array({2, "c:uid:77:3", 13}), json::array({3, "a:uid:77:1", 5})});
  // A key kept before stays as it was.
  EXPECT_EQ(save(record_of(4), fills), json({{"state", "missing"}, {"missing", {3}}}));
  EXPECT_EQ(save(record_of(3), json::array({fills[0], fills[1], fills[2]})), json(nullptr));
  const auto r = record_in(read()["text"].get<std::string>());
  EXPECT_EQ(r["scannedMessages"][1]["body"], "second account");
  EXPECT_EQ(r["scannedMessages"][2]["body"], "third account");
  // Without the continuing mark the fetch replaces everything kept, so the body of "b" is gone
  // while that of "d" is found.
  keep({fetched("d", 4, std::nullopt, "next scan")});
  EXPECT_EQ(save(record_of(2), json::array({json::array({0, "b:uid:77:2", 14}), json::array({1, "d:uid:77:4", 9})})),
            json({{"state", "missing"}, {"missing", {0}}}));
  // After the kept file was forgotten or cut short, a continuing fetch keeps
  // its own.
  ASSERT_TRUE(call({{"op", "remove"}}));
  app::keep_scan_bodies(h, {fetched("e", 5, std::nullopt, "after")}, true);
  EXPECT_EQ(save(record_of(1), json::array({json::array({0, "e:uid:77:5", 5})})), json(nullptr));
  const auto kept = h.path(inbox_cleaner::kKeptBodiesFile);
  // One byte less is enough to make the kept file invalid as a whole. The continuing fetch then
  // starts from nothing instead of adding to it: "e" is lost and "f" is kept.
  fs::resize_file(kept, fs::file_size(kept) - 1);
  app::keep_scan_bodies(h, {fetched("f", 6, std::nullopt, "mended")}, true);
  EXPECT_EQ(save(record_of(2), json::array({json::array({0, "e:uid:77:5", 5}), json::array({1, "f:uid:77:6", 6})})),
            json({{"state", "missing"}, {"missing", {0}}}));
}

TEST_F(SavedRecord, AKeptFileCutShortKeepsNothingAndIsRemoved) {
  keep({fetched("a", 1, std::nullopt, "a body")});
  EXPECT_EQ(save(record_of(1), json::array({json::array({0, "a:uid:77:1", 6})})), json(nullptr));
  const auto kept = h.path(inbox_cleaner::kKeptBodiesFile);
  const auto size = fs::file_size(kept);
  // The lengths go from one byte short down to an empty file. In each case the save answers that
  // the body is missing, not with an error, so the loss costs the page no more than sending the
  // body itself.
  for (std::uintmax_t cut : {size - 1, size - 4, std::uintmax_t{10}, std::uintmax_t{0}}) {
    keep({fetched("a", 1, std::nullopt, "a body")});
    // Cutting the file before the bodies had been written would let the write undo the cut, and
    // the case would test nothing.
    EXPECT_EQ(save(record_of(1), json::array()), json(nullptr));  // waits for the lane
    fs::resize_file(kept, cut);
    testing::internal::CaptureStderr();
    EXPECT_EQ(save(record_of(1), json::array({json::array({0, "a:uid:77:1", 6})})), json({{"state", "missing"}, {"missing", {0}}})) << cut;
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(kept)) << cut;
  }
}

// Unlike a damaged one, a kept file that cannot be read is left where it is.
TEST_F(SavedRecord, AKeptFileThatCannotBeReadKeepsNothingAndStays) {
  const auto kept = h.path(inbox_cleaner::kKeptBodiesFile);
  fs::create_directories(kept);
  testing::internal::CaptureStderr();
  EXPECT_EQ(save(record_of(1), json::array({json::array({0, "a:uid:77:1", 6})})), json({{"state", "missing"}, {"missing", {0}}}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("kept bodies not read"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST_F(SavedRecord, AnActionSentAsItsScannedMessageIsThatMessageWithoutItsStatus) {
  keep({fetched("a", 5, std::nullopt, "the body")});
  // The first action line is empty except for its comma. The pair in `refs` says which scanned
  // message belongs there: action 0 is message 0.
  const std::string record = "{\"days\":1,\"actions\":[\n,\n{\"seq\":9}\n],\"scannedMessages\":[\n"
                             R"({"seq":5,"debugTrace":{"classificationStatus":"nested"},"classificationStatus":"actionable","scanRoute":"evaluated"})"
                             "\n]}";
  const json fills = json::array({json::array({0, "a:uid:77:5", 8})});
  EXPECT_EQ(call({{"op", "save"}, {"record", packed(record)}, {"fills", fills}, {"refs", json::array({json::array({0, 0})})}}),
            app::CommandResult(app::OrderedJson(nullptr)));
  const auto r = record_in(read()["text"].get<std::string>());
  // The status is removed at the top level of the message, while the key of the same name inside
  // `debugTrace` stays. The action also carries neither the route nor the body, which remain with
  // the scanned message.
  EXPECT_EQ(r["actions"], json::parse(R"([{"seq":5,"debugTrace":{"classificationStatus":"nested"}},{"seq":9}])"));
  EXPECT_EQ(r["scannedMessages"][0]["body"], "the body");
  EXPECT_EQ(r["scannedMessages"][0]["scanRoute"], "evaluated");
  // In turn: an action line that is not empty, a scanned message that does not exist, the same
  // action line filled twice, and a pair with one member missing. Each must fail the save, or an
  // action could be overwritten or lost.
  for (const auto& refs : {json::array({json::array({1, 0})}), json::array({json::array({0, 1})}),
                           json::array({json::array({0, 0}), json::array({0, 0})}), json::array({json::array({0})})})
    EXPECT_FALSE(call({{"op", "save"}, {"record", packed(record)}, {"fills", fills}, {"refs", refs}})) << refs.dump();
  EXPECT_FALSE(call({{"op", "save"}, {"record", packed(record)}, {"fills", fills}})) << "an empty action line";
}

// Megabytes of bodies: several runs compressed at once, their members joined
// into one Base64 text whichever lengths they have.
TEST_F(SavedRecord, ARecordOfManyRunsReadsBackWhole) {
  std::vector<accounts::InboxMessage> list;
  json fills = json::array();
  std::uint32_t seed = 7;
  std::vector<std::string> bodies;
  for (std::uint32_t i = 0; i < 9; ++i) {
    std::string body;
    // A fixed seed gives the same letters on every run, and unsigned overflow wraps by definition.
    // Letters this irregular compress poorly, so the nine bodies, 3,186,036 bytes together, stay
    // large when packed. Base64 takes three bytes at a time, so where a member's length is not a
    // multiple of three, its last bytes must be joined with the first of the next; padding in the
    // middle would spoil the text.
    for (std::size_t k = 0; k < 350000 + 1001 * i; ++k) body += static_cast<char>('a' + ((seed = seed * 1103515245 + 12345) >> 16) % 26);
    bodies.push_back(body);
    fills.push_back(json::array({i, fmt::format("a:uid:77:{}", i + 1), body.size()}));
    list.push_back(fetched("a", i + 1, std::nullopt, std::move(body)));
  }
  keep(std::move(list));
  EXPECT_EQ(save(record_of(9), fills), json(nullptr));
  const auto r = record_in(read()["text"].get<std::string>());
  ASSERT_EQ(r["scannedMessages"].size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r["scannedMessages"][i]["body"], bodies[i]) << i;
}

// A record is compressed and written beside the file before it takes its
// place: an older request reaching the disk last still loses, and leaves no
// temporary file behind.
TEST_F(SavedRecord, AnOlderRecordReachingTheDiskLastIsDropped) {
  keep({fetched("a", 1, std::nullopt, "a body")});
  EXPECT_EQ(save(record_of(1), json::array()), json(nullptr));  // waits for the lane
  const std::vector<inbox_cleaner::BodyFill> fills = {{0, "a:uid:77:1", 6}};
  const auto older = inbox_cleaner::next_ticket();
  const auto newer = inbox_cleaner::next_ticket();
  ASSERT_TRUE(inbox_cleaner::write_saved_scan(h, kEnvelope, newer));
  // Called directly with the older ticket, since a command would give the test no say over it. The
  // empty list means that no body was missing, not that the record was stored: the read after it
  // still finds the envelope.
  auto late = inbox_cleaner::write_saved_record(h, packed(record_of(1)), fills, {}, older);
  ASSERT_TRUE(late) << late.error();
  EXPECT_TRUE(late->empty());
  EXPECT_EQ(read()["text"], kEnvelope);
  EXPECT_EQ(files(), 2u) << "the dropped record's temporary file is gone";
  ASSERT_TRUE(inbox_cleaner::write_saved_record(h, packed(record_of(1)), fills, {}, inbox_cleaner::next_ticket()));
  EXPECT_EQ(record_in(read()["text"].get<std::string>())["scannedMessages"][0]["body"], "a body");
  EXPECT_EQ(files(), 2u) << "the saved scan and the kept bodies, no temporary file";
}

TEST_F(SavedRecord, ARecordNotInTheInterfacesLinesIsRefusedAndTheOldScanKept) {
  keep({fetched("a", 1, std::nullopt, "a body")});
  ASSERT_TRUE(call({{"op", "save"}, {"text", kEnvelope}}));
  const json fill = json::array({json::array({0, "a:uid:77:1", 6})});
  const std::string good = record_of(2);
  // The fill used in most cases is valid for the kept body, so a refusal comes from the record's
  // layout, and in the last four cases the record is good and the fill is at fault. The first case
  // is proper JSON but on one line. Index 2 is one past the end, as the record has messages 0 and
  // 1.
  const std::vector<std::pair<std::string, std::pair<std::string, json>>> cases = {
      {"one JSON text", {R"({"days":7,"actions":[],"scannedMessages":[{"seq":1}]})", fill}},
      {"cut short", {good.substr(0, good.size() - 3), fill}},
      {"a line that is no JSON", {std::string(good).replace(good.find(R"({"seq":0})"), 9, R"({"seq":0)"), fill}},
      {"a missing comma", {std::string(good).replace(good.find(R"({"seq":0},)"), 10, R"({"seq":0})"), fill}},
      {"no such message", {good, json::array({json::array({2, "a:uid:77:1", 6})})}},
      {"one message twice", {good, json::array({fill[0], fill[0]})}},
      {"a fill that is no triple", {good, json::array({json::array({0, "a:uid:77:1"})})}},
      {"a negative index", {good, json::array({json::array({-1, "a:uid:77:1", 6})})}},
  };
  for (const auto& [name, c] : cases) {
    EXPECT_FALSE(call({{"op", "save"}, {"record", packed(c.first)}, {"fills", c.second}})) << name;
    EXPECT_EQ(read()["text"], kEnvelope) << name;
  }
  const std::string whole = packed(good);
  // Eight Base64 characters stand for at most six bytes, fewer than the gzip trailer, so the cut
  // record still holds all its compressed data and fails on the incomplete trailer. The doubled
  // one must not pass as a record followed by something ignored.
  for (const auto& [name, record] : std::vector<std::pair<std::string, std::string>>{
           {"not packed", good}, {"cut short", whole.substr(0, whole.size() - 8)}, {"packed twice", whole + whole}}) {
    EXPECT_FALSE(call({{"op", "save"}, {"record", record}, {"fills", fill}})) << name;
    EXPECT_EQ(read()["text"], kEnvelope) << name;
  }
  EXPECT_EQ(files(), 2u) << "the saved scan and the kept bodies, no temporary file";
}

// The card's figures from the core: its head and the counts of its actions as
// the interface counts them, read across members that split lines anywhere.
struct SavedCard : SavedScan {
  // The record's text in gzip members of `cut` bytes each, as an envelope.
  static std::string envelope_of(const std::string& text, std::size_t cut) {
    std::string gz;
    for (std::size_t at = 0; at < text.size(); at += cut) gz += zlib_gzip(text.substr(at, cut));
    return R"({"encoding":"gzip","payload":")" + util::base64_encode(gz) + R"("})";
  }
  static std::string record_with(const std::vector<std::string>& actions, bool scanned = true) {
    std::string r = R"({"days":30,"scannedAt":"2026-12-01T00:00:00.000Z","actions":[)";
    for (std::size_t i = 0; i < actions.size(); ++i) r += "\n" + actions[i] + (i + 1 < actions.size() ? "," : "");
    // Without the scanned messages the text stops right after the last action, so nothing marks
    // the end of the list.
    if (!scanned) return r;
    return r + "\n" R"(],"scannedMessages":[)" "\n" R"({"accountId":"a","seq":1,"from":"f","subject":"s","body":"kept"})" "\n]}";
  }
  // Plants the envelope in the file and asks for the card with the read. The state must be
  // "stored" for each text given here: a record that yields no card is not damaged, and the null
  // returned then leaves the counting to the interface.
  json card_of(const std::string& text) {
    put(text);
    auto r = call({{"op", "read"}, {"inPieces", true}, {"card", true}});
    EXPECT_TRUE(r);
    const json answer = r ? json::parse(r->dump()) : json();
    EXPECT_EQ(answer.value("state", ""), "stored");
    return answer.value("card", json());
  }
};

// Fields without the braces around them, so that a test can add its own and close the object
// itself.
const std::string kAction = R"("accountId":"a","seq":1,"from":"News <n@x.example>","subject":"Issue")";

TEST_F(SavedCard, CountsTheActionsAsTheInterfaceDoes) {
  // Each action with whether it is a mail action and an unsubscribe.
  const std::vector<std::tuple<std::string, int, int>> actions = {
      {"{" + kAction + R"(,"ruleAction":"archive","debugTrace":{"steps":[{"detail":"\"ruleAction\":null }]"}]}})", 1, 0},
      {"{" + kAction + R"(,"ruleAction":null,"markAsRead":true,"isRead":false})", 1, 0},
      {"{" + kAction + R"(,"ruleAction":null,"markAsRead":true,"isRead":true})", 0, 0},
      {"{" + kAction + R"(,"ruleAction":null,"markAsRead":true})", 0, 0},
      {"{" + kAction + R"(,"markAsRead":false,"isRead":false,"shouldUnsubscribe":true})", 1, 1},
      {"{" + kAction + R"(,"ruleAction":null,"shouldUnsubscribe":false,"unsubscribeLinks":["https://x.example/u"]})", 0, 0},
      {"{" + kAction + R"(,"ruleAction":"trash","shouldUnsubscribe":true,"ruleAction":null})", 0, 1},
      {" { " + kAction + R"( , "ruleAction" : "label", "to" : "me@x.example", "confidence" : -1.5e3, "body" : "caf\u00e9\n" } )", 1, 0},
  };
  std::vector<std::string> lines;
  int mail = 0, unsubscribes = 0;
  for (const auto& [line, m, u] : actions) lines.push_back(line), mail += m, unsubscribes += u;
  // The largest cut puts the whole record in one member, and with 5 bytes to a member nearly every
  // key is split. The card must be the same each time.
  for (std::size_t cut : {std::size_t{1} << 20, std::size_t{97}, std::size_t{5}})
    EXPECT_EQ(card_of(envelope_of(record_with(lines), cut)),
              json({{"head", {{"days", 30}, {"scannedAt", "2026-12-01T00:00:00.000Z"}}},
                    {"actions", lines.size()},
                    {"mailActions", mail},
                    {"unsubscribes", unsubscribes}}))
        << cut;
  // An empty list is a card with zero actions, not a missing card.
  EXPECT_EQ(card_of(envelope_of(record_with({}), 40))["actions"], 0);
}

// One unsubscribe per list, as the apply visits each list's page once.
TEST_F(SavedCard, CountsOneUnsubscribeForEachList) {
  const auto unsub = [](const std::string& fields) { return "{" + kAction + R"(,"shouldUnsubscribe":true)" + fields + "}"; };
  // The first two name one list, once the part in angle brackets is taken, blanks are trimmed and
  // case is ignored. The third is a second list. The fourth and fifth name none and count one
  // each. The last asks for no unsubscribe, so the total is 4 out of 6 actions.
  const std::vector<std::string> lines = {
      unsub(R"(,"listId":"Weekly <Weekly.Letters.example>")"), unsub(R"(,"listId":" weekly.letters.EXAMPLE ")"),
      unsub(R"(,"listId":"<other.example>")"),                 unsub(""),
      unsub(R"(,"listId":null)"),                               "{" + kAction + R"(,"listId":"<other.example>"})",
  };
  const json card = card_of(envelope_of(record_with(lines), 64));
  EXPECT_EQ(card.value("unsubscribes", -1), 4) << card.dump();
  EXPECT_EQ(card.value("actions", -1), 6);
  // Only the interface can say which list these name.
  for (const std::string& id : {std::string(R"("<a\u0041.example>")"), std::string("\"<caf\xC3\xA9.example>\"")})
    EXPECT_TRUE(card_of(envelope_of(record_with({unsub(",\"listId\":" + id)}), 64)).is_null()) << id;
  // A list id of the wrong type withholds the card even though this action is no unsubscribe.
  EXPECT_TRUE(card_of(envelope_of(record_with({"{" + kAction + R"(,"listId":7})"}), 64)).is_null());
}

// The interface reads these itself, and finds what it finds.
TEST_F(SavedCard, NoCardWhereTheInterfaceMightReadTheActionsOtherwise) {
  const std::string good = "{" + kAction + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a sequence number as text", R"({"accountId":"a","seq":"1","from":"f","subject":"s"})"},
      {"no subject", R"({"accountId":"a","seq":1,"from":"f"})"},
      {"a flag as text", "{" + kAction + R"(,"markAsRead":"yes"})"},
      {"a link that is no text", "{" + kAction + R"(,"unsubscribeLinks":[1]})"},
      {"links that are no list", "{" + kAction + R"(,"unsubscribeLinks":"https://x.example/u"})"},
      {"a number too large", "{" + kAction + R"(,"confidence":1e400})"},
      {"a recipient of null", "{" + kAction + R"(,"to":null})"},
      {"a key written with an escape", "{" + kAction + R"(,"rule\u0041ction":null})"},
      {"no object", "null"},
      {"a line that is no JSON", "{" + kAction},
      {"something after the object", good + "}"},
      {"a raw control character", "{" + kAction + ",\"body\":\"a\tb\"}"},
  };
  // The control case: two good actions cut the same way do give a card, so the nulls below are due
  // to the altered line and not to the way the record was built.
  ASSERT_FALSE(card_of(envelope_of(record_with({good, good}), 50)).is_null());
  // The altered line always follows a good one. One doubtful action withholds the whole card,
  // since a count that left it out would be wrong without saying so.
  for (const auto& [name, line] : cases) EXPECT_TRUE(card_of(envelope_of(record_with({good, line}), 50)).is_null()) << name;
  // The cut record used below ends five characters before the closing bracket of the actions,
  // inside the subject of its one action.
  const std::string whole = record_with({good});
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"the scanned messages never begin", envelope_of(record_with({good}, false), 50)},
           {"the record cut short", envelope_of(whole.substr(0, whole.find(R"(],"scannedMessages")") - 5), 50)},
           {"one JSON text", envelope_of(R"({"days":7,"actions":[],"scannedMessages":[]})", 50)},
           {"a head that is no object", envelope_of(std::string(whole).replace(0, 1, "["), 50)},
           {"a raw envelope", R"({"encoding":"raw","payload":"{\"actions\":[]}"})"},
           {"a payload that is no gzip", R"({"encoding":"gzip","payload":"QUJDRA=="})"},
       })
    EXPECT_TRUE(card_of(text).is_null()) << name;
  // Without being asked for, no card.
  put(envelope_of(whole, 50));
  auto plain = call({{"op", "read"}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("card"));
}

}  // namespace
