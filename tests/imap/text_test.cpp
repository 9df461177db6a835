/*
 * Tests the low-level text helpers: strict base64 decoding, UTF-8 checking and repair, white
 * space, lower-casing and phrase search. Many inputs are raw bytes in hex escapes, because the
 * rules concern exact byte sequences. The byte-level tests move their input across several
 * offsets, so that code working in steps of many bytes is tried at the edges of a step and in the
 * tail.
 */
#include <gtest/gtest.h>

#include "imap/analysis/text.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using imap::text::Padding;

struct Base64Case {
  const char* input;
  Padding padding;
  // std::nullopt means rejected, which differs from the empty string that empty input decodes to.
  std::optional<std::string> expected;
};

class StrictBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(StrictBase64, AcceptsOnlyCanonicalText) {
  EXPECT_EQ(imap::text::base64_decode_strict(GetParam().input, GetParam().padding), GetParam().expected)
      << GetParam().input;
}

// Leftover bits must be zero: in "YQ==" the Q ends in four zero bits, but R is 010001, so "YR=="
// is refused although its first eight bits also spell "a". Canonical demands padding and None
// forbids it, so "YQ" and "YQ==" swap results between the two.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictBase64,
    ::testing::Values(Base64Case{"", Padding::Canonical, ""}, Base64Case{"YWJj", Padding::Canonical, "abc"},
                      Base64Case{"YWI=", Padding::Canonical, "ab"}, Base64Case{"YQ==", Padding::Canonical, "a"},
                      Base64Case{"YQ", Padding::Canonical, std::nullopt},
                      Base64Case{"YR==", Padding::Canonical, std::nullopt},
                      Base64Case{"YWJ=", Padding::Canonical, std::nullopt},
                      Base64Case{"Y===", Padding::Canonical, std::nullopt},
                      Base64Case{"YW=j", Padding::Canonical, std::nullopt},
                      Base64Case{"YW J", Padding::Canonical, std::nullopt},
                      Base64Case{"YQ", Padding::None, "a"}, Base64Case{"YWI", Padding::None, "ab"},
                      Base64Case{"YQ==", Padding::None, std::nullopt}, Base64Case{"Y", Padding::None, std::nullopt},
                      Base64Case{"+/+/", Padding::Canonical, "\xFB\xFF\xBF"}));

// One replacement character stands for each bad byte, not for each broken sequence: the cut-off E2
// 82 gives two.
TEST(Text, LossyUtf8ReplacesEachBadByte) {
  EXPECT_EQ(imap::text::lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(imap::text::lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");              // overlong
  EXPECT_EQ(imap::text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(imap::text::lossy_utf8("abcdefgh\xE2\x82"), "abcdefgh\xEF\xBF\xBD\xEF\xBF\xBD");
  // A bad byte after long ASCII runs, at each place in and past a 32-byte step.
  for (std::size_t at : {0, 7, 8, 31, 32, 33, 63, 64, 70}) {
    const std::string run(at, 'a');
    EXPECT_EQ(imap::text::lossy_utf8(run + "\xFF" + run), run + "\xEF\xBF\xBD" + run) << at;
    // C3 needs a continuation byte, but here an "a" or, at offset 0, the end of the text follows.
    EXPECT_FALSE(imap::text::is_valid_utf8(run + "\xC3" + run)) << at;
    EXPECT_TRUE(imap::text::is_valid_utf8(run + "\xC3\xA9" + run)) << at;
  }
}

TEST(Text, UnicodeWhiteSpaceAndCharacterCounts) {
  EXPECT_EQ(imap::text::trim("\xC2\xA0\t a b\xE3\x80\x80\xE2\x80\xA8"), "a b");
  // Shares its first byte with the no-break space above, so trimming must compare whole
  // characters.
  EXPECT_EQ(imap::text::trim("\xC2\xA1"), "\xC2\xA1");
  EXPECT_EQ(imap::text::collapse_spaces(" a \xC2\x85 b "), "a b");
  // Two characters are five bytes here. The literal is split before "a" because the hex escape
  // would otherwise take it in as another digit.
  EXPECT_EQ(imap::text::first_chars("\xC3\xA9\xE2\x82\xAC" "a", 2), "\xC3\xA9\xE2\x82\xAC");
  // Full lower-casing: a word-final capital sigma becomes the final form.
  EXPECT_EQ(imap::text::unicode_lower("\xC3\x89T\xC3\x89 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "\xC3\xA9t\xC3\xA9 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
}

// Every byte value, in each position of an eight-byte step and in the tail:
// only A to Z change, whatever the bytes around them.
TEST(Text, AsciiLowerChangesOnlyCapitals) {
  std::string all;
  // An int counter, since an 8-bit one would wrap before reaching 256 and never end the loop.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  // Zero to eight leading letters move every byte value through each position of an eight-byte
  // step.
  for (std::size_t shift = 0; shift < 9; ++shift) {
    std::string s = std::string(shift, 'Q') + all;
    std::string expected = s;
    for (char& c : expected)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    EXPECT_EQ(imap::text::ascii_lower(s), expected) << shift;
  }
}

struct PhraseCase {
  const char* text;
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // phrase index, position
};

class PhraseSetHits : public ::testing::TestWithParam<PhraseCase> {};

// Hits come by position, and at the same position in list order; any must agree with whether each
// reported something.
TEST_P(PhraseSetHits, ListsEveryOccurrenceByPosition) {
  static const imap::text::PhraseSet kSet = {"remove me", "opt-out", "opt out", "remove", "abcd"};
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  // Returning true asks for the next hit.
  kSet.each(GetParam().text, [&](std::size_t k, std::size_t at) {
    hits.emplace_back(k, at);
    return true;
  });
  EXPECT_EQ(hits, GetParam().hits) << GetParam().text;
  EXPECT_EQ(kSet.any(GetParam().text), !GetParam().hits.empty()) << GetParam().text;
}

// In "abcabcd" the first three letters begin a match that fails, and the real one at position 3
// must still be found.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhraseSetHits,
    ::testing::Values(PhraseCase{"", {}}, PhraseCase{"abc", {}}, PhraseCase{"abcd", {{4, 0}}},
                      PhraseCase{"xabcd", {{4, 1}}}, PhraseCase{"abcabcd", {{4, 3}}},
                      // A phrase that begins another: both, in list order.
                      PhraseCase{"please remove me", {{0, 7}, {3, 7}}}, PhraseCase{"remove m", {{3, 0}}},
                      PhraseCase{"opt-out or opt out", {{1, 0}, {2, 11}}}, PhraseCase{"OPT-OUT", {}},
                      PhraseCase{"abcdabcd", {{4, 0}, {4, 4}}}));

TEST(Text, PhraseSetStopsWhenAsked) {
  const imap::text::PhraseSet set = {"abcd"};
  int calls = 0;
  // The first call returns true and the second false, so the third "abcd" is never reported.
  set.each("abcd abcd abcd", [&](std::size_t, std::size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
