// The core's reading of the generated corpus held against GMime's: subject,
// From, and the body the page is handed, read back by GMime the way the
// page reads it (its top-level fields from contentHeaders).
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "imap/analysis.h"

#include "mime_matrix/event.h"
#include "mime_matrix/matrix.h"

namespace {

// Registered below as a global environment, so GMime is up before the first test body runs and
// goes down after the last. reference() may be called from any test, but not while static objects
// are being set up.
struct GMime : ::testing::Environment {
  void SetUp() override { g_mime_init(); }
  void TearDown() override { g_mime_shutdown(); }
};
::testing::Environment* const gmime = ::testing::AddGlobalTestEnvironment(new GMime);

// U+FFFD in UTF-8, the character decoders put in place of bytes they cannot read. Finding it in a
// text means that some of the sender's bytes were lost.
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// A reading with the MIME field lines a reader took for text left out: a
// reader that misses a part's header block (after a blank line, ended by
// spaces) shows the fields the core kept for the page, which finds them.
mime_matrix::Reading without_fields(mime_matrix::Reading r) {
  // Works a line at a time and keeps each remaining line with its own line end. Only the start of
  // a line counts, whatever its case: "Content-Type: text/html" and "--b1" go, while the folded
  // second line of a field stays.
  auto strip = [](std::string& t) {
    std::string out;
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t lf = t.find('\n', pos);
      // A last line without LF runs to the end of the text, so `pos` still reaches t.size() and
      // the loop ends.
      std::size_t end = lf == std::string::npos ? t.size() : lf + 1;
      std::string line = t.substr(pos, end - pos);
      std::string lower;
      // std::tolower is undefined for negative values, which bytes above 0x7F are wherever char is
      // signed, hence the cast.
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!lower.starts_with("content-") && !lower.starts_with("mime-version:") && !lower.starts_with("--")) out += line;
      pos = end;
    }
    t = out;
  };
  // Only `texts` and `attached` are stripped, the two lists that words(), own_text() and
  // attached_texts() read; `plain` and `html` keep their field lines.
  for (auto& t : r.texts) strip(t);
  for (auto& t : r.attached) strip(t);
  return r;
}

// Splits at white space only, so punctuation belongs to the word: "Hello," and "Hello" are
// different words to the caller's set.
std::vector<std::string> words(const mime_matrix::Reading& r) {
  std::vector<std::string> out;
  for (const auto* texts : {&r.texts, &r.attached})
    for (const auto& t : *texts) {
      std::istringstream in(t);
      for (std::string w; in >> w;) out.push_back(w);
    }
  return out;
}

// The message as the page sees it: the event's top-level fields and body.
std::string as_page_sees(const accounts::Json& event) {
  const std::string body = event["body"].get<std::string>();
  // In the line ends of the body: a reader may take its cue from the first.
  const std::string eol = body.find('\n') != std::string::npos && body.find("\r\n") == std::string::npos ? "\n" : "\r\n";
  // `eol` is LF only when the body has LF and no CRLF at all: "a\nb" gives LF, while "a\r\nb\nc"
  // and a body of one unended line give CRLF.
  std::string headers = "MIME-Version: 1.0" + eol;
  // contentHeaders has to come without a final line end, since one is added here and the next
  // `eol` makes the blank line that closes the header block. Without contentHeaders the body is
  // read under the MIME default, text/plain.
  if (event.contains("contentHeaders")) headers += event["contentHeaders"].get<std::string>() + eol;
  return headers + eol + body + eol;
}

// GMime reads both the raw message and the page's rebuilt one, so a difference between the two
// readings comes from the core's record and not from two parsers disagreeing.
TEST(MimeMatrix, TheCoreReadsEveryGeneratedMessageAsTheReferenceDoes) {
  std::uint32_t uid = 0;
  for (const auto& c : mime_matrix::generate()) {
    SCOPED_TRACE(c.name + "\n" + c.raw);
    mime_matrix::Reference ref = mime_matrix::reference(c.raw);
    ASSERT_TRUE(ref.clean) << "the reference cannot read its own corpus";
    accounts::Json event = mime_matrix::core_event(c.raw, ++uid);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["subject"], ref.subject);
    EXPECT_EQ(event["from"], ref.from);
    mime_matrix::Reference page = mime_matrix::reference(as_page_sees(event));
    // Leaves are compared by position, so the counts must agree before page.texts[i] is touched;
    // ASSERT ends the test here rather than letting the loop index past the end.
    ASSERT_EQ(page.texts.size(), ref.texts.size()) << as_page_sees(event);
    for (std::size_t i = 0; i < ref.texts.size(); ++i) {
      EXPECT_EQ(mime_matrix::normalise(page.texts[i]), mime_matrix::normalise(ref.texts[i])) << "text " << i;
      EXPECT_EQ(page.texts[i].find(kReplacement), std::string::npos) << "text " << i;
    }
  }
}

