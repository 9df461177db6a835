/*
 * Connects the interface to the mail sweeps, the body fetch, the subscription scan and the domain
 * blocklist check. The commands that take arguments check them before any mail or network call
 * begins, then await one call and turn its outcome into JSON. A failed operation goes back on the
 * error side of the result, while an ordinary negative finding is a normal answer. The bodies
 * share no state; they become reachable once register_sweep_commands has run.
 */
#include "app/commands.h"

#include "blocklist/blocklist.h"
#include "mail/subscription_scan.h"
#include "mail/sweep.h"

namespace app {

namespace {

asio::awaitable<CommandResult> message_exists_in_sent_command(spine::AppHandle h, json a) {
  auto account_id = args::text(a, "accountId", "message_exists_in_sent");
  if (!account_id) co_return std::unexpected(account_id.error());
  auto message_id = args::text(a, "rfc822MessageId", "message_exists_in_sent");
  if (!message_id) co_return std::unexpected(message_id.error());
  auto lookup = mail::message_exists_in_sent(h, std::move(*account_id), std::move(*message_id));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::unexpected(OrderedJson(found.error()));
  // Two layers are unwrapped in order: the outer one says whether the lookup worked, the inner one
  // whether it found something. Not found is answered with null, not with an error.
  if (!*found) co_return OrderedJson(nullptr);
  co_return OrderedJson(**found);
}

// {"body": the message's whole body as "mail:new" carries it, "contentHeaders":
// its top-level content fields when it has any}.
asio::awaitable<CommandResult> fetch_message_body_command(spine::AppHandle h, json a) {
  constexpr const char* kName = "fetch_message_body";
  auto account_id = args::text(a, "accountId", kName);
  if (!account_id) co_return std::unexpected(account_id.error());
  auto uid = args::opt_u32(a, "uid", kName);
  if (!uid) co_return std::unexpected(uid.error());
  auto uid_validity = args::opt_u32(a, "uidValidity", kName);
  if (!uid_validity) co_return std::unexpected(uid_validity.error());
  auto id = args::opt_text(a, "messageId", kName);
  if (!id) co_return std::unexpected(id.error());
  // The three parts of the reference are optional and are passed on as given; no check is made
  // here that a UID comes with its UIDVALIDITY or that there is any identity at all.
  auto read = mail::fetch_message_body(h, std::move(*account_id), provider::MessageRef{*uid, *uid_validity, std::move(*id)});
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(OrderedJson(body.error()));
  OrderedJson answer = OrderedJson::object({{"body", std::move(body->body)}});
  if (body->content_headers) answer["contentHeaders"] = std::move(*body->content_headers);
  co_return answer;
}

// "listed" or "not_listed"; {"unchecked": reason} for a name refused before
// asking, which says nothing of the next one; an error when the resolver or
// the list gave no verdict.
asio::awaitable<CommandResult> check_domain_blocklist_command(spine::AppHandle, json a) {
  auto domain = args::text(a, "domain", "check_domain_blocklist");
  if (!domain) co_return std::unexpected(domain.error());
  auto check = blocklist::check_domain(std::move(*domain));
  auto verdict = co_await std::move(check);
  // Must come before the general error test below, which would otherwise report a refused name as
  // a failure of the check.
  if (!verdict && !verdict.error().resolver_failed) co_return OrderedJson::object({{"unchecked", verdict.error().reason}});
  if (!verdict) co_return std::unexpected(OrderedJson(verdict.error().reason));
  co_return OrderedJson(*verdict == blocklist::Verdict::Listed ? "listed" : "not_listed");
}

asio::awaitable<CommandResult> mark_unread_inboxes_as_read_command(spine::AppHandle h, json) {
  auto sweep = mail::mark_unread_inboxes_as_read(h);
  auto marked = co_await std::move(sweep);
  if (!marked) co_return std::unexpected(OrderedJson(marked.error()));
  co_return OrderedJson(*marked);
}

asio::awaitable<CommandResult> scan_subscriptions_command(spine::AppHandle h, json a) {
  auto days = args::u32(a, "days", "scan_subscriptions");
  if (!days) co_return std::unexpected(days.error());
  auto scan = mail::scan_all_subscriptions(h, *days);
  auto found = co_await std::move(scan);
  // The scan's result has no error side to test, unlike the other calls here, so once the
  // arguments are valid this command answers with whatever was found.
  co_return OrderedJson(accounts::Json(found));
}

}  // namespace

void register_sweep_commands(Dispatcher& d) {
  d.register_task("message_exists_in_sent", message_exists_in_sent_command);
  d.register_task("fetch_message_body", fetch_message_body_command);
  d.register_task("check_domain_blocklist", check_domain_blocklist_command);
  d.register_task("mark_unread_inboxes_as_read", mark_unread_inboxes_as_read_command);
  d.register_task("scan_subscriptions", scan_subscriptions_command);
}

}  // namespace app
