// Every analysed field of one fetched message, with one header index and one
// UTF-8 validation instead of a pass per question.
#include "imap/analysis.h"
#include "imap/analysis/header_index.h"
#include "imap/analysis/text.h"

namespace imap {

namespace {

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The joined message when its parts are not already side by side. A
// per-thread buffer: a fresh one for each large message costs more in page
// faults than the whole analysis. Beyond this size it is let go after use,
// so an odd huge message does not stay resident.
constexpr std::size_t kKeptJoinBuffer = 16u << 20;

class JoinedMessage {
 public:
  JoinedMessage(std::string_view header, std::string_view rest) {
    if (rest.empty() || header.data() + header.size() == rest.data()) {
      view_ = std::string_view(header.data(), header.size() + rest.size());
      return;
    }
    std::string& b = buffer();
    b.assign(header).append(rest);
    view_ = b;
    owns_ = true;
  }
  ~JoinedMessage() {
    if (!owns_) return;
    std::string& b = buffer();
    if (b.capacity() > kKeptJoinBuffer) std::string().swap(b);
  }
  JoinedMessage(const JoinedMessage&) = delete;
  JoinedMessage& operator=(const JoinedMessage&) = delete;
  std::string_view view() const { return view_; }

 private:
  static std::string& buffer() {
    thread_local std::string b;
    return b;
  }
  std::string_view view_;
  bool owns_ = false;
};

}  // namespace

MessageAnalysis analyse_message(std::string_view header, std::string_view rest, const AuthResultsTrust& trust) {
  MessageAnalysis a;
  // Header lookups read the raw message: the header part followed by the body part.
  const JoinedMessage joined(header, rest);
  const std::string_view raw = joined.view();
  const HeaderIndex headers(raw);

  a.from = headers.decoded("from");
  if (a.from.empty()) return a;
  std::string sender = headers.decoded("sender");
  if (!sender.empty() && text::ascii_lower(sender) != text::ascii_lower(a.from)) a.sender = std::move(sender);
  a.subject = headers.decoded("subject");
  a.to = headers.decoded("to");
  a.cc = non_empty(headers.decoded("cc"));

  // The other questions read the text; it is the raw message itself when that is valid UTF-8.
  std::string lossy;
  if (!text::is_valid_utf8(raw)) lossy = text::lossy_utf8(raw);
  const std::string_view message = lossy.empty() ? std::string_view(raw) : std::string_view(lossy);

  a.list_id = extract_list_id(message);
  a.list_post = non_empty(headers.decoded("list-post"));
  a.unsubscribe_links = extract_unsubscribe_links(message);
  a.one_click_unsubscribe_url = extract_one_click_unsubscribe_url(message);
  a.message_id = non_empty(headers.decoded("message-id"));
  a.in_reply_to = non_empty(headers.decoded("in-reply-to"));
  a.references = non_empty(headers.decoded("references"));
  if (auto body = body_text_view(message)) a.body.assign(*body);
  a.subscription_score = score_subscription(message);
  // The flags read the header part alone; it is the same block unless that
  // part lacks the empty line that ends it.
  a.auto_flags = headers.block_end() != std::string_view::npos && headers.block_end() < header.size()
                     ? detect_auto_flags(headers)
                     : detect_auto_flags(header);
  a.inbound_authenticated = detect_inbound_authenticated(headers, a.from, trust);
  return a;
}

}  // namespace imap
