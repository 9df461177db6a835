#include "imap/actions.h"

#include "account_list/provider_kinds.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <type_traits>
#include <vector>

namespace imap {

namespace {

constexpr std::string_view kNoTrustedUid =
    "Cannot locate message: no Message-ID and no matching UIDVALIDITY to trust the supplied UID";
constexpr std::string_view kSeen = "+FLAGS (\\Seen)";
constexpr std::string_view kDeleted = "+FLAGS (\\Deleted)";

struct Target {
  std::uint32_t seq = 0;
  std::uint32_t uid = 0;
  bool confirmed = false;  // a search on this session found it just now
};

bool reports_expunge(const imap_client::CommandResult& result);

// One client call under the panic guard; the client's error becomes its
// description text.
template <class F>
auto call(std::string_view label, Session& session, F&& f) {
  using T = typename std::invoke_result_t<F&, Session&>::value_type;
  using R = std::expected<T, std::string>;
  return run_imap(label, session, [&](Session& s) -> R {
    auto r = f(s);
    if (!r) return std::unexpected(r.error().message);
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  });
}

std::optional<std::uint64_t> widen(std::optional<std::uint32_t> v) {
  return v ? std::optional<std::uint64_t>(*v) : std::nullopt;
}

bool has_atom(const std::vector<std::string>& capabilities, std::string_view atom) {
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) {
    return std::equal(c.begin(), c.end(), atom.begin(), atom.end(),
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  });
}

bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

bool is_known_action(std::string_view action) {
  return action == "archive" || action == "trash" || action == "move_to_folder" || action == "quarantine" ||
         action == "label";
}

// INBOX selected and what the capabilities allow, as every action begins.
struct Selected {
  std::optional<std::uint32_t> uid_validity;
  bool supports_move = false;
  bool supports_uidplus = false;
};

class Action {
 public:
  // folders: those a move on this session has already reached, which need
  // no CREATE first.
  Action(Session& session, const ActionRequest& rq, std::set<std::string>& folders)
      : s_(session), rq_(rq), folders_(folders) {}

  void log(std::string_view stage, std::string_view detail) const { log_imap(stage, std::nullopt, rq_.email, detail); }

  std::expected<Target, std::string> choose_message(std::optional<std::uint32_t> current_validity) {
    if (rq_.uid && rq_.uid_validity && current_validity && *rq_.uid_validity == *current_validity)
      return Target{rq_.seq, *rq_.uid};
    if (!rq_.message_id || is_blank(*rq_.message_id)) {
      log("action.uid_refused", fmt::format("seq={} uid={} uid_validity={} current_uid_validity={} action={}", rq_.seq,
                                            format_optional(widen(rq_.uid)), format_optional(widen(rq_.uid_validity)),
                                            format_optional(widen(current_validity)), rq_.action));
      return std::unexpected(std::string(kNoTrustedUid));
    }
    auto quoted = imap_quoted_message_id(*rq_.message_id);
    if (!quoted) {
      log("action.invalid_message_id", "error=" + quoted.error());
      return std::unexpected("Cannot locate message: " + quoted.error());
    }
    // Without both UIDVALIDITYs the UID counts only if the server confirms
    // that it still carries this Message-ID.
    if (rq_.uid && (!rq_.uid_validity || !current_validity)) {
      auto criteria = fmt::format("UID {} HEADER Message-ID {}", *rq_.uid, *quoted);
      auto hits = call("UID SEARCH", s_, [&](Session& s) { return s.uid_search(criteria); });
      if (hits) {
        bool matched = std::find(hits->begin(), hits->end(), *rq_.uid) != hits->end();
        log("action.uid_cross_check", fmt::format("uid={} matched={}", *rq_.uid, matched));
        if (matched) return Target{rq_.seq, *rq_.uid, true};
      } else {
        log("action.uid_cross_check_error", fmt::format("uid={} error={}", *rq_.uid, hits.error()));
      }
    }
    auto found = search_by_message_id_and_resolve(s_, rq_.email, rq_.seq, *quoted);
    if (!found) return std::unexpected(found.error());
    if (!found->second) return std::unexpected(std::string("Could not locate message in mailbox"));
    return Target{found->first, *found->second, true};
  }

