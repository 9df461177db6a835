/*
 * Checks the updates made to a stored record: setting its status, applying an outcome and applying
 * extracted fields, along with the cleaning of evidence text. A test stores lines by hand, calls
 * the update by id, then reads the file back, where the updated record folds into one. Line counts
 * matter as much as values, since an update appends a line and an unknown id must not add one.
 */
#include "store_fixture.h"

#include <gtest/gtest.h>

using namespace briefings;
using briefings_test::lines_of;
using briefings_test::record_line;
using briefings_test::Store;

namespace {

// For tests that store a single id, however many lines it has. An empty list gives a blank record
// instead of an index past the end; ASSERT cannot be used because the function returns a value.
BriefingRecord only(const Store& s) {
  auto list = read_all_records(s.records);
  EXPECT_EQ(list.size(), 1u);
  return list.empty() ? BriefingRecord{} : list[0];
}

}  // namespace

TEST(BriefingRecordUpdates, StatusUpdatesAppendOneLineEach) {
  Store s;
  s.write(s.records, {record_line("a", 1), record_line("b", 2)});
  // An unknown id gives false and leaves the file as it was.
  EXPECT_EQ(set_action_status(s.app, "zzz", BriefingActionStatus::Completed, 5), false);
  EXPECT_EQ(lines_of(s.records).size(), 2u);

  ASSERT_EQ(set_action_status(s.app, "a", BriefingActionStatus::Dismissed, 1000), true);
  auto list = read_all_records(s.records);
  EXPECT_EQ(list[0].id, "a");  // still at the place of its first line
  EXPECT_EQ(list[0].action_status, BriefingActionStatus::Dismissed);
  EXPECT_EQ(list[0].resolved_at, 1000);

  ASSERT_EQ(set_action_status(s.app, "a", BriefingActionStatus::Open, std::nullopt), true);
  auto last = lines_of(s.records).back();
  // Passing nullopt takes the time out of the record: the new line has no resolvedAt key, so the
  // earlier 1000 does not survive the reopening.
  EXPECT_EQ(last.find("resolvedAt"), std::string::npos);
  EXPECT_NE(last.find(R"("actionStatus":"open")"), std::string::npos);
  EXPECT_EQ(lines_of(s.records).size(), 4u);
}

TEST(BriefingRecordUpdates, Outcomes) {
  struct Case {
    const char* name;
    std::string extra;  // the stored record's optional keys
    BriefingOutcome outcome;
    std::string disposition;
    std::optional<std::string> action_taken;
    bool unsubscribed;
    std::optional<std::string> evidence;
  };
  // Apart from falling back to trash, these outcomes leave the disposition, drop actionTaken and
  // turn unsubscribed off. Falling back sets filtered and trashed and leaves unsubscribed alone. A
  // note joins existing evidence as "E | N", but stands alone if the evidence is empty or absent.
  const Case cases[] = {
      {"skipped appends to evidence", R"(,"actionTaken":"archived","unsubscribed":true,"evidence":"E")",
       {OutcomeKind::Skipped, "N"}, "allowed", std::nullopt, false, "E | N"},
      {"empty evidence takes the note alone", R"(,"evidence":"")", {OutcomeKind::Failed, "N"}, "allowed", std::nullopt,
       false, "N"},
      {"fell back without note", R"(,"actionTaken":"archived","evidence":"E")",
       {OutcomeKind::FellBackToTrash, std::nullopt}, "filtered", "trashed", true, "E"},
      {"fell back with note", "", {OutcomeKind::FellBackToTrash, "N"}, "filtered", "trashed", true, "N"},
      {"note cleaned", "", {OutcomeKind::LeftInPlace, "a\nb\tc\u200Bd"}, "allowed", std::nullopt, false, "a b cd"},
  };
  for (const auto& c : cases) {
    Store s;
    std::string line = record_line("a", 1, c.extra);
    // Makes every stored line start with unsubscribed true, so an expected false proves a reset.
    // If the case brings its own key, the default pair is cut out, comma included (21 characters),
    // because a repeated key makes the line unreadable. Otherwise the 20 characters are replaced.
    if (c.extra.find("unsubscribed") != std::string::npos)
      line.replace(line.find(R"("unsubscribed":false,)"), 21, "");
    else
      line.replace(line.find(R"("unsubscribed":false)"), 20, R"("unsubscribed":true)");
    s.write(s.records, {line});
    ASSERT_EQ(apply_briefing_outcome(s.app, "a", c.outcome), true) << c.name;
    auto r = only(s);
    EXPECT_EQ(r.disposition, c.disposition) << c.name;
    EXPECT_EQ(r.action_taken, c.action_taken) << c.name;
    EXPECT_EQ(r.unsubscribed, c.unsubscribed) << c.name;
    EXPECT_EQ(r.evidence, c.evidence) << c.name;
  }
}

