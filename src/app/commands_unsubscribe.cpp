// The unsubscribe commands: automatic (one message) and manual (one
// subscription), and the cancel commands, each of which stops every running
// attempt of its own kind and leaves the other kind alone.
#include "app/commands.h"
#include "app/kept_messages.h"
#include "unsubscribe/attempts.h"
#include "unsubscribe/flows.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>

namespace app {

namespace {

constexpr const char* kAuto = "auto_unsubscribe";
constexpr const char* kManual = "unsubscribe_subscription";

// True for an integer from 0 to 4294967295. The signed test comes first, so -1 is refused before
// the unsigned read could turn it into a huge number. Null, strings and floating-point numbers
// fail the type test, so callers may pass null for a missing key.
bool is_u32(const json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= UINT32_MAX;
}

}  // namespace

// Groups the messages to keep by account. One bad entry refuses the whole list, so an entry is not
// silently skipped and its message left unprotected. For example, an entry with accountId "a", uid
// 7 and uidValidity 3 puts the pair (3, 7) into the uids of "a". The errors name the manual
// command whoever calls this.
std::expected<std::map<std::string, provider::KeptMessages>, json> read_kept_messages(const json& a) {
  std::map<std::string, provider::KeptMessages> out;
  // No list, a null list and an empty list all give an empty map. The contains test has to come
  // before the lookup, because operator[] on a const json object requires the key to exist.
  if (!a.is_object() || !a.contains("keep") || a["keep"].is_null()) return out;
  const json& list = a["keep"];
  if (!list.is_array()) return std::unexpected(args::invalid_value(kManual, "keep", "expected a sequence of messages"));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& m = list[i];
    auto bad = [i](std::string_view why) {
      return std::unexpected(args::invalid_value(kManual, "keep", fmt::format("message {}: {}", i, why)));
    };
    if (!m.is_object()) return bad("expected a map");
    auto account = m.find("accountId");
    if (account == m.end() || !account->is_string() || account->get_ref<const std::string&>().empty())
      return bad("`accountId` must be a non-empty string");
    // Creates the account's record on its first message and adds to it on later ones. If the entry
    // turns out bad below, the whole map is dropped with it.
    auto& kept = out[account->get<std::string>()];
    const bool by_uid = m.contains("uid") || m.contains("uidValidity");
    // Equal means both identities or neither were given, and both cases are refused. With uid and
    // messageId present this compares true with true; with only messageId it compares false with
    // true and goes on.
    if (by_uid == m.contains("messageId")) return bad("expected either `uid` with `uidValidity` or `messageId`");
    if (by_uid) {
      // A missing half becomes null and fails is_u32, so a uid without its uidValidity is refused
      // here.
      if (!is_u32(m.value("uid", json())) || !is_u32(m.value("uidValidity", json())))
        return bad("`uid` and `uidValidity` must both be unsigned 32-bit numbers");
      // UIDVALIDITY goes first in the pair. An IMAP UID identifies a message only together with
      // it, so swapping the two would keep the wrong message.
      kept.uids.emplace(m["uidValidity"].get<std::uint32_t>(), m["uid"].get<std::uint32_t>());
    } else {
      const json& id = m["messageId"];
      if (!id.is_string() || id.get_ref<const std::string&>().empty()) return bad("`messageId` must be a non-empty string");
      kept.ids.insert(id.get<std::string>());
    }
  }
  return out;
}