  // The lines of a move that went out with other messages in one command.
  void report_moved(Target target, const std::string& dest) {
    t_ = target;
    log("action.move", fmt::format("moving uid={} to folder={} supports_move=true", t_.uid, dest));
    log("action.move.done", fmt::format("uid={} folder={}", t_.uid, dest));
    log_move_done(dest);
  }

  std::expected<void, std::string> run(Target target, const Selected& selected) {
    t_ = target;
    const bool supports_move = selected.supports_move;
    supports_uidplus_ = selected.supports_uidplus;
    set_ = std::to_string(target.uid);
    const std::string& action = rq_.action;
    if (action == "archive") return move_to("Archive", supports_move);
    if (action == "trash") return move_to(accounts::provider_trash_folder_name(rq_.provider), supports_move);
    if (action == "move_to_folder" || action == "quarantine") {
      if (!rq_.folder) return std::unexpected(std::string("No destination folder specified"));
      return move_to(*rq_.folder, supports_move);
    }
    // "label"
    if (rq_.label && !is_blank(*rq_.label)) return copy_to_label(*rq_.label);
    if (rq_.mark_as_read)
      if (auto seen = store(kSeen); !seen) return std::unexpected("UID STORE seen: " + seen.error());
    log_label_done();
    return {};
  }

 private:
  std::expected<std::vector<imap_client::Fetch>, std::string> store(std::string_view query) {
    return call("UID STORE", s_, [&](Session& s) { return s.uid_store(set_, query); });
  }

  // A UID MOVE or UID COPY of a message that has gone answers OK all the
  // same: with UIDPLUS the COPYUID answer names what was copied; without
  // it the UID is looked for first.
  std::expected<void, std::string> still_there() {
    if (supports_uidplus_ || t_.confirmed) return {};
    auto hits = call("UID SEARCH", s_, [&](Session& s) { return s.uid_search("UID " + set_); });
    if (!hits) return std::unexpected("UID SEARCH: " + hits.error());
    if (std::find(hits->begin(), hits->end(), t_.uid) != hits->end()) return {};
    return gone();
  }

  std::unexpected<std::string> gone() const {
    log("action.gone", fmt::format("uid={} uidplus={}", t_.uid, supports_uidplus_));
    return std::unexpected(std::string(provider::kMessageGone));
  }

  enum class Transfer { done, gone, not_moved };

  // "UID MOVE" or "UID COPY" of the message, and whether the server's answer
  // shows it was there. COPYUID is only a SHOULD: a destination without
  // lasting UIDs leaves it out, and the source UID tells instead. A copied
  // message still in INBOX was there when it was copied; a moved one was
  // there when its expunge came back with the move, and one still in INBOX
  // was not moved at all.
  std::expected<Transfer, std::string> transfer(std::string_view command, const imap_client::MailboxName& mailbox) {
    auto r = call(command, s_,
                  [&](Session& s) { return s.run_command(fmt::format("{} {} {}", command, set_, mailbox.wire())); });
    if (!r) return std::unexpected(r.error());
    if (!supports_uidplus_) return Transfer::done;
    if (auto sources = copyuid_sources(*r)) return in_uid_set(*sources, t_.uid) ? Transfer::done : Transfer::gone;
    const bool move = command == "UID MOVE";
    auto hits = call("UID SEARCH", s_, [&](Session& s) { return s.uid_search("UID " + set_); });
    if (!hits) return std::unexpected(fmt::format("{} sent no COPYUID; UID SEARCH: {}", command, hits.error()));
    const bool in_inbox = std::find(hits->begin(), hits->end(), t_.uid) != hits->end();
    log("action.no_copyuid", fmt::format("uid={} command={} in_inbox={}", t_.uid, command, in_inbox));
    if (!move) return in_inbox ? Transfer::done : Transfer::gone;
    if (in_inbox) return Transfer::not_moved;
    return reports_expunge(*r) ? Transfer::done : Transfer::gone;
  }