TEST(BriefingRecordUpdates, EvidenceCleaning) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Runs of spaces, wide and non-breaking ones included, shrink to one and the ends are trimmed.
  // Direction marks, the byte order mark and control characters vanish. Beyond 300 characters, 299
  // are kept and an ellipsis is added, so the result is again 300.
  const Case cases[] = {
      {"  a \u00A0\u2003 b  ", "a b"},
      {"a\u202Eb\u2066c\uFEFFd\x7F", "abcd"},
      {"a \x01 b", "a  b"},  // the removed control leaves both spaces
      {std::string(300, 'x'), std::string(300, 'x')},
      {std::string(301, 'x'), std::string(299, 'x') + "\u2026"},
      {std::string(301, 'x') + "", std::string(299, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_evidence_text(c.in), c.out) << c.in;
  // 290 + 3 for the separator + 20 makes 313. The cut keeps 299 characters, so 6 of the note
  // remain before the ellipsis.
  std::string long_text = append_evidence_note(std::string(290, 'e'), std::string(20, 'n'));
  EXPECT_EQ(long_text, std::string(290, 'e') + " | " + std::string(6, 'n') + "\u2026");
  // Limits count characters, not bytes.
  std::string accents;
  // 300 accented letters take 600 bytes in UTF-8 and must come through uncut.
  for (int i = 0; i < 300; ++i) accents += "\u00E9";
  EXPECT_EQ(sanitize_evidence_text(accents), accents);
}

TEST(BriefingRecordUpdates, ExtractionReplacesActionFields) {
  Store s;
  s.write(s.records, {record_line("a", 1,
                                  R"(,"actionSummary":"old","deadline":"2024-01-01","actionEvidence":"ev",)"
                                  R"("actionStatus":"dismissed","resolvedAt":77)")});
  // The nullopt fields are meant to erase: the old summary, deadline and evidence must be gone
  // afterwards, not kept as a fallback.
  BriefingExtractionFields f{true, std::nullopt, "reply", "high", std::nullopt, std::nullopt};
  ASSERT_EQ(apply_briefing_extraction(s.app, "a", f), true);
  auto r = only(s);
  EXPECT_EQ(r.action_status, BriefingActionStatus::Open);
  EXPECT_EQ(r.resolved_at, 77);
  EXPECT_EQ(r.analysis_source, "llm");
  EXPECT_EQ(r.action_type, "reply");
  EXPECT_FALSE(r.action_summary || r.deadline || r.action_evidence);

  // An extraction that finds no action does not close an open one. The status stays open and the
  // record is still listed.
  f.needs_action = false;
  ASSERT_EQ(apply_briefing_extraction(s.app, "a", f), true);
  EXPECT_EQ(only(s).action_status, BriefingActionStatus::Open);
  EXPECT_EQ(list_open_briefing_actions(s.app, std::nullopt).size(), 1u);
}

TEST(BriefingRecordUpdates, UnknownIdCompactsOnlyForOutcomeAndExtraction) {
  Store s;
  s.write(s.records, {record_line("a", 1), record_line("a", 2), record_line("a", 3)});
  // Set after the Store is built, as its constructor resets the trigger. Three lines are already
  // over 2, so an update that checks for compaction will compact.
  set_rotate_trigger(2);
  EXPECT_EQ(set_action_status(s.app, "zzz", BriefingActionStatus::Open, std::nullopt), false);
  EXPECT_EQ(lines_of(s.records).size(), 3u);
  EXPECT_EQ(apply_briefing_outcome(s.app, "zzz", {OutcomeKind::Failed, "n"}), false);
  // The three lines of a fold into one although the outcome found no record; the status update
  // above left them alone.
  EXPECT_EQ(lines_of(s.records).size(), 1u);
}