// The malformed layer, and the generated one, held against the two
// references together: a reader that reads a message as its sender wrote it
// reads the core's record of it (and the text the core answers for the
// dropped file) the same way; where neither reads it so, the core's record
// reads as the sender wrote it or as one of them did, never as something new.
TEST(MimeMatrix, MalformedMailReadsAsTheReferencesReadIt) {
  std::vector<mime_matrix::Case> corpus = mime_matrix::generate();
  for (auto& c : mime_matrix::generate_malformed()) corpus.push_back(std::move(c));
  ASSERT_GT(corpus.size(), 1000u) << "the corpus is missing";
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir_template[] = "/tmp/tandrel-matrix-test-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  // These lists, `records` and `drops` get one entry for each message in corpus order, so index i
  // means the same message in all of them and in the Python readings. The files of message i are
  // named by uid i + 1.
  std::vector<std::string> originals, events, dropped;
  std::vector<accounts::Json> records;
  std::vector<std::string> drops;
  std::uint32_t uid = 0;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before Python is started on the path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  for (const auto& c : corpus) {
    ++uid;
    accounts::Json event = mime_matrix::core_event(c.raw, uid);
    ASSERT_TRUE(event.is_object()) << c.name;
    records.push_back(event);
    drops.push_back(imap::page_message(c.raw));
    originals.push_back(write(std::to_string(uid) + ".eml", c.raw));
    events.push_back(write(std::to_string(uid) + ".event.eml", as_page_sees(event)));
    dropped.push_back(write(std::to_string(uid) + ".dropped.eml", drops.back()));
  }
  // Each python_readings call starts the interpreter once, so all files are written first and read
  // in three batches instead of one process for each message.
  std::vector<mime_matrix::Reading> py_orig, py_event, py_drop;
  try {
    py_orig = mime_matrix::python_readings(originals);
    py_event = mime_matrix::python_readings(events);
    py_drop = mime_matrix::python_readings(dropped);
  } catch (const std::exception& e) {
    // FAIL returns from the test, so the directory has to be removed before it.
    std::filesystem::remove_all(dir);
    FAIL() << e.what();
  }
  std::filesystem::remove_all(dir);
  std::size_t unread = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const auto& c = corpus[i];
    SCOPED_TRACE(c.name + "\n" + c.raw.substr(0, 4000));
    const mime_matrix::Reading& want = c.intended;
    const mime_matrix::Reading g = mime_matrix::reference(c.raw);
    // In `orig`, `event` and `drop` slot 0 is GMime and slot 1 is Python, which lets the loop
    // below hold each reader's view of the core's output against that same reader's view of the
    // original.
    const mime_matrix::Reading* orig[2] = {&g, &py_orig[i]};
    const mime_matrix::Reading g_event = mime_matrix::reference(as_page_sees(records[i]));
    const mime_matrix::Reading g_drop = mime_matrix::reference(drops[i]);
    const mime_matrix::Reading* event[2] = {&g_event, &py_event[i]};
    const mime_matrix::Reading* drop[2] = {&g_drop, &py_drop[i]};
    // Judged on the texts alone: a message whose subject or From is misread still counts as read.
    const bool any = mime_matrix::same_body(g, want) || mime_matrix::same_body(py_orig[i], want);
    if (!any) ++unread;
    for (int r = 0; r < 2; ++r) {
      const char* reader = r == 0 ? "GMime" : "Python";
      // A reader is held to the core's output only if it coped with the original. If GMime reads
      // the message as sent and Python does not, only GMime's two readings are checked here, and
      // the no_more checks are skipped because `any` is true.
      if (mime_matrix::same_body(*orig[r], want)) {
        EXPECT_TRUE(mime_matrix::same_body(*event[r], want)) << reader << " reads the message as sent but not the record:\n"
                                                              << as_page_sees(records[i]).substr(0, 3000);
        EXPECT_TRUE(mime_matrix::same_body(*drop[r], want)) << reader << " reads the message as sent but not the dropped text";
      }
      if (orig[r]->subject == want.subject) EXPECT_EQ(records[i]["subject"], want.subject);
      // Both readings carry the same subject and no texts, so same_texts is decided by From alone.
      // The core must then give the sender's From exactly.
      if (mime_matrix::same_texts(mime_matrix::Reading{want.subject, orig[r]->from}, mime_matrix::Reading{want.subject, want.from}))
        EXPECT_EQ(records[i]["from"], want.from);
    }
    // Where neither reads it as sent, one of them reads in the core's text
    // no word that neither they nor the sender wrote.
    auto no_more = [&](const mime_matrix::Reading& got) {
      // The set ignores order, repeats and omissions. With "Hello" and "world" known, "world
      // world" passes and "Hello wor" fails; a reading without words passes. Field lines are
      // stripped from `got` but not from the known side.
      std::set<std::string> known;
      // The cast gives the braced list a single element type: &py_orig[i] is a pointer to
      // non-const, unlike the other two.
      for (const mime_matrix::Reading* r : {&want, &g, static_cast<const mime_matrix::Reading*>(&py_orig[i])})
        for (const auto& w : words(*r)) known.insert(w);
      for (const auto& w : words(without_fields(got)))
        if (!known.contains(w)) return false;
      return true;
    };
    if (!any) {
      // One reader without new words is enough, since the other may show leftovers of a part it
      // failed to split.
      EXPECT_TRUE(no_more(g_event) || no_more(py_event[i])) << "the record says more than the references:\n"
                                                            << as_page_sees(records[i]).substr(0, 3000);
      EXPECT_TRUE(no_more(g_drop) || no_more(py_drop[i])) << "the dropped text says more than the references";
    }
    // Checked for every message, whether or not a reference could read it, because links are
    // filled in intended readings only. An absent field counts as an empty list, so a message sent
    // without links must yield none.
    std::vector<std::string> links = records[i].value("unsubscribeLinks", std::vector<std::string>{});
    EXPECT_EQ(links, want.links) << "links";
  }
  std::cout << "compared " << corpus.size() << " messages on two paths; " << unread
            << " that neither reference reads as sent\n";
}

}  // namespace