  void log_label_done() const {
    log("action.done", fmt::format("provider={} seq={} uid={} action=label", rq_.provider, t_.seq, t_.uid));
  }

  std::expected<void, std::string> copy_to_label(const std::string& label) {
    log("action.label", fmt::format("copying uid={} to label={}", t_.uid, label));
    auto mailbox = imap_mailbox(label);
    if (!mailbox) return std::unexpected(mailbox.error());
    (void)call("CREATE", s_, [&](Session& s) { return s.create(*mailbox); });  // it may exist already
    if (auto there = still_there(); !there) return there;
    auto copied = transfer("UID COPY", *mailbox);
    if (!copied) return std::unexpected(fmt::format("UID COPY to {}: {}", label, copied.error()));
    if (*copied != Transfer::done) return gone();
    // After the copy, so that the copy keeps the flags it had.
    if (rq_.mark_as_read)
      if (auto seen = store(kSeen); !seen) return std::unexpected("UID STORE seen: " + seen.error());
    log_label_done();
    return {};
  }

  std::expected<void, std::string> move_to(const std::string& dest, bool supports_move) {
    auto mailbox = imap_mailbox(dest);
    if (!mailbox) return std::unexpected(mailbox.error());
    const bool assumed = folders_.contains(dest);
    auto create = [&] { (void)call("CREATE", s_, [&](Session& s) { return s.create(*mailbox); }); };  // it may exist already
    if (!assumed) create();
    if (auto there = still_there(); !there) return there;
    std::string uid_detail = fmt::format("uid={}", t_.uid);
    std::optional<std::string> move_error;

    if (supports_move) {
      if (rq_.mark_as_read)
        if (auto seen = store(kSeen); !seen)
          log("action.move.store_seen.failed", fmt::format("uid={} error={}", t_.uid, seen.error()));
      log("action.move", fmt::format("moving uid={} to folder={} supports_move=true", t_.uid, dest));
      auto move = [&] { return transfer("UID MOVE", *mailbox); };
      auto moved = move();
      // The folder may have gone since the last move: made again, as
      // every move without a known folder does first.
      if (!moved && assumed && s_.usable()) {
        folders_.erase(dest);
        create();
        moved = move();
      }
      if (moved) folders_.insert(dest);
      if (moved && *moved == Transfer::gone) return gone();
      if (moved && *moved == Transfer::done) {
        log("action.move.done", fmt::format("uid={} folder={}", t_.uid, dest));
        log_move_done(dest);
        return {};
      }
      move_error = moved ? std::string("answered OK but the message stayed in INBOX") : moved.error();
      log("action.move.failed",
          fmt::format("uid={} folder={} error={}; falling back to copy/delete", t_.uid, dest, *move_error));
    }

    log("action.copy_delete", fmt::format("uid_copy uid={} to folder={} mark_as_read={}", t_.uid, dest, rq_.mark_as_read));
    if (rq_.mark_as_read) {
      log("action.copy_delete.uid_store_seen.start", uid_detail);
      if (auto seen = store(kSeen); !seen)
        log("action.copy_delete.uid_store_seen.failed", fmt::format("uid={} error={}", t_.uid, seen.error()));
      else
        log("action.copy_delete.uid_store_seen.done", uid_detail);
    }
    std::string folder_detail = fmt::format("uid={} folder={}", t_.uid, dest);
    log("action.copy_delete.uid_copy.start", folder_detail);
    auto copied = transfer("UID COPY", *mailbox);
    if (!copied) {
      // The move is what was asked for; the copy only stood in for it.
      if (move_error)
        return std::unexpected(fmt::format("UID MOVE to {}: {}; then UID COPY: {}", dest, *move_error, copied.error()));
      return std::unexpected(fmt::format("UID COPY to {}: {}", dest, copied.error()));
    }
    if (*copied != Transfer::done) return gone();
    log("action.copy_delete.uid_copy.done", folder_detail);
    log("action.copy_delete.uid_store_deleted.start", uid_detail);
    if (auto deleted = store(kDeleted); !deleted) return std::unexpected("UID STORE: " + deleted.error());
    log("action.copy_delete.uid_store_deleted.done", uid_detail);

    if (supports_uidplus_) {
      log("action.uid_expunge.start", uid_detail);
      if (auto gone = call("UID EXPUNGE", s_, [&](Session& s) { return s.uid_expunge(set_); }); !gone)
        return std::unexpected("UID EXPUNGE: " + gone.error());
      log("action.uid_expunge.done", uid_detail);
    } else if (auto expunged = expunge_if_alone(); !expunged) {
      return expunged;
    }
    log_move_done(dest);
    return {};
  }

