// Provider-independent analysis of raw messages: header decoding, addresses,
// list and automatic-mail signals, Authentication-Results alignment, the
// subscription score and unsubscribe links. Every provider passes its raw
// mail through these so that all of them yield the same records.
// Pure functions: no I/O, no state, they never fail (bad input degrades to
// literal text). Header questions only ever look at the header block.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace imap {

// ---- Header decoding ----

// Unfolded value of the first header called `name` (lower case) in the header
// block of `raw` (a header block or a whole message); "" when absent.
std::string parse_header_raw(std::string_view raw, std::string_view name);
// RFC 2047 encoded words decoded, white space (and NUL) collapsed to single
// spaces. `value` may be raw header bytes: an encoded word's text is decoded
// from them, the text between words is read as UTF-8.
std::string normalize_header_value(std::string_view value);
// The same, with raw 8-bit bytes outside encoded words that are not UTF-8
// read in `raw_encoding` (a name the charset table gives) instead of windows-1252.
std::string normalize_header_value(std::string_view value, std::string_view raw_encoding);
// normalize_header_value of the raw bytes of the first header called `name`:
// the pairing to use, since it keeps 8-bit bytes inside encoded words.
std::string decode_header(std::string_view raw, std::string_view name);
std::string decode_bytes_with_charset(std::string_view bytes, std::string_view charset);
std::string strip_encoded_words(std::string_view text);
std::string strip_comments(std::string_view text);
std::string strip_quoted_strings(std::string_view text);

// ---- Sender, list, body and automatic-mail signals ----

std::string extract_sender_name(std::string_view from);
std::optional<std::string> extract_sender_email(std::string_view from);
std::vector<std::string> extract_emails_from_header(std::string_view value);
std::optional<std::string> extract_list_id(std::string_view header_text);
// Whether the header block carries a List-Unsubscribe header: a link found
// only in the body (a forward quoting a newsletter's footer) makes no
// message a subscription's own.
bool has_list_unsubscribe(std::string_view header_text);
std::optional<std::string> extract_list_post_email(std::string_view value);
// page_body(message).body; absent when empty.
std::optional<std::string> extract_body_text(std::string_view message);

// The text after the header block (trimmed, at most 500,000 characters and
// 1,000,000 bytes) as transmitted, except that every text part (walking
// multipart and attached messages) sent without a transfer encoding whose
// bytes are not plain ASCII of an ASCII charset is read (UTF-8 whatever a
// legacy label says when its bytes are UTF-8) and now says charset=utf-8; a
// text part in a charset the page cannot read (ISO-2022-KR, HZ, ISO-2022-CN)
// is read whatever its transfer encoding and now says 8bit; raw 8-bit bytes
// in quoted-printable become escapes; header lines that are not UTF-8 are
// read in the message's charset. Only text parts are read byte by byte, and
// only as far as the cut keeps. Made valid UTF-8.
// content_headers: the top-level Content-Type, Content-Transfer-Encoding and
// Content-Disposition fields as they stand (folding kept), joined by CR LF,
// in message order; absent when the message has none.
struct PageBody {
  std::string body;
  std::optional<std::string> content_headers;
};
// `header` is the header block (up to and with its empty line), `rest` what follows.
PageBody page_body(std::string_view header, std::string_view rest);
PageBody page_body(std::string_view message);
// A whole message as the page reads it, for a message the page parses itself
// (a dropped file): the header block as it stands, the top-level Content-Type
// saying utf-8 where page_body would say so, then the body page_body reads,
// not trimmed, each text part cut to the 500,000 characters the page keeps;
// made valid UTF-8.
std::string page_message(std::string_view message);

struct AutoFlags {
  bool auto_submitted = false;
  bool bulk = false;
};
AutoFlags detect_auto_flags(std::string_view raw);

// ---- Authentication-Results alignment ----

struct AuthservId {
  std::string id;
};
struct AuthservDomains {
  std::vector<std::string> domains;
};
struct RequiredHeader {
  std::string method;
  std::string header;
};
// How a provider decides whether the first Authentication-Results header was
// written by its own receiving servers.
using AuthResultsTrust = std::variant<AuthservId, AuthservDomains, RequiredHeader>;

const AuthResultsTrust& gmail_auth_results_trust();
const AuthResultsTrust& icloud_auth_results_trust();
const AuthResultsTrust& outlook_auth_results_trust();

// true: an aligned SPF, DKIM or DMARC pass; false: results but no aligned pass,
// an untrusted header or an ambiguous From; absent: nothing to judge.
std::optional<bool> detect_inbound_authenticated(std::string_view raw, std::string_view from,
                                                 const AuthResultsTrust& trust);
std::optional<bool> parse_authentication_results(std::string_view value, std::string_view from_domain,
                                                 const AuthResultsTrust& trust);
std::optional<std::string> extract_auth_tag(const std::vector<std::string_view>& tokens, std::string_view name);
std::optional<std::string> domain_from_tag_value(std::string_view value);
bool domains_aligned(std::string_view a, std::string_view b);

// ---- Subscription score ----

int score_subscription(std::string_view message);

// ---- Unsubscribe links and one-click URL ----
// The links are taken from the List-Unsubscribe header lines and from the
// text parts of the body (decoded); other parts are not read.

bool is_unsubscribe_text(std::string_view lower);
// Adds `candidate` to `links` when it is an http(s) URL with a plain host and not yet in `seen`.
void push_url(std::vector<std::string>& links, std::unordered_set<std::string>& seen, std::string_view candidate);
std::vector<std::string> extract_unsubscribe_links(std::string_view message);
std::optional<std::string> extract_one_click_unsubscribe_url(std::string_view message);

// ---- The whole message ----

// Every analysed field of one message, from its raw header part and the body
// part that follows it; the header block is indexed once and the text
// validated once.
struct MessageAnalysis {
  std::string from;  // decoded; empty: the message has no usable sender
  std::optional<std::string> sender;  // absent when it equals From ignoring ASCII case
  std::string subject;
  std::string to;
  std::optional<std::string> cc;
  std::optional<std::string> list_id;
  std::optional<std::string> list_post;
  std::vector<std::string> unsubscribe_links;
  bool list_unsubscribe = false;  // the header, not a link found in the body
  std::optional<std::string> one_click_unsubscribe_url;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::string body;
  std::optional<std::string> content_headers;
  int subscription_score = 0;
  AutoFlags auto_flags;  // of the header part alone
  std::optional<bool> inbound_authenticated;
};

// Stops after From when the message has no usable sender.
MessageAnalysis analyse_message(std::string_view header, std::string_view rest, const AuthResultsTrust& trust);

}  // namespace imap
