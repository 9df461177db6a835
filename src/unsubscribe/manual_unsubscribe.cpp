/*
 * Carries out one unsubscribe request: picks a link, has the browser step visit it and then, if
 * asked, trashes the sender's inbox mail. unsubscribe_subscription begins the attempt, waits for a
 * permit at the gate in the app state, and runs run_flow, which reaches clean_up only after a
 * successful visit. Failures take two routes: cancellation and timeouts come back as the
 * unexpected value, while a refusal, a missing link or another failed visit goes into the
 * response's error field. Cancellation is polled between steps and between accounts.
 */
#include "unsubscribe/flows.h"

#include "account_list/account_store.h"
#include "provider/trash_target.h"
#include "mail/sweep.h"
#include "platform/runtime/runtime.h"
#include "spine/log.h"
#include "unsubscribe/url_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace unsubscribe {

namespace {

using Answer = std::expected<UnsubscribeSubscriptionResponse, std::string>;

// Matched as a prefix in run_flow, so a browser error that continues after these words still
// counts as a timeout.
constexpr std::string_view kTimedOut = "Unsubscribe attempt timed out";

void log_line(std::string_view stage, const std::string& rest) {
  spine::write_log_line(fmt::format("[tandrel:unsubscribe] stage={} {}", stage, rest));
}

void log_error(const std::string& attempt, const std::string& error) {
  log_line("subscription_error", fmt::format("attempt={} err={}", attempt, spine::quote_for_log(error)));
}

// The sender's inbox mail in every enabled account, all but what the user
// kept, one account after the other; an account that fails adds nothing.
asio::awaitable<std::expected<std::vector<TrashedRef>, std::string>> clean_up(spine::AppHandle app, const std::string& target,
                                                                    const UnsubscribeSubscriptionRequest& rq,
                                                                    const UnsubscribeAttempt& attempt) {
  auto load = [app] { return accounts::load_accounts(app); };
  auto list = co_await rt::on_local(std::move(load));
  // A failed load becomes an empty list, so the cleanup then reports nothing trashed rather than
  // an error.
  std::vector<accounts::Account> all = list ? std::move(*list) : std::vector<accounts::Account>{};
  std::vector<TrashedRef> total;
  for (const auto& account : all) {
    // Tested before each account only. With three accounts, a cancel during the second lets that
    // one finish, skips the third and drops the refs gathered so far; a cancel during the third is
    // not seen here, and the full list is returned.
    if (attempt.cancelled()) co_return std::unexpected(std::string(kCancelled));
    // A disabled account is one the user has set aside: its mail stays.
    if (!account.enabled) continue;
    std::expected<std::vector<provider::TrashedMessage>, std::string> moved = std::unexpected(std::string());
    // An exception is turned into the same error value as a reported failure, so one account
    // cannot end the loop for the others.
    try {
      auto kept = rq.keep.find(account.id);
      auto trash = mail::trash_inbox_messages_from_sender(app, account, target,
                                                          kept == rq.keep.end() ? provider::KeptMessages{} : kept->second);
      moved = co_await std::move(trash);
    } catch (const std::exception& e) {
      moved = std::unexpected(std::string(e.what()));
    }
    if (!moved) {
      log_line("subscription_account_skipped",
               fmt::format("attempt={} account={} err={}", attempt.id, account.id, spine::quote_for_log(moved.error())));
      continue;
    }
    // The account id is stored with each message because the list mixes messages of several
    // accounts.
    for (auto& m : *moved) total.push_back({account.id, std::move(m)});
  }
  co_return total;
}

// The reference parameters refer to objects in the caller's coroutine frame. That works because
// the caller awaits this coroutine directly; spawned on its own, it could outlive them.
asio::awaitable<Answer> run_flow(spine::AppHandle app, const UnsubscribeSubscriptionRequest& rq,
                                 UnsubscribeSteps& steps, const UnsubscribeAttempt& attempt) {
  UnsubscribeSubscriptionResponse out;
  // Visiting a link of mail that failed authentication would confirm the
  // address to whoever forged it.
  if (rq.inbound_authenticated == false) {
    log_line("subscription_refused", fmt::format("attempt={} reason=unauthenticated_sender", attempt.id));
    out.error = std::string(kUnauthenticatedSenderNote);
    co_return out;
  }
  auto chosen = co_await steps.select_link(rq.sample_from, rq.sample_subject, rq.unsubscribe_links, rq.model_config);
  if (!chosen) {
    out.error = chosen.error();
  } else {
    if (attempt.cancelled()) co_return std::unexpected(std::string(kCancelled));
    // Set before the visit, so a response about a failed visit still tells which link was tried.
    out.unsubscribed_url = chosen->url;
    BrowserUnsubscribeRequest br;
    br.url = chosen->url;
    br.from = rq.sample_from;
    br.subject = rq.sample_subject;
    auto browsed = co_await steps.browser(app, std::move(br), attempt);
    if (browsed) {
      out.unsubscribe_ok = true;
    } else {
      // These two outcomes end the attempt as errors. Any other browser failure is recorded in the
      // response, and the check on unsubscribe_ok below then keeps the mail untouched.
      if (browsed.error() == kCancelled || browsed.error().starts_with(kTimedOut))
        co_return std::unexpected(browsed.error());
      out.error = browsed.error();
    }
  }
  // Catches a cancel that came while the browser was finishing: no mail is trashed then, and even
  // a successful visit is reported as cancelled.
  if (attempt.cancelled()) co_return std::unexpected(std::string(kCancelled));
  if (!out.unsubscribe_ok) co_return out;
  if (!rq.clean_up) {
    log_line("trash_skipped", fmt::format("attempt={} reason=mail_kept", attempt.id));
    co_return out;
  }

  auto target = cleanup_target_for(rq);
  // Having no target is not an error, because the unsubscribe itself worked; the reason goes to
  // the log only.
  if (!target) {
    log_line("trash_skipped", fmt::format("attempt={} reason={}", attempt.id, target.error()));
    co_return out;
  }
  auto cleaned = co_await clean_up(app, *target, rq, attempt);
  if (!cleaned) co_return std::unexpected(cleaned.error());
  // The count stops at the 32-bit maximum instead of wrapping, and must be taken before the next
  // line moves the vector away.
  out.trashed_count = static_cast<std::uint32_t>(std::min<std::size_t>(cleaned->size(), std::numeric_limits<std::uint32_t>::max()));
  out.trashed = std::move(*cleaned);
  co_return out;
}

}  // namespace