  // A plain EXPUNGE removes every message flagged \Deleted, also those that
  // another client flagged and still means to keep or undelete. It is sent
  // only when ours is the one flagged message; otherwise ours stays flagged
  // (hidden, already copied) for the server's own clean-up.
  std::expected<void, std::string> expunge_if_alone() {
    std::string provider_detail = "provider=" + rq_.provider;
    log("action.expunge.start", provider_detail);
    auto flagged = call("UID SEARCH", s_, [](Session& s) { return s.uid_search("DELETED"); });
    if (!flagged || flagged->size() != 1 || flagged->front() != t_.uid) {
      log("action.expunge.skipped",
          fmt::format("provider={} uid={} reason={}", rq_.provider, t_.uid,
                      flagged ? fmt::format("other_deleted={}", flagged->size() - std::count(flagged->begin(),
                                                                                             flagged->end(), t_.uid))
                              : "search_failed error=" + flagged.error()));
      return {};
    }
    if (auto gone = call("EXPUNGE", s_, [](Session& s) { return s.expunge(); }); !gone)
      return std::unexpected("EXPUNGE: " + gone.error());
    log("action.expunge.done", provider_detail);
    return {};
  }

  void log_move_done(const std::string& dest) const {
    log("action.done", fmt::format("provider={} seq={} uid={} action={} folder={} mark_as_read={}", rq_.provider, t_.seq,
                                   t_.uid, rq_.action, dest, rq_.mark_as_read));
  }

  Session& s_;
  const ActionRequest& rq_;
  Target t_;
  std::string set_;
  bool supports_uidplus_ = false;
  std::set<std::string>& folders_;
};

// A kept session idle this long is replaced unchecked: a connection a
// router or the server dropped in silence would hold the check until its
// read time-out.
constexpr auto kKeptIdleLimit = std::chrono::minutes(5);
// How long the check of a kept session may wait for its answer.
constexpr auto kKeptCheckWait = std::chrono::seconds(5);
constexpr auto kReadTimeout = std::chrono::seconds(60);  // as connect_sync_inner sets it

// A logged-in session and what it was opened with: another server or other
// credentials need a new login.
struct KeptSession {
  std::string host;
  std::uint16_t port = 0;
  std::string email;
  std::string password;
  Session session;
  imap_client::SocketHandle socket;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  // Set by the first action: INBOX stays selected between actions, and the
  // check before each use brings its news, so later ones need no SELECT.
  std::optional<Selected> selected;
  std::set<std::string> folders;  // reached by a move on this session