namespace {

// The text a page shows of an HTML leaf: tags dropped, references resolved.
std::string html_text(const std::string& html) {
  // Each tag becomes a space so that words on its two sides stay apart: "<p>a</p><p>b</p>" gives "
  // a  b ", which leaf_text() normalises to "a b". A '<' that is never closed ends the text.
  std::string out;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      std::size_t gt = html.find('>', i);
      if (gt == std::string::npos) break;
      out += ' ';
      i = gt;
    } else if (c == '&') {
      // For "&#x41;" `ref` is "#x41", read in base 16 as 65, "A"; "&#233;" is read in base 10.
      // "nbsp" becomes a plain space, so it compares equal to one.
      std::size_t semi = html.find(';', i);
      std::string ref = semi == std::string::npos ? "" : html.substr(i + 1, semi - i - 1);
      char32_t cp = 0;
      if (ref.starts_with("#x") || ref.starts_with("#X")) cp = static_cast<char32_t>(std::stoul(ref.substr(2), nullptr, 16));
      else if (ref.starts_with("#")) cp = static_cast<char32_t>(std::stoul(ref.substr(1)));
      else if (ref == "amp") cp = '&';
      else if (ref == "lt") cp = '<';
      else if (ref == "gt") cp = '>';
      else if (ref == "quot") cp = '"';
      else if (ref == "nbsp") cp = ' ';
      // No semicolon or an unknown name leaves cp at 0. The '&' is then kept as text and the scan
      // goes on with the next character, so "a & b;" comes through unchanged.
      if (cp == 0) {
        out += c;
        continue;
      }
      // toUTF8String appends to `out`, and UnicodeString takes a whole code point, so characters
      // beyond U+FFFF work too.
      icu::UnicodeString u(static_cast<UChar32>(cp));
      u.toUTF8String(out);
      i = semi;
    } else {
      out += c;
    }
  }
  return out;
}

std::string leaf_text(const std::string& leaf) {
  // A Reading does not say which type a leaf had, so HTML is told by its markers,
  // case-sensitively. The choice matters: html_text() would cut the plain text "a < b" to "a ".
  const bool html = leaf.find("<html") != std::string::npos || leaf.find("<p>") != std::string::npos ||
                    leaf.find("&#") != std::string::npos;
  return mime_matrix::normalise(html ? html_text(leaf) : leaf);
}

// Only the first text leaf counts; in a message with plain and HTML alternatives that is whichever
// comes first.
std::string own_text(const mime_matrix::Reading& r) { return r.texts.empty() ? "" : leaf_text(r.texts[0]); }

std::vector<std::string> attached_texts(const mime_matrix::Reading& r) {
  std::vector<std::string> out;
  for (const auto& t : r.attached) out.push_back(leaf_text(t));
  return out;
}

