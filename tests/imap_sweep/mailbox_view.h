// What a mailbox of a test user holds, read over a separate session, and
// helpers to fill one.
#pragma once
#include "imap/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace sweep_test {

// The test users of one program: "<prefix><n>@mail.test", one per test.
inline std::string numbered_user(const std::string& prefix, int n) {
  return prefix + std::to_string(n) + "@mail.test";
}
inline std::vector<std::string> numbered_users(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(numbered_user(prefix, i));
  return out;
}

struct Seen {
  std::uint32_t uid = 0;
  std::string subject;
  bool seen = false;
  bool deleted = false;
};

// Messages in UID order; empty when the mailbox does not exist.
inline std::vector<Seen> view(const std::string& user, const std::string& password, const std::string& folder) {
  std::vector<Seen> out;
  auto c = imap::connect_sync_inner(user, password);
  // EXPECT with a return of its own, because gtest's ASSERT macros work only in functions that
  // return void.
  EXPECT_TRUE(c) << c.error();
  if (!c) return out;
  auto box = imap::imap_mailbox(folder);
  auto m = c->session.select(*box);
  // A failed SELECT and an empty mailbox look the same to the caller.
  if (!m || m->exists == 0) return out;
  // Fetching ENVELOPE does not set \Seen, unlike fetching a body with BODY[], so looking at a
  // mailbox leaves the flags it reports unchanged.
  auto fetched = c->session.uid_fetch("1:*", "(UID FLAGS ENVELOPE)");
  EXPECT_TRUE(fetched) << fetched.error().message;
  if (!fetched) return out;
  // A missing UID becomes 0 and a missing subject becomes an empty string.
  for (const auto& f : *fetched)
    out.push_back({f.uid.value_or(0), f.envelope && f.envelope->subject ? *f.envelope->subject : "",
                   f.has_flag("\\Seen"), f.has_flag("\\Deleted")});
  std::ranges::sort(out, {}, &Seen::uid);
  return out;
}

inline std::vector<std::string> subjects(const std::vector<Seen>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.subject);
  return out;
}

inline std::size_t unread(const std::vector<Seen>& messages) {
  return static_cast<std::size_t>(std::ranges::count(messages, false, &Seen::seen));
}

// Each line in extra_headers must end with CRLF, for example "List-Id: x\r\n", since the blank
// line that closes the headers follows directly.
inline std::string simple_message(const std::string& from, const std::string& subject,
                                  const std::string& extra_headers = "") {
  return "From: " + from + "\r\nTo: owner@mail.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 09:00:00 +0000\r\n" + extra_headers + "\r\nBody of " + subject + "\r\n";
}

// Lines of `text` that hold `needle`.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.find(needle) != std::string::npos) out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace sweep_test