  bool opened_for(const ImapSettings& settings, const ActionRequest& rq) const {
    return host == settings.imap_host && port == settings.imap_port && email == rq.email && password == rq.password;
  }
};

std::mutex kept_mutex;
std::map<std::string, std::unique_ptr<KeptSession>>& kept_sessions() {
  static auto* sessions = new std::map<std::string, std::unique_ptr<KeptSession>>;  // outlives exit-time users
  return *sessions;
}

// Out of the table while in use, so an overlapping caller opens its own
// instead of sharing one session between two threads.
std::unique_ptr<KeptSession> take_kept(const std::string& account_id) {
  std::lock_guard lock(kept_mutex);
  auto found = kept_sessions().find(account_id);
  if (found == kept_sessions().end()) return nullptr;
  auto kept = std::move(found->second);
  kept_sessions().erase(found);
  return kept;
}

// Accounts removed while this process ran: a session of one, out of the
// table for an action while the account went, is closed instead of kept
// logged in with the password until the process ends. Removed ids never
// return: an account added again gets a new one.
std::set<std::string>& removed_accounts() {
  static auto* removed = new std::set<std::string>;
  return *removed;
}

void keep(const std::string& account_id, std::unique_ptr<KeptSession> kept) {
  std::lock_guard lock(kept_mutex);
  if (removed_accounts().contains(account_id)) return;
  kept_sessions()[account_id] = std::move(kept);
}

std::expected<std::unique_ptr<KeptSession>, std::string> session_for(const ActionRequest& rq) {
  const auto settings = imap_settings();
  if (!rq.account_id.empty()) {
    auto kept = take_kept(rq.account_id);
    if (kept && kept->opened_for(settings, rq) && kept->session.usable() &&
        std::chrono::steady_clock::now() - kept->last_used < kKeptIdleLimit) {
      start_operation(kept->session);
      (void)kept->socket.set_read_timeout(kKeptCheckWait);
      auto alive = noop(kept->session);
      (void)kept->socket.set_read_timeout(kReadTimeout);
      if (alive) return kept;
      log_imap("action.session_replaced", rq.account_id, rq.email, "error=" + alive.error());
    }
  }
  auto connection = connect_sync_inner(rq.email, rq.password);
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<KeptSession>(KeptSession{settings.imap_host, settings.imap_port, rq.email, rq.password,
                                                   std::move(connection->session), std::move(connection->socket)});
}

std::expected<Selected, std::string> select_for_actions(Session& session) {
  static const auto inbox = *imap_client::MailboxName::from_utf8("INBOX");
  auto mailbox = call("SELECT", session, [](Session& s) { return s.select(inbox); });
  if (!mailbox) return std::unexpected("SELECT: " + mailbox.error());
  auto caps = call("CAPABILITY", session, [](Session& s) { return s.capability(); });
  if (!caps) return std::unexpected("CAPABILITY: " + caps.error());
  return Selected{mailbox->uid_validity, has_atom(*caps, "MOVE"), has_atom(*caps, "UIDPLUS")};
}

// The folder a moving action puts its message in; none for the others.
std::optional<std::string> move_destination(const ActionRequest& rq) {
  if (rq.action == "archive") return std::string("Archive");
  if (rq.action == "trash") return accounts::provider_trash_folder_name(rq.provider);
  if (rq.action == "move_to_folder" || rq.action == "quarantine") return rq.folder;
  return std::nullopt;
}

// A move that finds its message gone from INBOX while the destination holds
// its Message-ID was made already: by a run stopped after the server took
// it, or by another client. INBOX is selected again for what follows.
bool already_moved(KeptSession& kept, const ActionRequest& rq) {
  auto dest = move_destination(rq);
  if (!dest || !rq.message_id) return false;
  auto quoted = imap_quoted_message_id(*rq.message_id);
  auto mailbox = imap_mailbox(*dest);
  if (!quoted || !mailbox) return false;
  Session& session = kept.session;
  std::optional<std::size_t> hits;
  if (call("SELECT", session, [&](Session& s) { return s.select(*mailbox); })) {
    auto found = call("UID SEARCH", session, [&](Session& s) { return s.uid_search("HEADER Message-ID " + *quoted); });
    if (found) hits = found->size();
  }
  kept.selected.reset();
  auto inbox = select_for_actions(session);
  if (inbox) kept.selected = *inbox;
  log_imap("action.already_moved", std::nullopt, rq.email,
           fmt::format("uid={} folder={} found={} inbox_selected={}", format_optional(widen(rq.uid)), *dest,
                       hits ? std::to_string(*hits) : "search_failed", inbox.has_value()));
  // INBOX not selected again: what follows on this session fails rather
  // than acting on the destination's messages.
  return hits.value_or(0) > 0;
}

std::expected<void, std::string> run_selected(KeptSession& kept, const ActionRequest& rq, const Selected& selected) {
  Action action(kept.session, rq, kept.folders);
  auto target = action.choose_message(selected.uid_validity);
  if (!target) return std::unexpected(target.error());
  auto done = action.run(*target, selected);
  if (!done && done.error() == provider::kMessageGone && already_moved(kept, rq)) return {};
  return done;
}

std::expected<Selected, std::string> selected_inbox(KeptSession& kept) {
  if (kept.selected) return *kept.selected;
  auto selected = select_for_actions(kept.session);
  if (selected) kept.selected = *selected;
  return selected;
}

std::expected<void, std::string> run_action(KeptSession& kept, const ActionRequest& rq) {
  auto selected = selected_inbox(kept);
  if (!selected) return std::unexpected(selected.error());
  return run_selected(kept, rq, *selected);
}

void log_start(const ActionRequest& rq) {
  log_imap("action.start", std::nullopt, rq.email,
           fmt::format("provider={} seq={} uid={} uid_validity={} action={} target_folder={} target_label={} "
                       "mark_as_read={}",
                       rq.provider, rq.seq, format_optional(widen(rq.uid)), format_optional(widen(rq.uid_validity)),
                       rq.action, rq.folder.value_or("-"), rq.label.value_or("-"), rq.mark_as_read));
}

}  // namespace

