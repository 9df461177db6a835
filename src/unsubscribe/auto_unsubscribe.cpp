/*
 * Carries one automatic unsubscribe from the request to the sentence the user reads.
 * auto_unsubscribe registers a cancellable attempt, waits for a permit of the shared gate and
 * holds it while run_flow works. run_flow loads the account, refuses messages whose link must not
 * be visited, tries the one-click request if there is one, and otherwise has a link selected and
 * opened in the browser. A success leads to the requested mail action, a failure to the user's
 * failure choice. The network steps arrive as UnsubscribeSteps and can be replaced by the caller;
 * the decode functions turn raw option strings into the request's types.
 */
#include "unsubscribe/flows.h"

#include "account_list/account_store.h"
#include "imap/analysis.h"
#include "mail/mail_action.h"
#include "platform/runtime/runtime.h"
#include "spine/emitters.h"
#include "spine/log.h"
#include "unsubscribe/one_click.h"
#include "unsubscribe/url_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace unsubscribe {

namespace {

using accounts::Account;
using Answer = std::expected<AutoUnsubscribeResponse, std::string>;

constexpr std::string_view kTag = "[tandrel:unsubscribe] stage=";

// rest goes into the line unchanged, so callers pass free text such as errors, senders and
// subjects through quote_for_log first.
void log_stage(std::string_view stage, const std::string& rest) {
  spine::write_log_line(fmt::format("{}{} {}", kTag, stage, rest));
}

// Changes only the bytes A to Z, whatever the locale; the bytes of a multi-byte UTF-8 character
// stay as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The result is a view into the caller's text and must not outlive it. Whitespace here is the
// blank and the range from tab to carriage return; a text of nothing else gives an empty view.
std::string_view trim(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// How the answer's reason names a post action that worked, and one that did not.
struct PostWords {
  std::string_view action;
  std::string_view done;
  std::string_view failed;
};
// Also the list of action names that decode_post_action accepts, so a new action needs a row here.
// The first row is the fallback of words_for and has to stay "trash", the default action.
constexpr std::array<PostWords, 5> kPostWords{{
    {"trash", "The email was deleted afterward.", "The message could not be moved to Trash"},
    {"archive", "The email was archived afterward.", "The message could not be archived"},
    {"move_to_folder", "The email was moved afterward.", "The message could not be moved"},
    {"quarantine", "The email was quarantined afterward.", "The message could not be quarantined"},
    {"label", "The email was labeled afterward.", "The message could not be labeled"},
}};
constexpr std::string_view kLeftAsIs = "The email was left as-is.";

// The reference points into the constant table and stays valid. A name without a row gets the
// words for trash.
const PostWords& words_for(const std::string& action) {
  for (const auto& w : kPostWords)
    if (w.action == action) return w;
  return kPostWords[0];
}

// Every failure comes back as an error text, an exception included, so callers have one path to
// handle. account and m are references: the caller keeps them alive until this coroutine has
// ended.
asio::awaitable<std::expected<void, std::string>> run_mail_action(spine::AppHandle app, const Account& account,
                                                                  const MessageRef& m, std::string action,
                                                                  std::optional<std::string> folder) {
  provider::MailActionRequest r;
  r.seq = m.seq;
  r.uid = m.uid;
  r.uid_validity = m.uid_validity;
  r.message_id = m.message_id;
  r.thread_id = m.thread_id;
  r.internet_message_id = m.internet_message_id;
  r.action = std::move(action);
  // Tests r.action because action itself has been moved from by now. A label travels in its own
  // field; for the other actions the target is the folder, which may be empty.
  if (r.action == "label") r.label = std::move(folder);
  else r.folder = std::move(folder);
  r.mark_as_read = m.mark_as_read;
  r.apply_to_thread = m.apply_to_thread;
  try {
    // Both the call and the await stand inside the try, so an exception is caught whether it comes
    // at once or while the action runs.
    auto run = mail::execute_mail_action_for_account(app, account, std::move(r));
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

asio::awaitable<std::expected<void, std::string>> trash_message_after_unsubscribe(spine::AppHandle app,
                                                                                  const Account& account,
                                                                                  const MessageRef& m) {
  co_return co_await run_mail_action(app, account, m, "trash", std::nullopt);
}

// The one mail action after a success; the unsubscribe stands whatever it gives.
struct PostOutcome {
  // Complete in both cases, so run_flow can append it without looking at error.
  std::string sentence;  // the reason's ending
  // Set only when the mail action failed; run_flow hands it on as post_action_error while
  // final_action stays "unsubscribed".
  std::optional<std::string> error;
};

// Builds the ending of the reason from the action's row in kPostWords. If "archive" fails with "no
// connection", the sentence is "The message could not be archived: no connection. It may still
// appear in your inbox."
asio::awaitable<PostOutcome> apply_post_action(spine::AppHandle app, const Account& account,
                                               const AutoUnsubscribeRequest& rq) {
  if (!rq.post_action) co_return PostOutcome{std::string(kLeftAsIs), std::nullopt};
  const auto& words = words_for(rq.post_action->action);
  auto done = co_await run_mail_action(app, account, rq.message, rq.post_action->action, rq.post_action->folder);
  if (done) co_return PostOutcome{std::string(words.done), std::nullopt};
  co_return PostOutcome{fmt::format("{}: {}. It may still appear in your inbox.", words.failed, done.error()),
                        done.error()};
}

// A failure that is a sentence of its own ("Could not verify unsubscribe
// completion.") is a clause of the reason: its full stop is not doubled.
std::string_view as_clause(std::string_view failure) {
  while (!failure.empty() && (failure.back() == '.' || failure.back() == ' ')) failure.remove_suffix(1);
  return failure;
}

// Applies the user's failure choice after a link could not be chosen or the browser failed. The
// result is a normal answer with final_action "left" or "trashed"; it is an error only when the
// trashing fails too. link is empty when no link had been selected.
asio::awaitable<Answer> handle_unsubscribe_failure(spine::AppHandle app, const Account& account,
                                                   const AutoUnsubscribeRequest& rq,
                                                   std::optional<std::string> link, const std::string& full_failure) {
  // A view into full_failure that is read again after the await below, so the caller's string has
  // to live until this coroutine ends.
  const auto failure = as_clause(full_failure);
  AutoUnsubscribeResponse r;
  r.selected_url = std::move(link);
  if (rq.on_failure == UnsubscribeFailureAction::Leave) {
    log_stage("auto_done", fmt::format("outcome=left_after_failure account={}", account.id));
    r.final_action = "left";
    r.reason = fmt::format("Automated unsubscribe failed: {}. The message was left in place.", failure);
    co_return r;
  }
  auto trashed = co_await trash_message_after_unsubscribe(app, account, rq.message);
  if (!trashed) {
    log_stage("auto_trash_failed", fmt::format("account={} trash_err={}", account.id, spine::quote_for_log(trashed.error())));
    // Carries only the trash error; run_flow has already logged the unsubscribe failure itself
    // before it came here.
    co_return std::unexpected(
        fmt::format("Automated unsubscribe failed and trashing the message also failed: {}", trashed.error()));
  }
  log_stage("auto_done", fmt::format("outcome=trashed_after_failure account={}", account.id));
  r.final_action = "trashed";
  r.reason = fmt::format("Automated unsubscribe failed: {}. The message was trashed instead.", failure);
  co_return r;
}

// Why the link must not be visited, or nothing.
std::optional<std::pair<std::string, std::string>> unsafe_to_visit(const AutoUnsubscribeRequest& rq) {
  // The pair holds a short code for the log and the sentence for the user. The category is tested
  // first, so a spam message from an unauthenticated sender is reported as "spam_category".
  if (rq.category && is_spam_type_category(*rq.category))
    return std::pair{std::string("spam_category"),
                     fmt::format("Not unsubscribed: the message was classified as {}, and visiting its unsubscribe "
                                 "link would confirm your address to the sender.",
                                 *rq.category)};
  // Only a value equal to false refuses the visit.
  if (rq.inbound_authenticated == false)
    return std::pair{std::string("unauthenticated_sender"), std::string(kUnauthenticatedSenderNote)};
  return std::nullopt;
}

// A cancelled attempt did nothing the user asked for: the failure choice
// (trash it) is not applied, and the caller is told it was cancelled.
Answer cancelled_during_flow(const Account& account) {
  // Answers with the same kCancelled text as a cancel before the start, so the caller sees one
  // wording for both.
  log_stage("auto_cancelled", fmt::format("account={}", account.id));
  return std::unexpected(std::string(kCancelled));
}

// rq, steps and attempt live in the frame of auto_unsubscribe, which awaits this coroutine to its
// end. Each way out either returns a finished answer or an error text; the one-click failure alone
// goes on to the next method.
asio::awaitable<Answer> run_flow(spine::AppHandle app, const AutoUnsubscribeRequest& rq, UnsubscribeSteps& steps,
                                 const UnsubscribeAttempt& attempt) {
  log_stage("auto_start",
            fmt::format("account={} from={} subject={} links={} has_one_click={} mark_as_read={} on_failure={}",
                        rq.account_id, spine::quote_for_log(rq.from), spine::quote_for_log(rq.subject),
                        rq.unsubscribe_links.size(), rq.one_click_url ? "true" : "false",
                        rq.message.mark_as_read ? "true" : "false",
                        rq.on_failure == UnsubscribeFailureAction::Trash ? "Trash" : "Leave"));
  auto load = [app] { return accounts::load_accounts(app); };
  auto list = co_await rt::on_local(std::move(load));
  // A failed load counts as an empty list and therefore ends below as an account that was not
  // found.
  std::vector<Account> all = list ? std::move(*list) : std::vector<Account>{};
  auto it = std::ranges::find(all, rq.account_id, &Account::id);
  if (it == all.end()) {
    log_stage("auto_account_missing", fmt::format("account={}", rq.account_id));
    co_return std::unexpected(fmt::format("Account {} not found", rq.account_id));
  }
  // A copy with a lifetime of its own: the mail actions and failure handling take it by reference
  // across their awaits.
  const Account account = *it;

  // Comes before the one-click request as well as the browser, since both would contact the
  // sender. A refusal also returns before "unsubscribe_tried" is counted, and the post action is
  // not used for it.
  if (auto unsafe = unsafe_to_visit(rq)) {
    log_stage("auto_refused_unsafe", fmt::format("account={} reason={}", account.id, unsafe->first));
    // A refusal is a failed unsubscribe: the user's failure choice decides.
    AutoUnsubscribeResponse r;
    if (rq.on_failure == UnsubscribeFailureAction::Leave) {
      r.final_action = "left";
      r.reason = unsafe->second + " The message was left in place.";
      co_return r;
    }
    auto trashed = co_await trash_message_after_unsubscribe(app, account, rq.message);
    if (!trashed)
      co_return std::unexpected(fmt::format("{} Trashing the message also failed: {}", unsafe->second, trashed.error()));
    r.final_action = "trashed";
    r.reason = unsafe->second + " The message was trashed instead.";
    co_return r;
  }

  // Counted once for each attempt that gets this far, whichever method follows.
  // "unsubscribe_completed" is its counterpart and is emitted on either method's success, even if
  // the mail action afterwards fails.
  spine::emit_account_metric(app, account.id, "unsubscribe_tried");

  if (rq.one_click_url) {
    spine::emit_account_metric(app, account.id, "unsubscribe_one_click_tried");
    auto posted = co_await steps.one_click(*rq.one_click_url);
    // A successful request ends the flow here: no link is selected and no browser is started.
    if (posted) {
      auto post = co_await apply_post_action(app, account, rq);
      spine::emit_account_metric(app, account.id, "unsubscribe_one_click_succeeded");
      spine::emit_account_metric(app, account.id, "unsubscribe_completed");
      if (!post.error) log_stage("auto_done", fmt::format("outcome=one_click account={}", account.id));
      else
        log_stage("auto_one_click_trash_error",
                  fmt::format("account={} err={}", account.id, spine::quote_for_log(*post.error)));
      AutoUnsubscribeResponse r;
      r.final_action = "unsubscribed";
      r.selected_url = *rq.one_click_url;
      // The sentence becomes a clause after "but", so its first letter is lowered: "The message
      // could not be moved: ..." turns into "..., but the message could not be moved: ...".
      // front() needs a non-empty sentence, which each return of apply_post_action provides.
      r.reason = post.error ? fmt::format("Used one-click unsubscribe (RFC 8058), but {}{}",
                                          static_cast<char>(std::tolower(post.sentence.front())), post.sentence.substr(1))
                            : "Used one-click unsubscribe (RFC 8058). " + post.sentence;
      r.post_action_error = post.error;
      co_return r;
    }
    // Not final. The flow falls through to link selection, and the failure choice is applied only
    // if that or the browser fails as well.
    spine::emit_account_metric(app, account.id, "unsubscribe_one_click_failed");
    log_stage("auto_one_click_fallback", fmt::format("account={} err={}", account.id, spine::quote_for_log(posted.error())));
  }

  auto chosen = co_await steps.select_link(rq.from, rq.subject, rq.unsubscribe_links, rq.model_config);
  // Asked before the result is looked at, so a cancel wins over a selection error and the message
  // is not trashed.
  if (attempt.cancelled()) co_return cancelled_during_flow(account);
  if (!chosen) {
    log_stage("auto_select_failed", fmt::format("account={} err={}", account.id, spine::quote_for_log(chosen.error())));
    co_return co_await handle_unsubscribe_failure(app, account, rq, std::nullopt, chosen.error());
  }

  BrowserUnsubscribeRequest br;
  br.url = chosen->url;
  // Missing To or Cc headers are passed as empty text, which the function skips; the answer may be
  // empty, and then the browser request carries no address.
  br.fill_address = derive_unsubscribe_fill_address(account.email, rq.to.value_or(""), rq.cc.value_or(""));
  br.from = rq.from;
  br.subject = rq.subject;
  // The browser step gets the attempt itself, not just its flag, because it has to be woken by the
  // notifier while the page is open.
  auto browsed = co_await steps.browser(app, std::move(br), attempt);
  // Accepts the error text as well as the flag, so a step that merely answers kCancelled is
  // treated as a cancel too.
  if (!browsed && (attempt.cancelled() || browsed.error() == kCancelled)) co_return cancelled_during_flow(account);
  if (!browsed) {
    log_stage("auto_browser_failed", fmt::format("account={} url={} err={}", account.id, url_for_log(chosen->url),
                                                 spine::quote_for_log(browsed.error())));
    co_return co_await handle_unsubscribe_failure(app, account, rq, chosen->url, browsed.error());
  }
  auto post = co_await apply_post_action(app, account, rq);
  spine::emit_account_metric(app, account.id, "unsubscribe_completed");
  if (!post.error) log_stage("auto_done", fmt::format("outcome=browser_unsubscribed account={}", account.id));
  else
    log_stage("auto_post_browser_trash_error",
              fmt::format("account={} err={}", account.id, spine::quote_for_log(*post.error)));
  AutoUnsubscribeResponse r;
  r.final_action = "unsubscribed";
  r.selected_url = chosen->url;
  // The reason given by the link selection comes first, then the sentence about the mail action.
  r.reason = chosen->reason + " " + post.sentence;
  r.post_action_error = post.error;
  co_return r;
}

}  // namespace

// The real steps behind the flow. The arguments are passed on by move, while attempt stays a
// reference that must outlive the browser run. backlog_limit is not set here and keeps the value
// UnsubscribeSteps gives it.
UnsubscribeSteps default_unsubscribe_steps() {
  UnsubscribeSteps s;
  s.one_click = [](std::string url) { return try_one_click_unsubscribe(std::move(url)); };
  s.select_link = [](std::string from, std::string subject, std::vector<std::string> links,
                     model::ModelConfigInput config) {
    return select_unsubscribe_link(std::move(from), std::move(subject), std::move(links), std::move(config));
  };
  s.browser = [](spine::AppHandle app, BrowserUnsubscribeRequest request, const UnsubscribeAttempt& attempt) {
    return run_unsubscribe_browser(std::move(app), std::move(request), attempt);
  };
  return s;
}

// A missing value means leave, the choice that does not touch the message. The match is exact:
// "Trash" with a capital letter is an error.
std::expected<UnsubscribeFailureAction, std::string> decode_failure_action(const std::optional<std::string>& value) {
  if (!value || *value == "leave") return UnsubscribeFailureAction::Leave;
  if (*value == "trash") return UnsubscribeFailureAction::Trash;
  return std::unexpected(fmt::format("Invalid on_failure value {}: expected \"trash\" or \"leave\"", spine::quote_for_log(*value)));
}

// Has three kinds of result: an action, a success holding an empty optional for "none", and an
// error. A missing action is not "none" but the default, trash; callers must not mix up the two.
std::expected<std::optional<PostAction>, std::string> decode_post_action(const std::optional<std::string>& action,
                                                                         const std::optional<std::string>& folder) {
  if (!action) return PostAction{"trash", std::nullopt};
  // The inner optional is spelled out so that the result is a success without an action, not an
  // error.
  if (*action == "none") return std::optional<PostAction>{};
  for (const auto& w : kPostWords) {
    if (w.action != *action) continue;
    // Only these two actions keep a target. For "label", a folder of " News " becomes "News" and
    // one of blanks alone is an error; for "archive" a given folder is dropped.
    const bool targeted = *action == "move_to_folder" || *action == "label";
    std::optional<std::string> target;
    if (targeted && folder && !trim(*folder).empty()) target = std::string(trim(*folder));
    if (targeted && !target) return std::unexpected(fmt::format("Post-unsubscribe action {} needs a folder", *action));
    return PostAction{*action, target};
  }
  return std::unexpected(fmt::format("Invalid postAction value {}: expected \"none\", \"trash\", \"archive\", "
                                     "\"move_to_folder\", \"quarantine\" or \"label\"",
                                     spine::quote_for_log(*action)));
}

// Compares the whole trimmed name without regard to ASCII case: " Spam " matches, "not spam" does
// not.
bool is_spam_type_category(std::string_view category) {
  std::string c = lower_ascii(trim(category));
  return c == "spam" || c == "conference_spam";
}

// The entry point. An error that arises before run_flow starts leaves the message untouched: the
// failure choice is applied only inside the flow.
asio::awaitable<std::expected<AutoUnsubscribeResponse, std::string>> auto_unsubscribe(spine::AppHandle app,
                                                                                      AutoUnsubscribeRequest request,
                                                                                      UnsubscribeSteps steps) {
  // Registered before the wait for a permit, so that a cancel also reaches attempts still in the
  // queue. The guard inside attempt removes the entry on each way out of this coroutine.
  auto attempt = begin_unsubscribe_attempt(app, false, request.cancel_group);
  // Without state nothing was registered and there is no gate to wait at; the registration above
  // tolerates that by itself.
  if (!app.state) co_return std::unexpected(std::string("Failed to access unsubscribe attempts"));
  auto gate = app.state->unsubscribe_gate;
  auto waited = co_await wait_for_unsubscribe_permit(*gate, attempt.cancel, attempt.notify, steps.backlog_limit);
  if (!waited) {
    // Cancelled is the default text and a timeout replaces it. The seconds are cut, not rounded: a
    // limit of 90 500 ms is shown as 90s.
    std::string failure = kCancelled;
    if (waited.error() == PermitRefusal::TimedOut) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(steps.backlog_limit).count();
      log_stage("auto_backlog_full", fmt::format("account={} waited_secs={}", request.account_id, secs));
      failure = fmt::format("Unsubscribe backlog full: timed out after {}s waiting for a browser slot", secs);
    }
    log_stage("auto_cancelled_before_start",
              fmt::format("account={} err={}", request.account_id, spine::quote_for_log(failure)));
    co_return std::unexpected(failure);
  }
  // Held in this frame until the flow has ended. Declared after attempt, it is destroyed before
  // the attempt's guard unregisters the entry.
  auto permit = std::move(*waited);
  // The permit may win the wait just before a cancel arrives, so the flag is read once more before
  // anything is loaded or visited.
  if (attempt.cancelled()) {
    log_stage("auto_cancelled_after_permit", fmt::format("account={}", request.account_id));
    co_return std::unexpected(std::string(kCancelled));
  }
  // Awaited here instead of handed out, because request, steps, attempt and permit all belong to
  // this frame.
  co_return co_await run_flow(app, request, steps, attempt);
}

// Finds the form of the user's own address that the message was sent to, for a page that asks for
// it. With an account local part of "ann", a recipient "ann+news" at the same domain is returned
// with its tag. A recipient at another domain or with another base name is never returned.
std::optional<std::string> derive_unsubscribe_fill_address(std::string_view account_email, std::string_view to,
                                                           std::string_view cc) {
  const std::string own = lower_ascii(trim(account_email));
  const auto at = own.find('@');
  // Needs text on both sides of the first @; otherwise there is nothing to compare with.
  if (at == std::string::npos || at == 0 || at + 1 == own.size()) return std::nullopt;
  const std::string_view local = std::string_view(own).substr(0, at);
  const std::string_view domain = std::string_view(own).substr(at + 1);
  // Cuts at the first plus sign: "ann+news" gives "ann". Without one, find answers npos and substr
  // keeps the whole part.
  auto base = [](std::string_view l) { return l.substr(0, l.find('+')); };

  std::vector<std::string> candidates;
  // To is read before Cc, so among several tagged forms the one in To wins.
  for (std::string_view value : {to, cc}) {
    if (value.empty()) continue;
    // The innermost call runs first: encoded words, then quoted strings, then comments. An address
    // that merely appears in a display name is thus not taken for a recipient.
    auto cleaned = imap::strip_comments(imap::strip_quoted_strings(imap::strip_encoded_words(value)));
    for (auto& address : imap::extract_emails_from_header(cleaned)) candidates.push_back(std::move(address));
  }
  // An exact match anywhere wins, even if a tagged form stands earlier in the headers; that is why
  // this is a pass of its own.
  for (const auto& c : candidates)
    if (c == own) return c;
  for (const auto& c : candidates) {
    const auto c_at = c.find('@');
    if (c_at == std::string::npos) continue;
    std::string_view c_local = std::string_view(c).substr(0, c_at);
    // Both sides are reduced to their base, so an account address that itself has a tag also
    // matches the plain form.
    if (std::string_view(c).substr(c_at + 1) == domain && base(c_local) == base(local)) return c;
  }
  return std::nullopt;
}

}  // namespace unsubscribe
