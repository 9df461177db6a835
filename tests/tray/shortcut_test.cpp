/*
 * Pins down how parse_shortcut turns text into a modifier mask and a key. Accepted texts must
 * yield both, refused texts must yield an error that starts with "invalid shortcut", and two
 * spellings of one shortcut must compare equal. The tables hold the rules, so a new spelling or
 * refusal is one more row.
 */
#include "platform/shortcut/shortcut.h"

#include <gtest/gtest.h>

namespace {

using shortcut::kAlt;
using shortcut::kCtrl;
using shortcut::kShift;
using shortcut::kSuper;
using shortcut::parse_shortcut;

TEST(ParseShortcut, AcceptedTexts) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* key;
  };
  const Case cases[] = {
      {"Ctrl+Cmd+P", kCtrl | kSuper, "P"},
      {"cmd+ctrl+p", kCtrl | kSuper, "P"},
      {"CmdOrCtrl+W", kCtrl, "W"},
      {"Super+Shift+Alt+F12", kSuper | kShift | kAlt, "F12"},
      {"Control + Space", kCtrl, "Space"},
      {"Q", 0, "Q"},
      {"Ctrl+Ctrl+1", kCtrl, "1"},
  };
  for (const auto& c : cases) {
    auto s = parse_shortcut(c.text);
    // A failed parse has no value to dereference below, so the test ends here and prints the text
    // with its error.
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(s->key, c.key) << c.text;
  }
}

TEST(ParseShortcut, RefusedTexts) {
  for (const char* text : {"", "Ctrl+", "Ctrl+Cmd", "P+Ctrl", "Ctrl++P", "Ctrl+Hyper+P", "Ctrl+F25", "Ctrl+PP"}) {
    auto s = parse_shortcut(text);
    EXPECT_FALSE(s) << text;
    if (!s) {
      EXPECT_TRUE(s.error().starts_with("invalid shortcut")) << s.error();
    }
  }
}

TEST(ParseShortcut, EqualityIgnoresSpellingNotModifiers) {
  EXPECT_EQ(*parse_shortcut("Ctrl+Cmd+P"), *parse_shortcut("control+super+p"));
  EXPECT_NE(*parse_shortcut("Ctrl+Cmd+P"), *parse_shortcut("Ctrl+P"));
  EXPECT_NE(*parse_shortcut("Ctrl+Cmd+P"), *parse_shortcut("Ctrl+Cmd+O"));
}

}  // namespace
