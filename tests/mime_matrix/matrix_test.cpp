// The core's reading of the generated corpus held against GMime's: subject,
// From, and the body the page is handed, read back by GMime the way the
// page reads it (its top-level fields from contentHeaders).
#include <gmime/gmime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "imap/analysis.h"

#include "mime_matrix/event.h"
#include "mime_matrix/matrix.h"

namespace {

struct GMime : ::testing::Environment {
  void SetUp() override { g_mime_init(); }
  void TearDown() override { g_mime_shutdown(); }
};
::testing::Environment* const gmime = ::testing::AddGlobalTestEnvironment(new GMime);

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// A reading with the MIME field lines a reader took for text left out: a
// reader that misses a part's header block (after a blank line, ended by
// spaces) shows the fields the core kept for the page, which finds them.
mime_matrix::Reading without_fields(mime_matrix::Reading r) {
  auto strip = [](std::string& t) {
    std::string out;
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t lf = t.find('\n', pos);
      std::size_t end = lf == std::string::npos ? t.size() : lf + 1;
      std::string line = t.substr(pos, end - pos);
      std::string lower;
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!lower.starts_with("content-") && !lower.starts_with("mime-version:") && !lower.starts_with("--")) out += line;
      pos = end;
    }
    t = out;
  };
  for (auto& t : r.texts) strip(t);
  for (auto& t : r.attached) strip(t);
  return r;
}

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
  std::string headers = "MIME-Version: 1.0" + eol;
  if (event.contains("contentHeaders")) headers += event["contentHeaders"].get<std::string>() + eol;
  return headers + eol + body + eol;
}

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
  char dir_template[] = "/tmp/tandrel-matrix-test-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::vector<std::string> originals, events, dropped;
  std::vector<accounts::Json> records;
  std::vector<std::string> drops;
  std::uint32_t uid = 0;
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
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
  std::vector<mime_matrix::Reading> py_orig, py_event, py_drop;
  try {
    py_orig = mime_matrix::python_readings(originals);
    py_event = mime_matrix::python_readings(events);
    py_drop = mime_matrix::python_readings(dropped);
  } catch (const std::exception& e) {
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
    const mime_matrix::Reading* orig[2] = {&g, &py_orig[i]};
    const mime_matrix::Reading g_event = mime_matrix::reference(as_page_sees(records[i]));
    const mime_matrix::Reading g_drop = mime_matrix::reference(drops[i]);
    const mime_matrix::Reading* event[2] = {&g_event, &py_event[i]};
    const mime_matrix::Reading* drop[2] = {&g_drop, &py_drop[i]};
    const bool any = mime_matrix::same_body(g, want) || mime_matrix::same_body(py_orig[i], want);
    if (!any) ++unread;
    for (int r = 0; r < 2; ++r) {
      const char* reader = r == 0 ? "GMime" : "Python";
      if (mime_matrix::same_body(*orig[r], want)) {
        EXPECT_TRUE(mime_matrix::same_body(*event[r], want)) << reader << " reads the message as sent but not the record:\n"
                                                              << as_page_sees(records[i]).substr(0, 3000);
        EXPECT_TRUE(mime_matrix::same_body(*drop[r], want)) << reader << " reads the message as sent but not the dropped text";
      }
      if (orig[r]->subject == want.subject) EXPECT_EQ(records[i]["subject"], want.subject);
      if (mime_matrix::same_texts(mime_matrix::Reading{want.subject, orig[r]->from}, mime_matrix::Reading{want.subject, want.from}))
        EXPECT_EQ(records[i]["from"], want.from);
    }
    // Where neither reads it as sent, one of them reads in the core's text
    // no word that neither they nor the sender wrote.
    auto no_more = [&](const mime_matrix::Reading& got) {
      std::set<std::string> known;
      for (const mime_matrix::Reading* r : {&want, &g, static_cast<const mime_matrix::Reading*>(&py_orig[i])})
        for (const auto& w : words(*r)) known.insert(w);
      for (const auto& w : words(without_fields(got)))
        if (!known.contains(w)) return false;
      return true;
    };
    if (!any) {
      EXPECT_TRUE(no_more(g_event) || no_more(py_event[i])) << "the record says more than the references:\n"
                                                            << as_page_sees(records[i]).substr(0, 3000);
      EXPECT_TRUE(no_more(g_drop) || no_more(py_drop[i])) << "the dropped text says more than the references";
    }
    std::vector<std::string> links = records[i].value("unsubscribeLinks", std::vector<std::string>{});
    EXPECT_EQ(links, want.links) << "links";
  }
  std::cout << "compared " << corpus.size() << " messages on two paths; " << unread
            << " that neither reference reads as sent\n";
}

}  // namespace
