/*
 * Sends the automatic reply through Graph as a draft that is created, rewritten, given its logo
 * and then sent. send_outlook resolves a Message-ID to a Graph id and hands over to
 * send_outlook_reply_to, which creates the draft and passes it to finish_draft for the remaining
 * steps. When finish_draft fails, the draft is deleted and the first error is returned. The steps
 * share the draft's URL and must run in this order, since the rewrite and the logo have to be in
 * place before the send.
 */
#include "outlook/reply.h"

#include "outlook/graph.h"
#include "outlook/mail_ops.h"
#include "outlook/settings.h"
#include "platform/util/url.h"
#include "outlook/reply_body.h"
#include "spine/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace outlook {

namespace {

using nlohmann::json;

// The whole reply: a transport failure before an answer gives
// "{what} request: {error}", one while reading the answer its own text.
std::expected<http::Response, std::string> answered(const std::expected<http::Response, http::Error>& res,
                                                    std::string_view what) {
  if (!res) {
    if (res.error().status) return std::unexpected(res.error().message);
    return std::unexpected(fmt::format("{} request: {}", what, res.error().message));
  }
  // An answer with an error status is still a value here; callers test it with ok and word that
  // error themselves.
  return *res;
}

bool ok(const http::Response& res) { return res.status >= 200 && res.status <= 299; }

// Replaces what createReply prefilled, so the subject, body and addressees are the ones given
// here. The empty arrays clear copies and reply-to addresses, leaving `recipient` as the sole
// addressee. json::array keeps the single recipient a list, as Graph expects. Graph accepts custom
// headers when their names begin with "x-", as both do; the first asks Exchange systems not to
// answer automatically.
json draft_update(const std::string& reply_html, const std::string& recipient) {
  return json{
      {"subject", "Re: your message"},
      {"toRecipients", json::array({json{{"emailAddress", json{{"address", recipient}}}}})},
      {"ccRecipients", json::array()},
      {"bccRecipients", json::array()},
      {"replyTo", json::array()},
      {"body", json{{"contentType", "HTML"}, {"content", reply_html}}},
      {"internetMessageHeaders", json::array({json{{"name", "x-auto-response-suppress"}, {"value", "All"}},
                                              json{{"name", "x-tandrel-auto"}, {"value", "1"}}})},
  };
}

// Steps 3 to 5 on a created draft; the draft id on success.
asio::awaitable<std::expected<std::string, std::string>> finish_draft(const std::string& token,
                                                                     const std::string& draft_url,
                                                                     const std::string& draft_id,
                                                                     const std::string& reply_html,
                                                                     const provider::InlineImage& logo,
                                                                     const std::string& recipient) {
  // Has to succeed before anything else happens to the draft: until it does, the draft still has
  // the addressees and body that createReply gave it.
  auto patched = answered(
      co_await send_throttled(graph_request("PATCH", draft_url, token, draft_update(reply_html, recipient).dump())),
      "Draft patch");
  if (!patched) co_return std::unexpected(patched.error());
  if (!ok(*patched))
    co_return std::unexpected(fmt::format("Draft patch {}: {}", http::status_text(patched->status), patched->body));

  auto attached = co_await send_throttled(graph_request("POST", draft_url + "/attachments", token, logo_attachment_json(logo)));
  // No answer at all ends the reply, and the caller then deletes the draft. An error status, or an
  // answer that broke off while being read, is just logged below, and the reply goes out without
  // its logo.
  if (!attached && !attached.error().status)
    co_return std::unexpected("Attach logo request: " + attached.error().message);
  if (!attached || !ok(*attached)) {
    // Dereferencing the error's status is valid because errors without one have returned above. A
    // broken-off answer has no body to log, hence the empty string.
    long status = attached ? attached->status : *attached.error().status;
    std::string body = attached ? attached->body : std::string();
    spine::write_log_line(
        fmt::format("[tandrel:send] outlook inline logo attach failed {}: {}", http::status_text(status), body));
  }

  auto sent = answered(co_await send_throttled(graph_request("POST", draft_url + "/send", token)),
                       "Draft send");
  if (!sent) co_return std::unexpected(sent.error());
  if (!ok(*sent)) co_return std::unexpected(fmt::format("Draft send {}: {}", http::status_text(sent->status), sent->body));
  co_return draft_id;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> send_outlook(std::string access_token,
                                                                     std::string internet_message_id,
                                                                     std::string reply_html, provider::InlineImage logo,
                                                                     std::string recipient) {
  // A failed look-up keeps its own error, while a search that finds nothing gets the "not found"
  // text. The token is copied here because the hand-over below still needs it.
  auto found = co_await find_api_id_by_internet_message_id(access_token, internet_message_id);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(std::string("Original message not found; cannot reply"));
  co_return co_await send_outlook_reply_to(std::move(access_token), std::move(**found), std::move(reply_html),
                                           std::move(logo), std::move(recipient));
}

asio::awaitable<std::expected<std::string, std::string>> send_outlook_reply_to(std::string access_token,
                                                                              std::string graph_id,
                                                                              std::string reply_html,
                                                                              provider::InlineImage logo,
                                                                              std::string recipient) {
  const std::string root = graph_root(outlook_settings());
  // Checked before any request, since the id becomes part of a URL path. An id that fails gets the
  // same text as a message that was not found.
  if (!plausible_graph_id(graph_id)) co_return std::unexpected(std::string("Original message not found; cannot reply"));

  // Encoded because a Graph id may contain characters such as '/' or '=', and a bare '/' would
  // split the path into another segment.
  const std::string original_url = root + "/messages/" + util::percent_encode(graph_id);
  auto created = answered(
      co_await send_throttled(graph_request("POST", original_url + "/createReply", access_token)),
      "createReply");
  if (!created) co_return std::unexpected(created.error());
  if (!ok(*created))
    co_return std::unexpected(fmt::format("createReply {}: {}", http::status_text(created->status), created->body));
  auto draft_id = read_draft_id(created->body);
  if (!draft_id) co_return std::unexpected(fmt::format("createReply parse: {}: {}", draft_id.error(), created->body));
  // The id comes out of a reply body and is about to address the patch, attachment, send and
  // delete requests, so it passes the same check as the caller's id.
  if (!plausible_graph_id(*draft_id))
    co_return std::unexpected(fmt::format("createReply parse: not a Graph message id: {}", created->body));

  const std::string draft_url = root + "/messages/" + util::percent_encode(*draft_id);
  auto finished = co_await finish_draft(access_token, draft_url, *draft_id, reply_html, logo, recipient);
  if (finished) co_return finished;

  // A reply that will never be sent must not wait in Drafts to be sent by hand.
  auto deleted = co_await send_throttled(graph_request("DELETE", draft_url, access_token));
  // A failed clean-up is logged with the draft id and changes nothing for the caller: `finished`
  // still holds the error that stopped the reply, and that is what is returned.
  if (!deleted || !ok(*deleted)) {
    std::string why = deleted ? http::status_text(deleted->status) : deleted.error().message;
    spine::write_log_line(
        fmt::format("[tandrel:send] stage=outlook_draft_cleanup.error draft_id={} error={}", *draft_id, why));
  }
  co_return finished;
}

}  // namespace outlook