std::string base64_decode(const std::string& b64) {
  std::string out;
  // `bits` takes in six bits a character and `n` counts those not yet written out. "TWE=" gives 12
  // bits after "TW", writes 'M' and keeps 4; 'E' makes 10, writes 'a' and leaves 2, which are
  // dropped.
  unsigned bits = 0;
  int n = 0;
  for (char c : b64) {
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* p = std::strchr(a, c);
    // Padding and line ends are outside the alphabet and skipped. NUL needs its own test, because
    // strchr finds the string's terminator for it and would give the value 64.
    if (!p || c == '\0') continue;
    bits = (bits << 6) | static_cast<unsigned>(p - a);
    if ((n += 6) >= 8) {
      n -= 8;
      out += static_cast<char>((bits >> n) & 0xFF);
    }
  }
  return out;
}

}  // namespace

// The table of messages both readers must read alike (tests/fixtures/
// mail_readings.json): the core's record, and the text it answers for the
// file dropped on the window, read back by either reference.
TEST(MailReadings, TheCoreHandsOnEachMessageAsItsSenderWroteIt) {
  std::ifstream in(std::string(TANDREL_SOURCE_DIR) + "/tests/fixtures/mail_readings.json");
  ASSERT_TRUE(in) << "the readings table is missing";
  std::stringstream json;
  json << in.rdbuf();
  const auto readings = nlohmann::json::parse(json.str()).at("readings");
  ASSERT_GT(readings.size(), 20u);
  char dir_template[] = "/tmp/tandrel-readings-test-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::vector<std::string> paths;
  std::vector<accounts::Json> events;
  std::vector<std::string> drops;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const std::string raw = base64_decode(readings[i].at("raw").get<std::string>());
    events.push_back(mime_matrix::core_event(raw, static_cast<std::uint32_t>(i + 1)));
    ASSERT_TRUE(events.back().is_object()) << readings[i].at("name");
    drops.push_back(imap::page_message(raw));
    for (const auto& [kind, text] : {std::pair{"event", as_page_sees(events.back())}, std::pair{"dropped", drops.back()}}) {
      // Two paths are added for each reading, the record first and the dropped text second, so
      // Python's answers for reading i sit at 2 * i and 2 * i + 1; reading 3 has 6 and 7.
      paths.push_back(dir + "/" + std::to_string(i) + "." + kind + ".eml");
      std::ofstream(paths.back(), std::ios::binary) << text;
    }
  }
  std::vector<mime_matrix::Reading> python;
  try {
    python = mime_matrix::python_readings(paths);
  } catch (const std::exception& e) {
    std::filesystem::remove_all(dir);
    FAIL() << e.what();
  }
  std::filesystem::remove_all(dir);
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const auto& entry = readings[i];
    const auto& want = entry.at("expect");
    SCOPED_TRACE(entry.at("name").get<std::string>() + "\n" + as_page_sees(events[i]).substr(0, 2000));
    const accounts::Json& e = events[i];
    EXPECT_EQ(e["subject"], want.at("subject"));
    EXPECT_EQ(e["from"], want.at("from"));
    EXPECT_EQ(e.value("unsubscribeLinks", std::vector<std::string>{}), want.at("links").get<std::vector<std::string>>());
    const std::string text = want.at("text").get<std::string>();
    const auto names = want.at("attachments").get<std::vector<std::string>>();
    const auto attached = want.at("attachedTexts").get<std::vector<std::string>>();
    // First index: 0 for the record, 1 for the dropped text. Second index: 0 for GMime, 1 for
    // Python.
    const mime_matrix::Reading by_path[2][2] = {
        {mime_matrix::reference(as_page_sees(e)), python[2 * i]},
        {mime_matrix::reference(drops[i]), python[2 * i + 1]}};
    for (int path = 0; path < 2; ++path) {
      const char* where = path == 0 ? "the record" : "the dropped text";
      // Each flag needs just one of the two readers, and not the same one for all three: GMime may
      // get the text right and Python the attachment names. The U+FFFD check in the loop has to
      // hold for both.
      bool read = false, named = false, inner = false;
      for (const auto& r : by_path[path]) {
        read = read || own_text(without_fields(r)) == text;
        named = named || r.attachments == names;
        inner = inner || attached_texts(r) == attached;
        EXPECT_EQ(own_text(r).find("\xEF\xBF\xBD"), std::string::npos) << where;
      }
      EXPECT_TRUE(read) << where << " reads as neither \"" << own_text(by_path[path][0]) << "\" nor \""
                        << own_text(by_path[path][1]) << "\"";
      EXPECT_TRUE(named) << where << ": attachment names";
      EXPECT_TRUE(inner) << where << ": attached messages' texts";
    }
    // Takes Python's reading of the dropped text; an empty subject there is replaced by the
    // expected one, so the comparison bites only when Python found a subject.
    EXPECT_EQ(by_path[1][1].subject.empty() ? want.at("subject").get<std::string>() : by_path[1][1].subject,
              want.at("subject"))
        << "the dropped text's subject";
  }
}