namespace {

// Shared by both cancel commands: the flag picks manual or automatic attempts, and the group is
// handed on unchanged. Success is answered with null.
CommandResult cancel_kind(const spine::AppHandle& h, bool manual, const std::optional<std::string>& group = std::nullopt) {
  auto r = unsubscribe::cancel_unsubscribe_attempts(h, manual, group);
  if (!r) return std::unexpected(OrderedJson(r.error()));
  return OrderedJson(nullptr);
}

// Reads the model settings for both unsubscribe commands; the command name only serves the error
// text.
std::expected<model::ModelConfigInput, json> model_config(const json& a, const char* command) {
  auto value = args::object(a, "modelConfig", command);
  // args::object refuses arrays, but an array is let through so that read_model_config judges it.
  // A missing key, null or a plain value returns here, which also guarantees that the key exists
  // for the lookup below.
  if (!value && !(a.is_object() && a.contains("modelConfig") && a["modelConfig"].is_array()))
    return std::unexpected(value.error());
  auto config = model::read_model_config(a["modelConfig"]);
  if (!config) return std::unexpected(args::invalid_value(command, "modelConfig", config.error()));
  return *config;
}

// Fills the request field by field and stops at the first failure, so the order of the reads
// decides which error the interface sees when several arguments are wrong.
std::expected<unsubscribe::AutoUnsubscribeRequest, json> read_auto(const json& a) {
  unsubscribe::AutoUnsubscribeRequest r;
  // Only presence and type are checked here; the word itself is decoded at the end. A numeric
  // onFailure is therefore reported ahead of a missing accountId, but a word the decoder refuses
  // is reported after it.
  auto on_failure = args::opt_text(a, "onFailure", kAuto);
  if (!on_failure) return std::unexpected(on_failure.error());
  auto account = args::text(a, "accountId", kAuto);
  if (!account) return std::unexpected(account.error());
  r.account_id = std::move(*account);
  auto seq = args::u32(a, "seq", kAuto);
  if (!seq) return std::unexpected(seq.error());
  r.message.seq = *seq;
  for (auto [key, field] : {std::pair{"uid", &r.message.uid}, std::pair{"uidValidity", &r.message.uid_validity}}) {
    auto v = args::opt_u32(a, key, kAuto);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  for (auto [key, field] : {std::pair{"messageId", &r.message.message_id}, std::pair{"threadId", &r.message.thread_id},
                            std::pair{"internetMessageId", &r.message.internet_message_id},
                            std::pair{"oneClickUnsubscribeUrl", &r.one_click_url}, std::pair{"to", &r.to},
                            std::pair{"cc", &r.cc}, std::pair{"category", &r.category}}) {
    auto v = args::opt_text(a, key, kAuto);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  for (auto [key, field] : {std::pair{"from", &r.from}, std::pair{"subject", &r.subject}}) {
    auto v = args::text(a, key, kAuto);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto links = args::text_list(a, "unsubscribeLinks", kAuto);
  if (!links) return std::unexpected(links.error());
  r.unsubscribe_links = std::move(*links);
  auto mark = args::boolean(a, "markAsRead", kAuto);
  if (!mark) return std::unexpected(mark.error());
  r.message.mark_as_read = *mark;
  // Left out or null means false, so the action reaches the whole thread only when asked to.
  auto thread = args::opt_boolean(a, "applyToThread", kAuto);
  if (!thread) return std::unexpected(thread.error());
  r.message.apply_to_thread = thread->value_or(false);
  auto authenticated = args::opt_boolean(a, "inboundAuthenticated", kAuto);
  if (!authenticated) return std::unexpected(authenticated.error());
  // null or left out: nothing is known of the sender (the provider said
  // nothing, or the record is older than verdicts). Only a verdict of false
  // keeps a link from being visited; an unknown is never read as one.
  r.inbound_authenticated = *authenticated;
  auto group = args::opt_text(a, "cancelGroup", kAuto);
  if (!group) return std::unexpected(group.error());
  r.cancel_group = group->value_or("");
  auto config = model_config(a, kAuto);
  if (!config) return std::unexpected(config.error());
  r.model_config = std::move(*config);
  auto post = args::opt_text(a, "postAction", kAuto);
  if (!post) return std::unexpected(post.error());
  auto post_folder = args::opt_text(a, "postFolder", kAuto);
  if (!post_folder) return std::unexpected(post_folder.error());
  // The refusals below are the command's own errors, not argument errors.
  auto failure = unsubscribe::decode_failure_action(*on_failure);
  if (!failure) return std::unexpected(json(failure.error()));
  r.on_failure = *failure;
  // The action and its folder are decoded together, after both have passed their type checks.
  auto post_action = unsubscribe::decode_post_action(*post, *post_folder);
  if (!post_action) return std::unexpected(json(post_action.error()));
  r.post_action = std::move(*post_action);
  return r;
}

// selectedUrl and reason are always present, as null when there is no value, while postActionError
// appears only when there is such an error. Code reading the answer has to allow for both forms.
OrderedJson response_json(const unsubscribe::AutoUnsubscribeResponse& r) {
  OrderedJson out = OrderedJson::object();
  out["success"] = r.success;
  out["finalAction"] = r.final_action;
  out["selectedUrl"] = r.selected_url ? OrderedJson(*r.selected_url) : OrderedJson(nullptr);
  out["reason"] = r.reason ? OrderedJson(*r.reason) : OrderedJson(nullptr);
  if (r.post_action_error) out["postActionError"] = *r.post_action_error;
  return out;
}

// An argument error returns before the flow is created. The request is moved into the flow and
// must not be read afterwards.
asio::awaitable<CommandResult> auto_unsubscribe_command(spine::AppHandle h, json a) {
  auto request = read_auto(a);
  if (!request) co_return std::unexpected(request.error());
  auto run = unsubscribe::auto_unsubscribe(h, std::move(*request));
  auto answer = co_await std::move(run);
  if (!answer) co_return std::unexpected(OrderedJson(answer.error()));
  co_return response_json(*answer);
}

// Reads its arguments in order like read_auto, then runs the flow and reports what it did,
// including the messages it moved to the trash.
asio::awaitable<CommandResult> unsubscribe_subscription_command(spine::AppHandle h, json a) {
  unsubscribe::UnsubscribeSubscriptionRequest r;
  for (auto [key, field] : {std::pair{"senderEmail", &r.sender_email}, std::pair{"sampleFrom", &r.sample_from},
                            std::pair{"sampleSubject", &r.sample_subject}}) {
    auto v = args::text(a, key, kManual);
    if (!v) co_return std::unexpected(v.error());
    *field = std::move(*v);
  }
  auto kind = args::opt_text(a, "deliveryKind", kManual);
  if (!kind) co_return std::unexpected(kind.error());
  r.delivery_kind = std::move(*kind);
  auto links = args::text_list(a, "unsubscribeLinks", kManual);
  if (!links) co_return std::unexpected(links.error());
  r.unsubscribe_links = std::move(*links);
  auto authenticated = args::opt_boolean(a, "inboundAuthenticated", kManual);
  if (!authenticated) co_return std::unexpected(authenticated.error());
  r.inbound_authenticated = *authenticated;
  auto clean_up = args::opt_boolean(a, "cleanUp", kManual);
  if (!clean_up) co_return std::unexpected(clean_up.error());
  // Clean-up is on unless the caller sends false; a missing or null cleanUp gives true.
  r.clean_up = clean_up->value_or(true);
  // A malformed keep list ends the command before the flow starts, so no clean-up runs with an
  // incomplete list.
  auto keep = read_kept_messages(a);
  if (!keep) co_return std::unexpected(keep.error());
  r.keep = std::move(*keep);
  auto config = model_config(a, kManual);
  if (!config) co_return std::unexpected(config.error());
  r.model_config = std::move(*config);
  auto run = unsubscribe::unsubscribe_subscription(h, std::move(r));
  auto answer = co_await std::move(run);
  // This covers a run that gave no answer at all. An error carried inside the answer is reported
  // below in a normal reply, beside the trashed messages.
  if (!answer) co_return std::unexpected(OrderedJson(answer.error()));
  OrderedJson out = OrderedJson::object();
  out["unsubscribedUrl"] = answer->unsubscribed_url ? OrderedJson(*answer->unsubscribed_url) : OrderedJson(nullptr);
  out["trashedCount"] = answer->trashed_count;
  out["unsubscribeOk"] = answer->unsubscribe_ok;
  out["error"] = answer->error ? OrderedJson(*answer->error) : OrderedJson(nullptr);
  // Each by the identity the page keys the message by: the UID with its
  // UIDVALIDITY, else the service's id.
  OrderedJson trashed = OrderedJson::array();
  for (const auto& t : answer->trashed) {
    OrderedJson m = OrderedJson::object();
    m["accountId"] = t.account_id;
    // Parts without a value are left out rather than sent as null, so the keys present show which
    // identity the message has.
    if (t.message.uid) m["uid"] = *t.message.uid;
    if (t.message.uid_validity) m["uidValidity"] = *t.message.uid_validity;
    if (t.message.id) m["messageId"] = *t.message.id;
    trashed.push_back(std::move(m));
  }
  out["trashed"] = std::move(trashed);
  co_return out;
}

}  // namespace

// The two unsubscribe runs are tasks because they wait on other work. The cancel commands are
// sync, so they are carried out within the dispatch call itself and need not queue behind a
// running attempt.
void register_unsubscribe_commands(Dispatcher& d) {
  d.register_task(kAuto, auto_unsubscribe_command);
  d.register_task(kManual, unsubscribe_subscription_command);
  d.register_sync("cancel_unsubscribe_subscription",
                  [](const spine::AppHandle& h, const json&) { return cancel_kind(h, true); });
  // The optional group goes along as it came, so a missing or null group reaches the cancel call
  // as no value.
  d.register_sync("cancel_automatic_unsubscribes", [](const spine::AppHandle& h, const json& a) -> CommandResult {
    auto group = args::opt_text(a, "group", "cancel_automatic_unsubscribes");
    if (!group) return std::unexpected(group.error());
    return cancel_kind(h, false, *group);
  });
}

}  // namespace app