std::optional<std::string> cleanup_target_for(std::string_view sender_email) {
  return provider::trash_target_for(sender_email);
}

// Mail is trashed by sender address, so three things must hold: the delivery is direct,
// sender_email yields a target, and the sample From yields the same one. The errors are views of
// string literals and so outlive the call.
std::expected<std::string, std::string_view> cleanup_target_for(const UnsubscribeSubscriptionRequest& request) {
  if (request.delivery_kind != "direct") return std::unexpected("not_a_direct_sender");
  auto target = cleanup_target_for(request.sender_email);
  if (!target) return std::unexpected("sender_not_a_mailbox_address");
  std::string_view from = request.sample_from;
  // The last opening bracket counts, since a display name may contain one: Shop <a> <b> gives b.
  // Without an opening bracket the whole text is taken as the address; without a closing one,
  // everything after the opening bracket is.
  if (auto open = from.rfind('<'); open != std::string_view::npos) {
    from.remove_prefix(open + 1);
    from = from.substr(0, from.find('>'));
  }
  // target holds a value here, so a From that yields none compares unequal and is turned down as
  // well.
  if (cleanup_target_for(from) != target) return std::unexpected("sender_not_the_sample_from");
  return *target;
}

// A present value is quoted inside Some(...), so the text None cannot be mistaken for a missing
// value.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + spine::quote_for_log(*value) + ")" : "None";
}

asio::awaitable<std::expected<UnsubscribeSubscriptionResponse, std::string>> unsubscribe_subscription(
    spine::AppHandle app, UnsubscribeSubscriptionRequest request, UnsubscribeSteps steps) {
  auto attempt = begin_unsubscribe_attempt(app, true);
  log_line("subscription_start", fmt::format("attempt={} sender={} from={} subject={} links={}", attempt.id,
                                             spine::quote_for_log(request.sender_email),
                                             spine::quote_for_log(request.sample_from),
                                             spine::quote_for_log(request.sample_subject),
                                             request.unsubscribe_links.size()));
  if (!app.state) co_return std::unexpected(std::string("Failed to access unsubscribe attempts"));
  auto gate = app.state->unsubscribe_gate;
  // The attempt's own cancel and notify are passed in so that a queued request can be cancelled
  // before it gets its turn. Whatever makes the wait fail is reported as kCancelled.
  auto waited = co_await wait_for_unsubscribe_permit(*gate, attempt.cancel, attempt.notify, std::nullopt);
  if (!waited) {
    log_error(attempt.id, kCancelled);
    co_return std::unexpected(std::string(kCancelled));
  }
  // Kept in a local until this coroutine returns, so the permit spans the whole flow, cleanup
  // included.
  auto permit = std::move(*waited);
  auto answer = co_await run_flow(app, request, steps, attempt);
  if (!answer) {
    log_error(attempt.id, answer.error());
    co_return answer;
  }
  std::optional<std::string> logged_url;
  // Only the log gets the url_for_log form; the response keeps the full URL.
  if (answer->unsubscribed_url) logged_url = url_for_log(*answer->unsubscribed_url);
  log_line("subscription_done",
           fmt::format("attempt={} unsubscribe_ok={} trashed={} url={} error={}", attempt.id,
                       answer->unsubscribe_ok ? "true" : "false", answer->trashed_count, debug_optional(logged_url),
                       debug_optional(answer->error)));
  co_return answer;
}

}  // namespace unsubscribe
