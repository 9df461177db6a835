/*
 * Maps a provider kind to its implementation and gives that implementation's base class its
 * defaults. for_kind hands out the installed object or, failing that, a plain MailProvider, so an
 * unsupported operation reaches the caller as an ordinary error value instead of a null pointer.
 * Most defaults just refuse, but apply_actions loops over the virtual apply_action, and
 * fetch_message_body chains get_valid_token and fetch_listed, so overriding those changes these
 * too. Both maps are read and written under registry_mutex.
 */
#include "provider/provider.h"

#include "account_list/provider_kinds.h"

#include <map>
#include <mutex>

namespace provider {

namespace {

std::mutex registry_mutex;
// std::less<> lets find take a string_view without building a std::string first.
std::map<std::string, std::shared_ptr<MailProvider>, std::less<>> registry;
// Kept apart from registry so that install never reports such a stand-by object as an
// implementation it replaced.
std::map<std::string, std::shared_ptr<MailProvider>, std::less<>> fallbacks;

template <class T>
std::expected<T, std::string> refused(const MailProvider& p) {
  return std::unexpected(p.unavailable());
}

}  // namespace

// The name is worked out from kind_, since the parameter has been moved from by then. This relies
// on kind_ being declared before display_name_.
MailProvider::MailProvider(std::string kind) : kind_(std::move(kind)), display_name_(accounts::provider_display_name(kind_)) {}

std::string MailProvider::unavailable() const { return display_name_ + " support is not available in this build"; }

std::expected<void, std::string> MailProvider::start_sign_in(const spine::AppHandle&, FinishSignIn,
                                                            std::optional<std::string>) {
  return std::unexpected(display_name_ + " sign-in is not available in this build");
}

Result<std::string> MailProvider::get_valid_token(spine::AppHandle, accounts::Account) {
  co_return refused<std::string>(*this);
}

Result<std::vector<ListedMessage>> MailProvider::list_inbox(std::string, std::uint32_t, std::uint32_t) {
  co_return refused<std::vector<ListedMessage>>(*this);
}

asio::awaitable<ListedFetch> MailProvider::fetch_listed(std::string, ListedMessage, std::string) {
  // Success with an empty optional, not an error: a caller sees a message left out, while
  // fetch_message_body turns the same answer into a failure.
  co_return std::optional<accounts::InboxMessage>{};
}

asio::awaitable<std::expected<FetchedInbox, FetchFailure>> MailProvider::fetch_inbox(
    spine::AppHandle, accounts::Account, std::uint32_t, ProgressShare) {
  co_return std::unexpected(FetchFailure{unavailable(), unavailable()});
}

Result<std::uint64_t> MailProvider::inbox_count(spine::AppHandle, accounts::Account) {
  co_return refused<std::uint64_t>(*this);
}

Result<void> MailProvider::apply_action(spine::AppHandle, accounts::Account, MailActionRequest) {
  co_return refused<void>(*this);
}

asio::awaitable<std::vector<std::expected<void, std::string>>> MailProvider::apply_actions(
    spine::AppHandle h, accounts::Account account, std::vector<MailActionRequest> requests) {
  // A failed request does not stop the ones after it, so out[i] belongs to requests[i]: if the
  // second of three fails, the result is done, error, done.
  std::vector<std::expected<void, std::string>> out;
  out.reserve(requests.size());
  for (auto& request : requests) {
    // h and account are copied because later requests need them again; each request is used once
    // and can be moved.
    auto one = apply_action(h, account, std::move(request));
    out.push_back(co_await std::move(one));
  }
  co_return out;
}

Result<std::uint32_t> MailProvider::mark_unread_read(spine::AppHandle, accounts::Account) {
  co_return refused<std::uint32_t>(*this);
}

std::vector<TrashedMessage> trashed_by_id(std::vector<std::string> ids) {
  std::vector<TrashedMessage> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back({std::nullopt, std::nullopt, std::move(id)});
  return out;
}

Result<std::vector<TrashedMessage>> MailProvider::trash_from_sender(spine::AppHandle, accounts::Account, std::string, KeptMessages) {
  co_return refused<std::vector<TrashedMessage>>(*this);
}

Result<SentRecipients> MailProvider::message_exists_in_sent(spine::AppHandle, accounts::Account, std::string) {
  co_return refused<SentRecipients>(*this);
}

Result<MessageBody> MailProvider::fetch_message_body(spine::AppHandle h, accounts::Account account, MessageRef ref) {
  // A provider that does not fetch by listing has to override this operation to offer it.
  if (!fetches_by_listing()) co_return refused<MessageBody>(*this);
  if (!ref.id || ref.id->empty()) co_return std::unexpected(std::string("The message has no id to fetch it by."));
  auto token_task = get_valid_token(h, account);
  auto token = co_await std::move(token_task);
  if (!token) co_return std::unexpected(token.error());
  // Only the id is known here, so the entry's is_read stays false and its received_date_time
  // empty.
  auto read_task = fetch_listed(std::move(*token), ListedMessage{*ref.id}, account.id);
  auto read = co_await std::move(read_task);
  if (!read) co_return std::unexpected(read.error());
  // The outer expected held no error, but the optional inside it may still be empty, so both
  // layers are tested before the body is taken.
  if (!*read) co_return std::unexpected(std::string("The message could not be read."));
  co_return MessageBody{std::move((*read)->body), std::move((*read)->content_headers)};
}

Result<std::vector<accounts::SubscriptionCandidate>> MailProvider::scan_subscriptions(spine::AppHandle,
                                                                                      accounts::Account,
                                                                                      std::uint32_t, ProgressShare) {
  co_return refused<std::vector<accounts::SubscriptionCandidate>>(*this);
}

// No objection by default, so a provider without a reply transport is refused only later, by
// send_reply.
std::optional<std::string> MailProvider::reply_precondition(const accounts::Account&) const { return std::nullopt; }

Result<std::string> MailProvider::send_reply(spine::AppHandle, accounts::Account, OutgoingReply) {
  co_return std::unexpected("Unsupported provider for send: " + kind());
}

Result<ContactRead> MailProvider::read_contacts(spine::AppHandle, accounts::Account, ContactProgress) {
  co_return refused<ContactRead>(*this);
}

std::optional<spine::TaskHandle> MailProvider::start_watcher(const spine::AppHandle&, const accounts::Account&) {
  return std::nullopt;
}

asio::awaitable<void> MailProvider::revoke_on_removal(spine::AppHandle, accounts::Account) { co_return; }

std::shared_ptr<MailProvider> for_kind(std::string_view kind) {
  std::lock_guard lock(registry_mutex);
  // The caller shares ownership, so an object that is replaced or uninstalled meanwhile lives
  // until its last user lets go.
  if (auto it = registry.find(kind); it != registry.end()) return it->second;
  // For a kind not asked for before, operator[] adds a null slot that the next line fills; later
  // calls get the same object back.
  auto& fallback = fallbacks[std::string(kind)];
  if (!fallback) fallback = std::make_shared<MailProvider>(std::string(kind));
  return fallback;
}

std::shared_ptr<MailProvider> install(std::shared_ptr<MailProvider> implementation) {
  std::lock_guard lock(registry_mutex);
  // A new kind gets a null slot here, which is why install answers null when nothing was replaced.
  // The kind is read before the pointer is moved.
  auto& slot = registry[implementation->kind()];
  return std::exchange(slot, std::move(implementation));
}

void uninstall(std::string_view kind) {
  std::lock_guard lock(registry_mutex);
  if (auto it = registry.find(kind); it != registry.end()) registry.erase(it);
}

}  // namespace provider