bool in_uid_set(std::string_view set, std::uint32_t uid) {
  while (!set.empty()) {
    auto comma = set.find(',');
    std::string_view part = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
    auto colon = part.find(':');
    auto number = [](std::string_view t) -> std::optional<std::uint32_t> {
      std::uint32_t v = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc{} || end != t.data() + t.size() || t.empty()) return std::nullopt;
      return v;
    };
    auto low = number(part.substr(0, colon));
    auto high = colon == std::string_view::npos ? low : number(part.substr(colon + 1));
    if (!low || !high) return false;  // unreadable: nothing counts as moved
    if (std::min(*low, *high) <= uid && uid <= std::max(*low, *high)) return true;
  }
  return false;
}

// The source UID set of the command's COPYUID answer ("COPYUID <validity>
// <from> <to>"), tagged or untagged; none when the server sent none.
std::optional<std::string> copyuid_sources(const imap_client::CommandResult& result) {
  auto from_text = [](const imap_client::RespText& t) -> std::optional<std::string> {
    if (t.code != "COPYUID") return std::nullopt;
    std::istringstream words(t.code_args);
    std::string validity, from, to;
    if (!(words >> validity >> from >> to)) return std::nullopt;
    return from;
  };
  if (auto tagged = from_text(result.completion.text)) return tagged;
  for (const auto& r : result.untagged)
    if (const auto* status = std::get_if<imap_client::StatusResponse>(&r))
      if (auto found = from_text(status->text)) return found;
  return std::nullopt;
}

