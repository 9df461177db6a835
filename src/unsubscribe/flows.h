// The two unsubscribe commands: automatic (one message: one-click POST, else
// a chosen link in the browser, then the message dealt with once) and manual
// (one subscription the user picked: the browser, then the subscription
// sender's inbox mail trashed in every enabled account). Both register an attempt and
// hold one of the two shared permits while they work.
// Never visits a link for a spam-type category or an unauthenticated sender:
// a visit would confirm the address to whoever sent the mail.
#pragma once
#include "model/model_client.h"
#include "provider/provider.h"
#include "spine/app_handle.h"
#include "unsubscribe/attempts.h"
#include "unsubscribe/browser.h"
#include "unsubscribe/link_choice.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unsubscribe {

using OneClickStep = std::function<asio::awaitable<std::expected<void, std::string>>(std::string url)>;
using LinkChoiceStep = std::function<asio::awaitable<std::expected<ChosenLink, std::string>>(
    std::string from, std::string subject, std::vector<std::string> links, model::ModelConfigInput config)>;
using BrowserStep = std::function<asio::awaitable<std::expected<void, std::string>>(
    spine::AppHandle app, BrowserUnsubscribeRequest request, const UnsubscribeAttempt& attempt)>;

// The steps that reach outside the program; tests replace the browser only
// where a real browser would be needed.
struct UnsubscribeSteps {
  OneClickStep one_click;
  LinkChoiceStep select_link;
  BrowserStep browser;
  std::chrono::steady_clock::duration backlog_limit = std::chrono::seconds(30);
};
UnsubscribeSteps default_unsubscribe_steps();

enum class UnsubscribeFailureAction { Trash, Leave };

// "trash", "leave", absent → Leave; anything else is refused with
// `Invalid on_failure value "…": expected "trash" or "leave"`.
std::expected<UnsubscribeFailureAction, std::string> decode_failure_action(const std::optional<std::string>& value);

// What is done to the message after a successful unsubscribe: one mail
// action, or nothing ("none").
struct PostAction {
  std::string action;                 // "trash", "archive", "move_to_folder", "quarantine", "label"
  std::optional<std::string> folder;  // folder or label name
};
// "none" → nothing; absent → trash; a mail action word → that action.
std::expected<std::optional<PostAction>, std::string> decode_post_action(const std::optional<std::string>& action,
                                                                         const std::optional<std::string>& folder);

struct MessageRef {
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::string> message_id;
  std::optional<std::string> thread_id;
  // The Message-ID header where message_id is the provider's API id.
  std::optional<std::string> internet_message_id;
  bool mark_as_read = false;
  bool apply_to_thread = false;
};

struct AutoUnsubscribeRequest {
  std::string account_id;
  MessageRef message;
  std::string from;
  std::string subject;
  std::vector<std::string> unsubscribe_links;
  std::optional<std::string> one_click_url;
  std::optional<std::string> to;
  std::optional<std::string> cc;
  model::ModelConfigInput model_config;
  UnsubscribeFailureAction on_failure = UnsubscribeFailureAction::Leave;
  std::optional<PostAction> post_action = PostAction{"trash", std::nullopt};
  // What the triage knows of the message; either can forbid the visit.
  // nullopt: nothing is known of the sender's authentication.
  std::optional<std::string> category;
  std::optional<bool> inbound_authenticated;
  // The caller's name for its attempts, so that its cancel stops only them.
  std::string cancel_group;
};

struct AutoUnsubscribeResponse {
  bool success = true;
  std::string final_action;  // "unsubscribed", "left", "trashed"
  std::optional<std::string> selected_url;
  std::optional<std::string> reason;
  // The unsubscribe stood but the mail action after it failed.
  std::optional<std::string> post_action_error;
};

// Categories whose senders must never learn that the address is read.
bool is_spam_type_category(std::string_view category);

asio::awaitable<std::expected<AutoUnsubscribeResponse, std::string>> auto_unsubscribe(
    spine::AppHandle app, AutoUnsubscribeRequest request, UnsubscribeSteps steps = default_unsubscribe_steps());

// The address the browser may type into an e-mail field: one the message
// was sent to that is the account's own, or its plus-addressed form.
std::optional<std::string> derive_unsubscribe_fill_address(std::string_view account_email, std::string_view to,
                                                           std::string_view cc);

// Why the links of mail that failed authentication are not visited.
inline constexpr std::string_view kUnauthenticatedSenderNote =
    "Not unsubscribed: the sender's mail is not authenticated, and visiting its unsubscribe link would confirm your "
    "address to whoever sent it.";

struct UnsubscribeSubscriptionRequest {
  // The subscription's key: a list's id, the group address it was sent to,
  // or a direct sender's address. A sample From may be anyone who posted to
  // a list.
  std::string sender_email;
  // "direct", "group" or "list": only a direct sender's own mail is cleaned
  // up, so a co-recipient's address or a List-Id never becomes one to trash.
  std::optional<std::string> delivery_kind;
  std::string sample_from;
  std::string sample_subject;
  std::vector<std::string> unsubscribe_links;
  // false: the sender failed authentication, and its links are not visited.
  std::optional<bool> inbound_authenticated;
  // false: the user kept some of the sender's mail as it is, so none of it
  // is cleaned up after the unsubscribe.
  bool clean_up = true;
  // What the user kept as it is, by account id: the clean-up leaves it,
  // wherever it is among the sender's mail.
  std::map<std::string, provider::KeptMessages> keep;
  model::ModelConfigInput model_config;
};

// One message the clean-up trashed, and the account it was in.
struct TrashedRef {
  std::string account_id;
  provider::TrashedMessage message;
};

struct UnsubscribeSubscriptionResponse {
  std::optional<std::string> unsubscribed_url;
  std::uint32_t trashed_count = 0;
  // What the clean-up trashed, as each provider named it moved.
  std::vector<TrashedRef> trashed;
  bool unsubscribe_ok = false;
  std::optional<std::string> error;
};

asio::awaitable<std::expected<UnsubscribeSubscriptionResponse, std::string>> unsubscribe_subscription(
    spine::AppHandle app, UnsubscribeSubscriptionRequest request, UnsubscribeSteps steps = default_unsubscribe_steps());

// The address whose inbox mail the manual clean-up may trash: the
// subscription's own key when it is a plain mailbox address; a List-Id key
// gives none.
std::optional<std::string> cleanup_target_for(std::string_view sender_email);
// The same, for a subscription the user chose to unsubscribe from: only a
// direct sender that is the sample's own From address has its mail cleaned
// up; the reason for the log line when there is none.
std::expected<std::string, std::string_view> cleanup_target_for(const UnsubscribeSubscriptionRequest& request);

// Some("…") (escaped as quote_for_log does) or None, for the done line.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace unsubscribe
