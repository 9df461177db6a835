// Every analysed field of one fetched message, with one header index and one
// UTF-8 validation instead of a pass per question.
#include "imap/analysis.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace imap {

namespace {

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Whether every question reads the same text from the two parts where they
// lie as from the parts joined: the header part is the whole header block
// with its CR LF empty line (the first in the message), the body does not
// start by continuing a line, and both are valid UTF-8. Joining a large
// message costs more in page faults than its whole analysis.
bool reads_apart(std::string_view header, std::string_view rest, const HeaderIndex& headers) {
  return header.size() >= 4 && header.ends_with("\r\n\r\n") && header_block_size(header) == header.size() &&
         headers.block_end() == header.size() - 2 && (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) &&
         text::is_valid_utf8(header) && text::is_valid_utf8(rest);
}

// The score reads the header block and a window at the start of the body:
// this much of the body always covers that window.
constexpr std::size_t kScoredBody = 20'008;

}  // namespace

MessageAnalysis analyse_message(std::string_view header, std::string_view rest, const AuthResultsTrust& trust) {
  MessageAnalysis a;
  // Header lookups read the raw message: the header part followed by the body
  // part; joined only when the parts cannot be read where they lie.
  std::optional<HeaderIndex> index(std::in_place, header);
  const bool apart = reads_apart(header, rest, *index);
  std::string joined;
  if (!apart) {
    joined.reserve(header.size() + rest.size());
    joined.append(header).append(rest);
    index.emplace(joined);
  }
  if (apart) index->set_body(rest);
  const HeaderIndex& headers = *index;

  a.from = headers.decoded("from");
  if (a.from.empty()) return a;
  std::string sender = headers.decoded("sender");
  if (!sender.empty() && text::ascii_lower(sender) != text::ascii_lower(a.from)) a.sender = std::move(sender);
  a.subject = headers.decoded("subject");
  a.to = headers.decoded("to");
  a.cc = non_empty(headers.decoded("cc"));
  a.list_post = non_empty(headers.decoded("list-post"));
  a.message_id = non_empty(headers.decoded("message-id"));
  a.in_reply_to = non_empty(headers.decoded("in-reply-to"));
  a.references = non_empty(headers.decoded("references"));
  // The flags read the header part alone; it is the same block unless that
  // part lacks the empty line that ends it.
  a.auto_flags = headers.block_end() != std::string_view::npos && headers.block_end() < header.size()
                     ? detect_auto_flags(headers)
                     : detect_auto_flags(header);
  a.inbound_authenticated = detect_inbound_authenticated(headers, a.from, trust);

  if (apart) {
    a.list_id = extract_list_id(header);
    a.list_unsubscribe = has_list_unsubscribe(header);
    a.unsubscribe_links = extract_unsubscribe_links(headers, header, rest);
    a.one_click_unsubscribe_url = extract_one_click_unsubscribe_url(header);
    PageBody body = page_body(header, rest, true);  // reads_apart found it valid
    a.body = std::move(body.body);
    a.content_headers = std::move(body.content_headers);
    std::string scored;
    scored.reserve(header.size() + std::min(rest.size(), kScoredBody));
    scored.append(header).append(rest.substr(0, kScoredBody));
    a.subscription_score = score_subscription(scored);
    return a;
  }

  // The other questions read the text; it is the raw message itself when that is valid UTF-8.
  std::string lossy;
  if (!text::is_valid_utf8(joined)) lossy = text::lossy_utf8(joined);
  const std::string_view message = lossy.empty() ? std::string_view(joined) : std::string_view(lossy);
  a.list_id = extract_list_id(message);
  a.list_unsubscribe = has_list_unsubscribe(message);
  a.unsubscribe_links = extract_unsubscribe_links(message);
  a.one_click_unsubscribe_url = extract_one_click_unsubscribe_url(message);
  // The body is read from the raw bytes: a charset is read before any byte is replaced.
  PageBody body = page_body(joined);
  a.body = std::move(body.body);
  a.content_headers = std::move(body.content_headers);
  a.subscription_score = score_subscription(message);
  return a;
}

}  // namespace imap