namespace {

// Whether the answer reports a message expunged from the selected mailbox,
// as a MOVE must for each message it took.
bool reports_expunge(const imap_client::CommandResult& result) {
  return std::any_of(result.untagged.begin(), result.untagged.end(), [](const imap_client::Response& r) {
    if (const auto* count = std::get_if<imap_client::MessageCount>(&r))
      return count->kind == imap_client::MessageCount::Kind::expunge;
    if (const auto* other = std::get_if<imap_client::OtherData>(&r)) return other->keyword == "VANISHED";
    return false;
  });
}

std::optional<std::set<std::uint32_t>> uids_in_inbox(Session& session, const std::string& set) {
  auto hits = call("UID SEARCH", session, [&](Session& s) { return s.uid_search("UID " + set); });
  if (!hits) return std::nullopt;
  return std::set<std::uint32_t>(hits->begin(), hits->end());
}

// Moves the messages at `indices` (trusted UIDs, one destination) with one
// UID MOVE; answers those the server's COPYUID names as moved, each
// reported as a move of its own would be. Without COPYUID, those in INBOX
// before the move and gone from it after are the moved ones. The rest is
// for the caller.
std::vector<std::size_t> move_together(KeptSession& kept, const std::vector<ActionRequest>& requests,
                                       const std::vector<std::size_t>& indices, const std::string& dest) {
  Session& session = kept.session;
  auto mailbox = imap_mailbox(dest);
  if (!mailbox) return {};
  // A known folder that has gone makes the set fail; each message then
  // goes alone, the first of them making the folder again.
  if (!kept.folders.contains(dest))
    (void)call("CREATE", session, [&](Session& s) { return s.create(*mailbox); });  // it may exist already
  std::vector<std::uint32_t> uids, unread;
  for (auto i : indices) {
    uids.push_back(*requests[i].uid);
    if (requests[i].mark_as_read) unread.push_back(*requests[i].uid);
  }
  if (!unread.empty()) {
    const std::string unread_set = fmt::format("{}", fmt::join(unread, ","));
    auto seen = call("UID STORE", session, [&](Session& s) { return s.uid_store(unread_set, kSeen); });
    if (!seen)
      for (auto uid : unread)
        log_imap("action.move.store_seen.failed", std::nullopt, requests[indices.front()].email,
                 fmt::format("uid={} error={}", uid, seen.error()));
  }
  const std::string set = fmt::format("{}", fmt::join(uids, ","));
  // Without it nothing could tell a moved message from one gone before.
  const auto before = uids_in_inbox(session, set);
  if (!before) return {};
  auto moved = call("UID MOVE", session,
                    [&](Session& s) { return s.run_command(fmt::format("UID MOVE {} {}", set, mailbox->wire())); });
  std::optional<std::string> sources = moved ? copyuid_sources(*moved) : std::nullopt;
  std::optional<std::set<std::uint32_t>> after;
  if (moved && !sources) after = uids_in_inbox(session, set);
  std::vector<std::size_t> done;
  for (auto i : indices) {
    const auto uid = *requests[i].uid;
    if (sources ? in_uid_set(*sources, uid) : after && before->contains(uid) && !after->contains(uid))
      done.push_back(i);
  }
  if (moved) kept.folders.insert(dest);
  else kept.folders.erase(dest);
  log_imap("action.move_set", std::nullopt, requests[indices.front()].email,
           fmt::format("uids={} folder={} moved={} {}", set, dest, done.size(),
                       moved ? "copyuid=" + sources.value_or("-") : "error=" + moved.error()));
  return done;
}

}  // namespace

std::expected<std::string, std::string> imap_quoted_message_id(std::string_view raw) {
  auto is_bracket = [](char c) { return c == '<' || c == '>'; };
  while (!raw.empty() && is_bracket(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && is_bracket(raw.back())) raw.remove_suffix(1);
  if (raw.empty()) return std::unexpected(std::string("Message-ID is empty"));
  for (unsigned char c : raw)
    if (c >= 0x80) return std::unexpected(std::string("Message-ID contains non-ASCII characters"));
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f)
      return std::unexpected(fmt::format(
          "Invalid message id: control character U+{:04X} is not allowed in an IMAP name", static_cast<unsigned>(c)));
  if (raw.find_first_of("\"\\") != std::string_view::npos)
    return std::unexpected(std::string("Message-ID contains characters not allowed in an IMAP search"));
  return fmt::format("\"<{}>\"", raw);
}

std::expected<std::pair<std::uint32_t, std::optional<std::uint32_t>>, std::string> search_by_message_id_and_resolve(
    Session& session, std::string_view email, std::uint32_t seq, std::string_view quoted_message_id) {
  std::string criteria = fmt::format("HEADER Message-ID {}", quoted_message_id);
  auto hits = call("UID SEARCH", session, [&](Session& s) { return s.uid_search(criteria); });
  if (!hits) {
    log_imap("action.search_by_message_id_error", std::nullopt, email, "error=" + hits.error());
    return std::pair{0u, std::optional<std::uint32_t>{}};
  }
  std::string result = hits->size() == 1   ? fmt::format("found seq={} uid={}", seq, hits->front())
                       : hits->empty()      ? std::string("not_found")
                                            : fmt::format("ambiguous uids={}", fmt::join(*hits, ","));
  log_imap("action.search_by_message_id", std::nullopt, email, fmt::format("count={} result={}", hits->size(), result));
  if (hits->size() > 1)
    return std::unexpected(fmt::format(
        "Message-ID search matched {} messages instead of one; refusing to act on an ambiguous match", hits->size()));
  if (hits->empty()) return std::pair{0u, std::optional<std::uint32_t>{}};
  return std::pair{seq, std::optional<std::uint32_t>{hits->front()}};
}

namespace {

// Refused before anything is touched: an action nobody carries out must
// not be reported as done.
std::expected<void, std::string> refuse_unknown(const ActionRequest& rq) {
  if (!is_known_action(rq.action)) return std::unexpected("Unknown mail action: " + rq.action);
  return {};
}

void put_back(const ActionRequest& rq, std::unique_ptr<KeptSession> kept) {
  kept->last_used = std::chrono::steady_clock::now();
  if (!rq.account_id.empty() && kept->session.usable()) keep(rq.account_id, std::move(kept));
}

std::expected<void, std::string> execute_started(const ActionRequest& rq) {
  if (auto known = refuse_unknown(rq); !known) return known;
  auto kept = session_for(rq);
  if (!kept) return std::unexpected(kept.error());
  auto done = run_action(**kept, rq);
  put_back(rq, std::move(*kept));
  return done;
}

}  // namespace

std::expected<void, std::string> execute_action_sync(const ActionRequest& rq) {
  log_start(rq);
  return execute_started(rq);
}

std::vector<std::expected<void, std::string>> execute_actions_sync(const std::vector<ActionRequest>& requests) {
  std::vector<std::expected<void, std::string>> out(requests.size());
  for (const auto& rq : requests) log_start(rq);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out[i] = refuse_unknown(requests[i]);
    if (out[i]) pending.push_back(i);
  }
  if (pending.size() < 2) {
    for (auto i : pending) out[i] = execute_started(requests[i]);
    return out;
  }
  const ActionRequest& lead = requests[pending.front()];
  auto kept = session_for(lead);
  if (!kept) {
    for (auto i : pending) out[i] = std::unexpected(kept.error());
    return out;
  }
  Session& session = (*kept)->session;
  auto selected = selected_inbox(**kept);
  if (!selected) {
    for (auto i : pending) out[i] = std::unexpected(selected.error());
    put_back(lead, std::move(*kept));
    return out;
  }

  // One UID MOVE needs UIDs trusted as they stand and the server's COPYUID
  // answer to tell which of them moved. It takes the requests from the
  // first on while they qualify, so that nothing overtakes an earlier one;
  // the rest go one by one, in order.
  std::vector<std::size_t> together;
  std::optional<std::string> dest;
  if (selected->supports_move && selected->supports_uidplus && selected->uid_validity) {
    std::vector<std::uint32_t> taken;
    for (auto i : pending) {
      const auto& rq = requests[i];
      auto to = move_destination(rq);
      bool trusted = rq.uid && rq.uid_validity && *rq.uid_validity == *selected->uid_validity;
      if (!to || !trusted || (dest && *to != *dest) || std::ranges::find(taken, *rq.uid) != taken.end()) break;
      dest = to;
      taken.push_back(*rq.uid);
      together.push_back(i);
    }
  }
  std::vector<bool> settled(requests.size(), false);
  if (together.size() >= 2) {
    for (auto i : move_together(**kept, requests, together, *dest)) {
      Action(session, requests[i], (*kept)->folders).report_moved(Target{requests[i].seq, *requests[i].uid}, *dest);
      out[i] = {};
      settled[i] = true;
    }
  }
  // A message the set did not move goes its own way, as if alone.
  for (auto i : pending) {
    if (settled[i]) continue;
    out[i] = session.usable() ? run_selected(**kept, requests[i], *selected) : execute_started(requests[i]);
  }
  put_back(lead, std::move(*kept));
  return out;
}

void drop_action_session(const std::string& account_id) {
  {
    std::lock_guard lock(kept_mutex);
    removed_accounts().insert(account_id);
  }
  (void)take_kept(account_id);
}

}  // namespace imap
